/*
 * Runs a child on a pseudo-terminal of the given size. Its output, with both streams merged by the
 * terminal, is read from the master side into output_ by ReadSome, which WaitFor, Output and Wait
 * all call. Type writes keystrokes to the same descriptor. Wait reaps the child once and caches
 * its status. The destructor kills and reaps a child that was never seen to exit, then closes the
 * master.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace zumi::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const PtyOptions& options) {
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Entries in options.env replace inherited variables of the same name. Nothing inherited is
  // removed.
  for (const auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : env_map) env.push_back(k + "=" + v);
  std::vector<char*> argv_c, env_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  winsize size{};
  size.ws_col = options.columns;
  size.ws_row = options.rows;
  // The window size is set before the child starts, so the child sees these dimensions from its
  // first query.
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(argv_c[0], argv_c.data(), env_c.data());
    _exit(127);
  }
  // Close-on-exec is set in the parent only, so children started later do not inherit this
  // terminal's master.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtyProcess::Type(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool PtyProcess::ReadSome(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  // A time-out or a poll error counts as still open. Only a failed read means the other side is
  // gone.
  if (r <= 0) return true;
  char buf[8192];
  const ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  return false;  // EIO: the terminal's other side is closed
}

bool PtyProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Only output at or after `from` is searched, so text seen before a caller's marker does not
    // match again.
    if (output_.size() > from && output_.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!ReadSome(50)) {
      // The last successful read may have brought the text, so the check is repeated once after
      // the terminal closes.
      return from < output_.size() && output_.find(text, from) != std::string::npos;
    }
  }
}

const std::string& PtyProcess::Output() {
  while (true) {
    pollfd p{master_, POLLIN, 0};
    // Reads until a zero-timeout poll finds nothing or the terminal is closed.
    if (poll(&p, 1, 0) <= 0 || !ReadSome(0)) break;
  }
  return output_;
}

int PtyProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by a signal is encoded as 128 plus the signal number, so SIGKILL gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Returns -1 on time-out and leaves the child running, to be killed by the destructor.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ReadSome(20);  // keeps the child from blocking on a full terminal
  }
  // Output the child left before it exited is collected here, so Output() after Wait() includes
  // it.
  Output();
  return status_;
}

}  // namespace zumi::testing
