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
  EXPECT_NE(BuildContextBlock(in, {}).find("- **Tools disponibles**: \n"), std::string::npos);
}

TEST(ContextBlock, RepositoryStates) {
  testing::TempDir dir;
  Git(dir.path(), {"init", "-q"});
  GitProbe fresh = ProbeGit(dir.path());
  EXPECT_TRUE(fresh.repository);
  EXPECT_TRUE(fresh.last_commit.empty());
  std::string block = BuildContextBlock(Inputs(dir.path()), fresh);
  EXPECT_NE(block.find("\n- **Git**: sí\n  - Branch: `" + fresh.branch + "`\n  - Status: clean"),
            std::string::npos);
  EXPECT_EQ(block.find("Último commit"), std::string::npos);

  dir.WriteFile("a.txt", "a");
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

class FakeMemory : public memory::System {
 public:
  bool fail = false;
  std::vector<memory::WorkingMemoryEntry> working;
  std::vector<memory::SemanticMemoryEntry> semantic;
  std::vector<memory::EpisodicMemoryEntry> episodic;
  std::string last_query;

  template <class T>
  Result<T> Answer(T value) {
    if (fail) return Result<T>::Fail("memory offline");
    return {value, {}};
  }
  Result<std::vector<memory::WorkingMemoryEntry>> WorkingGetAll(const std::string&) override {
    return Answer(working);
  }
  Result<std::string> WorkingGet(const std::string&, const std::string&) override { return {}; }
  Error WorkingSet(const std::string&, const std::string&, const std::string&) override { return {}; }
  Error WorkingClear(const std::string&) override { return {}; }
  Result<std::vector<memory::SemanticMemoryEntry>> QuerySemantic(const std::string& q, double,
                                                                 int) override {
    last_query = q;
    return Answer(semantic);
  }
  Result<std::string> StoreSemantic(const std::string&, const std::string&, double,
                                    const std::string&, const std::string&) override {
    return {};
  }
  Error ReinforceSemantic(const std::string&) override { return {}; }
  Result<std::vector<memory::EpisodicMemoryEntry>> QueryEpisodic(const std::string&, int) override {
    return Answer(episodic);
  }
  Result<std::vector<memory::EpisodicMemoryEntry>> GetRecentEpisodes(int) override { return {}; }
  Error RecordEpisode(const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const util::Json&) override {
    return {};
  }
  std::string RecordDecision(const std::string&, const std::string&, int, const std::string&,
                             const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&, double) override {
    return "";
  }
  Error UpdateDecision(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::optional<memory::DecisionEntry> GetDecisionByID(const std::string&) override { return {}; }
  Result<std::vector<memory::DecisionEntry>> GetRecentDecisions(int) override { return {}; }
  Result<std::vector<memory::DecisionEntry>> QueryDecisions(const std::string&, int) override { return {}; }
  void SetSemanticSearch(std::shared_ptr<rag::SemanticSearch>) override {}
};

TEST(MemoryBlock, LinesFromTheThreeQueries) {
  FakeMemory mem;
  mem.working = {{"s", "objetivo", "migrar", 0, 0}};
  mem.semantic = {{"1", "usa RE2", "", 0.876, "", "", 0, 0, 0}};
  mem.episodic = {{"1", "tests rotos", "revert", "verde", "", "", 1, "", "", 0}};
  EXPECT_EQ(BuildMemoryBlock(mem, "s", "consulta"),
            "## Estado de sesión\n\n- objetivo: migrar\n"
            "## Memorias relevantes\n\n- usa RE2 (confianza: 88%)\n"
            "## Experiencias anteriores\n\n- [revert] tests rotos → verde");
  EXPECT_EQ(mem.last_query, "consulta");
  mem.fail = true;
  EXPECT_EQ(BuildMemoryBlock(mem, "s", "q"), "");
  mem.fail = false;
  mem.working.clear();
  mem.semantic.clear();
  mem.episodic.clear();
  EXPECT_EQ(BuildMemoryBlock(mem, "s", "q"), "");
}

}  // namespace
}  // namespace zumi::agent
