// The client against tiny servers that misbehave on purpose
// (fake_server.py): the run goes on, errors are clear, nothing hangs and
// nothing is left running.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mcp/manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace zumi::mcp {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Built from ZUMI_SOURCE_DIR, so the script is found wherever the tests run from.
const std::string kFake = std::string(ZUMI_SOURCE_DIR) + "/tests/mcp/fake_server.py";
// The system's: a version manager's shim in front of it can take seconds to start.
const std::string kPython = "/usr/bin/python3";

// Waits (bounded generously) until `ready` holds.
template <class F>
bool Eventually(F ready, std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls every 20 ms; it gives false only when ready still fails after the deadline has passed,
  // with a default bound of 30 s.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// How many processes of group `pgid` are alive (zombies waiting for a
// parent that may never reap them do not count).
int LiveMembers(int pgid) {
  int live = 0;
  // Entries of /proc that are not processes have no readable stat file, so getline fails and they
  // are skipped, as are processes that exit mid-scan.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp …: the name may hold spaces, not ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // close + 2 skips ") ": for "1234 (python3) S 1 1234 …" this reads state S, ppid 1 and pgrp
    // 1234.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

// Members are destroyed in reverse order, so manager_ goes before the registry_ it fills and the
// dir_ the server works in.
class FakeServer : public ::testing::Test {
 protected:
  // A manager of one server "fake" in `mode`, started and waited for.
  Manager& Start(const std::string& mode, ManagerOptions options = {}) {
    ServerConfig config;
    config.name = "fake";
    config.command = kPython;
    // The script gets its mode and the record path where it logs what it receives.
    config.args = {kFake, mode, Record()};
    return StartConfig(config, std::move(options));
  }

  Manager& StartConfig(const ServerConfig& config, ManagerOptions options = {}) {
    options.registry = &registry_;
    options.client_version = "test";
    options.work_dir = dir_.path();
    // Any timeout equal to 10 s is raised to 20 s, including a case that asks for 10 s explicitly,
    // so a slow interpreter start does not fail the handshake.
    if (options.initialize_timeout == 10000ms) options.initialize_timeout = 20s;
    // A single short restart wait lets a crashed server come back within the Eventually bounds.
    options.restart_waits = {200ms};
    manager_ = std::make_unique<Manager>(std::vector<ServerConfig>{config}, std::move(options));
    manager_->Start();
    // Waits up to 60 s so every test starts from a settled state, ready or failed; the wait's
    // outcome is not checked here.
    manager_->WaitStarted(60s);
    return *manager_;
  }

  // The record lives in the per-test temporary folder, so tests never read each other's messages.
  std::string Record() const { return dir_.Join("received.jsonl"); }

  // The messages the server received (its first record is its process id).
  std::vector<Json> Received() const {
    std::vector<Json> out;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) {
      Json record = Json::parse(line);
      if (!record.contains("pid")) out.push_back(std::move(record));
    }
    return out;
  }

  // Reads the first record, so it may be called only after the server has written its pid, or
  // Json::parse throws.
  int ServerPid() const {
    std::ifstream in(Record());
    std::string line;
    std::getline(in, line);
    return Json::parse(line).at("pid").get<int>();
  }

  std::vector<std::string> ToolNames() const {
    std::vector<std::string> out;
    for (const auto& t : registry_.GetAllTools()) out.push_back(t.name);
    return out;
  }

  Result<std::string> Call(const std::string& tool, const Json& args,
                           const tools::CallContext& call = {}) {
    // Goes through the registry as a model's call would, not straight to the manager.
    return registry_.ExecuteTool(tool, args, call);
  }

  // at(0) because each manager here holds one server.
  ServerStatus Status() const { return manager_->Status().at(0); }

  testing::TempDir dir_;
  tools::Registry registry_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(FakeServer, ToolsAreOfferedUnderTheirModelNamesAndAnswer) {
  Start("normal");
  EXPECT_EQ(ToolNames(), (std::vector<std::string>{"mcp__fake__echo", "mcp__fake__slow"}));
  const auto tools = registry_.GetAllTools();
  // Registry order matches the server's listing: echo, then slow.
  EXPECT_TRUE(tools[0].read_only);   // readOnlyHint
  EXPECT_FALSE(tools[1].read_only);  // no annotations: asks
  EXPECT_EQ(tools[0].description, "Echoes its message");
  EXPECT_EQ(tools[0].parameters.raw["required"], Json::array({"message"}));

  auto echoed = Call("mcp__fake__echo", {{"message", "hola"}});
  ASSERT_FALSE(echoed.err) << echoed.err.message;
  EXPECT_EQ(echoed.value, "hola");
  const ServerStatus status = Status();
  EXPECT_EQ(status.state, ServerState::kReady);
  EXPECT_EQ(status.tool_count, 2u);
  EXPECT_EQ(status.transport, "stdio");

  // The handshake as the server saw it.
  const auto received = Received();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[0]["method"], "initialize");
  EXPECT_EQ(received[0]["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(received[0]["params"]["clientInfo"]["name"], "zumi");
  EXPECT_EQ(received[1]["method"], "notifications/initialized");
  EXPECT_EQ(received[2]["method"], "tools/list");
}

TEST_F(FakeServer, AServerThatCannotStartLeavesAClearErrorAndNoTools) {
  struct Case {
    const char* name;
    ServerConfig config;
    std::chrono::milliseconds initialize_timeout;
    std::string error;
  } cases[] = {
      {"missing command",
       {"fake", "/nonexistent/mcp-server", {}, {}, "", "", {}},
       10s,
       "starting /nonexistent/mcp-server: no such file or directory"},
      {"never answers initialize",
       {"fake", kPython, {kFake, "silent"}, {}, "", "", {}},
       500ms,
       "initialize: initialize timed out after 0.5 s"},
      {"exits at once",
       {"fake", "sh", {"-c", "exit 7"}, {}, "", "", {}},
       10s,
       "initialize: the server exited with status 7"},
      {"missing working folder",
       {"fake", kPython, {kFake}, {}, "/nonexistent-dir", "", {}},
       10s,
       "starting /usr/bin/python3: chdir /nonexistent-dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so each case's log line is checked only against its own run.
    testing::LogCapture log;
    ManagerOptions options;
    options.initialize_timeout = c.initialize_timeout;
    StartConfig(c.config, std::move(options));
    EXPECT_TRUE(ToolNames().empty());
    const ServerStatus status = Status();
    EXPECT_NE(status.state, ServerState::kReady);
    EXPECT_EQ(status.last_error, c.error);
    // The log line carries the same text as last_error after the server's bracketed prefix.
    EXPECT_TRUE(log.HasLineStartingWith("[MCP fake] " + c.error));
    // The manager is dropped before the next case, so only one server is ever running.
    manager_.reset();
  }
}

TEST_F(FakeServer, GarbageOnItsOutputIsSkippedWithALogLine) {
  testing::LogCapture log;
  Start("garbage");
  // Garbage on the output does not stop the tool listing: both tools still arrive.
  EXPECT_EQ(ToolNames().size(), 2u);
  auto echoed = Call("mcp__fake__echo", {{"message", "sigue"}});
  EXPECT_EQ(echoed.value, "sigue");
  EXPECT_TRUE(log.HasLineStartingWith(
      "[MCP fake] skipped a line of output that is not a JSON-RPC message: this is not json"));
}

TEST_F(FakeServer, ToolsWithUnusableSchemasAreSkippedWithALogLine) {
  testing::LogCapture log;
  Start("bad-schema");
  EXPECT_EQ(ToolNames(), std::vector<std::string>{"mcp__fake__echo"});
  EXPECT_TRUE(log.HasLineStartingWith(
      "[MCP fake] skipped tool 'broken': its input schema is not an object schema"));
  // Only the prefix is pinned for 'none', not the reason it was skipped.
  EXPECT_TRUE(log.HasLineStartingWith("[MCP fake] skipped tool 'none'"));
}

TEST_F(FakeServer, AServerThatExitsMidCallFailsTheCallAndIsStartedAgain) {
  testing::LogCapture log;
  Start("exit-mid-call");
  auto call = Call("mcp__fake__echo", {{"message", "x"}});
  ASSERT_TRUE(call.err);
  // An exit during a call ends it as a connection error naming the exit status instead of leaving
  // it waiting.
  EXPECT_EQ(call.err.message, "the server exited with status 3");
  EXPECT_EQ(call.err.kind, ErrorKind::kConnection);
  // Back after the restart wait, with why it went away.
  ASSERT_TRUE(Eventually([&] {
    const ServerStatus s = Status();
    return s.state == ServerState::kReady && !s.last_error.empty();
  }));
  // After the restart the state is ready again, but last_error keeps why the earlier process went
  // away.
  EXPECT_EQ(Status().last_error, "the server exited with status 3");
  EXPECT_EQ(ToolNames().size(), 2u);
}

// The notifications/cancelled the server received, by request id.
std::vector<Json> Cancellations(const std::vector<Json>& received) {
  std::vector<Json> out;
  for (const auto& m : received) {
    // Ids are collected in the order the server received the notices.
    if (m.value("method", "") == "notifications/cancelled") out.push_back(m["params"]["requestId"]);
  }
  return out;
}

// The id of the last tools/call the server received; null when none.
Json LastCallId(const std::vector<Json>& received) {
  Json id;
  for (const auto& m : received) {
    // Later calls overwrite earlier ones; with no tools/call the default Json stays null.
    if (m.value("method", "") == "tools/call") id = m["id"];
  }
  return id;
}

TEST_F(FakeServer, ACallThatRunsTooLongTimesOutAndIsCancelledAtTheServer) {
  ManagerOptions options;
  // 300 ms is shown as 0.3 s; slow runs longer than that.
  options.call_timeout = 300ms;
  Start("normal", std::move(options));
  auto late = Call("mcp__fake__slow", Json::object());
  ASSERT_TRUE(late.err);
  EXPECT_EQ(late.err.kind, ErrorKind::kTimeout);
  EXPECT_EQ(late.err.message, "tools/call timed out after 0.3 s");
  // The cancel notice is awaited because it can reach the server after the call has already
  // returned.
  ASSERT_TRUE(Eventually([&] { return !Cancellations(Received()).empty(); }));
  // Exactly one cancellation, and it names the call that timed out.
  EXPECT_EQ(Cancellations(Received()), std::vector<Json>{LastCallId(Received())});
}

TEST_F(FakeServer, AStoppedCallEndsAtOnceAndIsCancelledAtTheServer) {
  Start("normal");  // the default time-out: only the stop ends the call
  std::stop_source stop;
  tools::CallContext context;
  context.stop = stop.get_token();
  std::thread stopper([&] {
    // Stopping only after the server has recorded the tools/call makes sure the stop hits a call
    // in flight, not one not yet sent.
    Eventually([&] { return !LastCallId(Received()).is_null(); });
    stop.request_stop();
  });
  auto stopped = Call("mcp__fake__slow", Json::object(), context);
  // Joined before any assertion so the thread never outlives the stop source it uses.
  stopper.join();
  ASSERT_TRUE(stopped.err);
  EXPECT_EQ(stopped.err.kind, ErrorKind::kCancelled);
  ASSERT_TRUE(Eventually([&] { return !Cancellations(Received()).empty(); }));
  EXPECT_EQ(Cancellations(Received()), std::vector<Json>{LastCallId(Received())});
}

TEST_F(FakeServer, RequestsTheClientDoesNotSupportGetMethodNotFound) {
  ManagerOptions options;
  options.elicit = [](const ElicitRequest& request) {
    EXPECT_EQ(request.server, "fake");
    EXPECT_EQ(request.message, "Who?");
    return ElicitAnswer{"accept", Json::object()};  // every field left to its default
  };
  // In ask mode the server sends echo's caller a request the client does not handle plus an
  // elicitation, and returns what it got back as JSON text.
  Start("ask", std::move(options));
  auto answer = Call("mcp__fake__echo", {{"message", "x"}});
  ASSERT_FALSE(answer.err) << answer.err.message;
  const Json seen = Json::parse(answer.value);
  // -32601 is JSON-RPC's method-not-found code.
  EXPECT_EQ(seen["unsupported"]["error"]["code"], -32601);
  EXPECT_EQ(seen["elicited"]["result"],
            Json::parse(R"({"action":"accept","content":{"name":"Ana"}})"));
}

TEST_F(FakeServer, WithNobodyToAskElicitationIsDeclined) {
  // With no elicit callback set, the elicitation is answered with decline rather than left
  // pending.
  Start("ask");
  auto answer = Call("mcp__fake__echo", {{"message", "x"}});
  ASSERT_FALSE(answer.err) << answer.err.message;
  EXPECT_EQ(Json::parse(answer.value)["elicited"]["result"]["action"], "decline");
}

TEST_F(FakeServer, EveryPageIsListedAndAChangeIsListedAgain) {
  Start("paged");
  // Tools from all pages arrive in order; calling grow makes the server add a tool, and the client
  // lists them again.
  EXPECT_EQ(ToolNames(),
            (std::vector<std::string>{"mcp__fake__echo", "mcp__fake__slow", "mcp__fake__grow"}));
  ASSERT_EQ(Call("mcp__fake__grow", Json::object()).value, "grown");
  ASSERT_TRUE(Eventually([&] { return ToolNames().size() == 4; }));
  const auto names = ToolNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__fake__grown"), names.end());
  // The status count follows the relisting too.
  EXPECT_EQ(Status().tool_count, 4u);
}

TEST_F(FakeServer, AHugeResultIsCutWithANote) {
  Start("huge");
  auto answer = Call("mcp__fake__echo", {{"message", "x"}});
  ASSERT_FALSE(answer.err);
  // Exactly 50000 characters are kept, then the note is appended.
  EXPECT_EQ(answer.value.size(), 50000 + std::string("\n...(truncated at 50000 chars)").size());
  EXPECT_TRUE(answer.value.ends_with("\n...(truncated at 50000 chars)"));
}

TEST_F(FakeServer, StoppingLeavesNoProcessOfTheServerBehind) {
  Start("stubborn");
  ASSERT_EQ(Status().state, ServerState::kReady);
  // The server's pid is used as the group id, which holds because the server process leads the
  // group.
  const int pid = ServerPid();
  // The server, its shell and the shell's sleep, in one group.
  ASSERT_TRUE(Eventually([&] { return LiveMembers(pid) >= 2; }));
  manager_->Stop();
  EXPECT_TRUE(ToolNames().empty());
  // Stop must end the whole group, children included, and removes the server's tools from the
  // registry.
  EXPECT_TRUE(Eventually([&] { return LiveMembers(pid) == 0; }));
}

}  // namespace
}  // namespace zumi::mcp
