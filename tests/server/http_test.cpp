// The transport on its own: what handlers see of a request, failures inside
// a handler, and stopping with idle connections open.
#include "server/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "http_client.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace zumi::server {
namespace {

using http_test::Connection;
using http_test::RequestText;

bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, Admission admission = nullptr, HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(std::move(handler), std::move(admission), limits);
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
    std::atomic<bool> gone{false};
    auto watch = stream.WatchHangUp([&gone] {
      gone = true;
      gone.notify_all();
    });
    streaming = true;
    gone.wait(false);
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

std::string PostHead(size_t length) {
  return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Answered from the head alone: the body is never sent, and the answer must
// not wait for it.
TEST_F(HttpServerTest, OversizedBodyIsRefusedUnread) {
  Start([](const Request&, Response& resp, Stream&) { resp.body = "read"; });
  EXPECT_EQ(HttpLimits{}.max_body_bytes, 8u << 20);
  for (size_t length : {HttpLimits{}.max_body_bytes + 1, size_t{60} << 20}) {
    Connection c(server_->port());
    ASSERT_TRUE(c.Send(PostHead(length)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << length;
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "request body too large\n");
  }
  // At the limit the body is read.
  Connection c(server_->port());
  ASSERT_TRUE(c.Send(PostHead(HttpLimits{}.max_body_bytes) +
                     std::string(HttpLimits{}.max_body_bytes, 'b')));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read");
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIsRefused) {
  HttpLimits limits;
  limits.max_body_bytes = 1000;
  Start([](const Request&, Response& resp, Stream&) { resp.body = "read"; }, nullptr, limits);
  Connection c(server_->port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     std::string("7d0\r\n") + std::string(2000, 'x') + "\r\n0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// The bytes bodies hold at once are bounded: past the bound a request is
// asked to come back later, unread, and is served once room is made.
TEST_F(HttpServerTest, BodiesInFlightAreBounded) {
  HttpLimits limits;
  limits.max_body_bytes = 1000;
  limits.max_body_bytes_in_flight = 1500;
  Start([](const Request& req, Response& resp,
           Stream&) { resp.body = std::to_string(req.body.size()); },
        nullptr, limits);
  // Asking to continue makes the order certain: the server answers 100 only
  // once the body's room is taken.
  Connection slow(server_->port());
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n"
                        "Expect: 100-continue\r\n\r\n" +
                        std::string(10, 'a')));  // the rest comes later
  auto go_on = slow.ReadResponse();
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  // A second body of the same size finds no room.
  Connection other(server_->port());
  ASSERT_TRUE(other.Send(PostHead(1000) + std::string(1000, 'b')));
  auto busy = other.ReadResponse();
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Retry-After"), "1");
  // A small one still fits.
  EXPECT_EQ(http_test::Call(server_->port(), "POST", "/", std::string(400, 'c')).body, "400");

  ASSERT_TRUE(slow.Send(std::string(990, 'a')));
  auto done = slow.ReadResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "1000");
  EXPECT_EQ(http_test::Call(server_->port(), "POST", "/", std::string(1000, 'd')).body, "1000");
}

TEST_F(HttpServerTest, AdmissionSeesTheHeadBeforeTheBody) {
  std::atomic<int> handled{0};
  Start(
      [&](const Request&, Response& resp, Stream&) {
        ++handled;
        resp.body = "in";
      },
      [](const Request& head, Response& resp) {
        EXPECT_TRUE(head.body.empty());
        if (head.Header("X-Key") == "yes") return true;
        resp.status = 401;
        resp.body = "no";
        return false;
      });
  Connection c(server_->port());
  // Refused with its body unsent: the answer comes, then the close.
  ASSERT_TRUE(c.Send(PostHead(5000)));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "no");
  EXPECT_TRUE(c.WaitClosedByPeer(std::chrono::seconds(10)));
  // Without a body the connection goes on.
  Connection k(server_->port());
  ASSERT_TRUE(k.Send(RequestText(server_->port(), "GET", "/")));
  ASSERT_EQ(k.ReadResponse()->status, 401);
  ASSERT_TRUE(k.Send(RequestText(server_->port(), "GET", "/", "", {{"X-Key", "yes"}})));
  EXPECT_EQ(k.ReadResponse()->body, "in");
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(HttpServerTest, DuplicateHostIsRefused) {
  Start([](const Request&, Response& resp, Stream&) { resp.body = "in"; });
  Connection c(server_->port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "duplicate Host header\n");
}

// A client that never finishes its request head is dropped; a stream, once
// open, is not.
TEST_F(HttpServerTest, SlowHeadsAreDroppedOpenStreamsAreNot) {
  HttpLimits limits;
  limits.header_timeout = std::chrono::milliseconds(300);
  // Shared with the handler, which may still be waking up after the test's
  // last check: a local of the test would be gone by then.
  auto hung_up = std::make_shared<std::atomic<bool>>(false);
  Start(
      [hung_up](const Request& req, Response&, Stream& stream) {
        if (req.path != "/stream") return;
        stream.TakeOver();
        stream.Write("HTTP/1.1 200 OK\r\n\r\nopen");
        std::mutex mu;
        std::condition_variable cv;
        auto watch = stream.WatchHangUp([&] {
          std::lock_guard<std::mutex> lock(mu);
          *hung_up = true;
          cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return hung_up->load(); });
      },
      nullptr, limits);
  Connection slow(server_->port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: local"));
  Connection idle(server_->port());  // sends nothing at all
  Connection stream(server_->port());
  ASSERT_TRUE(stream.Send(RequestText(server_->port(), "GET", "/stream")));
  EXPECT_TRUE(slow.WaitClosedByPeer(std::chrono::seconds(10)));
  EXPECT_TRUE(idle.WaitClosedByPeer(std::chrono::seconds(10)));
  EXPECT_EQ(slow.buffer(), "");  // no answer, just the close
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(stream.ReadUntil([](const std::string& b) { return b.find("open") != b.npos; }));
  EXPECT_FALSE(stream.WaitClosedByPeer(std::chrono::milliseconds(200)));
  EXPECT_FALSE(hung_up->load());
  stream.Close();
  EXPECT_TRUE(Eventually([&] { return hung_up->load(); }));
}

}  // namespace
}  // namespace zumi::server
