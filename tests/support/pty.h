// A child process on a pseudo-terminal: its standard input, output and error
// are the terminal, as when a person runs it. Tests type into it (arrows,
// Ctrl+C, pasted blocks as raw bytes) and read what it draws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zumi::testing {

struct PtyOptions {
  std::string cwd;                         // empty: the test's current folder
  std::map<std::string, std::string> env;  // replaces/extends the test's environment
  unsigned short columns = 100;
  unsigned short rows = 30;
};

class PtyProcess {
 public:
  // Starts argv[0] (a path) with argv on a new terminal; aborts the test
  // process when no terminal can be made.
  PtyProcess(const std::vector<std::string>& argv, const PtyOptions& options = {});
  // Kills the child (SIGKILL) if it still runs.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Types `bytes` (written to the terminal's input).
  void Type(const std::string& bytes);

  // Waits up to `timeout` until the output read so far, from `from` on,
  // contains `text`; true when it does.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30), size_t from = 0);

  // Everything the child wrote so far.
  const std::string& Output();

  // Waits up to `timeout` for the exit; the exit status, 128 + the signal
  // number when a signal ended it, -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  // Reads what is available within `timeout_ms`; false at the end of output.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace zumi::testing
