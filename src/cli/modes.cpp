#include "cli/modes.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "server/server.h"
#include "util/libcurl.h"
#include "util/log.h"

namespace zumi::cli {

int ServeWeb(const std::string& port) {
  // The server soon talks to a model provider or downloads the catalog, so the
  // HTTP library loads while the database and the catalog are being opened.
  util::PreloadLibcurl();
  const Error err = server::ServeWeb(port.empty() ? server::kDefaultPort : port, ZumiHome());
  std::fflush(stdout);
  util::LogLine("  ❌ " + err.message);
  return 1;
}

int ServeWebUntilInterrupted(const std::string& port, InterruptWatch& interrupts) {
  util::PreloadLibcurl();
  std::mutex mu;
  std::condition_variable pressed;
  bool stop = false;
  // Serving counts as a run: Ctrl+C ends it instead of the program.
  interrupts.BeginRun([&] {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    pressed.notify_all();
  });
  Error err = server::ServeWebUntil(port.empty() ? server::kDefaultPort : port, ZumiHome(), [&] {
    std::unique_lock<std::mutex> lock(mu);
    pressed.wait(lock, [&] { return stop; });
  });
  interrupts.EndRun();
  if (err) {
    util::LogLine("  ❌ " + err.message);
    return 1;
  }
  std::fputs("\n  ⏹ Servidor detenido\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace zumi::cli
