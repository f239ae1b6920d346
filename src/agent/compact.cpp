// Compaction on demand.
#include "agent/agent.h"
#include "agent/conversation.h"
#include "agent/events.h"
#include "agent/summary.h"

namespace zumi::agent {

// Summarises a session's history on request, outside a run. Errors are kNotFound for an unknown
// session, kBusy when a run holds the session, and kFailed otherwise. When nothing fails, Compact
// is forced with a model-written summary, and out.messages counts what was summarised (0 for
// nothing).
CompactOutcome CompactHistory(const RunRequest& request, RunObserver& observer) {
  using Status = CompactOutcome::Status;
  CompactOutcome out;
  auto fail = [&out](Status status, Error error) {
    out.status = status;
    out.error = std::move(error);
    return out;
  };
  session::Store& store = *request.store;
  const std::string& id = request.session_id;
  auto session = store.Get(id);
  if (session.err.kind == ErrorKind::kNotFound) return fail(Status::kNotFound, session.err);
  if (session.err) return fail(Status::kFailed, session.err);
  session::RunStateManager& run_states = *request.env.run_states;
  if (Error busy = run_states.TryAcquire(id)) return fail(Status::kBusy, busy);
  // The guard frees the session on every return after it is acquired, the failures below included.
  struct Release {
    session::RunStateManager& states;
    const std::string& id;
    ~Release() { states.Release(id); }
  } release{run_states, id};

  auto provider = ResolveProvider(*request.catalog, request.api_keys, request.model);
  if (provider.err) return fail(Status::kFailed, provider.err);
  const session::ModelRef& model = request.model;
  const int64_t budget =
      request.catalog->GetModelContextLimit(model.id, model.provider_id, model.variant) -
      kContextReserve;
  auto conversation = Conversation::Load(store, id, budget);
  if (conversation.err) return fail(Status::kFailed, conversation.err);

  SummaryModel summary_model{request.client, provider.value.api_base, provider.value.api_key,
                             model.id};
  util::Context ctx = util::NewContext();
  // Stopped as a run is: the terminal's Ctrl+C, the server's abort.
  run_states.RegisterCancel(id, [ctx] { ctx->Cancel(); });
  Error summary_error;
  auto summarize = [&](const std::string& previous, const std::vector<session::Message>& messages) {
    // The summary model's input limit is three bytes per token of the budget less 2000, with a
    // floor of 1000 tokens: a budget of 10000 gives 24000 bytes, and any budget under 3000 gives
    // 3000.
    const size_t input_bytes = static_cast<size_t>(std::max<int64_t>(budget - 2000, 1000)) * 3;
    auto written = WriteSummary(summary_model, ctx, previous, messages, input_bytes);
    // Keeps the model's last error, so that a failure is reported with it rather than with a
    // generic message.
    summary_error = written.err;
    return written;
  };
  auto compacted = conversation.value.Compact(summarize, /*force=*/true);
  if (compacted.err) return fail(Status::kFailed, compacted.err);
  // Compact falls back to the textual summary when the model's summary fails or cannot be stored;
  // on demand, that counts as a failure.
  if (compacted.value.messages > 0 && !compacted.value.by_model) {
    return fail(Status::kFailed,
                summary_error ? summary_error : Error("summary: could not be stored"));
  }
  out.messages = compacted.value.messages;
  // HistoryCompacted is reported only when something was summarised.
  if (out.messages > 0) RunEvents(observer, id).HistoryCompacted(out.messages);
  return out;
}

}  // namespace zumi::agent
