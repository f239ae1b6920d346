// The client against the reference servers of the npm packages
// (server-everything, server-filesystem), run by the Node 22 they bring.
#include <gtest/gtest.h>

#include <mutex>

#include "mcp/manager.h"
#include "mcp_servers.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zumi::mcp {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Each test builds one Manager over a single server, registering that server's tools into
// registry_ with dir_ as the work folder. manager_ is declared last, so it is destroyed before the
// registry it points at.
class RealServer : public ::testing::Test {
 protected:
  // Any earlier manager_ is replaced. The result of WaitStarted is ignored, so every test asserts
  // Status()[0].state itself and prints last_error on failure.
  Manager& Start(ServerConfig config) {
    ManagerOptions options;
    options.registry = &registry_;
    options.client_version = "test";
    options.work_dir = dir_.path();
    options.initialize_timeout = 60s;  // node starts slowly on a busy machine
    manager_ =
        std::make_unique<Manager>(std::vector<ServerConfig>{std::move(config)}, std::move(options));
    manager_->Start();
    manager_->WaitStarted(120s);
    return *manager_;
  }

  // Linear search over every registered tool by its full registered name.
  bool Has(const std::string& tool) const {
    for (const auto& t : registry_.GetAllTools()) {
      if (t.name == tool) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  tools::Registry registry_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(RealServer, EverythingOverStdioAnswersEchoSumImageAndProgress) {
  Start(testing::EverythingServer("everything"));
  ASSERT_EQ(manager_->Status()[0].state, ServerState::kReady) << manager_->Status()[0].last_error;
  // Registered names take the form mcp__<server name>__<tool name>; server "everything" and tool
  // "echo" give "mcp__everything__echo".
  for (const char* name :
       {"mcp__everything__echo", "mcp__everything__get-sum", "mcp__everything__get-tiny-image",
        "mcp__everything__trigger-long-running-operation"}) {
    EXPECT_TRUE(Has(name)) << name;
  }

  auto echo = registry_.ExecuteTool("mcp__everything__echo", {{"message", "hola"}});
  EXPECT_EQ(echo.value, "Echo: hola") << echo.err.message;
  auto sum = registry_.ExecuteTool("mcp__everything__get-sum", {{"a", 2}, {"b", 3}});
  // Only the digit 5 is looked for, leaving the rest of the server's wording free.
  EXPECT_NE(sum.value.find('5'), std::string::npos) << sum.value << sum.err.message;

  auto image = registry_.ExecuteTool("mcp__everything__get-tiny-image", Json::object());
  ASSERT_FALSE(image.err) << image.err.message;
  EXPECT_NE(image.value.find("[image: image/png, "), std::string::npos) << image.value;
  EXPECT_EQ(image.value.find("iVBOR"), std::string::npos);  // no base64 for the model

  // The callback takes the mutex because reports may come in on a thread other than the test's.
  // The lock is taken again before reports is read.
  std::mutex mu;
  std::vector<tools::ProgressReport> reports;
  tools::CallContext call;
  call.progress = [&](const tools::ProgressReport& r) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(r);
  };
  auto slow = registry_.ExecuteTool("mcp__everything__trigger-long-running-operation",
                                    {{"duration", 1}, {"steps", 3}}, call);
  ASSERT_FALSE(slow.err) << slow.err.message;
  EXPECT_EQ(slow.value, "Long running operation completed. Duration: 1 seconds, Steps: 3.");
  std::lock_guard<std::mutex> lock(mu);
  // Three steps give three reports; the last one carries progress 3 of total 3.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].progress, 3);
  EXPECT_EQ(reports[2].total, 3);
}

TEST_F(RealServer, EverythingOverStreamableHttpAnswersWithProgress) {
  // This server runs as a separate process with its port passed through the PORT variable and
  // stderr merged into the output. The test waits for "listening on port" before the Manager
  // connects by URL.
  const int port = testing::ReleasedLoopbackPort();
  testing::ProcessOptions run;
  run.env["PORT"] = std::to_string(port);
  run.merge_stderr = true;
  testing::BackgroundProcess server(
      {testing::Node(),
       testing::NodeModules() + "/@modelcontextprotocol/server-everything/dist/index.js",
       "streamableHttp"},
      run);
  ASSERT_TRUE(server.WaitForOutput("listening on port", 120s)) << server.Out();
  mcp::ServerConfig config;
  config.name = "web";
  // A config with a url and no command is started over HTTP, which Status reports as transport
  // "http".
  config.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  Start(config);
  ASSERT_EQ(manager_->Status()[0].state, ServerState::kReady) << manager_->Status()[0].last_error;
  EXPECT_EQ(manager_->Status()[0].transport, "http");

  auto echo = registry_.ExecuteTool("mcp__web__echo", {{"message", "por http"}});
  EXPECT_EQ(echo.value, "Echo: por http") << echo.err.message;
  std::mutex mu;
  int reports = 0;
  tools::CallContext call;
  call.progress = [&](const tools::ProgressReport&) {
    std::lock_guard<std::mutex> lock(mu);
    ++reports;
  };
  auto slow = registry_.ExecuteTool("mcp__web__trigger-long-running-operation",
                                    {{"duration", 1}, {"steps", 2}}, call);
  ASSERT_FALSE(slow.err) << slow.err.message;
  EXPECT_EQ(slow.value, "Long running operation completed. Duration: 1 seconds, Steps: 2.");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(reports, 2);  // sent on the call's event stream
}

TEST_F(RealServer, FilesystemOverStdioReadsAFileAndReportsErrors) {
  dir_.WriteFile("notas.txt", "uno\ndos\n");
  Start(testing::FilesystemServer("files", dir_.path()));
  ASSERT_EQ(manager_->Status()[0].state, ServerState::kReady) << manager_->Status()[0].last_error;
  auto read =
      registry_.ExecuteTool("mcp__files__read_text_file", {{"path", dir_.Join("notas.txt")}});
  ASSERT_FALSE(read.err) << read.err.message;
  EXPECT_EQ(read.value, "uno\ndos\n");
  // Outside the allowed folder: the server's isError becomes a failed call.
  auto outside = registry_.ExecuteTool("mcp__files__read_text_file", {{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside.err);
  // The refusal text from the server is carried in err.message, so the test looks for "denied".
  EXPECT_NE(outside.err.message.find("denied"), std::string::npos) << outside.err.message;
}

}  // namespace
}  // namespace zumi::mcp
