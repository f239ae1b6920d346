// `zumi serve` and the menu's web-server choice, through the built binary: a
// fake "xdg-open" first on the search path records the link it is given, so
// no real browser opens (and the test sees what the opener's command line
// shows every local user).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "e2e_fixture.h"
#include "server/http_client.h"
#include "support/ports.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using server::http_test::Call;
using server::http_test::Connection;
using server::http_test::RequestText;

using server::http_test::Tokens;

std::string Banner(int port, const std::string& zumi_home) {
  return "\n  🌐 ZUMI Web UI\n  Servidor en http://localhost:" + std::to_string(port) +
         "\n  Scripts locales: cabecera \"Authorization: Bearer <token>\", token en " + zumi_home +
         "/server.token\n  Presiona Ctrl+C para detener\n\n";
}

// The one-time code of a link the server printed or opened; the link's form
// is checked.
std::string CodeOf(const std::string& link, int port) {
  const std::string p = std::to_string(port);
  const std::string prefix = "http://localhost:" + p + "/?backend=http://localhost:" + p + "&code=";
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string code = link.size() > prefix.size() ? link.substr(prefix.size()) : "";
  EXPECT_EQ(code.size(), 32u) << link;
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << link;
  return code;
}

// Exchanges a link code for the token, as the page does; "" when refused.
std::string Redeem(int port, const std::string& code) {
  auto r =
      Call(port, "POST", "/api/auth/code", "{\"code\":\"" + code + "\"}", {{"Authorization", ""}});
  if (r.status != 200) return "";
  return util::ParseJson(r.body).value.value("token", "");
}

// The address after "Abriendo: " in a server's output.
std::string PrintedLink(const std::string& out) {
  const std::string mark = "  Abriendo: ";
  const size_t at = out.find(mark);
  if (at == std::string::npos) return "";
  const size_t start = at + mark.size();
  return out.substr(start, out.find('\n', start) - start);
}

class ServeE2E : public ZumiE2E {
 protected:
  void SetUp() override {
    ZumiE2E::SetUp();
    port_ = testing::ReleasedLoopbackPort();
    dir_.WriteFile("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + dir_.Join("opened.tmp") +
                                       " && mv " + dir_.Join("opened.tmp") + " " +
                                       dir_.Join("opened") + "\n");
    ::chmod(dir_.Join("bin/xdg-open").c_str(), 0755);
    dir_.WriteFile("empty-bin/.keep", "");
  }

  testing::ProcessOptions Options(bool with_browser = true) {
    testing::ProcessOptions o;
    o.env["HOME"] = home_;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = (with_browser ? dir_.Join("bin") : dir_.Join("empty-bin")) +
                    (with_browser && path ? ":" + std::string(path) : "");
    o.cwd = work_;
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  std::unique_ptr<testing::BackgroundProcess> Serve(const std::vector<std::string>& words,
                                                    bool with_browser = true,
                                                    const std::string& stdin_text = "") {
    std::vector<std::string> argv = {ZUMI_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    auto o = Options(with_browser);
    o.stdin_text = stdin_text;
    return std::make_unique<testing::BackgroundProcess>(argv, o);
  }

  // The token the server wrote, remembered for the requests to its port the
  // way a script of the same user reads it.
  std::string ReadToken() {
    std::string token = dir_.ReadFile("home/.zumi/server.token");
    if (!token.empty() && token.back() == '\n') token.pop_back();
    Tokens::Set(port_, token);
    return token;
  }
  std::string Banner(int port) const { return e2e::Banner(port, Zumi()); }

  bool WaitForOpened() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access(dir_.Join("opened").c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  int port_ = 0;
};

TEST_F(ServeE2E, ServeStartsBannerBrowserAndApi) {
  auto proc = Serve({"serve", "--port", std::to_string(port_)});
  ASSERT_TRUE(proc->WaitForOutput("  Abriendo: ", std::chrono::seconds(30))) << proc->Err();
  ASSERT_TRUE(WaitForOpened());
  const std::string opened = dir_.ReadFile("opened");
  EXPECT_EQ(proc->Out(), Banner(port_) + "  Abriendo: " + opened + "\n");

  // The opener's command line holds a one-time code, never the token: the
  // code gives the token of the file, once.
  const std::string token = ReadToken();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(opened.find(token), std::string::npos) << opened;
  const std::string code = CodeOf(opened, port_);
  EXPECT_EQ(Redeem(port_, code), token);
  EXPECT_EQ(Redeem(port_, code), "");

  // First start: providers.json is created.
  EXPECT_EQ(dir_.ReadFile("home/.zumi/providers.json"), "{\n  \"apiKeys\": {}\n}");

  auto health = Call(port_, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"product\":\"zumi-cli\",\"status\":\"ok\"}\n");

  // A prompt runs through the scripted model and its events stream out.
  server_.Enqueue(testing::ChatTextReply({"hola ", "web"}));
  Connection stream(port_);
  ASSERT_TRUE(stream.Send(RequestText(port_, "GET", "/api/event")));
  auto created = Call(port_, "POST", "/api/session");
  const std::string id = util::ParseJson(created.body).value["data"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.body;
  // The stream subscribed while these round trips went on; only events
  // from the model's reply on are asserted, which come long after.
  ASSERT_EQ(Call(port_, "GET", "/api/session").status, 200);
  auto prompt =
      Call(port_, "POST", "/api/session/" + id + "/prompt", R"({"prompt":{"text":"saluda"}})");
  EXPECT_EQ(prompt.body, "{\"status\":\"accepted\"}\n");
  ASSERT_TRUE(stream.ReadUntil([](const std::string& b) {
    return b.find("session_next_step_ended") != std::string::npos;
  })) << stream.buffer();
  EXPECT_EQ(stream.buffer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(stream.buffer().find(
                "data: {\"type\":\"session_next_text_delta\",\"data\":{\"delta\":\"web\""),
            std::string::npos);

  auto messages = Messages(id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "hola web");
  // Nothing but the catalog's own line was logged: no warning, no error.
  EXPECT_EQ(proc->Err(), "[Catalog] loaded 4 providers from cache\n");
}

TEST_F(ServeE2E, SecondServerOnTheSamePortFails) {
  auto first = Serve({"serve", "--port", std::to_string(port_)});
  ASSERT_TRUE(first->WaitForOutput("  Abriendo: ", std::chrono::seconds(30))) << first->Err();
  std::vector<std::string> argv = {ZUMI_BINARY, "serve", "--port", std::to_string(port_)};
  auto r = testing::RunProcess(argv, Options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Banner(port_));
  const std::string p = std::to_string(port_);
  const std::string fatal =
      "  ❌ Puerto " + p + " en uso: listen tcp 127.0.0.1:" + p + ": bind: address already in use\n";
  ASSERT_GE(r.err.size(), fatal.size());
  EXPECT_EQ(r.err.substr(r.err.size() - fatal.size()), fatal) << r.err;
  EXPECT_EQ(Call(port_, "GET", "/api/health").status, 200);
}

TEST_F(ServeE2E, BrowserThatCannotStartLeavesTheServerRunning) {
  auto proc = Serve({"serve", "--port", std::to_string(port_)}, /*with_browser=*/false);
  ASSERT_TRUE(proc->WaitForOutput("  Abrí manualmente: ", std::chrono::seconds(30)))
      << proc->Out() << proc->Err();
  const std::string link = PrintedLink(proc->Out());
  ASSERT_TRUE(proc->WaitForOutput(link + "\n", std::chrono::seconds(10)));
  EXPECT_EQ(proc->Out(), Banner(port_) + "  Abriendo: " + link +
                             "\n  ⚠ No se pudo abrir el navegador: exec: \"xdg-open\": no such "
                             "file or directory\n  Abrí manualmente: " +
                             link + "\n");
  EXPECT_EQ(Call(port_, "GET", "/api/health").status, 200);
  // The printed link lets the user in.
  EXPECT_EQ(Redeem(port_, CodeOf(link, port_)), ReadToken());
}

TEST_F(ServeE2E, CorruptConfigurationIsWarnedAndKept) {
  dir_.WriteFile("home/.zumi/providers.json", "{oops");
  auto proc = Serve({"serve", "--port", std::to_string(port_)});
  ASSERT_TRUE(proc->WaitForOutput("  Abriendo: ", std::chrono::seconds(30))) << proc->Err();
  EXPECT_NE(
      proc->Err().find("\n  ⚠ providers.json tiene un error; se usa lo que se pudo leer: parsing " +
                       Zumi() + "/providers.json: "),
      std::string::npos)
      << proc->Err();
  EXPECT_EQ(dir_.ReadFile("home/.zumi/providers.json"), "{oops");
}

TEST_F(ServeE2E, MenuChoiceTwoStartsTheServerOnTheCommandLinePort) {
  auto proc = Serve({"chat", "--port", std::to_string(port_)}, true, "2\n");
  ASSERT_TRUE(proc->WaitForOutput("  Abriendo: ", std::chrono::seconds(30))) << proc->Err();
  ASSERT_TRUE(WaitForOpened());
  const std::string opened = dir_.ReadFile("opened");
  CodeOf(opened, port_);
  const std::string out = proc->Out();
  EXPECT_NE(out.find("  > " + Banner(port_) + "  Abriendo: " + opened + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(Call(port_, "GET", "/api/health").status, 200);
}

// Servers started at the same moment on a home without a token file must
// all take the one token written first: each used to write its own, and the
// loser ran with a token that no script or tab could find.
TEST_F(ServeE2E, TenDoubleStartsOnANewHomeShareTheFileToken) {
  for (int round = 0; round < 10; ++round) {
    const std::string home = dir_.Join("double-" + std::to_string(round));
    dir_.WriteFile("double-" + std::to_string(round) + "/.zumi/cache/catalog.json",
                   CatalogWithOpencode());
    const int ports[2] = {testing::ReleasedLoopbackPort(), testing::ReleasedLoopbackPort()};
    auto o = Options();
    o.env["HOME"] = home;
    std::unique_ptr<testing::BackgroundProcess> servers[2];
    for (int i = 0; i < 2; ++i) {
      servers[i] = std::make_unique<testing::BackgroundProcess>(
          std::vector<std::string>{ZUMI_BINARY, "serve", "--port", std::to_string(ports[i])}, o);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(servers[i]->WaitForOutput("  Abriendo: ", std::chrono::seconds(60)))
          << "round " << round << ", server " << i << ": " << servers[i]->Out()
          << servers[i]->Err();
    }
    std::string token = dir_.ReadFile("double-" + std::to_string(round) + "/.zumi/server.token");
    ASSERT_EQ(token.size(), 65u) << round;
    token.pop_back();
    for (int i = 0; i < 2; ++i) {
      const int port = ports[i];
      // What each server hands its page is the file's token...
      EXPECT_EQ(Redeem(port, CodeOf(PrintedLink(servers[i]->Out()), port)), token)
          << "round " << round << ", server " << i;
      // ...and the file's token is what it accepts.
      auto r = Call(port, "GET", "/api/session", "", {{"Authorization", "Bearer " + token}});
      EXPECT_EQ(r.status, 200) << "round " << round << ", server " << i << ": " << r.body;
    }
  }
}

// The peak resident size of process `pid` in kB (VmHWM), 0 when unknown.
long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Bodies too large are refused from their head, so that forty clients each
// sending 60 MB at once cost the server nothing like 2.4 GB. The request is
// made once, before any client connects: forty copies made after connecting
// could take a busy machine longer than the server waits for a head.
TEST_F(ServeE2E, ManyLargeBodiesAtOnceKeepTheServerSmall) {
  auto proc = Serve({"serve", "--port", std::to_string(port_)});
  ASSERT_TRUE(proc->WaitForOutput("  Abriendo: ", std::chrono::seconds(30))) << proc->Err();
  ReadToken();
  const std::string request =
      RequestText(port_, "POST", "/api/session/ses_x/prompt", std::string(60u << 20, 'x'));
  std::vector<std::string> answers(40);
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&, i] {
      Connection c(port_);
      c.Send(request);  // fails once the server stops reading; the answer is there
      auto r = c.ReadResponse();
      answers[i] = r ? std::to_string(r->status) : "no answer: \"" + c.buffer() + "\"";
    });
  }
  for (auto& t : clients) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a, "413");
  EXPECT_EQ(Call(port_, "GET", "/api/health").status, 200);
  const long peak_kb = PeakResidentKb(proc->pid());
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 400 * 1024) << "peak resident " << peak_kb << " kB";
}

// With the usual soft limit of 1,024 descriptors, 1,100 clients that never
// finish their request must not keep the server from answering.
TEST_F(ServeE2E, HalfOpenConnectionsDoNotStarveTheServer) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1300) {
    GTEST_SKIP() << "descriptor hard limit " << own.rlim_max << " too low to show it";
  }
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{own};

  auto o = Options();
  auto proc = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{
          "/bin/sh", "-c", "ulimit -Sn 1024 && exec \"$0\" serve --port " + std::to_string(port_),
          ZUMI_BINARY},
      o);
  ASSERT_TRUE(proc->WaitForOutput("  Abriendo: ", std::chrono::seconds(30))) << proc->Err();
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 1100; ++i) {
    slow.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send("GET /api/health HTTP/1.1\r\nHost: local"));
  }
  auto health = Call(port_, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  // Answered while every slow client still holds its connection, not once
  // the server gave up waiting for them.
  int dropped = 0;
  for (auto& c : slow) dropped += c->ReadSome(std::chrono::milliseconds(0)) ? 0 : 1;
  EXPECT_EQ(dropped, 0);
}

// A full disk under the home folder: every write the API is asked for either
// really happens or is refused with 507 and its cause, never "ok" for nothing.
// The home's private folder is a small tmpfs in a mount namespace of the
// server's own, filled up once the server runs.
TEST_F(ServeE2E, FullDiskIsNeverReportedAsSuccess) {
  if (testing::RunProcess({"/usr/bin/unshare", "-rm", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  const std::string out = dir_.Join("out");
  dir_.WriteFile("out/catalog.json", CatalogWithOpencode());
  ASSERT_EQ(::mkfifo((out + "/fill").c_str(), 0600), 0);
  const std::string script =
      "set -e\n"
      "/usr/bin/mount -t tmpfs -o size=4m,mode=0700 tmpfs \"$HOME/.zumi\"\n"
      "/bin/mkdir -p \"$HOME/.zumi/cache\"\n"
      "/bin/cp \"$OUT/catalog.json\" \"$HOME/.zumi/cache/catalog.json\"\n"
      "\"$ZUMI\" serve --port \"$PORT\" &\n"
      "while [ ! -s \"$HOME/.zumi/server.token\" ]; do /bin/sleep 0.05; done\n"
      "/bin/cp \"$HOME/.zumi/server.token\" \"$OUT/token.tmp\"\n"
      "/bin/mv \"$OUT/token.tmp\" \"$OUT/token\"\n"
      "read line < \"$OUT/fill\"\n"
      "/bin/dd if=/dev/zero of=\"$HOME/.zumi/filler\" bs=4k 2>/dev/null || true\n"
      ": > \"$OUT/filled\"\n"
      "wait\n";
  auto o = Options(/*with_browser=*/false);
  o.env["OUT"] = out;
  o.env["ZUMI"] = ZUMI_BINARY;
  o.env["PORT"] = std::to_string(port_);
  dir_.WriteFile("home/.zumi/.keep", "");
  testing::BackgroundProcess proc({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script}, o);
  auto wait_for = [](const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(path.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  ASSERT_TRUE(wait_for(out + "/token")) << proc.Err();
  std::string token = dir_.ReadFile("out/token");
  if (!token.empty() && token.back() == '\n') token.pop_back();
  Tokens::Set(port_, token);

  auto created = Call(port_, "POST", "/api/session");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = util::ParseJson(created.body).value["data"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.body;

  { std::ofstream(out + "/fill") << "go\n"; }
  ASSERT_TRUE(wait_for(out + "/filled")) << proc.Err();

  // Large enough that no room left in the journal can take it.
  const std::string big(512 * 1024, 'x');
  struct Case {
    const char* name;
    const char* method;
    std::string target, body;
  };
  const Case cases[] = {
      {"prompt", "POST", "/api/session/" + id + "/prompt",
       R"({"prompt":{"text":")" + big + R"("}})"},
      {"rename", "PATCH", "/api/session/" + id, R"({"title":")" + big + R"("})"},
      {"key", "POST", "/api/provider/apikey",
       R"({"provider":"openai","apiKey":"sk-)" + big + R"("})"},
      {"new session", "POST", "/api/session", ""},
      {"fork", "POST", "/api/session/" + id + "/fork", ""},
  };
  for (const Case& c : cases) {
    auto r = Call(port_, c.method, c.target, c.body);
    if (r.status == 200) {
      // A small write may still fit in the journal's room: then it is real.
      EXPECT_TRUE(c.body.empty()) << c.name << " claimed success: " << r.body;
      auto doc = util::ParseJson(r.body).value;
      EXPECT_FALSE(doc.contains("data") && doc["data"].is_null()) << c.name << ": " << r.body;
      continue;
    }
    // Refused, with the cause: 507 when the write itself met the full disk.
    EXPECT_TRUE(r.status == 507 || r.status == 500) << c.name << ": " << r.status << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.status, 507) << c.name << ": " << r.body;
    }
    EXPECT_FALSE(r.body.empty()) << c.name;
  }
  // What was acknowledged before the disk filled is still there.
  EXPECT_EQ(Call(port_, "GET", "/api/session/" + id).status, 200);
}

}  // namespace
}  // namespace zumi::e2e
