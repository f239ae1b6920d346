// A tool: its description as the model sees it, and its handler.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "sandbox/policy.h"
#include "schema/tool_schema.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::tools {

// How far a long call has got, as its tool reports it (an MCP server's
// progress notifications).
struct ProgressReport {
  double progress = 0;
  std::optional<double> total;  // when the tool knows the whole
  std::string message;          // may be empty
};

// What one call brings from the run that makes it, besides its arguments.
struct CallContext {
  // Requested when the run is interrupted. A handler whose work may take long
  // (a command) ends it at once and fails with ErrorKind::kCancelled; a
  // default token is never requested.
  std::stop_token stop;
  // What the call may touch: bash and skill commands run confined by it, the
  // file and search tools follow it too. Null: unconfined (a direct call the
  // user typed). Owned by the run; outlives the call.
  const sandbox::Policy* sandbox = nullptr;
  // Told of the call's progress, on any thread, while the call runs; may be
  // empty (nobody watches).
  std::function<void(const ProgressReport&)> progress;
};

// Runs one call. `args` is the decoded argument object, or null when the call
// carried none. A failure is an error value; handlers never print. A command
// that ran and ended with a non-zero status fails with ErrorKind::kExitStatus
// (its output and status in the message), so that callers can tell it from a
// tool that could not do its work.
using ToolHandler =
    std::function<Result<std::string>(const util::Json& args, const CallContext& call)>;

struct Tool {
  std::string name;
  std::string description;
  schema::ToolSchema parameters;
  ToolHandler handler;  // not serialised
  // Asked for like any tool that changes things, unless its provider vouches
  // that it only reads (an MCP tool marked readOnlyHint).
  bool read_only = false;
};

}  // namespace zumi::tools
