// The router, the cross-origin and host checks and the response forms, over
// real HTTP on loopback.
#include <gtest/gtest.h>

#include "server/cross_origin.h"
#include "server/router.h"
#include "server_fixture.h"

namespace zumi::server {
namespace {

// Repeated slashes collapse, "." drops and ".." climbs, but never above root, and a leading slash
// is added. A trailing slash survives unless it follows "." or "..": "/a/b/.." becomes "/a". An
// empty path becomes "/".
TEST(CleanRequestPath, Table) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/api/health", "/api/health"},
      {"/api//health", "/api/health"},
      {"/api/./health", "/api/health"},
      {"/api/x/../health", "/api/health"},
      {"/../api/health", "/api/health"},
      {"/api/agent/", "/api/agent/"},
      {"/api/agent//", "/api/agent/"},
      {"//", "/"},
      {"", "/"},
      {"api/health", "/api/health"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.path), c.want) << c.path;
}

// A pattern ending in "/" matches its whole subtree, and other patterns match only exactly. The
// longest matching pattern wins.
TEST(Router, LongestMatchingPatternWins) {
  Router router;
  std::string hit;
  // Each handler records its own pattern in `hit`, which is captured by reference so the test can
  // read it after the call.
  auto mark = [&hit](std::string name) {
    return [&hit, name](const Request&, Response&, Stream&) { hit = name; };
  };
  for (const char* p :
       {"/api/agent/", "/api/agent", "/api/agent/list", "/api/agent/zumi/skill", "/api/session/"}) {
    router.Handle(p, mark(p));
  }
  struct Case {
    const char* path;
    const char* want;  // "" for no match
  };
  const Case cases[] = {
      {"/api/agent", "/api/agent"},
      {"/api/agent/", "/api/agent/"},
      {"/api/agent/abc", "/api/agent/"},
      {"/api/agent/list", "/api/agent/list"},
      {"/api/agent/list/x", "/api/agent/"},  // exact patterns match only exactly
      {"/api/agent/zumi/skill", "/api/agent/zumi/skill"},
      {"/api/agent/zumi", "/api/agent/"},
      {"/api/session", ""},
      {"/api/agents", ""},
  };
  for (const auto& c : cases) {
    const Handler* h = router.Match(c.path);
    if (std::string(c.want).empty()) {
      EXPECT_EQ(h, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.path;
    hit.clear();
    Request req;
    Response resp;
    // A do-nothing Stream, only there so the handler can be called.
    struct NoStream : Stream {
      void TakeOver() override {}
      bool Write(std::string_view) override { return false; }
      std::unique_ptr<HangUpWatch> WatchHangUp(std::function<void()>) override { return nullptr; }
      void Shutdown() override {}
    } stream;
    (*h)(req, resp, stream);
    EXPECT_EQ(hit, c.want) << c.path;
  }
}

TEST(CrossOrigin, LoopbackHostNames) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:9090", true},
      {"127.0.0.1", true},
      {"127.0.0.1:1", true},
      {"[::1]", true},
      {"[::1]:9090", true},
      {"LocalHost:80", true},
      {"", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"localhost:", false},
      {"localhost:90a", false},
      {"127.0.0.2", false},
      {"0.0.0.0:9090", false},
      {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

// The origin is scheme, host and port, with the host lowercased and any path or query dropped.
TEST(CrossOrigin, OriginOfPageAddress) {
  EXPECT_EQ(OriginOf("http://localhost:9090/"), "http://localhost:9090");
  EXPECT_EQ(OriginOf("https://App.Example/ui/index.html?x=1"), "https://app.example");
  EXPECT_EQ(OriginOf("http://localhost:7070?backend=x"), "http://localhost:7070");
}

class RoutingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }

  std::string Origin() const { return server_->allowed_origin(); }

  void ExpectCorsHeaders(const HttpResult& r, const std::string& what) {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), Origin()) << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS")
        << what;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization") << what;
  }
};

TEST_F(RoutingTest, AllowedOriginIsTheFrontEndPageOrigin) {
  // The allowed origin is the front-end page address without its trailing slash. A browser link
  // carries the backend address and then a code.
  EXPECT_EQ(server_->frontend_page(), "http://localhost:" + std::to_string(port_) + "/");
  EXPECT_EQ(Origin(), "http://localhost:" + std::to_string(port_));
  const std::string link = server_->IssueBrowserLink();
  const std::string prefix = "http://localhost:" + std::to_string(port_) +
                             "/?backend=http://localhost:" + std::to_string(port_) + "&code=";
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
}

TEST_F(RoutingTest, HealthAnswersEveryMethod) {
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    auto r = Do(method, "/api/health");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "{\"product\":\"zumi-cli\",\"status\":\"ok\"}\n") << method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << method;
    ExpectCorsHeaders(r, method);
  }
}

// OPTIONS answers 204 with CORS headers on any path, unknown or unclean, with no redirect. A
// preflight of /api/event leaves no bus subscriber behind.
TEST_F(RoutingTest, OptionsIsAnsweredOnEveryPath) {
  for (const char* path : {"/api/health", "/nowhere", "/api/event", "/api//session", "/"}) {
    for (bool with_origin : {false, true}) {
      HeaderList headers;
      if (with_origin) headers.emplace_back("Origin", Origin());
      auto r = Do("OPTIONS", path, "", headers);
      EXPECT_EQ(r.status, 204) << path;
      EXPECT_EQ(r.body, "") << path;
      EXPECT_FALSE(r.HasHeader("Location")) << path;
      ExpectCorsHeaders(r, path);
    }
  }
  EXPECT_EQ(server_->bus().SubscriberCount(), 0u);
}

TEST_F(RoutingTest, ForeignOriginIsRefused) {
  for (const char* origin :
       {"http://evil.example", "http://localhost:1", "null", "http://127.0.0.1:0"}) {
    for (const char* method : {"GET", "OPTIONS", "POST"}) {
      auto r = Do(method, "/api/session", "", {{"Origin", origin}});
      EXPECT_EQ(r.status, 403) << origin << " " << method;
      // A refused answer carries no Access-Control-Allow-Origin.
      EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin")) << origin;
    }
  }
  // Nothing was created by the refused POSTs.
  EXPECT_EQ(Do("GET", "/api/session").body, "{\"data\":[],\"nextCursor\":null}\n");
  auto ok = Do("GET", "/api/health", "", {{"Origin", Origin()}});
  EXPECT_EQ(ok.status, 200);
}

TEST_F(RoutingTest, HostMustBeALoopbackName) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;  // "" sends no Host header
    int want;
  };
  // Loopback names pass with or without a port. Another name or a missing Host header gives 403.
  const Case cases[] = {
      {"localhost:" + port, 200}, {"127.0.0.1:" + port, 200},       {"[::1]:" + port, 200},
      {"localhost", 200},         {"rebound.example:" + port, 403}, {"", 403},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/api/health", "", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.want) << c.host;
    if (c.want == 403) {
      EXPECT_EQ(r.body, "host not allowed\n");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Checked before OPTIONS is answered.
  EXPECT_EQ(Do("OPTIONS", "/api/health", "", {{"Host", "rebound.example"}}).status, 403);
}

TEST_F(RoutingTest, UnknownPathsGet404WithCorsHeaders) {
  // "/api/health/" is a 404 because the health pattern is exact.
  for (const char* path :
       {"/index.html", "/api", "/api/healthz", "/api/health/", "/api/sessions"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << path;
    ExpectCorsHeaders(r, path);
  }
}

TEST_F(RoutingTest, UncleanPathsRedirectPermanently) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The Location is the cleaned path, with the query kept and percent escapes left as sent.
  const Case cases[] = {
      {"/api//health", "/api/health"},
      {"/api/./health?x=1", "/api/health?x=1"},
      {"/api/session/../health", "/api/health"},
      {"/api/agent/a//", "/api/agent/a/"},
      {"//api/session", "/api/session"},
      {"/api/agent/a%20b/../c%20d/.", "/api/agent/c%20d"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    ExpectCorsHeaders(r, c.target);
  }
  // A redirected POST reaches no handler.
  EXPECT_EQ(Do("POST", "/api//session").status, 301);
  EXPECT_EQ(Do("GET", "/api/session").body, "{\"data\":[],\"nextCursor\":null}\n");
}

TEST_F(RoutingTest, PercentEncodedPathsAreDecoded) {
  // The decoded segment "a b" becomes the agent id. %2F decodes to a slash before matching, and a
  // bad escape gives 400.
  auto r = Do("GET", "/api/agent/a%20b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"a b\",\"name\":\"a b\",\"skills\":[]}\n");
  // An escaped slash is a slash: two segments.
  EXPECT_EQ(Do("GET", "/api/agent/a%2Fb").status, 404);
  EXPECT_EQ(Do("GET", "/api/agent/%zz").status, 400);
}

TEST_F(RoutingTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Connection c(port_);
  ASSERT_TRUE(c.connected());
  // Two requests sent back to back (pipelined), then a third.
  ASSERT_TRUE(c.Send(RequestText(port_, "GET", "/api/health") +
                     RequestText(port_, "POST", "/api/session", "")));
  auto first = c.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = c.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(JsonBody(*second)["data"].value("agent", ""), "zumi-cli");
  ASSERT_TRUE(c.Send(RequestText(port_, "GET", "/nowhere")));
  auto third = c.ReadResponse();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 404);
}

TEST_F(RoutingTest, HeadGetsHeadersOnly) {
  Connection c(port_);
  ASSERT_TRUE(c.Send(RequestText(port_, "HEAD", "/api/health")));
  auto r = c.ReadResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // 37 is the length of the health body, counting its final newline, though no body is sent.
  EXPECT_EQ(r->Header("Content-Length"), "37");
  // The connection stays usable: no stray body bytes precede the next answer.
  ASSERT_TRUE(c.Send(RequestText(port_, "GET", "/api/health")));
  auto next = c.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{\"product\":\"zumi-cli\",\"status\":\"ok\"}\n");
}

TEST_F(RoutingTest, ChunkedAndExpectContinueBodiesAreRead) {
  const std::string id = CreateSession();
  Connection c(port_);
  const std::string body = R"({"title":"por trozos"})";
  // Only the headers go first. With Expect: 100-continue the server must send "100 Continue"
  // before the chunked body is sent.
  std::string req = "PATCH /api/session/" + id +
                    " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                    "Expect: 100-continue\r\nAuthorization: Bearer " +
                    server_->access_token() + "\r\n\r\n";
  ASSERT_TRUE(c.Send(req));
  ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return b.find("100 Continue") != b.npos; }));
  // Clearing the buffer keeps the interim 100 response from being read as the final answer.
  c.buffer().clear();
  char size[16];
  // The chunk size is written in hex: the 22-byte body is "16". A zero-size chunk then ends the
  // body.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  ASSERT_TRUE(c.Send(std::string(size) + body + "\r\n0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(JsonBody(Do("GET", "/api/session/" + id)).value("title", ""), "por trozos");
}

TEST_F(RoutingTest, MalformedRequestGets400AndClose) {
  Connection c(port_);
  ASSERT_TRUE(c.Send("NOT A REQUEST\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // After a malformed request the server closes the connection, yet it keeps serving new ones.
  EXPECT_TRUE(c.WaitClosedByPeer());
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace zumi::server
