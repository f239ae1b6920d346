// The paged lists over real HTTP: parameters, their errors, the word search,
// and gzip answers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "server/session_api.h"
#include "server_fixture.h"

namespace zumi::server {
namespace {

// Fixture that starts a server before every paging test, so each test begins with an empty session
// list.
class PagingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }

  // The ids of the sessions of every page from `first`, following nextCursor.
  std::vector<std::string> WalkSessions(const std::string& first) {
    std::vector<std::string> ids;
    std::string target = first;
    // The 100-page cap ends the walk if nextCursor never turns null, so a cursor that loops shows
    // up as a wrong id list instead of a hung test.
    for (int pages = 0; pages < 100; ++pages) {
      auto r = Do("GET", target);
      EXPECT_EQ(r.status, 200) << r.body;
      const util::Json body = JsonBody(r);
      for (const auto& s : body["data"]) ids.push_back(s.value("id", ""));
      if (body["nextCursor"].is_null()) break;
      // Each next target is built from `first`, not from the previous target, so at most one
      // before= is ever added. The joiner depends on whether `first` already has a query:
      // "/api/session?limit=3" with cursor X becomes "/api/session?limit=3&before=X".
      target = first + (first.find('?') == std::string::npos ? "?" : "&") +
               "before=" + body["nextCursor"].get<std::string>();
    }
    return ids;
  }

  static std::string Gunzip(const std::string& data) {
    z_stream z{};
    // Window bits of 15 plus 16 tell zlib to expect a gzip header and trailer rather than a raw
    // zlib stream.
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Each pass refills the 64 KiB buffer and appends only the bytes inflate wrote (sizeof buf
    // minus avail_out). The loop stops on Z_STREAM_END or on any error code.
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    }
    // A truncated or corrupt stream fails the test here, but whatever was inflated so far is still
    // returned.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
  }
};

TEST_F(PagingTest, SessionListIsPagedNewestFirst) {
  std::vector<std::string> created;
  for (int i = 0; i < 7; ++i) created.push_back(CreateSession());
  // The expected order is newest first, the reverse of the order of creation.
  const std::vector<std::string> newest_first(created.rbegin(), created.rend());

  // Without parameters: the first page of at most kSessionPage, and where
  // the next one starts (none here).
  auto all = JsonBody(Do("GET", "/api/session"));
  EXPECT_EQ(all["data"].size(), 7u);
  EXPECT_TRUE(all["nextCursor"].is_null());

  // With 7 sessions, limit=3 walks pages of 3, 3 and 1, and limit=1 walks seven pages. The
  // include=forks walk checks that before= is joined with & after an existing parameter.
  EXPECT_EQ(WalkSessions("/api/session?limit=3"), newest_first);
  EXPECT_EQ(WalkSessions("/api/session?limit=1&include=forks"), newest_first);
  // A page that leaves sessions behind carries a string cursor, not null.
  auto first = JsonBody(Do("GET", "/api/session?limit=3"));
  EXPECT_EQ(first["data"].size(), 3u);
  EXPECT_TRUE(first["nextCursor"].is_string());
}

TEST_F(PagingTest, DefaultPageSizesAndTheirBounds) {
  // Sessions are made through the store directly, so only the listing goes over HTTP.
  for (size_t i = 0; i < kSessionPage + 5; ++i) {
    ASSERT_FALSE(server_->store().Create("zumi-cli", std::nullopt, "").err);
  }
  auto page = JsonBody(Do("GET", "/api/session"));
  EXPECT_EQ(page["data"].size(), kSessionPage);
  EXPECT_TRUE(page["nextCursor"].is_string()) << "an old client is told there is more";
  // A limit above the default returns all kSessionPage + 5 sessions on one page.
  EXPECT_EQ(JsonBody(Do("GET", "/api/session?limit=200"))["data"].size(), kSessionPage + 5);

  const std::string id = CreateSession();
  for (size_t i = 0; i < kMessagePage + 3; ++i) {
    ASSERT_FALSE(server_->store().AddMessage(id, "user", "m" + std::to_string(i)).err);
  }
  auto messages = JsonBody(Do("GET", "/api/session/" + id + "/message"));
  ASSERT_EQ(messages["data"].size(), kMessagePage);
  // The default message page holds the newest kMessagePage of the kMessagePage + 3 messages,
  // ordered oldest first. It spans m3 through m(kMessagePage+2), so the last item is the newest
  // message.
  EXPECT_EQ(messages["data"].back().value("content", ""), "m" + std::to_string(kMessagePage + 2))
      << "the newest page, oldest first";
  const std::string cursor = messages["nextCursor"].get<std::string>();
  // The message cursor is the id of the oldest message on the page just read.
  EXPECT_EQ(cursor, messages["data"][0].value("id", ""));
  auto older = JsonBody(Do("GET", "/api/session/" + id + "/message?before=" + cursor));
  // The page before the cursor holds the three remaining messages, m0 to m2, and ends the list.
  ASSERT_EQ(older["data"].size(), 3u);
  EXPECT_EQ(older["data"][0].value("content", ""), "m0");
  EXPECT_TRUE(older["nextCursor"].is_null());
}

TEST_F(PagingTest, BadParametersAreRefused) {
  const std::string id = CreateSession();
  struct Case {
    std::string target;
    std::string want;
  };
  // Sessions and messages have different upper bounds, 200 and 1000, and each has its own error
  // text.
  const std::string session_limits = "invalid limit: a whole number from 1 to 200\n";
  const std::string message_limits = "invalid limit: a whole number from 1 to 1000\n";
  // The cases cover zero, one past the bound, negative, non-numeric, empty, a number too large for
  // 64 bits, and cursors that name nothing.
  const Case cases[] = {
      {"/api/session?limit=0", session_limits},
      {"/api/session?limit=201", session_limits},
      {"/api/session?limit=-1", session_limits},
      {"/api/session?limit=ten", session_limits},
      {"/api/session?limit=", session_limits},
      {"/api/session?limit=99999999999999999999", session_limits},
      {"/api/session?before=yesterday", "invalid cursor: yesterday\n"},
      {"/api/session/" + id + "/message?limit=1001", message_limits},
      {"/api/session/" + id + "/message?limit=0", message_limits},
      {"/api/session/" + id + "/message?before=msg_x",
       "invalid cursor: no message msg_x in this session\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
  }
  // A limit in range is taken as it is.
  EXPECT_EQ(Do("GET", "/api/session?limit=200").status, 200);
  EXPECT_EQ(Do("GET", "/api/session/" + id + "/message?limit=1000").status, 200);
}

TEST_F(PagingTest, SearchFindsByMessageWordAndByTitle) {
  const std::string soup = CreateSession();
  const std::string titled = CreateSession();
  const std::string other = CreateSession();
  ASSERT_FALSE(server_->store().AddMessage(soup, "user", "una sopa de calabaza").err);
  ASSERT_FALSE(server_->store().AddMessage(other, "user", "nada que ver").err);
  ASSERT_EQ(Do("PATCH", "/api/session/" + titled, R"({"title":"Mi viaje a Sevilla"})").status, 200);

  // A word matches in message content or in the title. "sevilla" finds "Sevilla", so matching
  // ignores case, and "viaje%20a" is the encoded two-word phrase "viaje a".
  EXPECT_EQ(WalkSessions("/api/session?q=calabaza"), std::vector<std::string>{soup});
  EXPECT_EQ(WalkSessions("/api/session?q=sevilla"), std::vector<std::string>{titled});
  EXPECT_EQ(WalkSessions("/api/session?q=viaje%20a"), std::vector<std::string>{titled});
  EXPECT_EQ(WalkSessions("/api/session?q=pizza"), std::vector<std::string>{});
  // A message stored later is found at once; a deleted session is not.
  ASSERT_FALSE(server_->store().AddMessage(other, "assistant", "y calabaza también").err);
  // After the new message, both sessions match and come back one per page, other before soup.
  EXPECT_EQ(WalkSessions("/api/session?limit=1&q=calabaza"),
            (std::vector<std::string>{other, soup}));
  ASSERT_EQ(Do("DELETE", "/api/session/" + soup).status, 200);
  // Deleting a session removes it from later search results.
  EXPECT_EQ(WalkSessions("/api/session?q=calabaza"), std::vector<std::string>{other});
}

TEST_F(PagingTest, AnswersAreGzippedOnlyWhenAccepted) {
  // Thirty sessions make the list answer large enough to compress, while the health answer below
  // stays small.
  for (int i = 0; i < 30; ++i) CreateSession();
  auto plain = Do("GET", "/api/session");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  // Vary is sent even on an uncompressed answer, since the answer depends on Accept-Encoding.
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");

  // gzip is chosen even at q=0.8 beside br, which the server does not use.
  auto packed = Do("GET", "/api/session", "", {{"Accept-Encoding", "br, gzip;q=0.8"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.Header("Content-Type"), "application/json");
  // The packed body must be under half the plain one, which shows it was really compressed.
  EXPECT_LT(packed.body.size(), plain.body.size() / 2);
  EXPECT_EQ(Gunzip(packed.body), plain.body);

  // q=0 refuses gzip outright, and with only br left the plain body is sent.
  auto refused = Do("GET", "/api/session", "", {{"Accept-Encoding", "gzip;q=0, br"}});
  EXPECT_EQ(refused.Header("Content-Encoding"), "");
  EXPECT_EQ(refused.body, plain.body);

  // Small answers go as they are.
  auto small = Do("GET", "/api/health", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.Header("Content-Encoding"), "");
  EXPECT_EQ(small.body, "{\"product\":\"zumi-cli\",\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace zumi::server
