// An MCP server as a child process: newline-delimited JSON-RPC on its
// standard input and output, its standard error copied to the log.
//
// The process gets a group of its own, so that closing reaches every process
// it started: Close shuts its input (the polite request to exit), sends
// SIGTERM to the group when it has not exited within a second, and SIGKILL
// two seconds later. Nothing of it outlives Close.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/transport.h"

namespace zumi::mcp {

struct StdioCommand {
  std::string command;  // looked up on PATH when it has no slash
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::string cwd;                         // "": this process's folder
};

class StdioTransport : public Transport {
 public:
  // `log_tag` starts every log line about this server ("[MCP files]").
  StdioTransport(StdioCommand command, std::string log_tag);
  ~StdioTransport() override;

  // Fails when the program cannot be started ("starting <command>: No such
  // file or directory").
  Error Start(MessageHandler on_message, ClosedHandler on_closed) override;
  Error Send(const util::Json& message) override;
  void Close() override;

  pid_t pid() const { return pid_; }

 private:
  void ReadOutput(MessageHandler on_message, ClosedHandler on_closed);
  void ReadErrors();
  // Waits up to `wait` for the process to end; whether it did (then reaped).
  bool WaitExit(std::chrono::milliseconds wait);
  void StopGroup();

  StdioCommand command_;
  std::string log_tag_;
  pid_t pid_ = -1;
  int in_ = -1;           // the child's standard input
  int out_ = -1;          // its standard output
  int err_ = -1;          // its standard error
  int exit_status_ = -1;  // as waitpid gave it, once reaped
  std::mutex write_mu_;
  std::mutex wait_mu_;
  std::mutex close_mu_;
  std::atomic<bool> closing_{false};       // Close has begun: on_closed stays silent
  std::atomic<bool> stop_readers_{false};  // the process group is gone
  std::thread out_thread_;
  std::thread err_thread_;
};

}  // namespace zumi::mcp
