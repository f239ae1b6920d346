// An agent run over real parts (a database file, the event bus, a registry
// over a temporary folder) with an in-process scripted model client, so that
// tests can check exact event sequences and stored messages.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "config/catalog.h"
#include "db/database.h"
#include "session/store.h"
#include "support/temp_dir.h"
#include "tools/registry.h"
#include "tools/workspace.h"

namespace zumi::agent {

// One scripted model call.
struct ScriptedReply {
  Error call_error;                   // returned by the call itself
  std::vector<llm::LLMChunk> chunks;  // streamed, then the queue closes
  bool hold_until_cancelled = false;  // after the chunks, wait for the run's cancellation
  std::function<void()> on_call;      // runs when the call is made
  bool quiet_cancel = false;          // held: close without an error chunk (the real client's way)
};

// Streams each fragment as its own text chunk, with no error and no hold.
inline ScriptedReply TextReply(std::vector<std::string> fragments) {
  ScriptedReply r;
  for (auto& f : fragments) r.chunks.push_back(llm::LLMChunk::Text(f));
  return r;
}

// The chunk type is always "function". args is passed as raw text, so malformed JSON can be
// scripted too.
inline llm::LLMChunk Call(const std::string& id, const std::string& name, const std::string& args) {
  return llm::LLMChunk::ToolCall({id, "function", {name, args}});
}

// Each call takes the next pushed reply in FIFO order and records the request. It then streams the
// reply's chunks from a thread of its own into a fresh queue.
class ScriptedClient : public llm::Client {
 public:
  using Request = llm::ModelCall;

  // Joins every stream thread. A held reply's thread leaves its loop only once its context reports
  // done, so such a run must have ended or been cancelled before this runs.
  ~ScriptedClient() override {
    for (auto& t : threads_) t.join();
  }

  void Push(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(reply));
  }

  // Returns a copy taken under the lock, so callers can read it while stream threads are running.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  Result<std::shared_ptr<llm::ChunkQueue>> CallWithToolsContext(
      const util::Context& ctx, const llm::ModelCall& call) override {
    // With nothing queued, the default reply is used: no error and no chunks, so the stream closes
    // at once, empty.
    ScriptedReply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(call);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    // on_call runs outside the lock and before the error check, so a hook can cancel the run even
    // when the call then fails.
    if (reply.on_call) reply.on_call();
    if (reply.call_error) return Result<std::shared_ptr<llm::ChunkQueue>>::Fail(reply.call_error);
    auto queue = std::make_shared<llm::ChunkQueue>(llm::kChunkQueueSize);
    // This lock guards threads_ while the new stream thread is added; the thread body never takes
    // it.
    std::lock_guard<std::mutex> lock(mu_);
    // The thread owns a reference to the queue and the moved reply, so both outlive this call.
    // Chunks are sent in order, and Close follows the last one.
    threads_.emplace_back([queue, ctx, reply = std::move(reply)] {
      for (const auto& c : reply.chunks) queue->Send(c);
      if (reply.hold_until_cancelled) {
        // Checks the context in 50 ms slices until WaitFor reports true.
        while (!ctx->WaitFor(std::chrono::milliseconds(50))) {
        }
        if (!reply.quiet_cancel) queue->Send(llm::LLMChunk::Err("Stream error: context canceled"));
      }
      queue->Close();
    });
    return {queue, {}};
  }

 private:
  std::mutex mu_;
  std::deque<ScriptedReply> replies_;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
};

struct SeenEvent {
  std::string type;
  util::Json data;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database file lives under the temporary folder, so each test starts with an empty store.
    // A failed open stops the test in SetUp.
    auto opened = db::NewDatabase(dir_.Join("data/zumi.db"));
    ASSERT_FALSE(opened.err) << opened.err.message;
    db_ = opened.value;
    store_ = std::make_unique<session::SQLiteSessionStore>(db_);
    workspace_ = std::make_unique<tools::Workspace>(dir_.Join("work"), dir_.Join("home"));
    dir_.WriteFile("work/.keep", "");
    code_search_ = std::make_unique<codesearch::CodeSearch>(dir_.Join("home/.zumi/data/code_index"),
                                                     dir_.Join("home/.zumi"));
    tools::RegisterBuiltinTools(registry_, *workspace_, *code_search_);
    subscription_ = bus_.Subscribe();

    catalog_ = std::make_unique<config::Catalog>(dir_.Join("cache"));
    config::ProviderMap raw;
    // Four providers: prov and opencode with context limits, openai and nourl with an empty api
    // and no limit. Only prov and nourl get keys below.
    raw["prov"] = Provider("prov", "http://127.0.0.1:9/v1", {{"m1", 100000}});
    raw["opencode"] = Provider("opencode", "http://127.0.0.1:9/zen/v1", {{"free", 200000}});
    raw["openai"] = Provider("openai", "", {{"gpt", 0}});
    raw["nourl"] = Provider("nourl", "", {{"x", 0}});
    catalog_->SetRaw(raw);
    keys_ = {{"prov", "k-prov"}, {"nourl", "k-nourl"}};
    // The run's model is m1, which exists only under prov.
    model_ = {"m1", "", ""};

    env_.registry = &registry_;
    env_.work_dir = dir_.Join("work");
    env_.run_states = &run_states_;
    // The retry waits and the error pause are milliseconds, so any longer wait a test observes
    // must come from the server.
    env_.retry_waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                        std::chrono::milliseconds(30)};
    env_.error_pause = std::chrono::milliseconds(1);
    agent_.id = "zumi-cli";
    agent_.name = "ZUMI CLI";
  }

  void TearDown() override {
    // The store is released before the database it was built on is closed.
    store_.reset();
    if (db_) db_->Close();
  }

  // The provider's name equals its id. A context of 0 or less leaves the model without a limit,
  // which is how openai and nourl are built.
  static std::shared_ptr<const config::CatalogProvider> Provider(
      const std::string& id, const std::string& api,
      std::vector<std::pair<std::string, int64_t>> models) {
    auto p = std::make_shared<config::CatalogProvider>();
    p->id = id;
    p->name = id;
    p->api = api;
    for (auto& [mid, context] : models) {
      config::CatalogModel m;
      m.id = mid;
      if (context > 0) m.limit = config::LimitRaw{context, 0, 0};
      p->models[mid] = m;
    }
    return p;
  }

  // A session holding one user message.
  std::string NewSession(const std::string& prompt) {
    // Every session is created for the zumi-cli agent with model m1, matching agent_.id and model_
    // from SetUp.
    auto s = store_->Create("zumi-cli", session::ModelRef{"m1", "", ""}, "");
    EXPECT_TRUE(s.err.message.empty());
    store_->AddMessage(s->id, "user", prompt);
    return s->id;
  }

  // What a run needs, over the test's parts, with `client` as the model.
  RunRequest Request(const std::string& id, llm::Client& client) {
    RunRequest request;
    request.session_id = id;
    request.model = model_;
    request.api_keys = keys_;
    request.config = config_.get();
    request.store = store_.get();
    request.client = &client;
    request.catalog = catalog_.get();
    // env_ is copied by value, so changes made to env_ after this call do not reach the request.
    request.env = env_;
    return request;
  }

  // Runs the session with its events published on the test's bus; the
  // result is kept in result_.
  void RunSession(const std::string& id) {
    BusPublisher publisher(bus_);
    result_ = agent_.Run(Request(id, client_), publisher);
  }

  // Every event published so far, in order.
  std::vector<SeenEvent> Events() {
    std::lock_guard<std::mutex> lock(events_mu_);
    // Drains whatever the subscription queued since the last call into seen_, then returns the
    // whole accumulated list. An event without a data member gets a null JSON value.
    while (auto ev = subscription_.events->TryPop()) {
      auto parsed = util::ParseJson(*ev).value;
      seen_.push_back({parsed["type"].get<std::string>(),
                       parsed.contains("data") ? parsed["data"] : util::Json()});
    }
    return seen_;
  }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.type);
    return out;
  }

  // Adds a tool to the test's registry.
  void AddTool(const std::string& name, tools::ToolHandler handler) {
    registry_.Register({name, "test tool " + name, {}, std::move(handler)});
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<session::SQLiteSessionStore> store_;
  std::unique_ptr<tools::Workspace> workspace_;
  std::unique_ptr<codesearch::CodeSearch> code_search_;
  tools::Registry registry_;
  session::RunStateManager run_states_;
  bus::EventBus bus_;
  bus::EventBus::Subscription subscription_;
  ScriptedClient client_;
  std::unique_ptr<config::Catalog> catalog_;
  config::KeyMap keys_;
  session::ModelRef model_;
  std::shared_ptr<config::Configuration> config_;
  RunEnvironment env_;
  Agent agent_;
  std::vector<SeenEvent> seen_;
  // Serialises Events() when a helper thread polls it while the main thread also reads events.
  std::mutex events_mu_;
  RunResult result_;
};

}  // namespace zumi::agent
