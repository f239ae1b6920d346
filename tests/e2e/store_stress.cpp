/*
 * Runs the store stress rounds against one shared home folder. Each Round starts two server
 * processes one after the other and drives each on its own thread through session, prompt and wait
 * cycles. Meanwhile it launches one-shot processes of the same binary at scheduled moments and
 * SIGKILLs some of them, and in odd rounds one server. A scripted model answers every process's
 * chat requests, working out its next batch of tool calls from the conversation alone. Every
 * acknowledgement is appended under a mutex to Acknowledged, which outlives the rounds. After the
 * processes end, Checker reads the database directly and confirms that every acknowledged row of
 * every round so far is still there.
 */
#include "e2e/store_stress.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "db/sqlite.h"
#include "server/http_client.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "util/file.h"
#include "util/json.h"
#include "util/strings.h"

namespace zumi::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using server::http_test::Call;
using server::http_test::Tokens;
using testing::BackgroundProcess;
using testing::ProcessOptions;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::SseScript;

// The model's last answer. A run counts as complete only if exactly this text is stored once as an
// assistant message, both in the server's listing and in the database.
constexpr const char* kFinalText = "listo";
// The model spreads a run's tool calls over this many replies, well under
// the engine's limit of twenty turns.
constexpr int kToolTurns = 12;
// Bounds both the polling of a server run and the wait for each one-shot process that was not
// killed; when it expires the run is reported, not retried.
constexpr auto kRunTimeout = std::chrono::minutes(10);

// A run's prompt names the number of tool results it asks for and a tag
// that makes it unique: "carga 150 r2-u3".
std::string PromptFor(int tool_results, const std::string& tag) {
  // Answer parses this format back: the first word must be "carga" and the second the count. The
  // tag keeps every prompt's text distinct, so Checker can find a one-shot run by its prompt
  // alone.
  return "carga " + std::to_string(tool_results) + " " + tag;
}

// The tool call number `n` of a run: the five tools in turn.
std::pair<std::string, util::Json> ToolCallNumber(int n, const std::string& work) {
  // The calls cycle by n % 5, so n = 7 gives 2, code_rag. The read, glob and grep calls match the
  // notas.txt that the Stress constructor writes into the work folder.
  switch (n % 5) {
    case 0:
      return {"bash", {{"command", "echo " + std::to_string(n)}}};
    case 1:
      return {"read", {{"filePath", work + "/notas.txt"}}};
    case 2:
      return {"code_rag", {{"query", "carga notas"}}};
    case 3:
      return {"glob", {{"pattern", "*.txt"}}};
    default:
      return {"grep", {{"pattern", "uno"}, {"include", "*.txt"}}};
  }
}

// The scripted model: for a conversation whose prompt asks for N tool
// results, the next batch of tool calls after the last answered one
// ("call_<n>"), and "listo" once all N are answered. It reads the position
// from the conversation alone, so any number of runs share it.
ScriptedReply Answer(const RecordedRequest& request, const std::string& work) {
  // A body that is not JSON, or has no messages, gets a 400 instead of a script.
  auto parsed = util::ParseJson(request.body);
  if (parsed.err || !parsed.value.contains("messages")) {
    return ScriptedReply::Whole(400, R"({"error":{"message":"bad request"}})");
  }
  std::string prompt, last_call;
  // Walks every message, so prompt ends as the last user string content and last_call as the id of
  // the last tool message.
  for (const auto& m : parsed.value["messages"]) {
    const std::string role = m.value("role", "");
    if (role == "user" && m.contains("content") && m["content"].is_string()) {
      prompt = m["content"].get<std::string>();
    }
    if (role == "tool") last_call = m.value("tool_call_id", "");
  }
  const auto words = util::Split(prompt, " ");
  // A prompt that does not start with "carga" and a count gives a target of 0, so the reply below
  // is the final text at once.
  const int target = words.size() >= 2 && words[0] == "carga" ? std::atoi(words[1].c_str()) : 0;
  // The position just after the last answered call: "call_41" gives 42, and no tool message yet
  // gives 0. rfind with position 0 is a prefix test.
  const int next = last_call.rfind("call_", 0) == 0 ? std::atoi(last_call.c_str() + 5) + 1 : 0;
  SseScript script;
  // Once every asked-for result is answered, a plain text reply with finish reason "stop" ends the
  // run.
  if (next >= target) return script.Text(kFinalText).Finish("stop").Done().Reply();
  // Ceiling division. With a target of 300, each reply carries 25 calls, so 12 tool replies plus
  // the final one. With 150, each carries 13: 11 replies of 13, then one of 7.
  const int per_turn = (target + kToolTurns - 1) / kToolTurns;
  // Indices within the reply start at 0, but the ids keep the run-wide numbering, so the next
  // request resumes from the highest answered call.
  for (int i = 0; i < per_turn && next + i < target; ++i) {
    auto [name, args] = ToolCallNumber(next + i, work);
    script.ToolCall(i, "call_" + std::to_string(next + i), name, util::EncodeJson(args));
  }
  return script.Finish("tool_calls").Done().Reply();
}

// What the processes acknowledged, all rounds so far.
struct Acknowledged {
  // Guards all four vectors. The two driver threads and Round's own thread append to them, and
  // Checker::Check reads them.
  std::mutex mu;
  std::vector<std::string> sessions;                         // created by a server
  std::vector<std::pair<std::string, std::string>> prompts;  // (session, text) accepted
  std::vector<std::pair<std::string, int>> server_runs;      // (session, tool results)
  std::vector<std::pair<std::string, int>> one_shot_runs;    // (prompt, tool results)
};

// The database as found after a round, read with a plain connection.
class Checker {
 public:
  // If opening fails, conn_ stays null: Integrity returns "not opened", and every Column is empty,
  // so every acknowledged item is reported missing.
  explicit Checker(const std::string& path) {
    auto opened = db::Connection::Open(path);
    if (opened.err) {
      problems_.push_back("open the database: " + opened.err.message);
      return;
    }
    conn_ = std::move(opened.value);
    // SQLite's busy timeout makes these reads wait up to five seconds for a lock rather than fail
    // at once.
    conn_->Exec("PRAGMA busy_timeout=5000");
  }

  // Joins at most the first five lines of SQLite's report with " / "; a sound database yields just
  // "ok", which the test compares.
  std::string Integrity() {
    if (!conn_) return "not opened";
    std::string out;
    int lines = 0;
    for (const auto& line : Column("PRAGMA integrity_check")) {
      if (++lines > 5) break;
      out += (out.empty() ? "" : " / ") + line;
    }
    return out;
  }

  // The one value of `sql` with `args` bound, as text; "" when there is no
  // row or the query fails (a problem is noted).
  template <class... Args>
  std::string Value(const std::string& sql, const Args&... args) {
    // The first column of the first row, or "" when there is none.
    auto v = Column(sql, args...);
    return v.empty() ? "" : v[0];
  }

  // Binds args in order and steps through the rows, collecting column 0 as text. A prepare, bind
  // or step error ends the loop and is noted with its SQL, and the rows read before it are still
  // returned.
  template <class... Args>
  std::vector<std::string> Column(const std::string& sql, const Args&... args) {
    std::vector<std::string> out;
    if (!conn_) return out;
    auto st = conn_->Prepare(sql);
    Error err = st.err;
    if (!err) err = st.value.Bind(args...);
    // Ends when Step reports no further row (row.value false) or an error.
    while (!err) {
      auto row = st.value.Step();
      err = row.err;
      if (err || !row.value) break;
      out.push_back(st.value.Text(0));
    }
    if (err) problems_.push_back(sql + ": " + err.message);
    return out;
  }

  // A run's rows: every tool result it asked for and the final answer.
  void ExpectRun(const std::string& session, int tool_results, const std::string& what) {
    // A run passes only with exactly the requested number of tool rows and exactly one final
    // answer; rows_ then grows by tool_results + 1, for example 301 for 300.
    const std::string tools =
        Value("SELECT count(*) FROM messages WHERE session_id = ? AND role = 'tool'", session);
    const std::string final_text = Value(
        "SELECT count(*) FROM messages WHERE session_id = ? AND role = 'assistant' AND "
        "content = ?",
        session, std::string(kFinalText));
    if (tools != std::to_string(tool_results) || final_text != "1") {
      problems_.push_back(what + ": " + tools + " of " + std::to_string(tool_results) +
                          " tool results and " + final_text + " final answers stored");
    } else {
      rows_ += tool_results + 1;
    }
  }

  // Covers every acknowledgement from all rounds so far, so writes from earlier rounds must
  // survive the kills of later ones. rows_ counts only the rows found.
  void Check(Acknowledged& acks) {
    std::lock_guard lock(acks.mu);
    for (const auto& id : acks.sessions) {
      if (Value("SELECT count(*) FROM sessions WHERE id = ?", id) != "1") {
        problems_.push_back("session " + id + " created by a server is missing");
      } else {
        ++rows_;
      }
    }
    for (const auto& [id, text] : acks.prompts) {
      if (Value("SELECT count(*) FROM messages WHERE session_id = ? AND role = 'user' AND "
                "content = ?",
                id, text) != "1") {
        problems_.push_back("prompt \"" + text + "\" accepted by a server is missing");
      } else {
        ++rows_;
      }
    }
    for (const auto& [id, n] : acks.server_runs) ExpectRun(id, n, "server run of " + id);
    // A one-shot run reports no session id, so its session is found through the unique prompt
    // text; anything other than one match is a problem.
    for (const auto& [prompt, n] : acks.one_shot_runs) {
      const auto sessions =
          Column("SELECT session_id FROM messages WHERE role = 'user' AND content = ?", prompt);
      if (sessions.size() != 1) {
        problems_.push_back("one-shot run \"" + prompt + "\" exited 0; its prompt is stored " +
                            std::to_string(sessions.size()) + " times");
        continue;
      }
      ExpectRun(sessions[0], n, "one-shot run \"" + prompt + "\"");
    }
  }

  std::vector<std::string>& problems() { return problems_; }
  int64_t rows() const { return rows_; }

 private:
  std::unique_ptr<db::Connection> conn_;
  std::vector<std::string> problems_;
  int64_t rows_ = 0;
};

// Lines of `text` that report a failed store operation.
std::vector<std::string> DatabaseLines(const std::string& text, const std::string& who) {
  // Keeps every line containing "[DB]" or "malformed", prefixed with who wrote it.
  std::vector<std::string> out;
  for (const auto& line : util::Split(text, "\n")) {
    if (line.find("[DB]") != std::string::npos || line.find("malformed") != std::string::npos) {
      out.push_back(who + ": " + line);
    }
  }
  return out;
}

std::string Tail(const std::string& text) {
  // Keeps at most the last 300 bytes, with an ellipsis in front when cut.
  return text.size() <= 300 ? text : "…" + text.substr(text.size() - 300);
}

class Stress {
 public:
  // Sets up the home and work folders and the files the tool calls touch. It puts a stub xdg-open
  // first on the search path and installs the scripted model. The catalog goes in last, because it
  // embeds model_.BaseUrl() as the provider's api.
  Stress(const StressSetup& setup, const StressSize& size)
      : setup_(setup), size_(size), random_(setup.seed) {
    home_ = setup_.root + "/home";
    work_ = setup_.work_in_home ? home_ : setup_.root + "/work";
    Write(work_ + "/notas.txt", "uno\ndos\n");
    Write(work_ + "/src/carga.cpp", "// carga: notas de la prueba\nint Carga() { return 1; }\n");
    // No browser opens: a stand-in opener first on the search path.
    Write(setup_.root + "/bin/xdg-open", "#!/bin/sh\nexit 0\n");
    ::chmod((setup_.root + "/bin/xdg-open").c_str(), 0755);
    // Captures a copy of work_. Answer keeps no state between calls, so all processes of all
    // rounds share this one responder.
    model_.SetResponder([work = work_](const RecordedRequest& r) { return Answer(r, work); });
    Write(
        home_ + "/.zumi/cache/catalog.json",
        R"({"opencode":{"id":"opencode","name":"OpenCode","api":")" + model_.BaseUrl() +
            R"(/v1","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free","name":"DeepSeek","tool_call":true,"limit":{"context":1000000,"output":8192}}}}})");
  }

  RoundResult Round(int round);

 private:
  // killed is set only when Round stops the server itself, so the end-of-round check does not take
  // that exit for a crash.
  struct Server {
    int port = 0;
    std::unique_ptr<BackgroundProcess> process;
    bool killed = false;
  };

  // Creates the parent folders first; path must contain a '/'.
  static void Write(const std::string& path, const std::string& text) {
    util::MkdirAll(path.substr(0, path.rfind('/')), 0755);
    std::ofstream(path) << text;
  }

  // Every process gets the same HOME, and so the same database, the same cwd, and a PATH with
  // root/bin in front so the stub opener is found first.
  ProcessOptions Options() const {
    ProcessOptions o;
    o.env["HOME"] = home_;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = setup_.root + "/bin" + (path ? ":" + std::string(path) : "");
    o.cwd = work_;
    return o;
  }

  bool StartServer(Server& s, std::vector<std::string>& problems);
  void DriveServer(Server& s, int index, int round, std::vector<std::string>& problems);

  const StressSetup setup_;
  const StressSize size_;
  std::mt19937 random_;
  std::string home_, work_;
  testing::ScriptedServer model_;
  Acknowledged acks_;
  int kill_window_ms_ = 3000;  // then the longest one-shot run of the round before
};

// Polls the health route until it answers 200. It gives up after 60 s, or as soon as a 50 ms Wait
// returns without timing out, meaning the process has exited. The Wait also serves as the poll
// interval. The token read from the home is then registered for the port with Tokens::Set.
bool Stress::StartServer(Server& s, std::vector<std::string>& problems) {
  s.port = testing::ReleasedLoopbackPort();
  s.process = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{setup_.binary, "serve", "--port", std::to_string(s.port)},
      Options());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Call(s.port, "GET", "/api/health").status != 200) {
    if (Clock::now() > deadline || !s.process->Wait(std::chrono::milliseconds(50)).timed_out) {
      problems.push_back("server on port " + std::to_string(s.port) +
                         " did not start: " + Tail(s.process->Err()));
      return false;
    }
  }
  auto token = util::ReadFile(home_ + "/.zumi/server.token");
  Tokens::Set(s.port, std::string(util::TrimSpace(token.value)));
  return true;
}

// One server's runs of the round, one after the other: a session, a prompt
// and the wait for its end, each acknowledgement noted. A killed server
// ends them.
void Stress::DriveServer(Server& s, int index, int round, std::vector<std::string>& problems) {
  // Each acknowledgement is recorded right after the response that grants it, so Checker expects
  // exactly what the server confirmed, even if the server is killed at the next step.
  for (int i = 0; i < size_.server_runs; ++i) {
    auto created = Call(s.port, "POST", "/api/session");
    // Status 0 from Call is taken as a killed server and ends this server's remaining runs.
    if (created.status == 0) break;  // killed
    auto body = util::ParseJson(created.body);
    // An id is taken only from a 200 whose data is an object; anything else is noted and the loop
    // moves on to the next run.
    const std::string id = created.status == 200 && !body.err && body.value["data"].is_object()
                               ? body.value["data"].value("id", "")
                               : "";
    if (id.empty()) {
      problems.push_back("POST /api/session: " + std::to_string(created.status) + " " +
                         created.body);
      continue;
    }
    {
      std::lock_guard lock(acks_.mu);
      acks_.sessions.push_back(id);
    }
    // For example "carga 300 r1-s0-2": round 1, server 0, run 2.
    const std::string text =
        PromptFor(size_.tool_results, "r" + std::to_string(round) + "-s" + std::to_string(index) +
                                          "-" + std::to_string(i));
    auto prompt = Call(s.port, "POST", "/api/session/" + id + "/prompt",
                       util::EncodeJson(util::Json{{"prompt", {{"text", text}}}}));
    if (prompt.status == 0) break;
    if (prompt.status != 200) {
      problems.push_back("prompt: " + std::to_string(prompt.status) + " " + prompt.body);
      continue;
    }
    {
      std::lock_guard lock(acks_.mu);
      acks_.prompts.emplace_back(id, text);
    }
    const auto deadline = Clock::now() + kRunTimeout;
    bool running = true;
    // Polls every 100 ms; the run counts as running while its quoted id appears in the /api/run
    // body. A non-200 response leaves running true.
    while (running && Clock::now() < deadline) {
      auto runs = Call(s.port, "GET", "/api/run");
      if (runs.status != 200) break;
      running = runs.body.find('"' + id + '"') != std::string::npos;
      if (running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still running means the deadline passed, which is noted, or /api/run failed, which is taken
    // as a kill. Both end this server's runs.
    if (running) {
      if (Clock::now() >= deadline) problems.push_back("server run of " + id + " never ended");
      break;
    }
    // The server says what it stored; the database must keep all of it.
    // The largest page: a run's messages (a few hundred) fit in it.
    auto messages = Call(s.port, "GET", "/api/session/" + id + "/message?limit=1000");
    auto list = util::ParseJson(messages.body);
    int tools = 0;
    std::string last;
    if (messages.status == 200 && !list.err && list.value["data"].is_array()) {
      for (const auto& m : list.value["data"]) {
        if (m.value("role", "") == "tool") ++tools;
        if (m.value("role", "") == "assistant") last = m.value("content", "");
      }
    }
    // Status 0 here means the server is gone, so the run is not judged.
    if (messages.status == 0) break;
    // The run is acknowledged only if the server's own listing shows every tool result and ends
    // with the final text.
    if (tools != size_.tool_results || last != kFinalText) {
      problems.push_back("server run of " + id + " ended with " + std::to_string(tools) + " of " +
                         std::to_string(size_.tool_results) + " tool results, last answer \"" +
                         last + "\"");
      continue;
    }
    std::lock_guard lock(acks_.mu);
    acks_.server_runs.emplace_back(id, size_.tool_results);
  }
}

RoundResult Stress::Round(int round) {
  RoundResult result;
  result.round = round;
  const auto start = Clock::now();
  std::vector<std::string> problems;

  // Only servers[1] can be killed.
  Server servers[2];
  // One after the other: two servers started together on one home are
  // another matter (the token file's first writer).
  for (auto& s : servers) {
    if (!StartServer(s, problems)) {
      result.problems = problems;
      return result;
    }
  }
  // acks_ accumulates over rounds, so this round's completed server runs are the growth from this
  // count.
  int server_runs_before = 0;
  {
    std::lock_guard lock(acks_.mu);
    server_runs_before = static_cast<int>(acks_.server_runs.size());
  }
  std::vector<std::thread> drivers;
  std::vector<std::string> driver_problems[2];
  for (int i = 0; i < 2; ++i) {
    // servers and driver_problems are captured by reference and stay alive because the threads are
    // joined before Round returns. Each thread writes only its own problems vector, so that vector
    // needs no lock.
    drivers.emplace_back([this, &servers, &driver_problems, i, round] {
      DriveServer(servers[i], i, round, driver_problems[i]);
    });
  }

  // The one-shot runs start at random moments over about one run's time,
  // so that runs start while others write, and some are killed at a random
  // moment of theirs; so is one server in every other round.
  struct OneShot {
    std::string prompt;
    std::unique_ptr<BackgroundProcess> process;
    int start_at_ms = 0;
    // -1 means no kill is scheduled or still pending.
    int kill_at_ms = -1;
    Clock::time_point started;
    bool killed = false;
    bool ended = false;  // before its kill
    testing::ProcessResult result;
  };
  std::vector<OneShot> runs(size_.one_shot_runs);
  // The number to kill: 6 runs, one in 3, gives 2; 4 runs gives max(1, 1) = 1; 2 runs still gives
  // 1. The killed ones are the first indices, whose start times are random.
  const int to_kill =
      size_.kill_one_shot_in > 0 ? std::max(1, size_.one_shot_runs / size_.kill_one_shot_in) : 0;
  // Moments fall in [0, kill_window_ms_]: 3000 in the first round, later the longest one-shot run
  // completed in the round before.
  std::uniform_int_distribution<int> moment(0, kill_window_ms_);
  for (int i = 0; i < size_.one_shot_runs; ++i) {
    OneShot& r = runs[i];
    r.prompt =
        PromptFor(size_.tool_results, "r" + std::to_string(round) + "-u" + std::to_string(i));
    r.start_at_ms = i == 0 ? 0 : moment(random_);
    // The kill moment is an offset from the run's own start, drawn from the same window.
    if (i < to_kill) r.kill_at_ms = r.start_at_ms + moment(random_);
  }
  // Only in odd rounds, and only when the size allows it.
  const bool kill_server = size_.kill_a_server && round % 2 == 1;
  int server_kill_at_ms = kill_server ? moment(random_) : -1;

  // Each pass starts the runs that are due and kills the kills that are due, tracking the soonest
  // future event in next_ms. The loop ends when nothing more is scheduled, even if runs are still
  // going.
  for (;;) {
    const int now_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    int next_ms = -1;
    // Keeps the smallest pending time; it is only called with times later than now_ms.
    auto upcoming = [&](int at_ms) {
      if (next_ms < 0 || at_ms < next_ms) next_ms = at_ms;
    };
    for (auto& r : runs) {
      if (!r.process) {
        if (r.start_at_ms > now_ms) {
          upcoming(r.start_at_ms);
          continue;
        }
        r.started = Clock::now();
        r.process = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{setup_.binary, r.prompt}, Options());
      }
      if (r.kill_at_ms < 0) continue;
      if (r.kill_at_ms > now_ms) {
        upcoming(r.kill_at_ms);
        continue;
      }
      // If the process had already exited, the signal is not SIGKILL, so it counts as ended with
      // its own result rather than killed.
      r.result = r.process->Stop(SIGKILL);
      r.killed = r.result.signal == SIGKILL;
      r.ended = !r.killed;
      r.kill_at_ms = -1;
    }
    if (server_kill_at_ms >= 0) {
      if (server_kill_at_ms > now_ms) {
        upcoming(server_kill_at_ms);
      } else {
        // Its driver's next Call then returns status 0, which ends that server's runs.
        servers[1].process->Stop(SIGKILL);
        servers[1].killed = true;
        result.server_killed = true;
        server_kill_at_ms = -1;
      }
    }
    if (next_ms < 0) break;
    for (auto& r : runs) {
      if (r.process) r.process->Out();  // keeps reading the output
    }
    // Sleeps at most 20 ms, less when the next event is nearer; the difference is always positive,
    // since only future times are recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, next_ms - now_ms)));
  }

  int longest_ms = 0;
  for (auto& r : runs) {
    if (r.killed) {
      ++result.one_shot_killed;
      continue;
    }
    // ms runs from the process start to the moment its result is collected here.
    auto ended = r.ended ? r.result : r.process->Wait(kRunTimeout);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.started).count());
    // Standard error is scanned for store failures whatever the exit status.
    auto db_lines = DatabaseLines(ended.err, "one-shot run \"" + r.prompt + "\"");
    problems.insert(problems.end(), db_lines.begin(), db_lines.end());
    if (ended.timed_out) {
      r.process->Stop(SIGKILL);
      problems.push_back("one-shot run \"" + r.prompt + "\" did not end");
    } else if (ended.exit_code != 0) {
      problems.push_back("one-shot run \"" + r.prompt + "\" exited " +
                         std::to_string(ended.exit_code) + " (signal " +
                         std::to_string(ended.signal) + "): " + Tail(ended.err));
    } else {
      // Only runs that exited 0 are acknowledged for Checker.
      ++result.one_shot_completed;
      longest_ms = std::max(longest_ms, ms);
      std::lock_guard lock(acks_.mu);
      acks_.one_shot_runs.emplace_back(r.prompt, size_.tool_results);
    }
  }
  // The drivers are joined only after every one-shot result has been collected.
  for (auto& d : drivers) d.join();
  for (const auto& found : driver_problems)
    problems.insert(problems.end(), found.begin(), found.end());
  for (int i = 0; i < 2; ++i) {
    Server& s = servers[i];
    if (s.killed) continue;
    // A server that ended on its own crashed.
    auto early = s.process->Wait(std::chrono::milliseconds(0));
    if (!early.timed_out) {
      problems.push_back("server " + std::to_string(i) + " died: exit " +
                         std::to_string(early.exit_code) + ", signal " +
                         std::to_string(early.signal) + ": " + Tail(early.err));
      continue;
    }
    auto stopped = s.process->Stop(SIGTERM);
    auto db_lines = DatabaseLines(stopped.err, "server " + std::to_string(i));
    problems.insert(problems.end(), db_lines.begin(), db_lines.end());
  }
  {
    std::lock_guard lock(acks_.mu);
    result.server_runs_completed = static_cast<int>(acks_.server_runs.size()) - server_runs_before;
  }
  // Sets the next round's random window to this round's longest completed one-shot run.
  if (longest_ms > 0) kill_window_ms_ = longest_ms;

  // Opened only now, with every process of the round ended or stopped.
  Checker checker(home_ + "/.zumi/data/zumi.db");
  result.integrity = checker.Integrity();
  checker.Check(acks_);
  problems.insert(problems.end(), checker.problems().begin(), checker.problems().end());
  result.rows_checked = checker.rows();
  result.problems = std::move(problems);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace

// One Stress serves all rounds, so acknowledgements and the kill window carry over. progress, if
// set, is called after each round.
std::vector<RoundResult> RunStoreStress(const StressSetup& setup, const StressSize& size,
                                        const std::function<void(const RoundResult&)>& progress) {
  Stress stress(setup, size);
  std::vector<RoundResult> out;
  for (int round = 0; round < size.rounds; ++round) {
    out.push_back(stress.Round(round));
    if (progress) progress(out.back());
  }
  return out;
}

// Formats every field of the round on one line, including the number of problems.
std::string Describe(const RoundResult& r) {
  std::ostringstream out;
  out << "round " << r.round << ": integrity " << r.integrity << "; one-shot runs "
      << r.one_shot_completed << " completed, " << r.one_shot_killed << " killed; "
      << r.server_runs_completed << " server runs completed"
      << (r.server_killed ? ", a server killed" : "") << "; " << r.rows_checked
      << " acknowledged rows present; " << r.problems.size() << " problems; " << r.seconds << " s";
  return out.str();
}

}  // namespace zumi::e2e
