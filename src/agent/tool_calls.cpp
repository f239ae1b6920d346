/*
 * Puts guards around a turn's model call and each of its tool calls. CallModelWithRetry repeats
 * the supplied call on transient errors. It reads the reply's first chunk to catch errors that
 * arrive inside the stream, and reports a final failure through ReportGiveUp. ExecuteToolCall
 * takes one pending call through decoding, the optional approval gate, SafeExecuteTool and
 * StoreToolResult. It also keeps the run's consecutive-failure counter, which trips the circuit
 * breaker.
 */
#include "agent/tool_calls.h"

#include <fmt/format.h>

#include <thread>

#include "util/log.h"
#include "util/strings.h"

namespace zumi::agent {
namespace {

// Decodes the model's argument text into an object, or null for "null".
Result<util::Json> DecodeArguments(const std::string& text) {
  // Text that is not JSON fails with the parser's error. JSON null is let through, so the tool
  // receives null and gets no injected sessionId. For "[1,2]" the error reads "cannot unmarshal
  // array into an arguments object".
  auto parsed = util::ParseJson(text);
  if (parsed.err) return Result<util::Json>::Fail(parsed.err);
  if (!parsed.value.is_object() && !parsed.value.is_null()) {
    const char* kind = parsed.value.is_array()     ? "array"
                       : parsed.value.is_string()  ? "string"
                       : parsed.value.is_boolean() ? "bool"
                                                   : "number";
    return Result<util::Json>::Fail(std::string("cannot unmarshal ") + kind +
                                    " into an arguments object");
  }
  return parsed;
}

void ReportGiveUp(const ModelCallScope& scope, const Error& error) {
  // A give-up after the user cancelled is reported as an interruption rather than an LLM failure,
  // and no error is stored.
  if (scope.cancel->Cancelled()) {
    scope.events.InterruptRequested(kReasonUserInterrupt);
    scope.events.TextEnded();
    scope.status = kStatusInterrupted;
    return;
  }
  scope.status = kStatusFailed;
  EmitAndStoreError(scope.events, scope.store, Wrap("LLM call failed", error), scope.error_pause);
}

// Stores one call's result; true when it could not be (ctx.store_error).
bool StoreToolResult(ToolCallContext& ctx, const std::string& assistant_message_id,
                     const PendingToolCall& call, const std::string& text,
                     const session::ToolCallState& state) {
  auto stored = ctx.store.AddToolResultWithState(ctx.events.session_id(),
                                                 {.assistant_message_id = assistant_message_id,
                                                  .tool_call_id = call.id,
                                                  .tool_name = call.name,
                                                  .result = text,
                                                  .state = state});
  if (!stored.err) return false;
  ctx.store_error = stored.err;
  return true;
}

}  // namespace

Result<std::string> SafeExecuteTool(const tools::Registry& registry, const std::string& name,
                                    const util::Json& args, const tools::CallContext& call) {
  std::string fault;
  try {
    // Catching here keeps a throwing handler from unwinding through the run loop; the exception
    // becomes an ordinary failed result that ExecuteToolCall stores.
    return registry.ExecuteTool(name, args, call);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  util::Logf("[FATAL] recovered from panic in tool {}: {}", name, fault);
  return Result<std::string>::Fail(fmt::format("panic in tool '{}': {}", name, fault));
}

bool IsTransient(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kConnection:
      return true;
    case ErrorKind::kHttpStatus:
      switch (error.code) {
        case 408:  // request time-out
        case 409:  // conflict: some providers' "try again" for a busy resource
        case 429:  // rate limited
        case 500:
        case 502:
        case 503:
        case 504:
        case 529:  // overloaded
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

std::chrono::milliseconds RetryWait(const Error& error, std::chrono::milliseconds planned) {
  // A zero or negative Retry-After means the server named none. A named one, capped at
  // llm::kMaxRetryAfter, replaces the planned wait even when it is shorter.
  if (error.retry_after > std::chrono::milliseconds(0)) {
    return std::min(error.retry_after, llm::kMaxRetryAfter);
  }
  return planned;
}

bool ExecuteToolCall(ToolCallContext& ctx, const std::string& assistant_message_id,
                     const PendingToolCall& call, bool last_of_reply) {
  const std::string& session_id = ctx.events.session_id();
  ctx.events.ToolCalled(call.id, call.name, call.arguments);

  auto args = DecodeArguments(call.arguments);
  // Invalid JSON is stored as a failed result before the approval gate is asked, and it leaves
  // consecutive_failures unchanged.
  if (args.err) {
    return StoreToolResult(ctx, assistant_message_id, call,
                           "Error: invalid arguments JSON: " + args.err.message,
                           session::kToolCallFailed);
  }
  if (ctx.approval != nullptr) {
    Error refused = ctx.approval->Check(
        ctx.events,
        {.id = call.id, .tool = call.name, .arguments = call.arguments, .args = args.value},
        ctx.stop);
    if (refused) {
      ctx.events.ToolFailed(call.id, call.name, refused);
      // A cancelled approval gets the same "Error executing" wording as a tool error; any other
      // refusal is stored as its bare message.
      const std::string text =
          refused.kind == ErrorKind::kCancelled
              ? fmt::format("Error executing {} (call {}): {}", call.name, call.id, refused.message)
              : refused.message;
      return StoreToolResult(ctx, assistant_message_id, call, text, session::kToolCallFailed);
    }
  }
  // Only these two tools get the session id added to their arguments, and only after approval, so
  // the user is shown the arguments exactly as the model sent them.
  if (args.value.is_object() && (call.name == "delegate" || call.name == "bash")) {
    args.value["sessionId"] = session_id;
  }

  auto progress = [&ctx, &call](const tools::ProgressReport& report) {
    ctx.events.ToolProgress(call.id, call.name, report);
  };
  auto result =
      SafeExecuteTool(ctx.registry, call.name, args.value, {ctx.stop, ctx.sandbox, progress});

  if (result.err) {
    const bool tool_fault =
        result.err.kind != ErrorKind::kExitStatus && result.err.kind != ErrorKind::kCancelled;
    if (tool_fault) ++ctx.consecutive_failures;
    ctx.events.ToolFailed(call.id, call.name, result.err);
    // Storing is checked before the breaker, so a store failure ends the run through
    // ctx.store_error even when the breaker would also trip.
    if (StoreToolResult(
            ctx, assistant_message_id, call,
            fmt::format("Error executing {} (call {}): {}", call.name, call.id, result.err.message),
            session::kToolCallFailed)) {
      return true;
    }
    // With the threshold at 3 and the counter at 0, the first two tool faults return false and the
    // third returns true. An exit-status failure in between neither adds to the counter nor resets
    // it.
    if (tool_fault && ctx.consecutive_failures >= kCircuitBreakerThreshold) {
      util::Logf("[ERROR] circuit breaker: {} consecutive tool failures", kCircuitBreakerThreshold);
      ctx.events.Error(
          fmt::format("Circuit breaker: {} consecutive tool errors", kCircuitBreakerThreshold));
      ctx.events.TextEnded();
      return true;
    }
    return false;
  }

  ctx.events.ToolResult(call.id, call.name, result.value);
  std::string stored =
      fmt::format("[Output from {} (call {})]\n{}", call.name, call.id, result.value);
  // Every result except the reply's last gets a "---" separator appended, so results stored one
  // after another stay visibly apart.
  if (!last_of_reply) stored += "\n\n---\n\n";
  if (StoreToolResult(ctx, assistant_message_id, call, stored, session::kToolCallCompleted)) {
    return true;
  }
  // Only a stored success resets the counter.
  ctx.consecutive_failures = 0;
  return false;
}

std::optional<AcceptedReply> CallModelWithRetry(
    const std::function<Result<std::shared_ptr<llm::ChunkQueue>>()>& call,
    const RetryPolicy& policy, const ModelCallScope& scope) {
  const util::Context& cancel = scope.cancel;
  RunEvents& events = scope.events;
  // With the default three waits this allows four attempts. waits[attempt - 1] is read only for
  // attempts before the last, so the index stays in range.
  const int max_attempts = static_cast<int>(policy.waits.size()) + 1;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= max_attempts;
    auto reply = call();
    Error failure;
    if (reply.err) {
      if (!IsTransient(reply.err) || last) {
        ReportGiveUp(scope, reply.err);
        return std::nullopt;
      }
      failure = reply.err;
    } else {
      AcceptedReply accepted{reply.value, std::nullopt, std::chrono::steady_clock::now()};
      // Transport failures and HTTP errors arrive as the reply's first chunk;
      // a transient one is a failed attempt like a call error. An error after
      // any text, reasoning or tool call is never retried.
      accepted.first = accepted.queue->Receive();
      // A first-chunk error is retried only while the run is not cancelled. On the last attempt it
      // is handed back for the caller to report.
      const bool retry = accepted.first && accepted.first->type == llm::kChunkError && !last &&
                         !cancel->Cancelled() && IsTransient(accepted.first->error);
      if (!retry) return accepted;
      failure = accepted.first->error;
      // Called on the queue being abandoned, before the next attempt asks for a new one.
      accepted.queue->StopWaiting();
    }
    if (policy.run_states != nullptr) {
      policy.run_states->SetRetry(
          events.session_id(), attempt,
          fmt::format("LLM call attempt {} failed: {}", attempt, failure.message));
    }
    // Example: a 503 on attempt 1 with no Retry-After waits waits[0], one second by default, and
    // the retry event gives 3 as the number of retries.
    const auto wait = RetryWait(failure, policy.waits[static_cast<size_t>(attempt - 1)]);
    events.Retry(attempt, max_attempts - 1, wait, failure);
    // A cancellation ends the wait; the next attempt then fails at once.
    cancel->WaitFor(wait);
  }
}

}  // namespace zumi::agent
