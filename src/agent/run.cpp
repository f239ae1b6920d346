// The run loop of Agent::Run.
#include <fmt/format.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/conversation.h"
#include "agent/events.h"
#include "agent/history.h"
#include "agent/key_errors.h"
#include "agent/summary.h"
#include "agent/system_prompt.h"
#include "agent/tool_calls.h"
#include "agent/usage.h"
#include "direct/direct_call.h"
#include "util/context.h"
#include "util/log.h"

namespace zumi::agent {
namespace {

// Publishes the long-run warning once, `after` the run finished its set-up,
// unless stopped first. Stop never waits for the delay.
class WarningTimer {
 public:
  WarningTimer(RunEvents& events, std::chrono::milliseconds after)
      : thread_([this, &events, after] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, after, [this] { return stopped_; })) events.FiveMinuteWarning();
        }) {}
  ~WarningTimer() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

llm::ToolDefinition DefinitionOf(const std::string& name, const std::string& description,
                                 const schema::ToolSchema& parameters) {
  llm::ToolDefinition def;
  def.function = {name, description, parameters};
  return def;
}

// One call of Agent::Run.
class RunLoop {
 public:
  RunLoop(const Agent& agent, const RunRequest& request, RunObserver& observer)
      : agent_(agent),
        session_id_(request.session_id),
        recorder_(*request.store, request.session_id),
        store_(recorder_),
        client_(*request.client),
        catalog_(*request.catalog),
        api_keys_(request.api_keys),
        model_(request.model),
        keys_(request.config),
        env_(request.env),
        sandbox_(request.sandbox),
        approval_mode_(request.approval),
        approver_(request.approver),
        grants_(request.grants),
        registry_(*request.env.registry),
        run_states_(*request.env.run_states),
        events_(observer, request.session_id) {}

  RunResult Execute();

 private:
  // Ends the run on every way out after the session was claimed: stop the
  // timer, cancel the run's work, publish the end with the status, release.
  class Exit {
   public:
    explicit Exit(RunLoop& run) : run_(run) {}
    ~Exit() {
      if (run_.timer_) run_.timer_->Stop();
      if (run_.cancel_) run_.cancel_->Cancel();
      run_.events_.StepEnded(run_.status_, run_.usage_total_);
      run_.run_states_.Release(run_.session_id_);
    }

   private:
    RunLoop& run_;
  };

  void RunDirectCall(const direct::DirectCall& call);
  // Fills run_tools_ and returns what the model is offered.
  std::vector<llm::ToolDefinition> BuildToolDefinitions();
  // What one reply of the model brought.
  struct ReplyParts {
    std::string text;
    std::string reasoning;
    std::vector<session::StoredToolCall> calls;
    std::optional<session::TokenUsage> usage;  // the reply's own report, priced
  };
  // Reads `reply` to its end into `parts`, reporting text and reasoning as
  // they come. A stream error fails the run (false), unless the run was
  // cancelled: then the reading ends with the status "interrupted", as it
  // does when the stream of a cancelled run ends.
  bool ReadReply(AcceptedReply& reply, ReplyParts& parts);
  // One turn; false when the run is over.
  bool Turn();
  // The model's summary of older messages, asked on the run's model.
  Summarizer ModelSummarizer();
  // Makes the next request fit the budget, announcing a new summary; false
  // when the run is over (the history could not be read).
  bool FitHistory();
  void Fail(const Error& error) {
    status_ = kStatusFailed;
    EmitAndStoreError(events_, store_, error, env_.error_pause);
  }
  // A record the run needs could not be read or written: the run ends failed
  // with the cause, never as if it had been stored.
  void StoreFailed(const Error& err) { Fail(Wrap("Could not store the conversation", err)); }
  // The assistant's text `text` was stored: it is the run's text so far.
  void Stored(std::string text) {
    if (!text.empty()) last_text_ = std::move(text);
  }
  RunResult Outcome();
  // The run after its session was claimed and its start reported.
  void Work(const Error& session_error);

  const Agent& agent_;
  const std::string session_id_;
  RecordingStore recorder_;  // keeps conversation_ up to date with what the run stores
  session::Store& store_;
  llm::Client& client_;
  const config::Catalog& catalog_;
  const config::KeyMap& api_keys_;
  const session::ModelRef& model_;
  const config::Configuration* keys_;
  const RunEnvironment& env_;
  const std::optional<sandbox::Policy>& sandbox_;  // the model's calls'; none: unconfined
  const config::ApprovalMode approval_mode_;
  Approver* const approver_;
  SessionGrants* const grants_;
  std::unique_ptr<ApprovalGate> gate_;  // made with the tool definitions
  std::set<std::string> skill_tools_;
  const tools::Registry& registry_;  // shared by every run; never changed here
  tools::Registry run_tools_;        // this run's: the shared tools and its skills'
  session::RunStateManager& run_states_;
  RunEvents events_;

  std::string status_ = kStatusCompleted;
  ResolvedProvider provider_;
  std::optional<double> temperature_;
  std::vector<llm::ToolDefinition> tool_definitions_;
  std::string system_prompt_;
  int64_t budget_ = 0;
  std::optional<Conversation> conversation_;  // what the requests carry
  bool summary_failed_ = false;               // the model could not summarise: not asked again
  util::Context cancel_;
  std::unique_ptr<WarningTimer> timer_;
  session::ProviderMetadata metadata_;
  int consecutive_failures_ = 0;
  std::optional<config::CostRaw> model_cost_;       // the catalog's prices, when it has them
  std::optional<session::TokenUsage> usage_total_;  // of every reply of this run
  std::string last_text_;                           // see RunResult::text
  Error direct_error_;                              // a failed direct call's
};

Summarizer RunLoop::ModelSummarizer() {
  SummaryModel model{&client_, provider_.api_base, provider_.api_key, model_.id};
  // The summarising request must fit the budget itself.
  const size_t input_bytes = static_cast<size_t>(std::max<int64_t>(budget_ - 2000, 1000)) * 3;
  return [this, model, input_bytes](const std::string& previous,
                                    const std::vector<session::Message>& messages) {
    auto written = WriteSummary(model, cancel_, previous, messages, input_bytes);
    if (written.err) util::Logf("[WARN] {}", written.err.message);
    return written;
  };
}

bool RunLoop::FitHistory() {
  auto compacted =
      conversation_->Compact(summary_failed_ ? Summarizer() : ModelSummarizer(), false);
  if (compacted.err) {
    StoreFailed(compacted.err);
    return false;
  }
  if (compacted.value.messages == 0) return true;
  // A textual stand-in is announced once; the model is not asked again.
  if (!compacted.value.by_model && summary_failed_) return true;
  if (!compacted.value.by_model) summary_failed_ = true;
  events_.HistoryCompacted(compacted.value.messages);
  return true;
}

RunResult RunLoop::Outcome() {
  RunResult result;
  if (status_ == kStatusFailed) {
    result.status = RunStatus::kFailed;
  } else if (status_ == kStatusInterrupted) {
    result.status = RunStatus::kInterrupted;
  } else if (status_ == kStatusError) {
    result.status = RunStatus::kError;
  }
  result.error = direct_error_ ? direct_error_ : events_.last_error();
  result.tool_calls = events_.TakeToolCalls();
  // A failed run's last words are its error, stored as the assistant's.
  if (status_ == kStatusFailed && result.error) {
    result.text = result.error.message;
  } else {
    result.text = std::move(last_text_);  // Outcome is the run's last step
  }
  result.usage = usage_total_;
  return result;
}

RunResult RunLoop::Execute() {
  auto session = store_.Get(session_id_);
  if (session.err.kind == ErrorKind::kNotFound) {
    RunResult result;
    result.status = RunStatus::kFailed;
    result.error = session.err;
    return result;
  }
  if (Error busy = run_states_.TryAcquire(session_id_)) {
    Fail(Wrap("Session is busy", busy));
    return Outcome();
  }
  {
    Exit exit(*this);
    events_.StepStarted();
    Work(session.err);
  }
  return Outcome();
}

void RunLoop::Work(const Error& session_error) {
  if (session_error) {
    StoreFailed(session_error);
    return;
  }
  // The history is read once, as far back as a request can carry it; the
  // run then adds to it what it stores.
  budget_ = catalog_.GetModelContextLimit(model_.id, model_.provider_id, model_.variant) -
            kContextReserve;
  auto loaded = Conversation::Load(store_, session_id_, budget_);
  if (loaded.err) {
    StoreFailed(loaded.err);
    return;
  }
  conversation_.emplace(std::move(loaded.value));
  recorder_.Record(&*conversation_);
  // From here on the run can be interrupted, a direct call's command too.
  cancel_ = util::NewContext();
  run_states_.RegisterCancel(session_id_, [ctx = cancel_] { ctx->Cancel(); });
  if (auto direct = direct::ParseDirectCall(LastUserMessage(conversation_->messages()))) {
    RunDirectCall(*direct);
    return;
  }

  events_.set_provider(model_.provider_id);
  auto resolved = ResolveProvider(catalog_, api_keys_, model_);
  if (resolved.err) {
    Fail(resolved.err);
    return;
  }
  provider_ = resolved.value;
  temperature_ = TemperatureForVariant(model_.variant);
  tool_definitions_ = BuildToolDefinitions();
  gate_ =
      std::make_unique<ApprovalGate>(ApprovalSettings{.mode = approval_mode_,
                                                      .approver = approver_,
                                                      .grants = grants_,
                                                      .skill_tools = skill_tools_,
                                                      .work_dir = env_.work_dir,
                                                      .sandbox = sandbox_ ? &*sandbox_ : nullptr});
  std::set<std::string> read_only;
  for (const auto& tool : run_tools_.GetAllTools()) {
    if (tool.read_only && skill_tools_.count(tool.name) == 0) read_only.insert(tool.name);
  }
  gate_->TrustAsReadOnly(std::move(read_only));

  PromptInputs prompt;
  prompt.agent_prompt = agent_.system_prompt;
  prompt.agent_name = agent_.name;
  prompt.agent_id = agent_.id;
  for (const auto& def : tool_definitions_) prompt.tool_names.push_back(def.function.name);
  prompt.work_dir = env_.work_dir;
  prompt.now = std::chrono::system_clock::now();
  system_prompt_ = BuildSystemPrompt(prompt);

  timer_ = std::make_unique<WarningTimer>(events_, env_.warning_after);
  metadata_.provider_id = provider_.provider_id;
  metadata_.model_id = model_.id;
  events_.set_provider(provider_.provider_id);
  if (auto provider = catalog_.FindProvider(provider_.provider_id)) {
    if (auto m = provider->models.find(model_.id); m != provider->models.end()) {
      model_cost_ = m->second.cost;
    }
  }

  const int limit = agent_.max_turns < 1 ? kDefaultMaxTurns : agent_.max_turns;
  for (int turns = 0; turns < limit; ++turns) {
    if (!Turn()) return;
  }
  Fail(Error(fmt::format("Agent stopped: exceeded maximum of {} turns.", limit)));
}

void RunLoop::RunDirectCall(const direct::DirectCall& call) {
  const std::string args_text = util::EncodeJson(call.args);
  events_.ToolCalled("direct", call.tool_name, args_text);
  auto result =
      SafeExecuteTool(registry_, call.tool_name, call.args, {cancel_->token(), nullptr, {}});
  Result<session::Message> stored;
  if (result.err) {
    events_.ToolFailed("direct", call.tool_name, result.err);
    direct_error_ = result.err;
    stored = store_.AddToolResultWithState(session_id_, {.tool_call_id = "direct",
                                                         .tool_name = call.tool_name,
                                                         .result = "Error: " + result.err.message,
                                                         .state = session::kToolCallFailed});
  } else {
    events_.ToolResult("direct", call.tool_name, result.value);
    last_text_ = result.value;
    stored = store_.AddToolResultWithState(session_id_, {.tool_call_id = "direct",
                                                         .tool_name = call.tool_name,
                                                         .result = result.value,
                                                         .state = session::kToolCallCompleted});
  }
  if (stored.err) {
    StoreFailed(stored.err);
    return;
  }
  if (result.err.kind == ErrorKind::kCancelled) {  // the user stopped the command
    events_.InterruptRequested(kReasonUserInterrupt);
    status_ = kStatusInterrupted;
  }
  events_.TextEnded();
  events_.SessionUpdated();
}

// The run's tools are the shared registry's plus the tools of the agent's
// skills, each registered in the run's own registry with the handler built for
// its name: a skill tool named like a shared tool replaces it for this run
// only (the shared tool's behaviour under the skill's description), any other
// fails with "skill references unknown tool '<name>'". The agent's tool list
// filters the shared tools; skill tools are always offered. Each name is
// offered once, in registration order.
std::vector<llm::ToolDefinition> RunLoop::BuildToolDefinitions() {
  for (auto& tool : registry_.GetAllTools()) run_tools_.Register(std::move(tool));
  std::set<std::string>& skill_tools = skill_tools_;
  if (keys_ != nullptr && !agent_.skills.empty()) {
    for (const auto& skill_tool : keys_->GetSkillTools(agent_.skills)) {
      run_tools_.Register({skill_tool.name, skill_tool.description, skill_tool.parameters,
                           registry_.BuildSkillBuiltinHandler(skill_tool.name)});
      skill_tools.insert(skill_tool.name);
    }
  }
  std::vector<llm::ToolDefinition> defs;
  const std::set<std::string> wanted(agent_.tools.begin(), agent_.tools.end());
  for (const auto& tool : run_tools_.GetAllTools()) {
    if (wanted.empty() || wanted.count(tool.name) > 0 || skill_tools.count(tool.name) > 0) {
      defs.push_back(DefinitionOf(tool.name, tool.description, tool.parameters));
    }
  }
  if (!agent_.can_delegate) {
    std::erase_if(defs, [](const llm::ToolDefinition& d) { return d.function.name == "delegate"; });
  }
  return defs;
}

bool RunLoop::ReadReply(AcceptedReply& reply, ReplyParts& parts) {
  auto next = [&]() -> std::optional<llm::LLMChunk> {
    if (reply.first) return std::exchange(reply.first, std::nullopt);
    return reply.queue->Receive();
  };
  while (auto chunk = next()) {
    if (chunk->type == llm::kChunkText) {
      parts.text += chunk->text;
      events_.TextDelta(chunk->text);
    } else if (chunk->type == llm::kChunkReasoning) {
      parts.reasoning += chunk->reasoning;
      events_.ReasoningDelta(chunk->reasoning);
    } else if (chunk->type == llm::kChunkToolCall) {
      if (!chunk->tool_call) continue;
      const auto& c = *chunk->tool_call;
      parts.calls.push_back(
          {c.id, c.type, {c.function.name, c.function.arguments}, session::kToolCallPending});
    } else if (chunk->type == llm::kChunkUsage) {
      if (chunk->usage) parts.usage = TokenUsageOf(*chunk->usage, model_cost_);
    } else if (chunk->type == llm::kChunkError) {
      if (cancel_->Cancelled()) {
        status_ = kStatusInterrupted;
        break;
      }
      reply.queue->StopWaiting();
      Fail(IsKeyRefusal(chunk->error)
               ? KeyRefusedError(provider_.provider_id, provider_.key_variables, chunk->error)
               : Wrap("Stream error", chunk->error));
      return false;
    }
  }
  // A cancelled call's stream may also just end, without an error: what was
  // read is then only a part of the reply.
  if (cancel_->Cancelled()) status_ = kStatusInterrupted;
  return true;
}

bool RunLoop::Turn() {
  if (cancel_->Cancelled()) {
    events_.InterruptRequested(kReasonUserInterrupt);
    events_.TextEnded();
    status_ = kStatusInterrupted;
    return false;
  }

  if (!FitHistory()) return false;
  const llm::ModelCall request{.api_base = provider_.api_base,
                               .api_key = provider_.api_key,
                               .model = model_.id,
                               .messages = conversation_->Request(system_prompt_),
                               .tools = tool_definitions_,
                               .temperature = temperature_};

  const auto started = std::chrono::steady_clock::now();
  RetryPolicy policy{env_.retry_waits, &run_states_};
  auto reply =
      CallModelWithRetry(
          [&] {
            auto call = client_.CallWithToolsContext(cancel_, request);
            if (IsKeyRefusal(call.err)) {
              call.err = KeyRefusedError(provider_.provider_id, provider_.key_variables, call.err);
            }
            return call;
          },
          policy,
                         {.cancel = cancel_,
                          .events = events_,
                          .store = store_,
                          .error_pause = env_.error_pause,
                          .status = status_});
  if (!reply) return false;
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(reply->handed_back - started).count();

  ReplyParts parts;
  if (!ReadReply(*reply, parts)) return false;

  if (parts.usage) AddUsage(usage_total_, *parts.usage);
  if (status_ == kStatusInterrupted) {
    reply->queue->StopWaiting();
    events_.InterruptRequested(kReasonUserInterrupt);
    events_.TextEnded();
    Result<session::Message> stored;
    if (!parts.calls.empty() || !parts.text.empty() || !parts.reasoning.empty()) {
      stored = store_.AddInterruptedMessage(session_id_, {.content = parts.text,
                                                          .reasoning = parts.reasoning,
                                                          .tool_calls = parts.calls,
                                                          .provider_meta = metadata_,
                                                          .latency_ms = latency});
    }
    if (stored.err) {
      StoreFailed(stored.err);
      return false;
    }
    Stored(parts.text);
    events_.SessionUpdated();
    return false;
  }

  if (parts.calls.empty()) {
    events_.TextEnded();
    if (!parts.text.empty() || !parts.reasoning.empty()) {
      // The run ends with this answer: no later request needs it in the
      // history, and a long answer then exists once, moved from the reply
      // into the stored record and on into the run's result.
      recorder_.Record(nullptr);
      auto stored =
          store_.AddMessageWithMetadata(session_id_, {.role = "assistant",
                                                      .content = std::move(parts.text),
                                                      .reasoning = std::move(parts.reasoning),
                                                      .token_usage = parts.usage,
                                                      .provider_meta = metadata_,
                                                      .latency_ms = latency});
      if (stored.err) {
        StoreFailed(stored.err);
        return false;
      }
      Stored(std::move(stored.value.content));
    }
    events_.SessionUpdated();
    return false;  // completed
  }

  auto stored = store_.AddMessageWithMetadata(session_id_, {.role = "assistant",
                                                            .content = parts.text,
                                                            .reasoning = parts.reasoning,
                                                            .tool_calls = parts.calls,
                                                            .token_usage = parts.usage,
                                                            .provider_meta = metadata_,
                                                            .latency_ms = latency});
  if (stored.err) {
    StoreFailed(stored.err);
    return false;
  }
  Stored(parts.text);
  const std::string assistant_id = stored.value.id;
  ToolCallContext ctx{events_, store_, run_tools_, consecutive_failures_, {}, cancel_->token(),
                      gate_.get()};
  ctx.sandbox = sandbox_ ? &*sandbox_ : nullptr;
  for (size_t i = 0; i < parts.calls.size(); ++i) {
    if (cancel_->Cancelled()) {
      events_.InterruptRequested(kReasonInterruptedByUser);
      events_.TextEnded();
      status_ = kStatusInterrupted;
      return false;
    }
    PendingToolCall call{parts.calls[i].id, parts.calls[i].function.name,
                         parts.calls[i].function.arguments};
    if (ExecuteToolCall(ctx, assistant_id, call, i + 1 == parts.calls.size())) {
      if (ctx.store_error) {
        StoreFailed(ctx.store_error);
      } else {
        status_ = kStatusError;
      }
      return false;
    }
  }
  events_.SessionUpdated();
  return true;
}

}  // namespace

RunResult Agent::Run(const RunRequest& request, RunObserver& observer) const {
  return RunLoop(*this, request, observer).Execute();
}

util::OrderedJson ToJson(const Agent& agent) {
  util::OrderedJson out = {{"id", agent.id}, {"name", agent.name}};
  if (!agent.system_prompt.empty()) out["systemPrompt"] = agent.system_prompt;
  out["model"] = agent.model;
  out["maxTurns"] = agent.max_turns;
  if (!agent.tools.empty()) out["tools"] = agent.tools;
  if (!agent.skills.empty()) out["skills"] = agent.skills;
  if (agent.can_delegate) out["canDelegate"] = true;
  return out;
}

Result<ResolvedProvider> ResolveProvider(const config::Catalog& catalog,
                                         const config::KeyMap& api_keys,
                                         const session::ModelRef& model) {
  ResolvedProvider out;
  out.provider_id = model.provider_id;
  if (out.provider_id.empty()) out.provider_id = catalog.ProviderOffering(model.id);
  auto provider = catalog.FindProvider(out.provider_id);
  if (!provider) {
    return Result<ResolvedProvider>::Fail(
        fmt::format("Provider '{}' not found in catalog.", out.provider_id));
  }
  if (auto key = api_keys.find(out.provider_id); key != api_keys.end()) out.api_key = key->second;
  if (out.api_key.empty()) {
    if (out.provider_id != "opencode") {
      return Result<ResolvedProvider>::Fail(MissingKeyError(out.provider_id, provider->env));
    }
    out.api_key = std::string(settings::kOpencodeAnonymousKey);
  }
  if (provider->api.empty()) {
    return Result<ResolvedProvider>::Fail(
        fmt::format("Provider '{}' has no API URL.", out.provider_id));
  }
  out.api_base = provider->api;
  out.key_variables = provider->env;
  return {out, {}};
}

std::optional<double> TemperatureForVariant(const std::string& variant) {
  if (variant == "minimal") return 0.1;
  if (variant == "low") return 0.3;
  if (variant == "medium") return 0.5;
  if (variant == "high") return 0.7;
  if (variant == "max") return 0.9;
  return std::nullopt;
}

}  // namespace zumi::agent
