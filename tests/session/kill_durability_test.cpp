// A process killed at any moment keeps every message whose write had returned.
// A child process writes through the real store and reports each stored id
// on a pipe once the call returned; the test kills it (SIGKILL) at a random
// moment, then opens the file as the next run of the program would and looks
// for every reported id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "db/database.h"
#include "session/store.h"
#include "support/temp_dir.h"

namespace zumi::session {
namespace {

void Report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

// The child: opens the database and stores messages of every kind until it
// is killed.
[[noreturn]] void WriteUntilKilled(const std::string& path, int report_fd) {
  auto opened = db::NewDatabase(path);
  if (opened.err) ::_exit(2);
  SQLiteSessionStore store(opened.value);
  auto session = store.Create("build", ModelRef{"m", "p", ""}, "");
  if (!session) ::_exit(2);
  Report(report_fd, "S " + session->id);
  for (int i = 0;; ++i) {
    if (auto m = store.AddMessage(session->id, "user", "pregunta " + std::to_string(i))) {
      Report(report_fd, "M " + session->id + " " + m->id);
    }
    StoredToolCall call;
    call.id = "c" + std::to_string(i);
    call.type = "function";
    call.function.name = "bash";
    call.function.arguments = R"({"command":"true"})";
    call.state = kToolCallPending;
    auto reply = store.AddMessageWithMetadata(
        session->id,
        {.role = "assistant", .content = "respuesta", .tool_calls = {call}, .latency_ms = 3});
    if (reply) Report(report_fd, "M " + session->id + " " + reply->id);
    if (auto tool = store.AddToolResultWithState(session->id,
                                                 {.assistant_message_id = reply ? reply->id : "",
                                                  .tool_call_id = call.id,
                                                  .tool_name = "bash",
                                                  .result = "ok",
                                                  .state = kToolCallCompleted})) {
      Report(report_fd, "M " + session->id + " " + tool->id);
    }
  }
}

TEST(KillDurability, EveryReturnedWriteSurvivesSigkill) {
  testing::TempDir dir;
  const std::string path = dir.Join("data/zumi.db");
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 random(seed);
  // Kill anywhere from before the database is open to well into the writes.
  std::uniform_int_distribution<int> delay_us(0, 40000);
  constexpr int kRuns = 40;

  std::set<std::string> sessions;
  std::multiset<std::pair<std::string, std::string>> messages;  // (session, message)
  for (int run = 0; run < kRuns; ++run) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriteUntilKilled(path, fds[1]);
    }
    ::close(fds[1]);
    std::string reported;
    char buf[4096];
    ssize_t n;
    // Every other run kills only after the first reported write, so that a
    // slow machine (or a sanitizer build) still kills some runs mid-write.
    if (run % 2 == 1) {
      while (reported.find('\n') == std::string::npos &&
             (n = ::read(fds[0], buf, sizeof buf)) > 0) {
        reported.append(buf, static_cast<size_t>(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reported.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own, status " << status;

    std::istringstream lines(reported);
    std::string kind, session_id, message_id;
    while (lines >> kind) {
      if (kind == "S") {
        lines >> session_id;
        sessions.insert(session_id);
      } else {
        lines >> session_id >> message_id;
        messages.emplace(session_id, message_id);
      }
    }
  }
  ASSERT_FALSE(messages.empty()) << "no write returned in any run: the kills came too early";

  // Opened as the next run of the program opens it.
  auto opened = db::NewDatabase(path);
  ASSERT_FALSE(opened.err) << opened.err.message;
  SQLiteSessionStore store(opened.value);
  size_t missing = 0;
  for (const std::string& id : sessions) {
    EXPECT_TRUE(store.Get(id).err.message.empty()) << "session " << id << " (seed " << seed << ")";
    std::set<std::string> stored;
    for (const Message& m : store.GetMessages(id).value) stored.insert(m.id);
    for (auto it = messages.lower_bound({id, ""}); it != messages.end() && it->first == id; ++it) {
      if (!stored.count(it->second)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << messages.size() << " returned writes (seed " << seed << ")";

  {
    auto conn = opened.value->Acquire();
    ASSERT_FALSE(conn.err);
    auto check = conn.value->Prepare("PRAGMA integrity_check");
    ASSERT_FALSE(check.err);
    auto row = check.value.Step();
    ASSERT_FALSE(row.err);
    ASSERT_TRUE(row.value);
    EXPECT_EQ(check.value.Text(0), "ok");
  }
  EXPECT_FALSE(opened.value->Close());
}

}  // namespace
}  // namespace zumi::session
