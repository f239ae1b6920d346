/*
 * Tests Startup::Open: what it creates under the home folder, how providers.json is loaded,
 * created or reported when broken, which tools it registers and where code search keeps its index,
 * the run environment it hands to runs, how a run's API keys come from environment variables, and
 * failure when the database cannot open. Options gives every test a home folder and a catalog
 * endpoint that is not reached; each test adds what it needs, such as a work folder, an
 * environment lookup or its own run state manager.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zumi::app {
namespace {

// True for any path stat succeeds on, file or folder.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

StartupOptions Options(const std::string& home) {
  StartupOptions o;
  o.home = home;
  o.catalog_endpoint = "http://127.0.0.1:1";  // never reached: no network in tests
  return o;
}

TEST(Startup, OpensEverythingARunNeedsForAHomeFolder) {
  testing::TempDir dir;
  // The home lies under a folder that does not exist yet, so Open must create every folder down to
  // data/zumi.db.
  const std::string home = dir.Join("fresh/.zumi");
  auto opened = Startup::Open(Options(home));
  ASSERT_FALSE(opened.err) << opened.err.message;
  Startup& s = *opened.value;

  EXPECT_TRUE(Exists(home + "/data/zumi.db"));
  // An empty error message means the store accepted the new session.
  EXPECT_TRUE(s.store().Create("zumi-cli", session::ModelRef{"m", "", ""}, "").err.message.empty());
  // No providers.json: the empty configuration serves, and none is created.
  EXPECT_FALSE(s.config_loaded());
  EXPECT_TRUE(s.keys()->Snapshot().empty());
  EXPECT_FALSE(Exists(home + "/providers.json"));

  std::vector<std::string> names;
  for (const auto& t : s.registry().GetAllTools()) names.push_back(t.name);
  // The registry lists exactly these seven tools in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "bash", "glob", "grep",
                                             "code_rag"}));
  // Only common words: nothing to look for, no index made.
  EXPECT_EQ(s.registry().ExecuteTool("code_rag", {{"query", "where is the"}}).value,
            "No code found for 'where is the'");

  // The runs get the parts opened here; the work directory is the process's.
  char cwd[4096];
  // No work folder was given, so the run environment must take the process's current directory.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const agent::RunEnvironment& env = s.RunEnvironment();
  // The environment points at the Startup's own registry and run state manager, not at copies.
  EXPECT_EQ(env.registry, &s.registry());
  EXPECT_EQ(env.run_states, &s.run_states());
  EXPECT_EQ(env.work_dir, cwd);

  s.Close();
  s.Close();  // twice is harmless
  // After Close the store refuses new sessions with a non-empty error message.
  EXPECT_FALSE(
      s.store().Create("zumi-cli", session::ModelRef{"m", "", ""}, "").err.message.empty());
}

TEST(Startup, CodeSearchKeepsItsIndexInTheHomeFolder) {
  testing::TempDir dir;
  dir.WriteFile("work/lib/greeter.py", "def greet_visitor(name):\n    return name\n");
  StartupOptions o = Options(dir.Join(".zumi"));
  o.work_dir = dir.Join("work");
  auto opened = Startup::Open(std::move(o));
  ASSERT_FALSE(opened.err) << opened.err.message;
  auto r = opened.value->registry().ExecuteTool("code_rag", {{"query", "greet visitor"}});
  EXPECT_EQ(r.value.rfind("Found 1 chunk(s) for 'greet visitor':\n\nlib/greeter.py:1-2\n", 0), 0u)
      << r.value;
  size_t index_files = 0;
  // The index lives under the home's data/code_index and consists of exactly one .db file.
  for (const auto& e : std::filesystem::directory_iterator(dir.Join(".zumi/data/code_index"))) {
    index_files += e.path().extension() == ".db" ? 1 : 0;
  }
  EXPECT_EQ(index_files, 1u);
}

TEST(Startup, OwnPartsOfTheRunEnvironmentWin) {
  testing::TempDir dir;
  session::RunStateManager mine;
  StartupOptions o = Options(dir.Join("home"));
  // A run state manager given in the options is used instead of one opened by Startup.
  o.run_environment.run_states = &mine;
  o.work_dir = dir.path();
  auto opened = Startup::Open(std::move(o));
  ASSERT_FALSE(opened.err) << opened.err.message;
  EXPECT_EQ(opened.value->RunEnvironment().run_states, &mine);
  EXPECT_EQ(opened.value->RunEnvironment().work_dir, dir.path());
}

TEST(Startup, ConfigurationFromProvidersJsonOrCreatedWhenAsked) {
  testing::TempDir dir;
  // Keys under apiKeys in providers.json become the key snapshot.
  dir.WriteFile("a/providers.json", R"({"version":1,"apiKeys":{"openai":"k"}})");
  auto a = Startup::Open(Options(dir.Join("a")));
  ASSERT_FALSE(a.err) << a.err.message;
  EXPECT_TRUE(a.value->config_loaded());
  EXPECT_EQ(a.value->keys()->Snapshot().at("openai"), "k");

  StartupOptions o = Options(dir.Join("b"));
  // Only with create_missing_config does Open write a providers.json where none exists.
  o.create_missing_config = true;
  auto b = Startup::Open(std::move(o));
  ASSERT_FALSE(b.err) << b.err.message;
  EXPECT_TRUE(Exists(dir.Join("b/providers.json")));
}

// A providers.json that exists but cannot be used is said once, with where
// the fault is, and the run goes on without it; a missing one is no fault.
TEST(Startup, BrokenProvidersJsonIsReportedOnceWithItsPlace) {
  testing::TempDir dir;
  dir.WriteFile("home/providers.json", "{\n  \"apiKeys\": {\"openai\": \"k\",}\n}");
  {
    testing::LogCapture log;
    auto opened = Startup::Open(Options(dir.Join("home")));
    ASSERT_FALSE(opened.err) << opened.err.message;
    EXPECT_FALSE(opened.value->config_loaded());
    EXPECT_TRUE(opened.value->keys()->Snapshot().empty());
    const std::string want =
        "  ⚠ providers.json tiene un error; se usa lo que se pudo leer: "
        "parsing " +
        dir.Join("home/providers.json") + ": line 2, column 29: ";
    size_t warned = 0;
    // Exactly one captured line may start with the expected warning, so the fault is reported
    // once.
    for (const auto& line : log.Lines()) warned += line.starts_with(want) ? 1 : 0;
    EXPECT_EQ(warned, 1u) << ::testing::PrintToString(log.Lines());
  }
  testing::LogCapture quiet;
  auto fresh = Startup::Open(Options(dir.Join("fresh")));
  ASSERT_FALSE(fresh.err) << fresh.err.message;
  // A home with no providers.json logs no warning line at all.
  EXPECT_FALSE(quiet.HasLineStartingWith("  ⚠")) << ::testing::PrintToString(quiet.Lines());
}

// The key of a catalog provider comes from the variable its "env" names when
// providers.json has none; a stored key wins; other providers' keys stay as
// stored.
TEST(Startup, RunsTakeTheProvidersKeyFromItsVariable) {
  testing::TempDir dir;
  // The cached catalog declares two providers, each naming the environment variable that holds its
  // key.
  dir.WriteFile("home/cache/catalog.json",
                R"({"localp":{"api":"http://127.0.0.1:1/v1","env":["LOCALP_API_KEY"],
                    "models":{"m1":{}}},
                    "other":{"api":"http://127.0.0.1:1/v1","env":["OTHER_KEY"],"models":{"m2":{}}}})");
  StartupOptions o = Options(dir.Join("home"));
  // Only LOCALP_API_KEY has a value; every other name returns an empty string, which counts as
  // unset.
  o.environment = [](const std::string& name) {
    return name == "LOCALP_API_KEY" ? std::string("from-env") : std::string();
  };
  auto opened = Startup::Open(std::move(o));
  ASSERT_FALSE(opened.err) << opened.err.message;
  Startup& s = *opened.value;

  struct Case {
    session::ModelRef model;
    config::KeyMap stored;
    config::KeyMap want;
  };
  // Cases: an empty provider id is resolved to localp through the catalog; a non-empty stored key
  // wins; an empty stored key is replaced from the variable; when the variable is unset the stored
  // map comes back unchanged, unrelated keys included; an unknown model gets no key.
  const Case cases[] = {
      {{"m1", "localp", ""}, {}, {{"localp", "from-env"}}},
      {{"m1", "", ""}, {}, {{"localp", "from-env"}}},  // the provider the catalog finds
      {{"m1", "localp", ""}, {{"localp", "stored"}}, {{"localp", "stored"}}},
      {{"m1", "localp", ""}, {{"localp", ""}}, {{"localp", "from-env"}}},
      {{"m2", "other", ""}, {{"x", "y"}}, {{"x", "y"}}},  // its variable is unset
      {{"nope", "", ""}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.RunKeys(c.stored, c.model), c.want) << c.model.id << "@" << c.model.provider_id;
  }
  // NewRunRequest resolves keys the same way; with no providers.json nothing is stored, so the
  // variable's value is used.
  const agent::RunRequest request = s.NewRunRequest("ses_x", {"m1", "localp", ""});
  EXPECT_EQ(request.api_keys, (config::KeyMap{{"localp", "from-env"}}));
}

TEST(Startup, ADatabaseThatCannotOpenIsTheError) {
  testing::TempDir dir;
  // A file occupies the path of the data folder, so the database cannot open, and Open returns an
  // error with a null value.
  dir.WriteFile("home/data", "a file where the data folder belongs");
  auto opened = Startup::Open(Options(dir.Join("home")));
  EXPECT_TRUE(opened.err);
  EXPECT_EQ(opened.value, nullptr);
}

}  // namespace
}  // namespace zumi::app
