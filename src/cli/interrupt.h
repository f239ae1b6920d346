// Ctrl+C on an interactive terminal: the first one interrupts the run in
// progress instead of ending the program; a second one within two seconds,
// or one while no run is in progress, ends the program with status 130. A
// second one during a run first gives the run up to kQuitWait to end, so that
// a command it was running is gone (its group killed) before the program is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zumi::cli {

class InterruptWatch {
 public:
  // Takes over SIGINT for the life of the object (a handler that only wakes
  // the watching thread) and starts that thread.
  InterruptWatch();
  // Gives SIGINT its default effect back and ends the thread.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // While a run is in progress, Ctrl+C calls `cancel` (once per press; it
  // must not block).
  void BeginRun(std::function<void()> cancel);
  void EndRun();

  // What a line editor reading a prompt asks for instead: Ctrl+C then calls
  // `on_prompt` on the watching thread; without it the program ends.
  void SetPromptHandler(std::function<void()> on_prompt);

  // Whether a Ctrl+C now is the second one within the window after a run
  // was interrupted (a line editor asks, having taken Ctrl+C as a key).
  bool SecondPressNow();

  // A Ctrl+C at an empty prompt: true when it comes within the window after
  // another one at a prompt or one that interrupted a run, and so ends the
  // program; otherwise it is remembered, for the next.
  bool SecondPromptPress();
  // A line was entered: a press before it no longer counts as the first.
  void ForgetPromptPress();

  static constexpr std::chrono::seconds kSecondPressWindow{2};
  // More than a stopped command's group needs to end (tools::kStopGrace).
  static constexpr std::chrono::seconds kQuitWait{4};

 private:
  void Watch();
  void OnInterrupt();

  int wake_read_ = -1;
  int wake_write_ = -1;
  std::mutex mu_;
  std::condition_variable run_ended_;  // EndRun was called
  std::function<void()> cancel_;       // guarded by mu_; set during a run
  std::function<void()> on_prompt_;    // guarded by mu_
  bool interrupted_ = false;           // the current run was interrupted once
  std::chrono::steady_clock::time_point last_press_;
  // The last Ctrl+C at an empty prompt; none yet.
  std::optional<std::chrono::steady_clock::time_point> last_prompt_press_;
  std::thread thread_;
};

}  // namespace zumi::cli
