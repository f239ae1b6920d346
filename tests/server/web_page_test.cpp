// The browser page served by the server itself: the embedded files, their
// headers (types, security policy, entity tags, compression), HEAD, and the
// origins the page may call the API from.
#include "server/web_page.h"

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace zumi::server {
namespace {

// Matching ignores case, accepts "*", treats a q of zero with any number of decimal zeros as a
// refusal, and requires the whole token, so "x-gzip-like" does not count.
TEST(WebPage, AcceptsGzip) {
  struct Case {
    const char* header;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"gzip", true},
                                         {"gzip, deflate, br", true},
                                         {"br;q=1.0, GZIP;q=0.5", true},
                                         {"*", true},
                                         {"gzip;q=0", false},
                                         {"gzip;q=0.000", false},
                                         {"deflate, br", false},
                                         {"", false},
                                         {"x-gzip-like", false}}) {
    EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
  }
}

TEST(WebPage, EtagMatches) {
  // The header may list several tags; a weak W/ prefix still matches, "*" matches anything, and
  // the "-gz" tag of another form does not.
  EXPECT_TRUE(EtagMatches("\"abc\"", "\"abc\""));
  EXPECT_TRUE(EtagMatches("\"x\", W/\"abc\"", "\"abc\""));
  EXPECT_TRUE(EtagMatches("*", "\"abc\""));
  EXPECT_FALSE(EtagMatches("\"abc-gz\"", "\"abc\""));
  EXPECT_FALSE(EtagMatches("", "\"abc\""));
}

TEST(WebPage, EmbeddedFilesAreThere) {
  for (const char* path :
       {"/", "/assets/main.js", "/assets/style.css", "/assets/vendor/marked.min.js",
        "/assets/vendor/purify.min.js", "/assets/vendor/highlight.min.js"}) {
    // Each page file is embedded in plain and gzip form; the page itself is stored under "/" only,
    // not "/index.html".
    const WebAsset* asset = FindWebAsset(path);
    ASSERT_NE(asset, nullptr) << path;
    // A gzip stream starts with the two bytes 0x1f 0x8b.
    EXPECT_GT(asset->raw_size, 0u) << path;
    // gzip's magic bytes.
    ASSERT_GE(asset->gzip_size, 2u) << path;
    EXPECT_EQ(asset->gzip[0], 0x1f);
    EXPECT_EQ(asset->gzip[1], 0x8b);
  }
  EXPECT_EQ(FindWebAsset("/assets/"), nullptr);
  EXPECT_EQ(FindWebAsset("/index.html"), nullptr);
}

class WebPageTest : public ServerTest {
 protected:
  // Every test in this fixture gets a server already running.
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }
};

TEST_F(WebPageTest, PageAndAssetsWithTheirHeaders) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c :
       std::vector<Case>{{"/", "text/html; charset=utf-8"},
                         {"/assets/main.js", "text/javascript; charset=utf-8"},
                         {"/assets/style.css", "text/css; charset=utf-8"},
                         {"/assets/vendor/purify.min.js", "text/javascript; charset=utf-8"}}) {
    // No Accept-Encoding is sent, so each answer must be the plain bytes with no Content-Encoding.
    auto r = Do("GET", c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), kPageSecurityPolicy) << c.path;
    EXPECT_FALSE(r.HasHeader("Content-Encoding")) << c.path;
    EXPECT_EQ(r.body, FindWebAsset(c.path)->Raw()) << c.path;
    EXPECT_FALSE(r.Header("ETag").empty()) << c.path;
  }
  const std::string csp = kPageSecurityPolicy;
  // The policy allows scripts and styles only from the page's own origin, no plugins and no
  // framing, and denies everything else by default.
  for (const char* part : {"script-src 'self'", "style-src 'self'", "object-src 'none'",
                           "frame-ancestors 'none'", "default-src 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  // The page does contain a script tag, which under this policy can only be loaded from the server
  // itself.
  EXPECT_NE(Do("GET", "/").body.find("<script"), std::string::npos);
}

TEST_F(WebPageTest, GzipWhenAcceptedAndEntityTags) {
  auto plain = Do("GET", "/assets/main.js");
  auto zipped = Do("GET", "/assets/main.js", "", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  // Vary keeps caches from serving one encoding to a client that asked for the other.
  EXPECT_EQ(zipped.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(zipped.body, FindWebAsset("/assets/main.js")->Gzip());
  EXPECT_LT(zipped.body.size(), plain.body.size());
  // Each encoding has its own tag, so a cached plain copy cannot validate the gzip one.
  EXPECT_NE(zipped.Header("ETag"), plain.Header("ETag"));

  // A matching tag gets 304 without a body; a stale one the whole file.
  auto again = Do("GET", "/assets/main.js", "",
                  {{"Accept-Encoding", "gzip"}, {"If-None-Match", zipped.Header("ETag")}});
  // The tag is echoed even with 304 so the client can keep its cached copy.
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("ETag"), zipped.Header("ETag"));
  // This request sends no Accept-Encoding, so the whole plain file comes back.
  auto stale = Do("GET", "/assets/main.js", "", {{"If-None-Match", "\"old\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, plain.body);
  // The identity tag does not validate the gzip form.
  EXPECT_EQ(Do("GET", "/assets/main.js", "",
               {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain.Header("ETag")}})
                .status,
            200);
}

// Both requests accept gzip, so HEAD's Content-Length is the compressed size GET actually sent.
TEST_F(WebPageTest, HeadAnswersLikeGetWithoutABody) {
  for (const char* path : {"/", "/assets/style.css"}) {
    auto get = Do("GET", path, "", {{"Accept-Encoding", "gzip"}});
    auto head = Do("HEAD", path, "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size())) << path;
    for (const char* h : {"Content-Type", "ETag", "Content-Encoding", "Content-Security-Policy"}) {
      EXPECT_EQ(head.Header(h), get.Header(h)) << path << " " << h;
    }
  }
}

TEST_F(WebPageTest, OtherPathsAndMethods) {
  // Unknown paths, a bare asset folder and unknown API paths all get the same plain 404 text.
  for (const char* path : {"/nowhere", "/assets/", "/assets/nope.js", "/index.html", "/api/nope"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  // The page answers only GET and HEAD; any other method gets 405 with an Allow header naming
  // them.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    auto r = Do(method, "/");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << method;
  }
}

TEST_F(WebPageTest, OwnOriginUnderEveryLoopbackNameIsLetIn) {
  const std::string port = std::to_string(port_);
  for (const std::string& origin :
       {"http://localhost:" + port, "http://127.0.0.1:" + port, "http://[::1]:" + port}) {
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
      auto r = Do(method, "/api/session", "", {{"Origin", origin}});
      EXPECT_EQ(r.status, std::string(method) == "OPTIONS" ? 204 : 200) << origin << method;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), origin) << origin;
    }
  }
  // A different port, the https scheme, another loopback address, a foreign host and the "null"
  // origin are all refused with 403, for the page and the API alike.
  for (const std::string& origin : std::vector<std::string>{
           "http://localhost:" + std::to_string(port_ + 1), "https://localhost:" + port,
           "http://127.0.0.2:" + port, "http://evil.example", "null"}) {
    EXPECT_EQ(Do("GET", "/", "", {{"Origin", origin}}).status, 403) << origin;
    EXPECT_EQ(Do("POST", "/api/session", "", {{"Origin", origin}}).status, 403) << origin;
  }
  // The Host check still holds for the page.
  EXPECT_EQ(Do("GET", "/", "", {{"Host", "evil.example:" + port}}).status, 403);
}

}  // namespace
}  // namespace zumi::server
