// Start-up: the banner, the configuration file, the fatal
// failures and the browser launch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/sqlite.h"
#include "codesearch/code_search.h"
#include "server_fixture.h"
#include "support/log_capture.h"

namespace zumi::server {
namespace {

// Banner takes the port and the token path; the expected text puts the port into the localhost URL
// and the path after "token en", with a blank line before and after, and is compared byte for
// byte.
TEST(Banner, Text) {
  EXPECT_EQ(Banner("7070", "/h/.zumi/server.token"),
            "\n  🌐 ZUMI Web UI\n  Servidor en http://localhost:7070\n"
            "  Scripts locales: cabecera \"Authorization: Bearer <token>\", token en "
            "/h/.zumi/server.token\n"
            "  Presiona Ctrl+C para detener\n\n");
}

TEST(OpenBrowser, StartsTheCommandWithTheLinkAndNoShell) {
  testing::TempDir dir;
  const std::string out = dir.Join("arg.txt");
  // The script writes "$#|$1" to a temporary file and renames it, so arg.txt appears only once
  // complete; the leading "1|" then proves the whole link arrived as exactly one argument.
  dir.WriteFile("browser", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + out + ".tmp && mv " +
                               out + ".tmp " + out + "\n");
  // Without the execute bit OpenBrowser could not start the script and the test would see an error
  // instead of the argument file.
  ASSERT_EQ(::chmod(dir.Join("browser").c_str(), 0755), 0);
  // Shell characters in the link reach the program unchanged.
  const std::string link = "http://localhost:1/?backend=http://localhost:1;echo $HOME&x=`id`";
  Error err = OpenBrowser(dir.Join("browser"), link);
  ASSERT_FALSE(err) << err.message;
  // OpenBrowser returns without waiting for the program to finish, so the test polls for the
  // renamed file rather than reading at once.
  ASSERT_TRUE(Eventually([&] { return ::access(out.c_str(), F_OK) == 0; }));
  EXPECT_EQ(dir.ReadFile("arg.txt"), "1|" + link);
}

TEST(OpenBrowser, MissingCommandIsAnError) {
  Error err = OpenBrowser("zumi-no-such-browser", "http://x");
  EXPECT_EQ(err.message, "exec: \"zumi-no-such-browser\": no such file or directory");
}

class StartupTest : public ServerTest {};

// With no providers.json in the home folder, the first start writes one with an empty apiKeys
// object, owner-only, plus _empty_keys.json with version 1 and every section empty, and logs no
// warning line.
TEST_F(StartupTest, FirstStartCreatesProvidersJsonQuietly) {
  testing::LogCapture log;
  StartServer();
  EXPECT_EQ(dir_.ReadFile("home/providers.json"), "{\n  \"apiKeys\": {}\n}");
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/providers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      dir_.ReadFile("home/_empty_keys.json"),
      R"({"version":1,"apiKeys":{},"modelVariants":{},"agents":{},"skills":{},"mcpServers":{}})");
  // On failure the captured log lines are printed so the unexpected warning can be seen.
  EXPECT_FALSE(log.HasLineStartingWith("  ⚠")) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

// Two unreadable forms are tried, broken JSON and valid JSON whose apiKeys is a number. Each
// starts twice to show the warning comes back at every start and the file is never rewritten.
TEST_F(StartupTest, UnreadableProvidersJsonIsLeftAloneAndWarnedAtEveryStart) {
  for (const std::string& content : {std::string("{not json"), std::string(R"({"apiKeys":5})")}) {
    dir_.WriteFile("home/providers.json", content);
    for (int start = 0; start < 2; ++start) {
      testing::LogCapture log;
      StartServer();
      // The server is stopped before the next pass of the loop starts a new one.
      server_->Stop();
      EXPECT_TRUE(log.HasLineStartingWith(
          "  ⚠ providers.json tiene un error; se usa lo que se pudo leer: parsing " + home_ +
          "/providers.json: "))
          << ::testing::PrintToString(log.Lines());
      EXPECT_EQ(dir_.ReadFile("home/providers.json"), content);
    }
  }
}

TEST_F(StartupTest, ServerRunsOnWithTheEmptyConfigurationInMemory) {
  // "[]" parses as JSON but is not an object, so the server starts with an empty configuration
  // held only in memory.
  dir_.WriteFile("home/providers.json", "[]");
  testing::LogCapture log;
  StartServer();
  // A key set now is saved into the file, which is not an object: the save
  // fails and the caller is told so; the key stays in memory.
  auto saved =
      Do("POST", "/api/provider/apikey", R"({"provider":"openai","apiKey":"sk-abcdefghi"})");
  EXPECT_EQ(saved.status, 500);
  EXPECT_NE(saved.body.find("saving the key: parsing "), std::string::npos) << saved.body;
  EXPECT_EQ(dir_.ReadFile("home/providers.json"), "[]");
  auto providers = JsonBody(Do("GET", "/api/providers"))["data"];
  bool found = false;
  for (const auto& p : providers) {
    // The listing masks the key: "sk-abcdefghi" shows as "sk-…fghi", its first three and last four
    // characters.
    if (p.value("id", "") == "openai") found = p.value("apiKey", "") == "sk-…fghi";
  }
  EXPECT_TRUE(found);
}

TEST_F(StartupTest, HomeFolderIsCreatedForTheOwnerOnly) {
  // A umask of 022 alone would leave folders 0755 and files 0644, so the 0700 and 0600 checked
  // below show the server sets these modes itself.
  const mode_t old_umask = ::umask(022);
  ServerOptions o = Options();
  o.home = dir_.Join("fresh/.zumi");
  StartServer(o);
  ::umask(old_umask);
  struct stat st;
  for (const char* folder : {"fresh/.zumi", "fresh/.zumi/data"}) {
    ASSERT_EQ(::stat(dir_.Join(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  for (const char* file : {"data/zumi.db", "providers.json", "server.token"}) {
    ASSERT_EQ(::stat((o.home + "/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// zumi serve builds the work directory's code index from the start, before
// any search asks for it.
TEST_F(StartupTest, ServeIndexesTheWorkDirectoryFromTheStart) {
  dir_.WriteFile("work/src/server_marker.py", "def served_from_the_start():\n    pass\n");
  ServerOptions o = Options();
  o.run_environment.work_dir = dir_.Join("work");
  o.index_work_dir = true;
  StartServer(o);
  // The index path is computed by a CodeSearch rooted at home's data/code_index, where the server
  // keeps its indexes, for the same work directory.
  const std::string index =
      codesearch::CodeSearch(home_ + "/data/code_index", "").IndexPath(dir_.Join("work"));
  auto indexed = [&] {
    if (::access(index.c_str(), F_OK) != 0) return false;  // opening would create it
    auto conn = db::Connection::Open(index);
    if (conn.err) return false;
    auto st = conn.value->Prepare("SELECT count(*) FROM files WHERE path='src/server_marker.py'");
    if (st.err) return false;
    auto row = st.value.Step();
    // A returned row with a count of 1 means the marker file is in the index exactly once; any
    // error or missing row counts as not yet indexed so Eventually keeps polling.
    return !row.err && row.value && st.value.Int64(0) == 1;
  };
  EXPECT_TRUE(Eventually(indexed));
}

TEST_F(StartupTest, PortInUseIsTheFatalLine) {
  StartServer();
  ServerOptions second = Options();
  // port_ is the port the first server is already listening on, so the second bind must fail.
  second.port = std::to_string(port_);
  Server other(second);
  Error err = other.Start();
  // The fatal line is "Puerto N en uso: " followed by the listen error, with N the port as given.
  EXPECT_EQ(err.message, "Puerto " + second.port + " en uso: listen tcp 127.0.0.1:" + second.port +
                             ": bind: address already in use");
  // The first server is unharmed.
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

// The serve mode hands a failed start back to its caller, which shows it and
// ends the process: in here, the test goes on.
TEST_F(StartupTest, ServeModeReturnsAFailedStart) {
  StartServer();
  const std::string p = std::to_string(port_);
  // ServeWeb is called with a taken port and must return the error instead of ending the test
  // process.
  const Error err = ServeWeb(p, home_);
  EXPECT_EQ(err.message, "Puerto " + p + " en uso: listen tcp 127.0.0.1:" + p +
                             ": bind: address already in use");
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
}

TEST_F(StartupTest, InvalidPortsAreTheSameFatalLine) {
  for (const char* port : {"abc", "70000", "", "-1", "123456"}) {
    ServerOptions o = Options();
    o.port = port;
    Server s(o);
    EXPECT_EQ(s.Start().message, std::string("Puerto ") + port +
                                     " en uso: listen tcp 127.0.0.1:" + port + ": invalid port");
  }
}

TEST_F(StartupTest, DatabaseFailureIsTheFatalLine) {
  // A regular file where the data folder belongs keeps the database from being opened.
  dir_.WriteFile("home/data", "a file where the folder should be");
  Server s(Options());
  Error err = s.Start();
  // rfind with position 0 returns 0 only when the message starts with "Error DB: ".
  EXPECT_EQ(err.message.rfind("Error DB: ", 0), 0u) << err.message;
  // A port of 0 shows the failed start never got to listen.
  EXPECT_EQ(s.port(), 0);
}

TEST_F(StartupTest, FrontEndPageDecidesTheAllowedOrigin) {
  ServerOptions o = Options();
  o.frontend_page = "https://UI.example/app/?v=2";
  StartServer(o);
  // The allowed origin is the page's scheme and host, lowercased, with path and query dropped.
  EXPECT_EQ(server_->allowed_origin(), "https://ui.example");
  const std::string link = server_->IssueBrowserLink();
  const std::string prefix =
      "https://UI.example/app/?v=2?backend=http://localhost:" + std::to_string(port_) + "&code=";
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
  EXPECT_EQ(link.size(), prefix.size() + 32) << link;
  auto ok = Do("GET", "/api/health", "", {{"Origin", "https://ui.example"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), "https://ui.example");
  // The server's own page stays let in; other origins do not.
  EXPECT_EQ(Do("GET", "/api/health", "", {{"Origin", "http://localhost:" + std::to_string(port_)}})
                .status,
            200);
  // A loopback origin on a different port is refused with 403.
  EXPECT_EQ(Do("GET", "/api/health", "", {{"Origin", "http://localhost:1"}}).status, 403);
}

}  // namespace
}  // namespace zumi::server
