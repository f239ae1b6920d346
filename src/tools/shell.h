// The bash tool: one command line run by `bash -c`, its output captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/workspace.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// command (required), timeout (ms; not given, 0 or less: 120000; at most
// 300000), workdir (optional; the work directory when absent, relative to the
// program's current directory otherwise; not confined).
//
// Returns the trimmed standard output, then (when standard error received
// anything) "\n" if needed, "STDERR:\n" and the trimmed standard error. A
// non-zero exit, a signal or a failure to start appends "\n\nExit code: " and
// "exit status N", "signal: killed" (…), "chdir <dir>: <reason>" or
// "exec: \"bash\": executable file not found in $PATH" — still a success. A
// run that outlasts the time-out has its whole process group killed and fails
// with "command timed out after <ms>ms". The text is cut at 50000 bytes with
// "\n...(truncated at 50000 chars)".
Result<std::string> BashHandler(const Workspace& ws, const util::Json& args);

// The time-out a call asks for: `timeout` by the numeric convention, 120000
// when not given or not positive, at most 300000.
int64_t EffectiveTimeoutMs(const util::Json& args);

// What one run of a command gave.
struct CommandRun {
  std::string out;         // trimmed standard output
  std::string err;         // trimmed standard error
  bool any_err = false;    // standard error received at least one byte
  std::string failure;     // "" for exit status 0, else the exit/start text
  bool timed_out = false;  // killed at the time-out
};

// Starts `bash -c command` in `workdir` ("" for the current directory) in a
// process group of its own, standard input from /dev/null, no descriptor of
// ours inherited, signal dispositions reset. Waits for the shell to end or
// the time-out to pass; on time-out kills the group. Output still held open by
// background processes is read for a short grace period after the shell ends
// (they keep running), so the call never waits on them. Each stream keeps at
// most its first few megabytes (enough for any returned text).
CommandRun RunCommand(const std::string& command, const std::string& workdir,
                      std::chrono::milliseconds timeout);

// "killed", "terminated", "interrupt", … for a signal number.
std::string SignalName(int sig);

}  // namespace zumi::tools
