#include "server/idle_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "http_client.h"
#include "server/http.h"

namespace zumi::server {
namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds for `trimmer` to reach `want` trims.
bool WaitForTrims(const IdleTrimmer& trimmer, uint64_t want) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (trimmer.trims() < want) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(IdleTrimmer, TrimsOnceAfterEachBurstAndNeverWhileIdle) {
  IdleTrimmer trimmer(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(trimmer.trims(), 0u) << "nothing was served, nothing to give back";

  for (int i = 0; i < 1000; ++i) trimmer.Touch();
  ASSERT_TRUE(WaitForTrims(trimmer, 1));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(trimmer.trims(), 1u) << "an idle server trims once, then sleeps";

  trimmer.Touch();
  ASSERT_TRUE(WaitForTrims(trimmer, 2));
}

TEST(IdleTrimmer, StopsPromptlyWhileWaiting) {
  const auto start = std::chrono::steady_clock::now();
  {
    IdleTrimmer trimmer(std::chrono::hours(1));
    trimmer.Touch();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The trimmer wired as the server wires it: touched once each answer is out.
// A burst is over when its slowest answer has been written, however long
// ago its last request came in.
TEST(IdleTrimmer, CountsFromTheEndOfTheLastAnswer) {
  IdleTrimmer trimmer(20ms);
  std::promise<void> handler_entered, release;
  std::shared_future<void> released = release.get_future().share();
  HttpServer server([&](const Request&, Response& resp, Stream&) {
    handler_entered.set_value();
    released.wait();
    resp.body = std::string(1 << 20, 'x');  // what a trim would give back
  });
  server.OnExchangeDone([&] { trimmer.Touch(); });
  ASSERT_FALSE(server.Listen("0"));
  server.Serve([](const Error& e) { ADD_FAILURE() << e.message; });

  http_test::Connection c(server.port());
  ASSERT_TRUE(c.Send(http_test::RequestText(server.port(), "GET", "/slow", "", {})));
  handler_entered.get_future().wait();
  // Many quiet periods pass while the answer is being made.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(trimmer.trims(), 0u) << "trimmed while an answer was still being made";
  release.set_value();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1u << 20);
  ASSERT_TRUE(WaitForTrims(trimmer, 1)) << "no trim after the answer was written";
  server.Stop();
}

TEST(HttpServer, ExchangeDoneComesOnceTheAnswerIsWritten) {
  std::atomic<int> done{0};
  std::atomic<bool> handled{false};
  HttpServer server([&](const Request&, Response& resp, Stream&) {
    resp.body = std::string(32 << 20, 'y');
    handled = true;
  });
  server.OnExchangeDone([&] { ++done; });
  ASSERT_FALSE(server.Listen("0"));
  server.Serve([](const Error& e) { ADD_FAILURE() << e.message; });
  // A small receive buffer: the answer cannot be out before the client reads.
  http_test::Connection c(server.port(), 4096);
  ASSERT_TRUE(c.Send(http_test::RequestText(server.port(), "GET", "/big", "", {})));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!handled && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(handled);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(done.load(), 0) << "done before the client read the answer";
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 32u << 20);
  const auto later = std::chrono::steady_clock::now() + 30s;
  while (done.load() == 0 && std::chrono::steady_clock::now() < later) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done.load(), 1);
  server.Stop();
}

}  // namespace
}  // namespace zumi::server
