// The scripted server itself, driven by a plain libcurl client so that its
// behaviour does not rest on the model client's.
#include "support/scripted_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

namespace zumi::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Before any test starts a thread.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Result of one Fetch. status stays 0 when no response arrived, body gathers every piece the write
// callback receives, and code is what curl_easy_perform returned.
struct Response {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

// Write callback. Returning size * n tells libcurl every byte was taken; any other count makes
// libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One request on a fresh easy handle; `chunked` sends the body with chunked
// framing and "Expect: 100-continue".
Response Fetch(const std::string& url, const std::string& method, const std::string& body = "",
               bool chunked = false) {
  Response r;
  EXPECT_TRUE(kCurlReady);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // An empty proxy string makes libcurl use no proxy, even one set in the environment, so requests
  // go straight to the loopback server.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // A custom header that the first server test reads back under a lower-case name.
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: uno");
  // A copy that the read callback eats from the front, leaving body itself unchanged.
  std::string remaining = body;
  if (chunked) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    headers = curl_slist_append(headers, "Expect: 100-continue");
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // The unary + turns the capture-less lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(
        h, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* user) -> size_t {
          auto* rest = static_cast<std::string*>(user);
          // Small reads make several chunks.
          const size_t take = std::min({size * n, rest->size(), size_t{5}});
          rest->copy(buf, take);
          rest->erase(0, take);
          return take;
        });
    curl_easy_setopt(h, CURLOPT_READDATA, &remaining);
  } else if (!body.empty()) {
    // libcurl does not copy POSTFIELDS, so body must live until curl_easy_perform returns, which
    // it does as a parameter of this function.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  // The header list is freed only after cleanup, since the handle uses it until then.
  curl_slist_free_all(headers);
  return r;
}

TEST(ScriptedServer, RecordsRequestsAndAnswersInOrder) {
  ScriptedServer server;
  server.Enqueue(ScriptedReply::Whole(201, "first"));
  server.Enqueue(SseScript().Text("a").Done().Reply());

  Response r1 = Fetch(server.BaseUrl() + "/v1/x?q=1", "POST", "{\"a\":1}");
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r1.body, "first");
  Response r2 = Fetch(server.BaseUrl() + "/up", "PUT", "hello chunked world", /*chunked=*/true);
  EXPECT_EQ(r2.code, CURLE_OK);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, SseScript().Text("a").Done().Body());
  Response r3 = Fetch(server.BaseUrl() + "/none", "GET");
  // With no reply queued and neither a responder nor a default reply set, the server answers 500
  // with this text.
  EXPECT_EQ(r3.status, 500);
  EXPECT_EQ(r3.body, "scripted server: no reply queued");

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/x?q=1");
  // path is the target with its query string removed.
  EXPECT_EQ(reqs[0].path, "/v1/x");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].Header("x-test"), "uno");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "hello chunked world");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].body, "");
}

// Replies are taken from the path queue, then the general queue, then the responder, then the
// default reply. The first "/other" takes "general", and the first "/api.json" takes its own
// "catalog". The second "/api.json" finds both queues empty and the responder declining, so it
// gets "nope".
TEST(ScriptedServer, PathQueueThenGeneralQueueThenResponderThenDefault) {
  ScriptedServer server;
  server.EnqueueFor("/api.json", ScriptedReply::Whole(200, "catalog"));
  server.Enqueue(ScriptedReply::Whole(200, "general"));
  server.SetResponder([](const RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.path == "/dyn") return ScriptedReply::Whole(200, "dynamic " + r.method);
    return std::nullopt;
  });
  server.SetDefaultReply(ScriptedReply::Whole(404, "nope"));

  EXPECT_EQ(Fetch(server.BaseUrl() + "/other", "GET").body, "general");
  EXPECT_EQ(Fetch(server.BaseUrl() + "/api.json", "GET").body, "catalog");
  EXPECT_EQ(Fetch(server.BaseUrl() + "/api.json", "GET").body, "nope");
  EXPECT_EQ(Fetch(server.BaseUrl() + "/dyn", "DELETE").body, "dynamic DELETE");
  Response last = Fetch(server.BaseUrl() + "/other", "GET");
  // By now both queues are empty and the responder ignores "/other", so the default 404 answers.
  EXPECT_EQ(last.status, 404);
}

TEST(ScriptedServer, CutAndCloseDelimitedBodies) {
  ScriptedServer server;
  // CutAfter(2) sends two pieces and then drops the connection, so curl reports a failure but
  // keeps the bytes it received.
  server.Enqueue(ScriptedReply::Stream({{"one "}, {"two "}, {"three"}}).CutAfter(2));
  ScriptedReply plain = ScriptedReply::Stream({{"x"}, {"y\n"}, {"z"}});
  // With close_delimited the body has neither a length nor chunked framing. It ends when the
  // server closes the connection, and curl takes that as a normal end.
  plain.close_delimited = true;
  server.Enqueue(plain);

  Response cut = Fetch(server.BaseUrl(), "GET");
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.body, "one two ");
  Response whole = Fetch(server.BaseUrl(), "GET");
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body, "xy\nz");
}

TEST(ScriptedServer, StopsPromptlyWithSilentAndSlowReplies) {
  auto server = std::make_unique<ScriptedServer>();
  server->Enqueue(ScriptedReply::Silent());
  server->Enqueue(SseScript().Text("a").Delay(seconds(60)).Text("b").Reply());
  std::vector<std::thread> clients;
  std::vector<Response> got(2);
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] { got[i] = Fetch(server->BaseUrl(), "GET"); });
    // Each client's request is awaited before the next client starts, so the first client surely
    // gets the silent reply and the second the slow one.
    ASSERT_TRUE(server->WaitForRequests(i + 1));
  }
  EXPECT_EQ(server->OpenConnectionCount(), 2);
  const auto start = Clock::now();
  // Destroying the server must close both open connections within 5 seconds, long before the
  // 60-second delay would end.
  server.reset();
  EXPECT_LT(Clock::now() - start, seconds(5));
  for (auto& t : clients) t.join();
  // Both clients see their connection closed before a complete reply, so both transfers fail.
  EXPECT_NE(got[0].code, CURLE_OK);
  EXPECT_NE(got[1].code, CURLE_OK);
}

}  // namespace
}  // namespace zumi::testing
