/*
 * Checks the context block added to the system prompt: BuildContextBlock formats fixed inputs
 * together with a GitProbe, and ProbeGit inspects a real temporary directory. Inputs fixes the
 * clock and pins the time zone to UTC so the date line can be predicted. Git runs the git binary
 * with a throwaway identity and default branch, so commits and branch names do not depend on the
 * host's git configuration.
 */
#include "agent/system_prompt.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/strings.h"

namespace zumi::agent {
namespace {

PromptInputs Inputs(const std::string& work_dir) {
  PromptInputs in;
  in.agent_name = "ZUMI CLI";
  in.agent_id = "zumi-cli";
  in.tool_names = {"read", "bash"};
  in.work_dir = work_dir;
  // Setting TZ and calling tzset makes local-time formatting use UTC, so the "Fecha" line is the
  // same on every host. This changes the environment for the whole process.
  setenv("TZ", "UTC", 1);
  tzset();
  in.now = std::chrono::system_clock::from_time_t(1738314300);  // 2025-01-31 09:05 UTC
  return in;
}

void Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/git", "-C", dir, "-c", "user.name=t",
                                   "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunProcess(argv);
  // An ASSERT inside a void helper returns only from the helper, so the calling test carries on
  // after a failed git command. The failure is still recorded.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(ContextBlock, NotARepository) {
  testing::TempDir dir;
  auto in = Inputs(dir.path());
  std::string block = BuildContextBlock(in, ProbeGit(dir.path()));
  EXPECT_EQ(block,
            "## Contexto actual\n\n"
            "- **Workspace**: `" + dir.path() + "`\n"
            "- **Fecha**: 2025-01-31 09:05\n"
            "- **Agente**: ZUMI CLI (zumi-cli)\n"
            "- **Tools disponibles**: read, bash\n"
            "- **Git**: no (no es un repositorio git)");
  dir.WriteFile(".git", "gitdir: elsewhere");  // a linked work tree's file is no repository
  EXPECT_FALSE(ProbeGit(dir.path()).repository);
  in.tool_names.clear();
  // An empty tool list still writes the label, with nothing after it.
  EXPECT_NE(BuildContextBlock(in, {}).find("- **Tools disponibles**: \n"), std::string::npos);
}

TEST(ContextBlock, RepositoryStates) {
  testing::TempDir dir;
  Git(dir.path(), {"init", "-q"});
  GitProbe fresh = ProbeGit(dir.path());
  EXPECT_TRUE(fresh.repository);
  // A fresh repository has no commit, so the block has no last-commit line.
  EXPECT_TRUE(fresh.last_commit.empty());
  std::string block = BuildContextBlock(Inputs(dir.path()), fresh);
  EXPECT_NE(block.find("\n- **Git**: sí\n  - Branch: `" + fresh.branch + "`\n  - Status: clean"),
            std::string::npos);
  EXPECT_EQ(block.find("Último commit"), std::string::npos);

  dir.WriteFile("a.txt", "a");
  // The status field holds git's short status line for the untracked file. A non-empty status is
  // shown as dirty.
  EXPECT_EQ(ProbeGit(dir.path()).status, "?? a.txt");
  EXPECT_NE(BuildContextBlock(Inputs(dir.path()), ProbeGit(dir.path())).find("  - Status: dirty"),
            std::string::npos);

  Git(dir.path(), {"add", "a.txt"});
  Git(dir.path(), {"commit", "-q", "-m", "primer commit"});
  GitProbe done = ProbeGit(dir.path());
  EXPECT_EQ(done.branch, "main");
  EXPECT_TRUE(done.status.empty());
  block = BuildContextBlock(Inputs(dir.path()), done);
  EXPECT_NE(block.find("  - Branch: `main`\n  - Status: clean\n  - Último commit: `"), std::string::npos);
  EXPECT_NE(block.find(" primer commit`"), std::string::npos);
}

// A .git directory with a HEAD file counts as a repository even when git cannot run. PATH points
// at the temp directory, so no git binary is found and the branch comes back empty. PATH is
// restored right after the probe so that later tests can find git again.
TEST(ContextBlock, GitMissingFromThePath) {
  testing::TempDir dir;
  dir.WriteFile(".git/HEAD", "ref: refs/heads/main\n");
  const char* path = getenv("PATH");
  std::string saved = path ? path : "";
  setenv("PATH", dir.path().c_str(), 1);
  GitProbe probe = ProbeGit(dir.path());
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(probe.repository);
  EXPECT_EQ(probe.branch, "");
  std::string block = BuildContextBlock(Inputs(dir.path()), probe);
  EXPECT_NE(block.find("- **Git**: sí\n  - Branch: ``\n  - Status: clean"), std::string::npos);
}

}  // namespace
}  // namespace zumi::agent
