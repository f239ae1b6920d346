// The access token: who may use the API, how the browser gets its cookie,
// and where scripts of the same user find the token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/access_token.h"
#include "server_fixture.h"
#include "util/file.h"

namespace zumi::server {
namespace {

TEST(AccessToken, SameTokenComparesWholeValues) {
  struct Case {
    const char* expected;
    const char* given;
    bool want;
  };
  const Case cases[] = {
      {"abcd", "abcd", true},   {"abcd", "abce", false}, {"abcd", "abc", false},
      {"abcd", "abcde", false}, {"abcd", "", false},     {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameToken(c.expected, c.given), c.want) << c.expected << " / " << c.given;
  }
}

TEST(AccessToken, NewTokensAreLongAndDiffer) {
  const std::string a = NewAccessToken(), b = NewAccessToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

class AccessTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
    token_ = server_->access_token();
  }
  HttpResult Without(std::string_view method, std::string_view target, HeaderList headers = {}) {
    headers.emplace_back("Authorization", "");
    return Do(method, target, "", headers);
  }
  std::string token_;
};

TEST_F(AccessTest, EveryApiRouteButHealthNeedsTheToken) {
  struct Case {
    const char* what;
    HeaderList headers;
    int want;
  };
  const std::string p = std::to_string(port_);
  const std::vector<Case> cases = {
      {"none", {}, 401},
      {"wrong bearer", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token cut short", {{"Authorization", "Bearer " + token_.substr(1)}}, 401},
      {"token without scheme", {{"Authorization", token_}}, 401},
      {"bearer", {{"Authorization", "Bearer " + token_}}, 200},
      {"bearer, any letter case", {{"Authorization", "bearer " + token_}}, 200},
      {"cookie", {{"Cookie", "zumi_token=" + token_}}, 200},
      {"cookie among others", {{"Cookie", "a=1; zumi_token=" + token_ + "; b=2"}}, 200},
      {"wrong cookie", {{"Cookie", "zumi_token=x"}}, 401},
      {"token in another cookie", {{"Cookie", "other=" + token_}}, 401},
  };
  for (const auto& c : cases) {
    auto r = Without("GET", "/api/session", c.headers);
    EXPECT_EQ(r.status, c.want) << c.what;
    if (c.want == 401) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.what;
      EXPECT_EQ(r.body, "{\"error\":\"missing or invalid access token\"}\n") << c.what;
    }
  }
  // Health stays open; unclean and unknown paths under /api/ do not.
  EXPECT_EQ(Without("GET", "/api/health").status, 200);
  for (const char* path : {"/api/provider", "//api/session", "/api/./session", "/api/nothing",
                           "/api/session/x/prompt", "/api/event", "/api"}) {
    EXPECT_EQ(Without("GET", path).status, 401) << path;
  }
  // A preflight carries no credentials and is answered without routing.
  EXPECT_EQ(Without("OPTIONS", "/api/session").status, 204);
}

TEST_F(AccessTest, RefusedOnTheHeadBeforeTheBodyIsSent) {
  Connection c(port_);
  // A large body is announced but never sent: the answer must not wait for it.
  ASSERT_TRUE(
      c.Send("POST /api/session HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4000000"
             "\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(c.WaitClosedByPeer(std::chrono::seconds(10)));
}

TEST_F(AccessTest, TokenFileIsPrivateAndKeptAcrossRestartsWhilePrivate) {
  const std::string path = home_ + "/server.token";
  EXPECT_EQ(dir_.ReadFile("home/server.token"), token_ + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server that cannot listen leaves the running one's token alone.
  ServerOptions clash = Options();
  clash.port = std::to_string(port_);
  Server other(clash);
  EXPECT_TRUE(other.Start());
  EXPECT_EQ(dir_.ReadFile("home/server.token"), token_ + "\n");

  // A restart keeps the token, so an open page goes on working.
  server_->Stop();
  StartServer();
  EXPECT_EQ(server_->access_token(), token_);

  // A file that others could read, or one that does not hold a token, is
  // replaced by a new private one.
  struct Case {
    const char* what;
    mode_t mode;
    std::string content;
  };
  const Case cases[] = {
      {"readable by others", 0644, token_ + "\n"},
      {"cut short", 0600, token_.substr(1) + "\n"},
      {"not hex", 0600, std::string(64, 'z') + "\n"},
      {"empty", 0600, ""},
  };
  for (const auto& c : cases) {
    const std::string before = server_->access_token();
    server_->Stop();
    dir_.WriteFile("home/server.token", c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    StartServer();
    EXPECT_NE(server_->access_token(), before) << c.what;
    EXPECT_EQ(server_->access_token().size(), 64u) << c.what;
    EXPECT_EQ(dir_.ReadFile("home/server.token"), server_->access_token() + "\n") << c.what;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
  }
}

TEST_F(AccessTest, OpenedAddressSetsTheCookieAndCleansTheAddress) {
  const std::string p = std::to_string(port_);
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    auto r = Without("GET", "/?backend=http://localhost:" + p + "&token=" + token_,
                     {{"Host", std::string(host) + ":" + p}});
    EXPECT_EQ(r.status, 303) << host;
    EXPECT_EQ(r.Header("Set-Cookie"),
              "zumi_token=" + token_ + "; HttpOnly; SameSite=Strict; Path=/")
        << host;
    EXPECT_EQ(r.Header("Location"), "/?backend=http://localhost:" + p) << host;
  }
  EXPECT_EQ(Without("GET", "/?token=" + token_).Header("Location"), "/");
  // A wrong token sets nothing.
  auto wrong = Without("GET", "/?backend=x&token=" + std::string(64, 'f'));
  EXPECT_NE(wrong.status, 303);
  EXPECT_FALSE(wrong.HasHeader("Set-Cookie"));
  // The cookie so set opens the API.
  EXPECT_EQ(Without("GET", "/api/session", {{"Cookie", "zumi_token=" + token_}}).status, 200);
}

// What the attack was: another local user sending a command straight to the
// server. As root the client runs as "nobody"; otherwise it simply lacks the
// token, which only the owner can read.
TEST_F(AccessTest, AnotherUsersRequestIsRefused) {
  const std::string id = CreateSession();
  const std::string request =
      RequestText(port_, "POST", "/api/session/" + id + "/prompt",
                  util::EncodeJson(util::Json{{"prompt", {{"text", "bash id > /tmp/owned"}}}}),
                  {{"Authorization", ""}});
  const std::string token_path = home_ + "/server.token";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // The token file cannot be read by another user...
    const char token_readable =
        ::geteuid() == 65534 && ::access(token_path.c_str(), R_OK) == 0 ? 'y' : 'n';
    // ...and the request without it is refused.
    Connection c(port_);
    char answer[16] = {0};
    if (c.Send(request)) {
      c.ReadUntil([](const std::string& b) { return b.size() >= 12; }, std::chrono::seconds(20));
      std::snprintf(answer, sizeof answer, "%c%.3s", token_readable,
                    c.buffer().size() >= 12 ? c.buffer().c_str() + 9 : "---");
    }
    (void)!::write(fds[1], answer, 4);
    ::_exit(0);
  }
  ::close(fds[1]);
  char got[5] = {0};
  ASSERT_EQ(::read(fds[0], got, 4), 4);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got[0], 'n') << "the token file is readable by another user";
  EXPECT_EQ(std::string(got + 1), "401");
  // Nothing ran: the session holds no message.
  EXPECT_EQ(JsonBody(Do("GET", "/api/session/" + id + "/message"))["data"], nullptr);
}

}  // namespace
}  // namespace zumi::server
