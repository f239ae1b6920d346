// A `zumi serve` started in the home folder keeps its locks on the database
// through every tool: POSIX locks belong to the process, and any descriptor
// of the database's files that the process closes (a file tool, the code
// index's walk) drops them all, after which other processes write as if it
// were not there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "server/http_client.h"
#include "support/ports.h"
#include "support/proc_locks.h"
#include "util/json.h"
#include "util/strings.h"

namespace zumi::e2e {
namespace {

using server::http_test::Call;
using server::http_test::Tokens;
using testing::LocksHeld;

TEST_F(ZumiE2E, ServerInTheHomeFolderKeepsItsDatabaseLocksThroughEveryTool) {
  dir_.WriteFile("home/notas.txt", "uno\n");
  const int port = testing::ReleasedLoopbackPort();
  testing::ProcessOptions options;
  options.env["HOME"] = home_;
  options.env["PATH"] = dir_.Join("bin") + ":" + std::string(std::getenv("PATH"));
  options.cwd = home_;
  dir_.WriteFile("bin/xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod(dir_.Join("bin/xdg-open").c_str(), 0755);
  testing::BackgroundProcess server({ZUMI_BINARY, "serve", "--port", std::to_string(port)},
                                    options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Call(port, "GET", "/api/health").status != 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Tokens::Set(port, std::string(util::TrimSpace(dir_.ReadFile("home/.zumi/server.token"))));

  auto created = Call(port, "POST", "/api/session");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = util::ParseJson(created.body).value["data"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.body;

  // Runs `text` (a direct tool call: "!tool argument") in the session, waits
  // for its end, and checks that the tool ran: its result is stored.
  int results = 0;
  auto run = [&](const std::string& text) {
    auto accepted = Call(port, "POST", "/api/session/" + id + "/prompt",
                         util::EncodeJson(util::Json{{"prompt", {{"text", text}}}}));
    ASSERT_EQ(accepted.status, 200) << text << ": " << accepted.body;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Call(port, "GET", "/api/run").body.find(id) != std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto messages = util::ParseJson(Call(port, "GET", "/api/session/" + id + "/message").body);
    int tools = 0;
    for (const auto& m : messages.value["data"]) tools += m.value("role", "") == "tool";
    EXPECT_EQ(tools, ++results) << text << ": no tool result stored";
  };
  const std::string db = Zumi() + "/data/zumi.db";
  run("!bash echo primero");
  const auto db_locks = LocksHeld(server.pid(), db);
  const auto shm_locks = LocksHeld(server.pid(), db + "-shm");
  ASSERT_FALSE(db_locks.empty());
  ASSERT_FALSE(shm_locks.empty());

  const std::vector<std::string> calls = {"!code_rag notas uno",
                                          "!grep uno",
                                          "!glob *",
                                          "!glob .zumi/data/*",
                                          "!read " + home_ + "/notas.txt",
                                          "!read " + db,
                                          "!read " + db + "-wal",
                                          "!read " + db + "-shm",
                                          "!bash cat notas.txt"};
  for (const auto& call : calls) {
    SCOPED_TRACE(call);
    run(call);
    EXPECT_EQ(LocksHeld(server.pid(), db), db_locks);
    EXPECT_EQ(LocksHeld(server.pid(), db + "-shm"), shm_locks);
  }
}

}  // namespace
}  // namespace zumi::e2e
