// Long sessions: what a request carries and what a turn costs as the session
// grows. Sessions are made of rows zumi writes (a prompt, a reply with a tool
// call, its result, an answer), copied to reach each size.
//
//   history_bench [path/to/zumi] [runs]
//
// 1. Request size: the 40-continuation reproduction (a 22,000-token window,
//    1,000-character answers) and one run on 2,000- and 10,000-message
//    sessions (a 200,000-token window): the largest request against the
//    budget, and whether each request ends with the newest prompt.
// 2. Turn overhead at 100 / 2k / 10k / 100k messages: from the end of a reply
//    that asks for a tool to the run's next model request (in process, a
//    real database file), median of the runs.
// 3. `zumi -c --json` at 100 / 10k / 100k messages: from the start of the
//    process to the first model request (median), and the peak resident
//    size; the first run of a large session, which writes its summary, is
//    reported apart.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/history.h"
#include "catalog_fixture.h"
#include "config/catalog.h"
#include "db/database.h"
#include "session/store.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "tools/registry.h"
#include "tools/workspace.h"

namespace {

using namespace zumi;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The seed exchange through the store, as a run writes it, then copies of
// the session's rows (new ids, earlier times: the seed stays the newest)
// until it holds `size` messages.
void FillSession(db::Database& database, session::SQLiteSessionStore& store, const std::string& id,
                 int64_t size) {
  session::ProviderMetadata meta{"opencode", "deepseek-v4-flash-free", 0};
  store.AddMessage(id, "user",
                   "Revisa src/main.cpp y dime por qué falla la compilación con el "
                   "último cambio del analizador de opciones.");
  auto call = store.AddMessageWithMetadata(
      id, {.role = "assistant",
           .tool_calls = {{"call_1", "function", {"read", R"({"filePath":"src/main.cpp"})"}, "pending"}},
           .provider_meta = meta,
           .latency_ms = 350});
  std::string file;
  for (int i = 0; file.size() < 1500; ++i) {
    file += std::to_string(i) + ": int option_" + std::to_string(i) + " = Parse(argv);\n";
  }
  store.AddToolResultWithState(id, {.assistant_message_id = call->id,
                                    .tool_call_id = "call_1",
                                    .tool_name = "read",
                                    .result = file,
                                    .state = "completed"});
  store.AddMessageWithMetadata(
      id, {.role = "assistant",
           .content = "El fallo viene de `Parse`: devuelve un `Result<int>` y la línea 12 lo "
                      "asigna a un `int`. Cambia la declaración o toma `.value` tras comprobar "
                      "el error. " +
                      std::string(450, '.'),
           .provider_meta = meta,
           .latency_ms = 420});
  for (;;) {
    auto conn = database.Acquire();
    auto st = conn.value->Prepare(
        "SELECT COUNT(*), MAX(created_at) - MIN(created_at) + 1 FROM messages WHERE "
        "session_id = ?");
    st.value.Bind(id);
    st.value.Step();
    const int64_t have = st.value.Int64(0);
    const int64_t span = st.value.Int64(1);
    if (have >= size) break;
    conn.value->Run(
        "INSERT INTO messages (id, session_id, role, content, reasoning, tool_call_id, "
        "tool_calls, token_usage, provider_meta, latency_ms, interrupted, created_at) SELECT "
        "'msg_' || lower(hex(randomblob(12))), session_id, role, content, reasoning, "
        "tool_call_id, tool_calls, token_usage, provider_meta, latency_ms, interrupted, "
        "created_at - ? FROM messages WHERE session_id = ? ORDER BY created_at, rowid LIMIT ?",
        span, id, std::min(have, size - have));
  }
  // A later process must not find the copies still in the journal.
  database.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The engine's parts over a temporary folder.
struct Engine {
  explicit Engine(int64_t context) : workspace(dir.Join("work"), dir.Join("home")) {
    database = db::NewDatabase(dir.Join("data/zumi.db")).value;
    store = std::make_unique<session::SQLiteSessionStore>(database);
    dir.WriteFile("work/.keep", "");
    tools::RegisterBuiltinTools(registry, workspace, code_search);
    catalog = std::make_unique<config::Catalog>(dir.Join("cache"));
    auto provider = std::make_shared<config::CatalogProvider>();
    provider->api = "http://127.0.0.1:9/v1";
    config::CatalogModel model;
    model.limit = config::LimitRaw{context, 0, 0};
    provider->models["m1"] = model;
    catalog->SetRaw({{"prov", provider}});
    env.registry = &registry;
    env.work_dir = dir.Join("work");
    env.run_states = &run_states;
    agent.id = "zumi-cli";
    agent.name = "ZUMI CLI";
  }
  ~Engine() {
    store.reset();
    database->Close();
  }

  agent::RunResult Run(const std::string& id, llm::Client& client) {
    agent::RunRequest request;
    request.session_id = id;
    request.model = {"m1", "prov", ""};
    request.api_keys = {{"prov", "k"}};
    request.store = store.get();
    request.client = &client;
    request.catalog = catalog.get();
    request.env = env;
    struct Quiet : agent::RunObserver {
      void OnEvent(const agent::RunEvent&) override {}
    } quiet;
    return agent.Run(request, quiet);
  }

  testing::TempDir dir;
  std::shared_ptr<db::Database> database;
  std::unique_ptr<session::SQLiteSessionStore> store;
  tools::Workspace workspace;
  codesearch::CodeSearch code_search{"", ""};
  tools::Registry registry;
  session::RunStateManager run_states;
  std::unique_ptr<config::Catalog> catalog;
  agent::RunEnvironment env;
  agent::Agent agent;
};

// A model in process: summary requests (no tools) get a summary; a run's
// first request a tool call, its second the answer `answer`. Every request
// and the times around the turn are kept.
class Model : public llm::Client {
 public:
  explicit Model(std::string answer) : answer_(std::move(answer)) {}
  ~Model() override { Join(); }

  struct Seen {
    std::vector<llm::ChatMessage> messages;
    bool summary = false;
    Clock::time_point at;
  };

  Result<std::shared_ptr<llm::ChunkQueue>> CallWithToolsContext(
      const util::Context&, const llm::ModelCall& call) override {
    const std::vector<llm::ChatMessage>& messages = call.messages;
    const std::vector<llm::ToolDefinition>& tools = call.tools;
    const auto now = Clock::now();
    auto queue = std::make_shared<llm::ChunkQueue>(llm::kChunkQueueSize);
    std::vector<llm::LLMChunk> chunks;
    bool first_of_turn = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({messages, tools.empty(), now});
      if (tools.empty()) {
        chunks.push_back(llm::LLMChunk::Text("Resumen: el usuario revisa la compilación."));
      } else if (with_tool_ && answers_++ % 2 == 0) {
        chunks.push_back(
            llm::LLMChunk::ToolCall({"c1", "function", {"glob", R"({"pattern":"*.none"})"}}));
        first_of_turn = true;
      } else {
        chunks.push_back(llm::LLMChunk::Text(answer_));
      }
    }
    threads_.emplace_back([this, queue, chunks, first_of_turn] {
      for (const auto& c : chunks) queue->Send(c);
      if (first_of_turn) {
        std::lock_guard<std::mutex> lock(mu_);
        reply_ended_ = Clock::now();
      }
      queue->Close();
    });
    return {queue, {}};
  }

  void set_with_tool(bool on) { with_tool_ = on; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }
  Clock::time_point reply_ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return reply_ended_;
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::string answer_;
  bool with_tool_ = false;
  int answers_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Clock::time_point reply_ended_;
  std::vector<std::thread> threads_;
};

int64_t HistoryTokens(const std::vector<llm::ChatMessage>& request) {
  int64_t total = 0;
  for (size_t i = 1; i < request.size(); ++i) {
    if (request[i].content.is_string()) {
      total += static_cast<int64_t>(request[i].content.get_ref<const std::string&>().size() / 4);
    }
    for (const auto& call : request[i].tool_calls) {
      total +=
          static_cast<int64_t>((call.function.name.size() + call.function.arguments.size()) / 4);
    }
  }
  return total;
}

std::string LastContent(const std::vector<llm::ChatMessage>& request) {
  const auto& last = request.back();
  return last.content.is_string() ? last.content.get<std::string>() : "";
}

void RequestSize() {
  std::printf("== Request size\n");
  {
    Engine engine(22000);
    const int64_t budget = 22000 - agent::kContextReserve;
    Model model(std::string(1000, 'r'));
    auto session = engine.store->Create("zumi-cli", session::ModelRef{"m1", "prov", ""}, "");
    int64_t largest = 0;
    bool newest_always = true;
    for (int i = 0; i <= 40; ++i) {
      const std::string prompt = "mensaje " + std::to_string(i);
      engine.store->AddMessage(session->id, "user", prompt);
      model.clear();
      engine.Run(session->id, model);
      for (const auto& seen : model.seen()) {
        largest = std::max(largest, HistoryTokens(seen.messages));
        if (!seen.summary && LastContent(seen.messages) != prompt) newest_always = false;
      }
    }
    std::printf(
        "40 continuations, budget %lld: largest request %lld tokens (%.2fx), newest "
        "message always last: %s\n",
        static_cast<long long>(budget), static_cast<long long>(largest),
        static_cast<double>(largest) / static_cast<double>(budget), newest_always ? "yes" : "NO");
  }
  for (int64_t size : {2000, 10000}) {
    Engine engine(200000);
    const int64_t budget = 200000 - agent::kContextReserve;
    auto session = engine.store->Create("zumi-cli", session::ModelRef{"m1", "prov", ""}, "");
    FillSession(*engine.database, *engine.store, session->id, size);
    engine.store->AddMessage(session->id, "user", "la última pregunta");
    Model model("listo");
    engine.Run(session->id, model);
    int64_t largest = 0;
    bool newest = true;
    for (const auto& seen : model.seen()) {
      largest = std::max(largest, HistoryTokens(seen.messages));
      if (!seen.summary) newest = newest && LastContent(seen.messages) == "la última pregunta";
    }
    std::printf(
        "%lld messages, budget %lld: largest request %lld tokens (%.2fx), newest last: "
        "%s, requests %zu\n",
        static_cast<long long>(size), static_cast<long long>(budget),
        static_cast<long long>(largest), static_cast<double>(largest) / static_cast<double>(budget),
        newest ? "yes" : "NO", model.seen().size());
  }
}

void TurnOverhead(int runs) {
  std::printf("== Turn overhead (reply with a tool call → next model request)\n");
  double base = 0;
  for (int64_t size : {100, 2000, 10000, 100000}) {
    Engine engine(200000);
    auto session = engine.store->Create("zumi-cli", session::ModelRef{"m1", "prov", ""}, "");
    FillSession(*engine.database, *engine.store, session->id, size);
    Model model("listo");
    model.set_with_tool(true);
    std::vector<double> ms;
    for (int i = 0; i <= runs; ++i) {
      engine.store->AddMessage(session->id, "user", "sigue " + std::to_string(i));
      model.clear();
      engine.Run(session->id, model);
      model.Join();
      if (i == 0) continue;  // the first run of a large session writes its summary
      auto seen = model.seen();
      std::vector<Clock::time_point> answers;
      for (const auto& s : seen) {
        if (!s.summary) answers.push_back(s.at);
      }
      if (answers.size() < 2) continue;
      ms.push_back(Ms(answers[1] - model.reply_ended()));
    }
    const double median = Median(ms);
    if (size == 100) base = median;
    std::printf("%6lld messages: %7.2f ms (%.2fx the 100-message figure)\n",
                static_cast<long long>(size), median, base > 0 ? median / base : 0);
  }
}

struct Start {
  double ms = 0;     // process start → first model request
  double turn = -1;  // the run's first answer request → its second
  long rss_kb = 0;
};

// A request the scripted server saw: when, and whether it offered tools
// (an answer's request, not a summary's).
struct Arrival {
  Clock::time_point at;
  bool answer = false;
};

// One `zumi -c --json` run: the wait from its start to the first request
// the server saw, and its peak resident size.
Start ContinueOnce(const std::string& zumi, const std::string& home, const std::string& work,
                   std::mutex& mu, std::vector<Arrival>& arrivals) {
  {
    std::lock_guard<std::mutex> lock(mu);
    arrivals.clear();
  }
  std::fflush(stdout);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    setenv("HOME", home.c_str(), 1);
    // Nothing piped: a one-shot run reads its standard input to the end.
    if (freopen("/dev/null", "r", stdin) == nullptr ||
        freopen("/dev/null", "w", stdout) == nullptr ||
        freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(127);
    }
    execl(zumi.c_str(), zumi.c_str(), "-c", "--json", "y ahora", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "zumi -c failed\n");
  std::lock_guard<std::mutex> lock(mu);
  Start out;
  out.ms = arrivals.empty() ? -1 : Ms(arrivals.front().at - start);
  std::vector<Clock::time_point> answers;
  for (const auto& a : arrivals) {
    if (a.answer) answers.push_back(a.at);
  }
  if (answers.size() >= 2) out.turn = Ms(answers[1] - answers[0]);
  out.rss_kb = usage.ru_maxrss;
  return out;
}

void ContinueStart(const std::string& zumi, int runs) {
  std::printf(
      "== zumi -c: start → first model request, peak RSS, turn (between the run's two "
      "answer requests)\n");
  std::mutex mu;
  std::vector<Arrival> arrivals;
  testing::ScriptedServer server;
  // A run's first answer asks for a tool, its second ends it.
  server.SetResponder([&](const testing::RecordedRequest& request) {
    const bool answer = request.body.find("\"tools\":") != std::string::npos;
    int answers = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      arrivals.push_back({Clock::now(), answer});
      for (const auto& a : arrivals) answers += a.answer ? 1 : 0;
    }
    if (answer && answers == 1) {
      return std::optional<testing::ScriptedReply>(
          testing::ChatToolCallReply("c1", "glob", R"({"pattern":"*.none"})"));
    }
    return std::optional<testing::ScriptedReply>(testing::ChatTextReply({"hola"}));
  });
  const std::string catalog = MakeCatalogServing(server.BaseUrl());
  Start base;
  for (int64_t size : {100, 2000, 10000, 100000}) {
    testing::TempDir dir;
    dir.WriteFile("home/.zumi/cache/catalog.json", catalog);
    dir.WriteFile("work/README", "not a repository\n");
    const std::string home = dir.Join("home");
    const std::string work = dir.Join("work");
    {
      auto database = db::NewDatabase(home + "/.zumi/data/zumi.db").value;
      session::SQLiteSessionStore store(database);
      char real[PATH_MAX];
      if (realpath(work.c_str(), real) == nullptr) return;
      auto workspace = store.WorkspaceForFolder(real);
      auto session = store.Create("zumi-cli", session::ModelRef{"deepseek-v4-flash-free", "", ""},
                                  workspace.value);
      FillSession(*database, store, session->id, size);
      database->Close();
    }
    const Start first = ContinueOnce(zumi, home, work, mu, arrivals);
    std::vector<double> ms;
    std::vector<double> turns;
    long rss = 0;
    for (int i = 0; i < runs; ++i) {
      const Start one = ContinueOnce(zumi, home, work, mu, arrivals);
      ms.push_back(one.ms);
      turns.push_back(one.turn);
      rss = std::max(rss, one.rss_kb);
    }
    const Start figure{Median(ms), Median(turns), rss};
    if (size == 100) base = figure;
    std::printf(
        "%6lld messages: start %7.2f ms (%.2fx), peak %6.1f MiB (%.2fx), turn %6.2f ms "
        "(%.2fx); first run %7.2f ms, %6.1f MiB\n",
        static_cast<long long>(size), figure.ms, base.ms > 0 ? figure.ms / base.ms : 0,
        static_cast<double>(figure.rss_kb) / 1024,
        base.rss_kb > 0 ? static_cast<double>(figure.rss_kb) / base.rss_kb : 0, figure.turn,
        base.turn > 0 ? figure.turn / base.turn : 0, first.ms,
        static_cast<double>(first.rss_kb) / 1024);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char resolved[PATH_MAX];
  if (realpath(argc > 1 ? argv[1] : "build/zumi", resolved) == nullptr) {
    std::perror("zumi binary");
    return 1;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  RequestSize();
  TurnOverhead(runs);
  ContinueStart(resolved, runs);
  return 0;
}
