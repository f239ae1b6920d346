/*
 * Tests the Workspace rules that decide which paths the file tools may touch. AllowedPrefixes is
 * built from the work directory, /tmp and the home folder. SafePath is checked by lexical rules
 * alone on folders that do not exist, then on real trees where symbolic and hard links change its
 * verdict. ResolveLinks resolves the existing part of a path and appends the rest. The link tests
 * build their trees in a TempDir with symlink and link, so they need a POSIX file system where
 * both calls succeed.
 */
#include "tools/file_tools.h"
#include "tools/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace zumi::tools {
namespace {

// Tail of every rejection message; the link test builds the whole text as "path '" + path + this.
constexpr const char* kOutside = "' is outside allowed directories";

// The cases show the order work directory, /tmp, home, each cleaned lexically, with home dropped
// when it is empty or equal to an earlier entry; "." stays relative.
TEST(AllowedPrefixes, WorkDirTmpAndHomeOnce) {
  struct Case {
    const char* work;
    const char* home;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/srv/app", "/home/u", {"/srv/app", "/tmp", "/home/u"}},
      {"/srv//app/./x/..", "/home/u/", {"/srv/app", "/tmp", "/home/u"}},
      {"/home/u", "/home/u/", {"/home/u", "/tmp"}},
      {"/srv/app", "/tmp", {"/srv/app", "/tmp"}},
      {"/srv/app", "", {"/srv/app", "/tmp"}},
      {".", "/home/u", {".", "/tmp", "/home/u"}},
  };
  for (const auto& c : cases) {
    Workspace ws(c.work, c.home);
    EXPECT_EQ(ws.AllowedPrefixes(), c.want) << c.work << " " << c.home;
    // Unlike AllowedPrefixes, WorkDir is not cleaned, so "/srv//app/./x/.." comes back unchanged.
    EXPECT_EQ(ws.WorkDir(), c.work) << "the work directory is kept as given";
  }
}

// Whitespace-only input counts as empty, but a non-empty path keeps its spaces as written; ".." is
// applied before the check; "appx" and "tmpx" show that prefixes match whole path components, not
// leading characters.
TEST(SafePath, LexicalCasesWithoutTheFileSystem) {
  // Folders that do not exist: only the lexical rules decide.
  Workspace ws("/nonexistent-zumi/app", "/nonexistent-zumi/home");
  struct Case {
    const char* path;
    const char* want;  // accepted path, or the error
    bool ok;
  };
  const Case cases[] = {
      {"", "path is empty", false},
      {" \t\n", "path is empty", false},
      {"src/main.c", "/nonexistent-zumi/app/src/main.c", true},
      {"./src//x/../main.c", "/nonexistent-zumi/app/src/main.c", true},
      {"/nonexistent-zumi/app", "/nonexistent-zumi/app", true},
      {"../outside.txt", "path '../outside.txt' is outside allowed directories", false},
      {"/nonexistent-zumi/app/../app2/x",
       "path '/nonexistent-zumi/app/../app2/x' is outside allowed directories", false},
      {"/nonexistent-zumi/appx/f", "path '/nonexistent-zumi/appx/f' is outside allowed directories",
       false},
      {"/nonexistent-zumi/home/notes.md", "/nonexistent-zumi/home/notes.md", true},
      {"/tmp", "/tmp", true},
      {"/tmp/a/b", "/tmp/a/b", true},
      {"/tmpx/file", "path '/tmpx/file' is outside allowed directories", false},
      {"/etc/passwd", "path '/etc/passwd' is outside allowed directories", false},
      {"/", "path '/' is outside allowed directories", false},
      {" src/x ", "/nonexistent-zumi/app/ src/x ", true},
  };
  // For a rejection only the message is compared; for an accepted path the error must be empty and
  // the value is the cleaned absolute path.
  for (const auto& c : cases) {
    auto r = ws.SafePath(c.path);
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.path << ": " << r.err.message;
      EXPECT_EQ(r.value, c.want) << c.path;
    } else {
      EXPECT_EQ(r.err.message, c.want) << c.path;
    }
  }
}

// Links are judged by where they lead. The work directory lives under /tmp,
// so the targets are system folders outside every allowed entry.
TEST(SafePath, SymbolicLinksAreJudgedByTheirTarget) {
  testing::TempDir dir;
  const std::string wd = dir.Join("wd");
  dir.WriteFile("wd/real/file.txt", "x");
  // An absolute link to a system folder: the link itself and any new name below it must be
  // refused.
  ASSERT_EQ(::symlink("/usr/share", (wd + "/to_usr").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (wd + "/to_file").c_str()), 0);
  // The target does not exist, yet the link is refused because that target lies outside.
  ASSERT_EQ(::symlink("/nonexistent-zumi-target/new.txt", (wd + "/dangling").c_str()), 0);
  // A relative target is taken from the link's own folder, so "inside" reaches wd/real and the
  // accepted path is reported through the real folder.
  ASSERT_EQ(::symlink("real", (wd + "/inside").c_str()), 0);
  // A link to itself cannot be resolved; the cases expect SafePath to fall back to the path as
  // written.
  ASSERT_EQ(::symlink("loop", (wd + "/loop").c_str()), 0);
  // The target names a missing folder and then climbs with ".."; the missing name must not stop
  // the climb from being judged.
  ASSERT_EQ(::symlink("missing/../../../../usr", (wd + "/climb").c_str()), 0);
  Workspace ws(wd, "");

  struct Case {
    const char* path;
    std::string want;  // accepted path; empty: rejected as outside
  };
  const Case cases[] = {
      {"to_usr", ""},
      {"to_file", ""},
      {"to_usr/new-file.txt", ""},  // a new file below a linked folder
      {"to_usr/a/b/new.txt", ""},
      {"dangling", ""},  // writing would create the link's target
      {"climb/new.txt", ""},
      {"inside/file.txt", wd + "/real/file.txt"},
      {"inside/new.txt", wd + "/real/new.txt"},
      {"new/dir/file.txt", wd + "/new/dir/file.txt"},
      {"loop", wd + "/loop"},  // unresolvable: judged as written
  };
  for (const auto& c : cases) {
    auto r = ws.SafePath(c.path);
    if (c.want.empty()) {
      EXPECT_EQ(r.err.message, std::string("path '") + c.path + kOutside) << c.path;
    } else {
      EXPECT_FALSE(r.err) << c.path << ": " << r.err.message;
      EXPECT_EQ(r.value, c.want) << c.path;
    }
  }
}

// A hard link made inside the work folder to a file outside it (a key, a
// shell's start-up file) carries no trace of where the other name is: the
// file tools refuse every file that has more than one name.
TEST(SafePath, HardLinkedFilesAreRefused) {
  testing::TempDir dir;
  const std::string wd = dir.Join("wd");
  dir.WriteFile("outside/id_ed25519", "secret");
  dir.WriteFile("wd/plain.txt", "x");
  // Gives the outside file a second name inside the work directory, so its link count becomes 2.
  ASSERT_EQ(::link(dir.Join("outside/id_ed25519").c_str(), (wd + "/key").c_str()), 0);
  Workspace ws(wd, "");
  EXPECT_EQ(ws.SafePath("key").err.message,
            "path 'key' has 2 hard links; a file with other names is refused");
  // The read and write handlers go through the same check: the read error names hard links, and
  // the write fails.
  auto read = ReadHandler(ws, {{"filePath", "key"}});
  EXPECT_NE(read.err.message.find("hard links"), std::string::npos) << read.value;
  auto write = WriteHandler(ws, {{"filePath", "key"}, {"content", "pwned"}});
  EXPECT_TRUE(write.err);
  // The failed write left the file behind the other name untouched.
  EXPECT_EQ(dir.ReadFile("outside/id_ed25519"), "secret");
  // A file with a single name still passes.
  EXPECT_FALSE(ws.SafePath("plain.txt").err);
}

TEST(ResolveLinks, ExistingPartResolvedMissingPartAppended) {
  testing::TempDir dir;
  dir.WriteFile("real/sub/f", "x");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("abs").c_str()), 0);
  ASSERT_EQ(::symlink("real/sub", dir.Join("rel").c_str()), 0);
  ASSERT_EQ(::symlink("nothing/../real", dir.Join("through_missing").c_str()), 0);
  // ResolveLinks reports fully resolved paths, so the expected values use the real path of the
  // temporary folder, which may itself sit behind a link.
  char* real_root = ::realpath(dir.path().c_str(), nullptr);
  const std::string root = real_root;
  std::free(real_root);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {dir.Join("abs/sub/f"), root + "/real/sub/f"},
      {dir.Join("rel/f"), root + "/real/sub/f"},
      {dir.Join("rel/new/deeper"), root + "/real/sub/new/deeper"},
      {dir.Join("abs/sub/f/below"), root + "/real/sub/f/below"},
      {dir.Join("through_missing/sub/f"), root + "/real/sub/f"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto r = ResolveLinks(c.in);
    EXPECT_FALSE(r.err) << c.in << ": " << r.err.message;
    EXPECT_EQ(r.value, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zumi::tools
