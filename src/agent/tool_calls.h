// The engine's defences around a turn's two outside actions: the model call
// (retried on transient errors) and each tool call (announced, run with its
// crashes contained, stored with its outcome, counted towards the circuit
// breaker).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/approval.h"
#include "agent/events.h"
#include "llm/client.h"
#include "session/run_state.h"
#include "session/store.h"
#include "tools/registry.h"

namespace zumi::agent {

inline constexpr int kCircuitBreakerThreshold = 3;

// Runs the tool through `registry`. An exception escaping the handler comes
// back as the error "panic in tool '<name>': <what>" with an empty output, and
// the log line "[FATAL] recovered from panic in tool <name>: <what>".
Result<std::string> SafeExecuteTool(const tools::Registry& registry, const std::string& name,
                                    const util::Json& args, const tools::CallContext& call = {});

// True when a new attempt may succeed: HTTP status 408, 409, 429, 500, 502,
// 503, 504 or 529, or a connection refused, reset or closed before a reply.
// Decided on the kind alone; a time-out is not transient (a model that never
// answers would hold the session for every attempt).
bool IsTransient(const Error& error);

// The wait before the next attempt after `error`: the server's Retry-After
// when it named one (at most llm::kMaxRetryAfter), `planned` otherwise.
std::chrono::milliseconds RetryWait(const Error& error, std::chrono::milliseconds planned);

// What one run needs to execute the tool calls of its replies.
struct ToolCallContext {
  RunEvents& events;
  session::Store& store;
  const tools::Registry& registry;
  int& consecutive_failures;  // carried from turn to turn
  Error store_error;          // set when a result could not be stored
  std::stop_token stop;       // the run's interruption, handed to each tool
  ApprovalGate* approval = nullptr;  // null: every call runs unasked
  const sandbox::Policy* sandbox = nullptr;  // handed to each tool; null: unconfined
};

// One tool call of a reply.
struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model produced it
};

// Announces, runs and stores one call. A failed call is stored in state
// "failed" and announced with "session_next_tool_failed", whatever failed:
// the tool, or the command it ran (a non-zero exit), or the user's stop.
// A call the approval gate refuses does not run: it fails with the refusal
// as its stored result, word for word (the model reads the user's message).
// Only the tool's own failures count towards the circuit breaker: a command
// that ran and answered with a non-zero status (grep finding nothing, a test
// that fails) is an answer the model needs, and an interrupted or refused
// call is the user's doing; they leave the counter as it was.
// Returns true when the run must end: this failure tripped the circuit
// breaker (the error is reported, without "session_updated", and the run
// ends with status "error"), or the result could not be stored
// (ctx.store_error says why; the run ends failed).
bool ExecuteToolCall(ToolCallContext& ctx, const std::string& assistant_message_id,
                     const PendingToolCall& call, bool last_of_reply);

// The waits between the attempts of one model call, and what they are told.
struct RetryPolicy {
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(3),
                                               std::chrono::seconds(5)};
  session::RunStateManager* run_states = nullptr;
};

// The reply of a model call that the policy accepted, with the first chunk
// when it was already read (to tell a transient failure from a reply).
struct AcceptedReply {
  std::shared_ptr<llm::ChunkQueue> queue;
  std::optional<llm::LLMChunk> first;                 // read before `queue`'s remaining chunks
  std::chrono::steady_clock::time_point handed_back;  // when the call returned the queue
};

// The run a model call belongs to: what cancels it, and where a failure that
// ends its attempts is reported (events, store, the pause after the error
// event, and the run's status).
struct ModelCallScope {
  const util::Context& cancel;
  RunEvents& events;
  session::Store& store;
  std::chrono::milliseconds error_pause;
  std::string& status;
};

// Calls `call` (one attempt each) up to 1 + waits.size() times. An attempt
// fails when the call returns an error, or when its reply's first chunk is an
// error; only transient failures (IsTransient) are retried, after
// SetRetry(session, n, "LLM call attempt n failed: …"), the retry event
// (RunEvents::Retry, with the wait) and the n-th wait (RetryWait).
// When a call error ends the attempts, the failure is reported here and none
// is returned (`scope.status` tells how: "interrupted" or "failed"). A
// first-chunk error that is not retried comes back as the reply's first chunk.
std::optional<AcceptedReply> CallModelWithRetry(
    const std::function<Result<std::shared_ptr<llm::ChunkQueue>>()>& call,
    const RetryPolicy& policy, const ModelCallScope& scope);

}  // namespace zumi::agent
