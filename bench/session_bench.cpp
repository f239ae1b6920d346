// The session store against bare SQL on the same file, in the same run.
//
// Goals: each store write costs at most 1.5x the bare statements that store
// the same rows (same journal and durability settings: the file's WAL and the
// default synchronous level, a connection with busy_timeout and foreign keys
// on); GetMessages of 10,000 messages within 2x the bare SELECT of the same
// columns. Compare each BM_Store* line with the BM_Bare* line below it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "session/store.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/json.h"

namespace zumi::session {
namespace {

constexpr int kHistory = 10000;   // messages in the read benchmark's session
constexpr int kSessions = 10000;  // root sessions in the listing benchmark
constexpr int kCalls = 4;         // tool calls of the assistant message

const std::string kUserText(200, 'u');
const std::string kToolOutput(1500, 't');

// One database shared by every benchmark: the store, and a plain connection
// set up the way the pool sets up its own.
struct Bench {
  // The store and the raw connection open the same file. The schema must exist before Create and
  // the raw inserts, and each session gets an identical assistant message so the store and bare
  // tool-result benchmarks rewrite rows of the same shape.
  Bench() {
    auto opened = db::NewDatabase(dir.Join("bench.db"));
    // A failed open throws out of the constructor instead of leaving the benchmarks with a
    // half-built fixture.
    if (opened.err) throw std::runtime_error(opened.err.message);
    database = opened.value;
    store = std::make_unique<SQLiteSessionStore>(database);
    auto c = db::Connection::Open(dir.Join("bench.db"));
    raw = std::move(c.value);
    Must(raw->Exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON"));
    // Runs before any Create or raw INSERT, since those need the tables.
    store->EnsureSchema();

    // The store benchmarks write to write_session and the bare ones to bare_session, so each
    // side's rows pile up in a session of its own.
    write_session = store->Create("zumi-cli", ModelRef{"m", "", ""}, "")->id;
    bare_session = store->Create("zumi-cli", ModelRef{"m", "", ""}, "")->id;
    // Builds kCalls pending tool calls with ids call_0 to call_3. The tool-result benchmarks cycle
    // through these ids.
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back({fmt::format("call_{}", i),
                       "function",
                       {"read", R"({"path":"src/main.cpp"})"},
                       kToolCallPending});
    }
    // Each session gets the same assistant message with the four calls. Its id is the row whose
    // tool_calls the tool-result benchmarks rewrite.
    assistant =
        store
            ->AddMessageWithMetadata(write_session, {.role = "assistant",
                                                     .content = "voy",
                                                     .tool_calls = calls,
                                                     .provider_meta = ProviderMetadata{"p", "m", 0},
                                                     .latency_ms = 10})
            ->id;
    bare_assistant =
        store
            ->AddMessageWithMetadata(bare_session, {.role = "assistant",
                                                    .content = "voy",
                                                    .tool_calls = calls,
                                                    .provider_meta = ProviderMetadata{"p", "m", 0},
                                                    .latency_ms = 10})
            ->id;
    FillHistory();
    FillSessions();
  }

  // Any error from a bare statement becomes an exception, so a failed bare write is not timed as
  // if it had succeeded.
  static void Must(const Error& err) {
    if (err) throw std::runtime_error(err.message);
  }

  // A conversation in the shape the engine writes: a request, then rounds of
  // an assistant reply with tool calls and their results.
  void FillHistory() {
    // Rows are inserted raw inside one BEGIN/COMMIT, so the 10,000 inserts commit once rather than
    // one by one.
    history_session = store->Create("zumi-cli", std::nullopt, "")->id;
    Must(raw->Exec("BEGIN"));
    const std::string meta = util::EncodeJson(ToJson(ProviderMetadata{"opencode", "m", 0}));
    std::vector<StoredToolCall> done = calls;
    for (auto& c : done) c.state = kToolCallCompleted;
    const std::string calls_text = util::EncodeJson(ToJson(done));
    // Timestamps start kHistory ms in the past and rise by one per row, so ORDER BY created_at
    // returns insertion order with no ties. Row 0 gets now-10000 and row 9999 gets now-1.
    int64_t t = util::NowMillis() - kHistory;
    for (int i = 0; i < kHistory; ++i, ++t) {
      const std::string id = db::NewID("msg");
      // The rows cycle on i % 6: 0 is user, 1 is assistant, 2 to 5 are tool. Of 10,000 rows that
      // gives 1,667 user, 1,667 assistant and 6,666 tool.
      if (i % 6 == 0) {
        Must(raw->Run(
            "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?,?,?,?,?)",
            id, history_session, "user", kUserText, t));
      } else if (i % 6 == 1) {
        // Assistant rows fill every column the read benchmarks select. Reasoning, tool_call_id and
        // token_usage hold empty strings, and tool_calls lists all four calls as completed.
        Must(raw->Run(
            "INSERT INTO messages (id, session_id, role, content, reasoning, tool_call_id, "
            "tool_calls, token_usage, provider_meta, latency_ms, interrupted, created_at) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,?)",
            id, history_session, "assistant", "Leo los archivos.", "", "", calls_text, "", meta,
            1200, 0, t));
      } else {
        // Every tool row names call_1 and carries the header line followed by the 1,500-byte
        // output, so most of the history's bytes sit in these rows.
        Must(raw->Run(
            "INSERT INTO messages (id, session_id, role, content, tool_call_id, created_at) "
            "VALUES (?,?,?,?,?,?)",
            id, history_session, "tool", "[Tool read (call_1)]\n" + kToolOutput, "call_1", t));
      }
    }
    Must(raw->Exec("COMMIT"));
  }

  // The root rows use parent_id '' so both listing queries match them. The file also holds the
  // three sessions made in the constructor, which is why the listing benchmarks check for at least
  // kSessions rows rather than exactly that many.
  void FillSessions() {
    Must(raw->Exec("BEGIN"));
    int64_t t = util::NowMillis() - kSessions;
    // As in FillHistory, updated_at rises by one ms per row, so the DESC ordering has no ties
    // among these rows.
    for (int i = 0; i < kSessions; ++i, ++t) {
      Must(raw->Run(
          "INSERT INTO sessions (id, parent_id, workspace_id, title, agent, model, status, "
          "created_at, updated_at) VALUES (?, '', '', ?, 'zumi-cli', ?, 'active', ?, ?)",
          db::NewID("ses"), "New session - 2025-06-01T14:03:59-05:00",
          R"({"id":"deepseek-v4-flash-free","providerId":""})", t, t));
    }
    Must(raw->Exec("COMMIT"));
  }

  testing::TempDir dir;
  std::shared_ptr<db::Database> database;
  std::unique_ptr<SQLiteSessionStore> store;
  std::unique_ptr<db::Connection> raw;
  std::string write_session, bare_session, history_session, assistant, bare_assistant;
  std::vector<StoredToolCall> calls;
  // BareID increments this on every call, so bare message ids never repeat across iterations or
  // benchmarks.
  int64_t counter = 0;
};

// The fixture is a function-local static, built on the first call and shared by every benchmark in
// the process. Each benchmark calls B() before its loop, so the setup and fill cost never falls
// inside a timed iteration.
Bench& B() {
  static Bench bench;
  return bench;
}

// Identifiers for the bare statements: the same length as NewID's.
std::string BareID(const char* prefix) { return fmt::format("{}_{:024x}", prefix, ++B().counter); }

// ---- writes ----

void BM_StoreAddMessage(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : state) {
    // A falsy result reports the benchmark as errored through SkipWithError instead of timing a
    // failed write.
    if (!b.store->AddMessage(b.write_session, "user", kUserText)) state.SkipWithError("write");
  }
}

// The bare counterpart is an insert plus an updated_at bump. No BEGIN is issued, so each statement
// commits on its own.
void BM_BareAddMessage(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : state) {
    // One timestamp serves both the row's created_at and the session's updated_at.
    const int64_t now = util::NowMillis();
    Bench::Must(b.raw->Run(
        "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)",
        BareID("msg"), b.bare_session, "user", kUserText, now));
    Bench::Must(b.raw->Run("UPDATE sessions SET updated_at = ? WHERE id = ?", now, b.bare_session));
  }
}

void BM_StoreAddMessageWithMetadata(benchmark::State& state) {
  Bench& b = B();
  // The metadata value is built once outside the loop, so only the store call is timed.
  const ProviderMetadata meta{"opencode", "deepseek-v4-flash-free", 0};
  for (auto _ : state) {
    if (!b.store->AddMessageWithMetadata(b.write_session, {.role = "assistant",
                                                           .content = kUserText,
                                                           .tool_calls = b.calls,
                                                           .provider_meta = meta,
                                                           .latency_ms = 1200})) {
      state.SkipWithError("write");
    }
  }
}

void BM_BareAddMessageWithMetadata(benchmark::State& state) {
  Bench& b = B();
  // The JSON text is encoded once before the loop, so the bare timing covers only the two SQL
  // statements.
  const std::string calls_text = util::EncodeJson(ToJson(b.calls));
  const std::string meta_text =
      util::EncodeJson(ToJson(ProviderMetadata{"opencode", "deepseek-v4-flash-free", 0}));
  for (auto _ : state) {
    const int64_t now = util::NowMillis();
    Bench::Must(b.raw->Run(
        "INSERT INTO messages (id, session_id, role, content, reasoning, tool_call_id, "
        "tool_calls, token_usage, provider_meta, latency_ms, interrupted, created_at) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        BareID("msg"), b.bare_session, "assistant", kUserText, "", "", calls_text, "", meta_text,
        1200, 0, now));
    Bench::Must(b.raw->Run("UPDATE sessions SET updated_at = ? WHERE id = ?", now, b.bare_session));
  }
}

void BM_StoreAddToolResultWithState(benchmark::State& state) {
  Bench& b = B();
  // Because of i++ % kCalls, the iterations target call_0, call_1, call_2, call_3, then call_0
  // again.
  int i = 0;
  for (auto _ : state) {
    const StoredToolCall& call = b.calls[i++ % kCalls];
    if (!b.store->AddToolResultWithState(b.write_session, {.assistant_message_id = b.assistant,
                                                           .tool_call_id = call.id,
                                                           .tool_name = "read",
                                                           .result = kToolOutput,
                                                           .state = kToolCallCompleted})) {
      state.SkipWithError("write");
    }
  }
}

void BM_BareAddToolResultWithState(benchmark::State& state) {
  Bench& b = B();
  // The all-completed tool_calls text and the call_0 content are precomputed, so every iteration
  // writes the same bytes.
  std::vector<StoredToolCall> done = b.calls;
  for (auto& c : done) c.state = kToolCallCompleted;
  const std::string calls_text = util::EncodeJson(ToJson(done));
  const std::string content = "[Tool read (call_0)]\n" + kToolOutput;
  for (auto _ : state) {
    const int64_t now = util::NowMillis();
    // BEGIN IMMEDIATE takes the write lock at the start, and the insert, the assistant's
    // tool_calls rewrite and the updated_at bump commit together.
    Bench::Must(b.raw->Exec("BEGIN IMMEDIATE"));
    Bench::Must(b.raw->Run(
        "INSERT INTO messages (id, session_id, role, content, tool_call_id, created_at) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        BareID("msg"), b.bare_session, "tool", content, "call_0", now));
    Bench::Must(b.raw->Run("UPDATE messages SET tool_calls = ? WHERE id = ? AND session_id = ?",
                           calls_text, b.bare_assistant, b.bare_session));
    Bench::Must(b.raw->Run("UPDATE sessions SET updated_at = ? WHERE id = ?", now, b.bare_session));
    Bench::Must(b.raw->Exec("COMMIT"));
  }
}

// ---- reads ----

void BM_StoreGetMessages10k(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : state) {
    // The result must hold exactly kHistory messages, the count FillHistory wrote.
    auto messages = b.store->GetMessages(b.history_session);
    if (messages->size() != kHistory) state.SkipWithError("short read");
    benchmark::DoNotOptimize(messages);
  }
}

// The same columns read into plain values, nothing decoded.
void BM_BareGetMessages10k(benchmark::State& state) {
  Bench& b = B();
  struct Row {
    std::string id, role, content, reasoning, tool_call_id, tool_calls, usage, meta;
    int64_t created_at, latency_ms, interrupted;
  };
  // The statement is prepared again in every iteration, so the bare timing includes preparing the
  // SELECT.
  for (auto _ : state) {
    std::vector<Row> rows;
    auto st = b.raw->Prepare(
        "SELECT id, COALESCE(role,''), COALESCE(content,''), COALESCE(reasoning,''), "
        "COALESCE(tool_call_id,''), COALESCE(tool_calls,''), created_at, "
        "COALESCE(token_usage,''), COALESCE(provider_meta,''), COALESCE(latency_ms,0), "
        "COALESCE(interrupted,0) FROM messages WHERE session_id = ? ORDER BY created_at ASC");
    Bench::Must(st.value.Bind(b.history_session));
    // The loop runs while Step reports a row and ends when its value is false.
    while (st.value.Step().value) {
      const db::Statement& r = st.value;
      // Indices follow Row's field order, not the SELECT order. Text(7) and Text(8) are
      // token_usage and provider_meta, and Int64(6) is created_at.
      rows.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(7),
                      r.Text(8), r.Int64(6), r.Int64(9), r.Int64(10)});
    }
    if (rows.size() != kHistory) state.SkipWithError("short read");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_StoreListRoots10k(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : state) {
    auto sessions = b.store->ListRoots("");
    // The check is "at least" because the file may list more roots than the kSessions rows
    // FillSessions added.
    if (sessions->size() < kSessions) state.SkipWithError("short list");
    benchmark::DoNotOptimize(sessions);
  }
}

void BM_BareListRoots10k(benchmark::State& state) {
  Bench& b = B();
  struct Row {
    std::string id, title, agent, model, status, parent, workspace;
    int64_t created_at, updated_at;
  };
  for (auto _ : state) {
    std::vector<Row> rows;
    auto st = b.raw->Prepare(
        "SELECT id, title, COALESCE(agent, ''), COALESCE(model, ''), status, "
        "COALESCE(parent_id, ''), COALESCE(workspace_id, ''), created_at, updated_at FROM "
        "sessions WHERE (parent_id = '' OR parent_id IS NULL) ORDER BY updated_at DESC");
    while (st.value.Step().value) {
      const db::Statement& r = st.value;
      rows.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6),
                      r.Int64(7), r.Int64(8)});
    }
    if (rows.size() < kSessions) state.SkipWithError("short list");
    benchmark::DoNotOptimize(rows);
  }
}

// Each Store benchmark is registered right before its Bare twin, so the output lines pair up.
// Writes report in microseconds and reads in milliseconds.
BENCHMARK(BM_StoreAddMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAddMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreAddMessageWithMetadata)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAddMessageWithMetadata)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreAddToolResultWithState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAddToolResultWithState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreGetMessages10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGetMessages10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreListRoots10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListRoots10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zumi::session

BENCHMARK_MAIN();
