// The access token on a running server: who may use the API, how a browser
// tab gets the token through a one-time link, and the token file kept in
// step while serving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "server/access_token.h"
#include "server/link_codes.h"
#include "server_fixture.h"
#include "util/file.h"

namespace zumi::server {
namespace {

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
      // A cookie reaches every port of localhost: it opens nothing.
      {"the old cookie", {{"Cookie", "zumi_token=" + token_}}, 401},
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
  // Health and the exchange of a link code stay open; unclean and unknown
  // paths under /api/ do not.
  EXPECT_EQ(Without("GET", "/api/health").status, 200);
  EXPECT_EQ(Without("POST", "/api/auth/code").status, 403);
  for (const char* path :
       {"/api/provider", "//api/session", "/api/./session", "/api/nothing", "/api/session/x/prompt",
        "/api/event", "/api", "/api/auth", "/api/auth/code/x", "/api/auth/codes"}) {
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

// The code of an address issued for the browser, and the address checked.
std::string CodeOf(const std::string& link, int port) {
  const std::string p = std::to_string(port);
  const std::string prefix = "http://localhost:" + p + "/?backend=http://localhost:" + p + "&code=";
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
  return link.size() > prefix.size() ? link.substr(prefix.size()) : "";
}

HttpResult Exchange(int port, const std::string& body) {
  return Call(port, "POST", "/api/auth/code", body, {{"Authorization", ""}});
}

std::string CodeBody(const std::string& code) {
  return util::EncodeJson(util::Json{{"code", code}});
}

TEST_F(AccessTest, BrowserLinkCarriesAOneTimeCodeForTheToken) {
  const std::string link = server_->IssueBrowserLink();
  EXPECT_EQ(link.find(token_), std::string::npos) << "the token is on the command line";
  const std::string code = CodeOf(link, port_);
  EXPECT_EQ(code.size(), 32u);

  auto r = Exchange(port_, CodeBody(code));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"token\":\"" + token_ + "\"}\n");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The token so got opens the API; the code itself does not.
  EXPECT_EQ(Without("GET", "/api/session", {{"Authorization", "Bearer " + token_}}).status, 200);
  EXPECT_EQ(Without("GET", "/api/session", {{"Authorization", "Bearer " + code}}).status, 401);

  // Once only.
  auto again = Exchange(port_, CodeBody(code));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "{\"error\":\"invalid or expired code\"}\n");
  EXPECT_FALSE(again.HasHeader("WWW-Authenticate"));

  // Every link has a code of its own, each good once.
  const std::string a = CodeOf(server_->IssueBrowserLink(), port_);
  const std::string b = CodeOf(server_->IssueBrowserLink(), port_);
  EXPECT_NE(a, b);
  EXPECT_EQ(Exchange(port_, CodeBody(b)).status, 200);
  EXPECT_EQ(Exchange(port_, CodeBody(a)).status, 200);
}

TEST_F(AccessTest, WhatIsNotALiveCodeGetsNothing) {
  const std::string live = CodeOf(server_->IssueBrowserLink(), port_);
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a code never issued", CodeBody(std::string(32, '0'))},
      {"the token itself", CodeBody(token_)},
      {"the code cut short", CodeBody(live.substr(1))},
      {"no code", "{}"},
      {"an empty code", CodeBody("")},
      {"a code that is not a string", "{\"code\":5}"},
      {"not JSON", "code=" + live},
      {"no body", ""},
  };
  for (const auto& c : cases) {
    auto r = Exchange(port_, c.body);
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_EQ(r.body.find(token_), std::string::npos) << c.what;
  }
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    EXPECT_EQ(Call(port_, method, "/api/auth/code", "", {{"Authorization", ""}}).status, 405)
        << method;
  }
  // None of that spent the live code.
  EXPECT_EQ(Exchange(port_, CodeBody(live)).status, 200);
}

TEST_F(AccessTest, AnotherUserCannotExchangeACode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Another user may read the code off the opener's command line and race
  // the browser for it.
  const std::string code = CodeOf(server_->IssueBrowserLink(), port_);
  const std::string request =
      RequestText(port_, "POST", "/api/auth/code", CodeBody(code), {{"Authorization", ""}});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Connection c(port_);
    char answer[4] = {'-', '-', '-', 0};
    if (c.Send(request)) {
      c.ReadUntil([](const std::string& b) { return b.size() >= 12; }, std::chrono::seconds(20));
      if (c.buffer().size() >= 12) std::memcpy(answer, c.buffer().c_str() + 9, 3);
    }
    (void)!::write(fds[1], answer, 3);
    ::_exit(0);
  }
  ::close(fds[1]);
  char got[4] = {0};
  ASSERT_EQ(::read(fds[0], got, 3), 3);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(std::string(got), "403");
  // The code is still there for the user's own browser.
  EXPECT_EQ(Exchange(port_, CodeBody(code)).status, 200);
}

class TokenWatchTest : public AccessTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ServerOptions o = Options();
    o.token_check_interval = std::chrono::milliseconds(20);
    StartServer(o);
    token_ = server_->access_token();
  }
  std::string FileToken() {
    std::string t = dir_.ReadFile("home/server.token");
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  int StatusWith(const std::string& token) {
    return Without("GET", "/api/session", {{"Authorization", "Bearer " + token}}).status;
  }
  std::string path() const { return home_ + "/server.token"; }
};

TEST_F(TokenWatchTest, ADeletedTokenFileIsWrittenAgainWithTheSameToken) {
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return ::access(path().c_str(), F_OK) == 0; }));
  EXPECT_EQ(FileToken(), token_);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(StatusWith(token_), 200);
}

TEST_F(TokenWatchTest, AnUnsafeTokenFileIsReplacedByANewToken) {
  // Readable by others: the token in it may have been read.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  ASSERT_TRUE(Eventually([&] { return FileToken() != token_; }));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(StatusWith(token_), 401);
  EXPECT_EQ(StatusWith(FileToken()), 200);
  EXPECT_EQ(server_->access_token(), FileToken());
}

TEST_F(TokenWatchTest, ATokenWrittenIntoTheFileIsTheOneAccepted) {
  server_->Stop();  // no watch: the request itself must find the new token
  ServerOptions o = Options();
  o.token_check_interval = std::chrono::hours(1);
  StartServer(o);
  const std::string chosen = NewAccessToken();
  ASSERT_FALSE(util::WritePrivateFileAtomic(path(), chosen + "\n"));
  EXPECT_EQ(StatusWith(chosen), 200);
  EXPECT_EQ(StatusWith(token_), 401);
  EXPECT_EQ(server_->access_token(), chosen);
}

// What the attack was: another local user sending a command straight to the
// server. As root the client runs as "nobody"; otherwise it simply lacks the
// token, which only the owner can read.
TEST_F(AccessTest, AnotherUsersRequestIsRefused) {
  const std::string id = CreateSession();
  const std::string request =
      RequestText(port_, "POST", "/api/session/" + id + "/prompt",
                  util::EncodeJson(util::Json{{"prompt", {{"text", "!bash id > /tmp/owned"}}}}),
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
