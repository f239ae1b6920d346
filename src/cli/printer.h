// The live printer of a plain one-shot run: streamed text, tool markers and
// an error marker on standard output, as the run publishes them.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "sse/event_bus.h"

namespace zumi::cli {

// Writes one encoded event as the terminal shows it: text deltas unchanged,
// a line break at the end of the answer, "\n  🔧 <tool>\n" for a tool call,
// "  ✅\n" for a tool result, "\n  ❌ Error\n" for an error; nothing for
// other events or text that does not parse. Flushes after every event.
void PrintCLIEvent(const std::string& encoded, std::FILE* out);

// printCLIEvents on a thread of its own. The subscription is made when the
// printer starts, so that no event of the run is missed.
class CLIPrinter {
 public:
  CLIPrinter(sse::EventBus& bus, std::FILE* out = stdout);
  ~CLIPrinter();  // Finish()
  CLIPrinter(const CLIPrinter&) = delete;
  CLIPrinter& operator=(const CLIPrinter&) = delete;

  // Prints what is still queued, then ends the thread and the subscription.
  // Called once the run has returned, when every event of it is queued.
  void Finish();

 private:
  sse::EventBus& bus_;
  sse::EventBus::Subscription subscription_;
  std::atomic<bool> finishing_{false};
  std::thread thread_;
};

}  // namespace zumi::cli
