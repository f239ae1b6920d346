// The token file: what may be trusted, the exclusive creation that lets
// servers started together agree on one token, and the token kept equal to
// the file.
#include "server/access_token.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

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

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in `dir`, but "." and "..".
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.insert(name);
    }
    ::closedir(d);
  }
  return out;
}

TEST(TokenFile, OnlyAPrivateFileHoldingATokenIsTrusted) {
  testing::TempDir dir;
  const std::string path = dir.Join("server.token");
  const std::string token = NewAccessToken();
  EXPECT_EQ(ReadTokenFile(path).state, TokenFile::kMissing);

  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    TokenFile::State want;
  };
  const Case cases[] = {
      {"private, with a line break", token + "\n", 0600, TokenFile::kPrivate},
      {"private, without one", token, 0600, TokenFile::kPrivate},
      {"owner may only read", token + "\n", 0400, TokenFile::kPrivate},
      {"readable by the group", token + "\n", 0640, TokenFile::kUnsafe},
      {"readable by all", token + "\n", 0644, TokenFile::kUnsafe},
      {"writable by others", token + "\n", 0602, TokenFile::kUnsafe},
      {"cut short", token.substr(1) + "\n", 0600, TokenFile::kUnsafe},
      {"upper-case hex", std::string(64, 'A'), 0600, TokenFile::kUnsafe},
      {"two lines", token + "\n\n", 0600, TokenFile::kUnsafe},
      {"empty", "", 0600, TokenFile::kUnsafe},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    dir.WriteFile("server.token", c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const TokenFile got = ReadTokenFile(path);
    EXPECT_EQ(got.state, c.want) << c.what;
    EXPECT_EQ(got.token, c.want == TokenFile::kPrivate ? token : "") << c.what;
  }

  // A link to a private token file is not trusted, nor is a folder or a pipe
  // (which must not make the reader wait).
  ::unlink(path.c_str());
  dir.WriteFile("elsewhere", token + "\n");
  ASSERT_EQ(::chmod(dir.Join("elsewhere").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadTokenFile(path).state, TokenFile::kUnsafe);
  ::unlink(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(ReadTokenFile(path).state, TokenFile::kUnsafe);
  ::rmdir(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadTokenFile(path).state, TokenFile::kUnsafe);
}

TEST(TokenFile, CreatedOnlyWhereNothingIs) {
  testing::TempDir dir;
  const std::string path = dir.Join("server.token");
  const std::string first = NewAccessToken(), second = NewAccessToken();
  auto created = CreateTokenFile(path, first);
  ASSERT_FALSE(created.err) << created.err.message;
  EXPECT_TRUE(created.value);
  EXPECT_EQ(dir.ReadFile("server.token"), first + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  created = CreateTokenFile(path, second);
  ASSERT_FALSE(created.err) << created.err.message;
  EXPECT_FALSE(created.value);
  EXPECT_EQ(dir.ReadFile("server.token"), first + "\n");

  // Not even a dangling link is written through.
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), path.c_str()), 0);
  created = CreateTokenFile(path, second);
  ASSERT_FALSE(created.err) << created.err.message;
  EXPECT_FALSE(created.value);
  EXPECT_NE(::access(dir.Join("target").c_str(), F_OK), 0);

  // No temporary file is left behind, whatever the outcome.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"server.token"});

  created = CreateTokenFile(dir.Join("no-such-folder/server.token"), first);
  EXPECT_TRUE(created.err);
}

TEST(TokenFile, SyncMakesTheTokenAndTheFileAgree) {
  testing::TempDir dir;
  const std::string path = dir.Join("server.token");
  AccessToken token(path);
  EXPECT_EQ(token.Current(), "");

  // No file: one is created with a new token.
  ASSERT_FALSE(token.Sync());
  const std::string first = token.Current();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(dir.ReadFile("server.token"), first + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // Deleted: written again with the same token, so that open tabs go on.
  ::unlink(path.c_str());
  ASSERT_FALSE(token.Sync());
  EXPECT_EQ(token.Current(), first);
  EXPECT_EQ(dir.ReadFile("server.token"), first + "\n");

  // Its owner wrote another token into it: that one is taken.
  const std::string chosen = NewAccessToken();
  dir.WriteFile("server.token", chosen + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(token.Sync());
  EXPECT_EQ(token.Current(), chosen);

  // Unsafe files: replaced by a private file with a new token, since the old
  // one may have been read.
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
  };
  const Case cases[] = {
      {"the token, readable by all", chosen + "\n", 0644},
      {"not a token", "hola\n", 0600},
  };
  for (const auto& c : cases) {
    const std::string before = token.Current();
    ::unlink(path.c_str());
    dir.WriteFile("server.token", c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_FALSE(token.Sync()) << c.what;
    EXPECT_NE(token.Current(), before) << c.what;
    EXPECT_EQ(dir.ReadFile("server.token"), token.Current() + "\n") << c.what;
    EXPECT_EQ(ModeOf(path), 0600u) << c.what;
  }
  // A link is replaced, and what it pointed at left alone.
  dir.WriteFile("elsewhere", "otro\n");
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), path.c_str()), 0);
  ASSERT_FALSE(token.Sync());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(dir.ReadFile("server.token"), token.Current() + "\n");
  EXPECT_EQ(dir.ReadFile("elsewhere"), "otro\n");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"elsewhere", "server.token"}));
}

TEST(TokenFile, AFileThatCannotBeWrittenLeavesATokenInMemory) {
  testing::TempDir dir;
  AccessToken token(dir.Join("missing-folder/server.token"));
  Error err = token.Sync();
  EXPECT_TRUE(err);
  EXPECT_NE(err.message.find(dir.Join("missing-folder")), std::string::npos) << err.message;
  // The server still has a token to hand out through a link code.
  EXPECT_EQ(token.Current().size(), 64u);
}

// What goes wrong without the exclusive create: of servers that all find no
// file, each writes its own token and all but the last run with a token the
// file does not hold.
TEST(TokenFile, RacingCreatorsAllTakeTheOneTokenWritten) {
  constexpr int kRacers = 8;
  for (int round = 0; round < 20; ++round) {
    testing::TempDir dir;
    const std::string path = dir.Join("server.token");
    std::vector<std::unique_ptr<AccessToken>> tokens;
    for (int i = 0; i < kRacers; ++i) tokens.push_back(std::make_unique<AccessToken>(path));
    std::atomic<int> ready{0};
    std::vector<std::thread> racers;
    std::vector<Error> errors(kRacers);
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kRacers) std::this_thread::yield();
        errors[i] = tokens[i]->Sync();
      });
    }
    for (auto& t : racers) t.join();
    std::string file = dir.ReadFile("server.token");
    ASSERT_EQ(file.size(), 65u) << round;
    file.pop_back();
    for (int i = 0; i < kRacers; ++i) {
      EXPECT_FALSE(errors[i]) << errors[i].message;
      EXPECT_EQ(tokens[i]->Current(), file) << "round " << round << ", racer " << i;
    }
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"server.token"}) << round;
  }
}

TEST(TokenFile, AdmitsOnlyTheBearerToken) {
  testing::TempDir dir;
  AccessToken token(dir.Join("server.token"));
  Request request;
  request.headers = {{"Authorization", "Bearer " + NewAccessToken()}};
  EXPECT_FALSE(token.Admits(request)) << "nothing is admitted before the first Sync";
  ASSERT_FALSE(token.Sync());
  const std::string t = token.Current();
  struct Case {
    const char* what;
    Headers headers;
    bool want;
  };
  const std::vector<Case> cases = {
      {"bearer", {{"Authorization", "Bearer " + t}}, true},
      {"any letter case", {{"authorization", "bEaReR " + t}}, true},
      {"spaces around", {{"Authorization", "  Bearer   " + t + "  "}}, true},
      {"none", {}, false},
      {"without scheme", {{"Authorization", t}}, false},
      {"another scheme", {{"Authorization", "Basic " + t}}, false},
      {"cut short", {{"Authorization", "Bearer " + t.substr(1)}}, false},
      {"cookie", {{"Cookie", "zumi_token=" + t}}, false},
  };
  for (const auto& c : cases) {
    request.headers = c.headers;
    EXPECT_EQ(token.Admits(request), c.want) << c.what;
  }
}

}  // namespace
}  // namespace zumi::server
