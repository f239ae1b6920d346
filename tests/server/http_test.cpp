// The transport on its own: what handlers see of a request, failures inside
// a handler, and stopping with idle connections open.
#include "server/http.h"

#include <gtest/gtest.h>

#include <atomic>

#include "http_client.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace zumi::server {
namespace {

using http_test::Connection;
using http_test::RequestText;

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler) {
    server_ = std::make_unique<HttpServer>(std::move(handler));
    Error err = server_->Listen("0");
    ASSERT_FALSE(err) << err.message;
    server_->Serve([](const Error& e) { ADD_FAILURE() << e.message; });
  }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, HandlersSeeTheDecodedRequest) {
  Start([](const Request& req, Response& resp, Stream&) {
    util::Json seen = {{"method", req.method}, {"target", req.target}, {"path", req.path},
                       {"query", req.query},   {"body", req.body},     {"x", req.Header("X-TEST")}};
    resp.SetHeader("Content-Type", "application/json");
    resp.body = util::EncodeJson(seen);
  });
  Connection c(server_->port());
  ASSERT_TRUE(c.Send(RequestText(server_->port(), "PATCH", "/a%20b/%C3%B1?x=1&y=%20", "cuerpo",
                                 {{"x-test", "v"}})));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(util::ParseJson(r->body).value, (util::Json{{"method", "PATCH"},
                                                        {"target", "/a%20b/%C3%B1?x=1&y=%20"},
                                                        {"path", "/a b/ñ"},
                                                        {"query", "x=1&y=%20"},
                                                        {"body", "cuerpo"},
                                                        {"x", "v"}}));
}

TEST_F(HttpServerTest, AFailingHandlerAnswers500AndServingGoesOn) {
  testing::LogCapture log;
  Start([](const Request& req, Response& resp, Stream&) {
    if (req.path == "/boom") throw std::runtime_error("kaput");
    resp.body = "fine";
  });
  auto r = http_test::Call(server_->port(), "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal server error\n");
  EXPECT_TRUE(log.HasLineStartingWith("[ERROR] http handler for GET /boom: kaput"));
  EXPECT_EQ(http_test::Call(server_->port(), "GET", "/ok").body, "fine");
}

TEST_F(HttpServerTest, StopEndsIdleAndStreamingConnections) {
  std::atomic<bool> streaming{false};
  Start([&](const Request& req, Response&, Stream& stream) {
    if (req.path != "/stream") return;
    stream.TakeOver();
    streaming = true;
    while (!stream.WaitHangUp(std::chrono::milliseconds(50))) {
    }
  });
  Connection idle(server_->port());
  ASSERT_TRUE(idle.Send(RequestText(server_->port(), "GET", "/")));
  ASSERT_TRUE(idle.ReadResponse());  // now idle in keep-alive
  Connection held(server_->port());
  ASSERT_TRUE(held.Send(RequestText(server_->port(), "GET", "/stream")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!streaming && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(streaming);
  server_->Stop();  // joins every connection thread
  EXPECT_TRUE(idle.WaitClosedByPeer(std::chrono::seconds(10)));
  EXPECT_TRUE(held.WaitClosedByPeer(std::chrono::seconds(10)));
  EXPECT_FALSE(Connection(server_->port()).connected());
}

TEST_F(HttpServerTest, OversizedBodyIsRefused) {
  Start([](const Request&, Response& resp, Stream&) { resp.body = "read"; });
  Connection c(server_->port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                     std::to_string(HttpLimits{}.max_body_bytes + 1) + "\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

}  // namespace
}  // namespace zumi::server
