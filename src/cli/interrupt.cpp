#include "cli/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace zumi::cli {
namespace {

// The write end of the wake-up pipe of the installed watch. A signal
// handler can only reach it through a plain global.
volatile sig_atomic_t g_wake_fd = -1;

void OnSigint(int) {
  const int saved = errno;
  if (g_wake_fd >= 0) {
    const char byte = 'i';
    (void)!::write(g_wake_fd, &byte, 1);
  }
  errno = saved;
}

[[noreturn]] void EndProgram() {
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::_Exit(130);
}

}  // namespace

InterruptWatch::InterruptWatch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // Ctrl+C keeps its default effect
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  ::fcntl(wake_write_, F_SETFL, O_NONBLOCK);
  g_wake_fd = wake_write_;
  struct sigaction sa {};
  sa.sa_handler = OnSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  thread_ = std::thread([this] { Watch(); });
}

InterruptWatch::~InterruptWatch() {
  if (wake_write_ < 0) return;
  signal(SIGINT, SIG_DFL);
  g_wake_fd = -1;
  ::close(wake_write_);  // the watching thread reads the end of the pipe
  if (thread_.joinable()) thread_.join();
  ::close(wake_read_);
}

void InterruptWatch::Watch() {
  char byte;
  while (true) {
    const ssize_t n = ::read(wake_read_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    OnInterrupt();
  }
}

void InterruptWatch::OnInterrupt() {
  std::function<void()> action;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (cancel_) {
      if (interrupted_ && now - last_press_ < kSecondPressWindow) {
        // The run was told to stop at the first press; leaving before it
        // has would leave its command running.
        run_ended_.wait_for(lock, kQuitWait, [this] { return !cancel_; });
        EndProgram();
      }
      interrupted_ = true;
      last_press_ = now;
      action = cancel_;
      // NOLINTNEXTLINE(bugprone-branch-clone): two different reasons to end, kept apart
    } else if (interrupted_ && now - last_press_ < kSecondPressWindow) {
      EndProgram();  // the run ended between the two presses
    } else if (on_prompt_) {
      action = on_prompt_;
    } else {
      EndProgram();
    }
  }
  action();
}

bool InterruptWatch::SecondPressNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return interrupted_ && std::chrono::steady_clock::now() - last_press_ < kSecondPressWindow;
}

bool InterruptWatch::SecondPromptPress() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (interrupted_ && now - last_press_ < kSecondPressWindow) return true;
  if (last_prompt_press_ && now - *last_prompt_press_ < kSecondPressWindow) return true;
  last_prompt_press_ = now;
  return false;
}

void InterruptWatch::ForgetPromptPress() {
  std::lock_guard<std::mutex> lock(mu_);
  last_prompt_press_.reset();
}

void InterruptWatch::BeginRun(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_ = std::move(cancel);
  interrupted_ = false;
}

void InterruptWatch::EndRun() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = nullptr;
  }
  run_ended_.notify_all();
}

void InterruptWatch::SetPromptHandler(std::function<void()> on_prompt) {
  std::lock_guard<std::mutex> lock(mu_);
  on_prompt_ = std::move(on_prompt);
}

}  // namespace zumi::cli
