// Runs a child process to completion with captured output (end-to-end tests
// run the built binary this way), or starts one in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zumi::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or on time-out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                         // empty: the test's current folder
  std::map<std::string, std::string> env;  // replaces/extends the test's environment
  std::vector<std::string> unset_env;
  std::string stdin_text;                    // written, then standard input is closed
  std::chrono::milliseconds timeout{60000};  // the child is killed after it
  bool merge_stderr = false;                 // standard error goes into `out`, in the order written
};

// Runs argv[0] (a path) with argv and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child running in the background; killed (SIGKILL) by the destructor.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Output captured so far.
  std::string Out();
  std::string Err();
  // Waits up to `timeout` until standard output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Sends `signal` and waits for the exit; returns the result.
  ProcessResult Stop(int signal);
  // Waits up to `timeout` for the child to end on its own, reading its
  // output meanwhile; the result, with `timed_out` set (and the child left
  // running) when it did not.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  void Drain(int timeout_ms);
  // Reads what is left after the exit with `status` and closes the pipes.
  ProcessResult Finish(int status);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  bool done_ = false;
};

// The processes of group `pgid` that have not ended (zombies count as ended:
// an orphan's adopter may reap it late), found through /proc.
std::vector<pid_t> LiveGroupMembers(pid_t pgid);

// Polls until group `pgid` has no live member or `timeout` passes; true when
// it has none.
bool WaitForGroupGone(pid_t pgid, std::chrono::milliseconds timeout);

}  // namespace zumi::testing
