// The bash tool: one command line run by `bash -c`, its output captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "sandbox/policy.h"
#include "tools/workspace.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// command (required), timeout (ms; not given, 0 or less: 120000; at most
// 300000), workdir (optional; the work directory when absent, relative to the
// program's current directory otherwise; not confined).
//
// The text is the trimmed standard output, then (when standard error received
// anything) "\n" if needed, "STDERR:\n" and the trimmed standard error; cut
// at 50000 bytes with "\n...(truncated at 50000 chars)". Exit status 0
// returns it. Otherwise the call fails, the text still in the message so that
// the model reads what the command said:
//   a non-zero exit or a signal: ErrorKind::kExitStatus, code N (128 + the
//     signal's number), the text followed by "\n\nExit code: " and "exit
//     status N" or "signal: killed" (…);
//   the shell could not start: the text "\n\nExit code: chdir <dir>: <reason>"
//     or "…exec: \"bash\": executable file not found in $PATH";
//   the time-out passed: ErrorKind::kTimeout, "command timed out after <ms>ms";
//   `stop` was requested: ErrorKind::kCancelled, "command interrupted by user"
//     and the output so far;
//   `sandbox` is set but the command cannot be confined (no Landlock, …):
//     "sandbox: …", and nothing ran.
// A time-out or a stop ends the command's whole process group. With
// `sandbox` the command runs confined by it (sandbox/confinement.h); when it
// then fails, a last paragraph says what the sandbox allows
// (sandbox::LimitsNote), since a refusal may be why.
Result<std::string> BashHandler(const Workspace& ws, const util::Json& args,
                                std::stop_token stop = {},
                                const sandbox::Policy* sandbox = nullptr);

// The time-out a call asks for: `timeout` by the numeric convention, 120000
// when not given or not positive, at most 300000.
int64_t EffectiveTimeoutMs(const util::Json& args);

// What one run of a command gave.
struct CommandRun {
  std::string out;           // trimmed standard output
  std::string err;           // trimmed standard error
  bool any_err = false;      // standard error received at least one byte
  bool started = false;      // the shell started (else `failure` says why not)
  std::string failure;       // "" for exit status 0, else the exit/start text
  int exit_code = 0;         // the exit status, or 128 + N after signal N
  bool timed_out = false;    // killed at the time-out
  bool interrupted = false;  // ended because the stop was requested
  Error refused;             // the sandbox could not be set up: nothing ran
};

// Starts `bash -c command` in `workdir` ("" for the current directory) in a
// process group of its own, standard input from /dev/null, no descriptor of
// ours inherited, signal dispositions reset. Waits for the shell to end or
// the time-out to pass; on time-out kills the group. Output still held open by
// background processes is read for a short grace period after the shell ends
// (they keep running), so the call never waits on them. Each stream keeps at
// most its first few megabytes (enough for any returned text).
//
// When `stop` is requested the group gets SIGTERM at once and SIGKILL once
// kStopGrace has passed with any member left; the call returns when the whole
// group is gone, so nothing it started outlives an interruption.
//
// With `sandbox` the shell starts confined by it (sandbox::SpawnConfined);
// when the kernel cannot confine it, `refused` says why and nothing runs.
CommandRun RunCommand(const std::string& command, const std::string& workdir,
                      std::chrono::milliseconds timeout, std::stop_token stop = {},
                      const sandbox::Policy* sandbox = nullptr);

// How long an interrupted command's group may take to end after SIGTERM.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// "killed", "terminated", "interrupt", … for a signal number.
std::string SignalName(int sig);

}  // namespace zumi::tools
