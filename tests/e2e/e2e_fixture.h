// End-to-end runs of the built binary: a private HOME whose catalog cache
// points provider "opencode" at a scripted chat-completions server on
// loopback, and a work folder to run in.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/database.h"
#include "session/store.h"
#include "support/chat_validator.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace zumi::e2e {

class ZumiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    work_ = dir_.Join("work");
    dir_.WriteFile("work/notas.txt", "uno\n");
    WriteCatalog(CatalogWithOpencode());
  }

  // Every conversation sent must be one a strict server accepts.
  void TearDown() override {
    for (const auto& request : server_.Requests()) {
      if (!request.path.ends_with("/chat/completions")) continue;
      EXPECT_EQ(testing::ValidateChatRequest(request.body), "") << request.body;
    }
  }

  std::string Zumi() const { return home_ + "/.zumi"; }

  // A catalog whose "opencode" serves the default model from the scripted
  // server.
  std::string CatalogWithOpencode() const {
    return R"({"opencode":{"id":"opencode","name":"OpenCode","api":")" + server_.BaseUrl() +
           R"(/v1","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free","name":"DeepSeek","tool_call":true,"limit":{"context":200000,"output":8192}}}}})";
  }

  void WriteCatalog(const std::string& json) {
    dir_.WriteFile("home/.zumi/cache/catalog.json", json);
  }

  testing::ProcessResult Run(const std::vector<std::string>& words,
                             const std::string& stdin_text = "",
                             const std::map<std::string, std::string>& env = {},
                             bool merge_streams = false) {
    std::vector<std::string> argv = {ZUMI_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    testing::ProcessOptions opts;
    opts.env = env;
    opts.env["HOME"] = home_;
    opts.cwd = work_;
    opts.stdin_text = stdin_text;
    opts.timeout = std::chrono::seconds(60);
    opts.merge_stderr = merge_streams;
    return testing::RunProcess(argv, opts);
  }

  // Sessions and their messages as stored.
  std::vector<session::Session> Sessions() {
    auto opened = db::NewDatabase(Zumi() + "/data/zumi.db");
    EXPECT_FALSE(opened.err) << opened.err.message;
    if (opened.err) return {};
    session::SQLiteSessionStore store(opened.value);
    auto out = store.ListRoots("").value;
    opened.value->Close();
    return out;
  }
  std::vector<session::Message> Messages(const std::string& session_id) {
    auto opened = db::NewDatabase(Zumi() + "/data/zumi.db");
    if (opened.err) return {};
    session::SQLiteSessionStore store(opened.value);
    auto out = store.GetMessages(session_id).value;
    opened.value->Close();
    return out;
  }

  testing::TempDir dir_;
  testing::ScriptedServer server_;
  std::string home_;
  std::string work_;
};

}  // namespace zumi::e2e
