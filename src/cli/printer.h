// The live printer of a plain one-shot run: streamed text, tool markers and
// an error marker on standard output, as the run publishes them.
//
// Piped or redirected, the output is the fixed plain form. On an interactive
// terminal the printer adds what a person watching needs: the tool's main
// argument in its marker, a thinking indicator, rendered Markdown, an
// interruption marker, and text that cannot steer the terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cli/markdown.h"
#include "cli/terminal.h"
#include "sse/event_bus.h"
#include "util/json.h"

namespace zumi::cli {

// The events' terminal form, and the little state the terminal form needs
// between events. Not thread-safe: one printer thread owns it.
class EventView {
 public:
  explicit EventView(TerminalStyle style = {});

  // Appends the output for one encoded event:
  //   text delta     the delta (terminal: Markdown, a line at a time)
  //   text ended     a line break
  //   tool called    "\n  🔧 <tool>\n" (terminal: "<tool> <main argument>",
  //                  cut to the width)
  //   tool result    "  ✅\n"; a direct call's output follows it
  //   tool failed    "  ❌ salida <N>\n" for a command that ended with
  //                  status N (a direct call's output follows it),
  //                  "  ❌ interrumpida\n" for a stopped one, else
  //                  "  ❌ <error>\n" (its first lines, indented)
  //   error          "\n  ❌ Error\n" and the first lines of the error text,
  //                  indented
  //   interrupted    terminal only: "\n  ⏹ Interrumpido\n"
  // Nothing for other events or text that does not parse. `log` receives
  // the log lines that were queued among the events (see CLIPrinter::Log).
  void Print(const std::string& encoded, std::string& out, std::string& log);

  // Time passes: the thinking indicator's seconds (terminal only).
  void Tick(std::chrono::steady_clock::time_point now, std::string& out);

  // Erases the thinking indicator, if shown (before other output).
  void ClearIndicator(std::string& out);

 private:
  void PrintTextDelta(const std::string& delta, std::string& out);
  void PrintToolCalled(const util::Json& call, std::string& out);
  void StartThinking();
  void StopThinking(std::string& out);
  void EndTextLine(std::string& out);

  TerminalStyle style_;
  MarkdownRenderer markdown_;
  bool thinking_ = false;  // waiting for the model's text
  bool indicator_shown_ = false;
  std::chrono::steady_clock::time_point thinking_since_;
  long shown_seconds_ = -1;
  bool line_open_ = false;  // rendered text without its line break yet
  std::string delta_;       // reused for every text delta
};

// The plain form of one event (an EventView without a terminal), written
// and flushed; log lines are not expected here.
void PrintCLIEvent(const std::string& encoded, std::FILE* out);

// The main argument of a tool call for its marker: the command of bash, the
// path of read/write/edit, the pattern of glob/grep, the query of code_rag,
// else the first text argument; "" when none. `arguments` is the call's
// JSON text.
std::string MainArgument(const std::string& tool, const std::string& arguments);

// printCLIEvents on a thread of its own. The subscription is made when the
// printer starts, so that no event of the run is missed.
class CLIPrinter {
 public:
  CLIPrinter(sse::EventBus& bus, std::FILE* out = stdout, TerminalStyle style = {},
             std::FILE* err = stderr);
  ~CLIPrinter();  // Finish()
  CLIPrinter(const CLIPrinter&) = delete;
  CLIPrinter& operator=(const CLIPrinter&) = delete;

  // Queues a log line behind the events published so far, so that a warning
  // about a tool call appears after the call's marker. Written to `err`.
  void Log(std::string_view line);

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
