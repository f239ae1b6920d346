// A server started in-process on a free loopback port, over a private home
// folder whose catalog cache points providers "opencode" and "openai" at a
// scripted chat-completions server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server/server.h"
#include "session/run_state.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace zumi::server {

using http_test::Call;
using http_test::Connection;
using http_test::HeaderList;
using http_test::HttpResult;
using http_test::RequestText;

// Waits until `pred` holds, checking every few milliseconds.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A gate that scripted replies wait at until the test opens it; opened at
// the latest when the test's scope ends, so that no reply waits forever.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline util::Json JsonBody(const HttpResult& r) {
  auto parsed = util::ParseJson(r.body);
  EXPECT_FALSE(parsed.err) << parsed.err.message << " in " << r.body;
  return parsed.value;
}

// An open "/api/event" stream read frame by frame; `target` and `headers`
// resume one ("/api/event?after=<id>", {"Last-Event-ID", <id>}).
class EventStream {
 public:
  explicit EventStream(int port, std::string_view target = "/api/event", HeaderList headers = {})
      : conn_(port) {
    headers.emplace_back("Accept", "text/event-stream");
    conn_.Send(RequestText(port, "GET", target, "", headers));
  }

  Connection& connection() { return conn_; }

  // Reads the status line and headers; false when they do not come.
  bool ReadHead() {
    if (!conn_.ReadUntil(
            [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
      return false;
    }
    const size_t end = conn_.buffer().find("\r\n\r\n");
    head_ = conn_.buffer().substr(0, end + 4);
    conn_.buffer().erase(0, end + 4);
    return true;
  }
  const std::string& head() const { return head_; }

  // The next frame's JSON text ("id: <id>\ndata: <text>\n\n"); none when no
  // whole frame came in time. A frame in any other form fails the test.
  std::optional<std::string> NextFrame(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (head_.empty() && !ReadHead()) return std::nullopt;
    if (!conn_.ReadUntil([](const std::string& b) { return b.find("\n\n") != std::string::npos; },
                         timeout)) {
      return std::nullopt;
    }
    const size_t end = conn_.buffer().find("\n\n");
    std::string frame = conn_.buffer().substr(0, end);
    conn_.buffer().erase(0, end + 2);
    if (frame.rfind(":", 0) == 0) {
      // A comment (the greeting or a ping): kept apart, and the next frame read.
      comments_.push_back(frame);
      return NextFrame(timeout);
    }
    EXPECT_EQ(frame.rfind("id: ", 0), 0u) << frame;
    const size_t data = frame.find("\ndata: ");
    EXPECT_NE(data, std::string::npos) << frame;
    if (data == std::string::npos) return std::nullopt;
    ids_.push_back(frame.substr(4, data - 4));
    frames_.push_back(frame.substr(data + 7));
    return frames_.back();
  }

  // The comment lines read so far (": connected", ": ping").
  const std::vector<std::string>& comments() const { return comments_; }

  // Reads frames until `last` holds for one (parsed) event; every event read
  // is returned. Stops early when frames stop coming.
  std::vector<util::Json> ReadUntil(const std::function<bool(const util::Json&)>& last,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<util::Json> events;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = NextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!frame) break;
      auto parsed = util::ParseJson(*frame);
      EXPECT_FALSE(parsed.err) << *frame;
      events.push_back(parsed.value);
      if (last(events.back())) break;
    }
    return events;
  }

  const std::vector<std::string>& frames() const { return frames_; }
  // The frames' ids, in step with frames().
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  Connection conn_;
  std::string head_;
  std::vector<std::string> frames_;
  std::vector<std::string> ids_;
  std::vector<std::string> comments_;
};

inline std::string SessionOf(const util::Json& event) {
  return event.value("data", util::Json::object()).value("sessionId", "");
}

inline std::function<bool(const util::Json&)> StepEndedOf(const std::string& session_id) {
  return [session_id](const util::Json& e) {
    return e.value("type", "") == "session_next_step_ended" && SessionOf(e) == session_id;
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    WriteCatalog(Catalog());
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  // "opencode" needs no key and serves the default model; "openai" needs
  // one. Both reach the scripted server.
  std::string Catalog() const {
    const std::string api = model_server_.BaseUrl() + "/v1";
    return R"({"opencode":{"id":"opencode","name":"OpenCode","api":")" + api +
           R"(","env":[],"models":{"deepseek-v4-flash-free":{"id":"deepseek-v4-flash-free","name":"DeepSeek","tool_call":true,"limit":{"context":200000,"output":8192}}}},)" +
           R"("openai":{"id":"openai","name":"OpenAI","api":")" + api +
           R"(","env":["OPENAI_API_KEY"],"models":{"gpt-x":{"id":"gpt-x","name":"GPT X","limit":{"context":100000,"output":4096}}}}})";
  }

  void WriteCatalog(const std::string& json) { dir_.WriteFile("home/cache/catalog.json", json); }

  ServerOptions Options() {
    ServerOptions o;
    o.home = home_;
    o.port = "0";
    o.catalog_endpoint = "http://127.0.0.1:1";  // never reached while the cache parses
    o.client_settings.connect_timeout = std::chrono::seconds(5);
    o.run_environment.run_states = &run_states_;
    o.run_environment.retry_waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                     std::chrono::milliseconds(10)};
    o.run_environment.error_pause = std::chrono::milliseconds(1);
    o.on_serve_error = [](const Error& err) { ADD_FAILURE() << "serving failed: " << err.message; };
    return o;
  }

  void StartServer() { StartServer(Options()); }
  void StartServer(ServerOptions options) {
    server_ = std::make_unique<Server>(std::move(options));
    Error err = server_->Start();
    ASSERT_FALSE(err) << err.message;
    port_ = server_->port();
    http_test::Tokens::Set(port_, server_->access_token());
  }

  HttpResult Do(std::string_view method, std::string_view target, std::string_view body = "",
                const HeaderList& headers = {}) {
    return Call(port_, method, target, body, headers);
  }

  std::string CreateSession() {
    auto r = Do("POST", "/api/session");
    EXPECT_EQ(r.status, 200);
    return JsonBody(r)["data"].value("id", "");
  }

  HttpResult Prompt(const std::string& session_id, const std::string& text) {
    return Do("POST", "/api/session/" + session_id + "/prompt",
              util::EncodeJson(util::Json{{"prompt", {{"text", text}}}}));
  }

  // Waits until `n` event streams are subscribed.
  bool WaitForSubscribers(size_t n) {
    return Eventually([&] { return server_->bus().SubscriberCount() == n; });
  }

  testing::TempDir dir_;
  testing::ScriptedServer model_server_;
  session::RunStateManager run_states_;
  std::string home_;
  std::unique_ptr<Server> server_;  // stopped before the parts above go
  int port_ = 0;
};

}  // namespace zumi::server
