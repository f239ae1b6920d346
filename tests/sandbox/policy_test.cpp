/*
 * Tests how DefaultPolicy turns settings and home folders into writable and hidden lists, how
 * Hides and AllowsWrite judge real paths (links and ".." included), and how Confinement::Prepare
 * refuses a kernel without Landlock but otherwise builds a ruleset and a socket filter that
 * depends on the network flag.
 */
#include "sandbox/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sandbox/confinement.h"
#include "sandbox/support.h"
#include "support/temp_dir.h"

namespace zumi::sandbox {
namespace {

bool Has(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& s : list) {
    if (s == item) return true;
  }
  return false;
}

TEST(Policy, DefaultFromSettings) {
  Settings settings;
  // "~/cache" expands under the home, the relative "build" under the work folder, and the trailing
  // slash of "/opt/out/" is dropped.
  settings.writable = {"~/cache", "build", "/opt/out/"};
  settings.hidden = {"~/.vault", "/srv/keys"};
  settings.network = true;
  const Policy p = DefaultPolicy("/w/app", "/home/u", "/data/zumi-home", settings);
  // The work folder is always the first writable entry, ahead of "/tmp" and the settings' folders.
  EXPECT_EQ(p.writable[0], "/w/app");
  for (const char* w : {"/tmp", "/home/u/cache", "/w/app/build", "/opt/out"}) {
    EXPECT_TRUE(Has(p.writable, w)) << w;
  }
  // Besides the settings' own entries, with "~" expanded, the hidden list takes the home's
  // ".zumi", the separate zumi home passed in, and the listed credential paths.
  for (const char* h : {"/home/u/.zumi", "/data/zumi-home", "/home/u/.ssh", "/home/u/.aws",
                        "/home/u/.config/gcloud", "/home/u/.netrc", "/home/u/.git-credentials",
                        "/home/u/.vault", "/srv/keys"}) {
    EXPECT_TRUE(Has(p.hidden, h)) << h;
  }
  EXPECT_TRUE(p.network);
  // Without a known home nothing is hidden below one, and "~" means nothing.
  const Policy bare = DefaultPolicy("/w", "", "", {{"~/x"}, {}, false});
  EXPECT_TRUE(bare.hidden.empty());
  EXPECT_FALSE(Has(bare.writable, "~/x"));
  EXPECT_FALSE(bare.network);
}

TEST(Policy, HidesAndAllowsWrite) {
  testing::TempDir dir;
  dir.WriteFile("home/.ssh/id", "k");
  dir.WriteFile("work/a.txt", "a");
  const std::string home = dir.Join("home"), work = dir.Join("work");
  // A link inside the work folder to the key: its real location is hidden.
  ASSERT_EQ(::symlink((home + "/.ssh").c_str(), (work + "/keys").c_str()), 0);
  Policy p;
  p.writable = {work};
  p.hidden = {home + "/.ssh"};
  struct Case {
    std::string path;
    bool hidden;
    bool writable;
  };
  const Case cases[] = {
      {home + "/.ssh", true, false},
      {home + "/.ssh/id", true, false},
      {home + "/.ssh/../.ssh/id", true, false},
      {work + "/keys/id", true, false},
      {home + "/.sshx", false, false},
      {home + "/notes", false, false},
      {work, false, true},
      {work + "/a.txt", false, true},
      {work + "/new/deep/file", false, true},
      {work + "/../home/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hides(p, c.path), c.hidden) << c.path;
    EXPECT_EQ(AllowsWrite(p, c.path), c.writable) << c.path;
  }
}

TEST(Policy, SameOrBelow) {
  EXPECT_TRUE(SameOrBelow("/a/b", "/a"));
  EXPECT_TRUE(SameOrBelow("/a", "/a"));
  EXPECT_TRUE(SameOrBelow("/a", "/"));
  // "/ab" only shares a string prefix with "/a"; it is not below it.
  EXPECT_FALSE(SameOrBelow("/ab", "/a"));
  EXPECT_FALSE(SameOrBelow("/a", "/a/b"));
}

// A kernel without Landlock: the facts are said, and nothing is prepared, so
// nothing can run unconfined by mistake.
TEST(Confinement, RefusedWithoutLandlock) {
  Support none;
  EXPECT_FALSE(none.Available());
  EXPECT_NE(none.Describe().find("Landlock"), std::string::npos);
  // The braces fill Policy as writable {"/tmp"}, no hidden paths, network off.
  auto prepared = Confinement::Prepare(Policy{{"/tmp"}, {}, false}, none);
  ASSERT_TRUE(prepared.err);
  // rfind with position 0 returning 0 checks that the message starts with this text.
  EXPECT_EQ(prepared.err.message.rfind("sandbox: this kernel has no Landlock", 0), 0u);
}

TEST(Confinement, ProbeAndPrepare) {
  const Support s = Probe();
  if (!s.Available()) GTEST_SKIP() << s.Describe();
  // Network rules are reported exactly when the Landlock ABI is 4 or above.
  EXPECT_EQ(s.network_rules, s.landlock_abi >= 4);
  auto off = Confinement::Prepare(Policy{{"/tmp"}, {}, false}, s);
  ASSERT_FALSE(off.err) << off.err.message;
  EXPECT_GE(off.value->ruleset_fd(), 0);
  // With the network off, Prepare builds a non-empty socket filter; with it on, the filter stays
  // empty.
  EXPECT_FALSE(off.value->filter().empty());  // sockets filtered
  auto on = Confinement::Prepare(Policy{{"/tmp"}, {}, true}, s);
  ASSERT_FALSE(on.err) << on.err.message;
  EXPECT_TRUE(on.value->filter().empty());
}

}  // namespace
}  // namespace zumi::sandbox
