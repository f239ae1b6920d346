/*
 * Tests the configuration file. Loading reads every table and reports failures with a "reading" or
 * "parsing" prefix and the path, giving line and column for syntax errors. Salvage keeps the
 * members that decode from a document that fails whole. Saving rewrites only the API keys over the
 * file currently on disk, with sorted, indented output and mode 0600, and it goes through symbolic
 * links and survives concurrent saves. The empty-keys file and the default document's round trip
 * are covered too.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "config/default_config.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace zumi::config {
namespace {

using testing::TempDir;

// Keeps only the permission bits, and fails the test if stat fails.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Files created by the code under test get exactly the modes it asks for.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The umask is fixed at 022 and restored afterwards, so checked modes do not depend on the
  // caller's environment.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ConfigFileTest, LoadReadsEveryTable) {
  // Unknown members are ignored. A null key, an empty variant table, a null variant table and a
  // null server each test a different way of being absent.
  dir_.WriteFile("providers.json", R"({
    "version": 2, "unknown": [1, 2],
    "apiKeys": {"openai": "sk-1", "google": null, "opencode": ""},
    "modelVariants": {"opencode": {"m1": {"fast": {"temperature": 0.2}}, "m2": {}, "m3": null}},
    "agents": {"a": {"name": "A", "description": "d", "tools": ["read"], "canDelegate": true}},
    "skills": {"s": {"name": "S", "description": "sd", "tools": [
      {"name": "t1", "description": "d1", "parameters": {"type": "object", "properties":
        {"n": {"type": "number", "description": "N"}}, "required": ["n"]}, "handler": "bash"}]}},
    "mcpServers": {"files": {"command": "srv", "args": ["-x"], "env": {"K": "V"}}, "gone": null}
  })");
  auto loaded = LoadConfiguration(dir_.Join("providers.json"));
  ASSERT_FALSE(loaded.err) << loaded.err.message;
  const Configuration& keys = *loaded.value;

  // A null key reads as "", an empty one stays "", and the map is sorted by provider.
  EXPECT_EQ(keys.Snapshot(), (KeyMap{{"google", ""}, {"openai", "sk-1"}, {"opencode", ""}}));

  // GetVariants returns null for a null table, an unknown model or an unknown provider, but not
  // for an empty table.
  const ModelVariantDef* m1 = keys.GetVariants("opencode", "m1");
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1->at("fast"), util::Json::parse(R"({"temperature":0.2})"));
  const ModelVariantDef* m2 = keys.GetVariants("opencode", "m2");
  ASSERT_NE(m2, nullptr) << "an empty table is still a table";
  EXPECT_TRUE(m2->empty());
  EXPECT_EQ(keys.GetVariants("opencode", "m3"), nullptr);
  EXPECT_EQ(keys.GetVariants("opencode", "nope"), nullptr);
  EXPECT_EQ(keys.GetVariants("nope", "m1"), nullptr);

  ASSERT_EQ(keys.agents().count("a"), 1u);
  EXPECT_EQ(keys.agents().at("a").tools, std::vector<std::string>{"read"});
  EXPECT_TRUE(keys.agents().at("a").can_delegate);

  // The null server "gone" is dropped, and "files" gets its name from its key.
  ASSERT_EQ(keys.mcp_servers().size(), 1u);
  const MCPServerConfig& files = keys.mcp_servers().at("files");
  EXPECT_EQ(files.name, "files");
  EXPECT_EQ(files.args, std::vector<std::string>{"-x"});
  EXPECT_EQ(files.env.at("K"), "V");

  // Collects the tools of each named skill, with the parameter schema decoded down to each
  // property.
  auto tools = keys.GetSkillTools({"s"});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].parameters.properties.at("n").description, "N");
  EXPECT_EQ(tools[0].parameters.required, std::vector<std::string>{"n"});
}

TEST_F(ConfigFileTest, LoadFailures) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* want_prefix;
  };
  // Every failure starts with "reading" or "parsing", then the path and ": ". Kinds are strict:
  // "2" and 2.0 are both rejected as a version.
  const Case cases[] = {
      {"missing", nullptr, "reading "},
      {"version as text", R"({"version": "2"})", "parsing "},
      {"version with a fraction", R"({"version": 2.0})", "parsing "},
      {"key not a string", R"({"apiKeys": {"openai": 5}})", "parsing "},
      {"keys not an object", R"({"apiKeys": ["x"]})", "parsing "},
      {"agent tools not a list", R"({"agents": {"a": {"tools": "read"}}})", "parsing "},
      {"skill tool schema broken", R"({"skills": {"s": {"tools": [{"parameters": 3}]}}})",
       "parsing "},
      {"mcp args not strings", R"({"mcpServers": {"x": {"args": [1]}}})", "parsing "},
      {"variant table not an object", R"({"modelVariants": {"p": {"m": []}}})", "parsing "},
      {"sandbox network as text", R"({"sandbox": {"network": "yes"}})", "parsing "},
      {"sandbox writable not a list", R"({"sandbox": {"writable": "/srv"}})", "parsing "},
      {"document a list", "[]", "parsing "},
      {"syntax", R"({"version": 2,})", "parsing "},
      {"trailing text", R"({} x)", "parsing "},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Join(std::string(c.name) + ".json");
    // The "missing" case writes nothing, so loading fails at reading.
    if (c.content != nullptr) dir_.WriteFile(std::string(c.name) + ".json", c.content);
    auto loaded = LoadConfiguration(path);
    ASSERT_TRUE(loaded.err) << c.name;
    EXPECT_EQ(loaded.err.message.rfind(std::string(c.want_prefix) + path + ": ", 0), 0u)
        << c.name << ": " << loaded.err.message;
  }
  auto missing = LoadConfiguration(dir_.Join("missing.json"));
  // The reading error wraps an open error that names the path again.
  EXPECT_EQ(missing.err.message, "reading " + dir_.Join("missing.json") + ": open " +
                                     dir_.Join("missing.json") + ": no such file or directory");
}

// A file edited by hand: a syntax error says where it is, by line and
// column, so that a trailing comma can be found without a JSON tool.
TEST_F(ConfigFileTest, SyntaxErrorsSayWhere) {
  struct Case {
    const char* content;
    const char* want;  // after "parsing <path>: "
  };
  const Case cases[] = {
      {"{\n  \"apiKeys\": {\"openai\": \"sk-1\",}\n}",
       "line 2, column 32: invalid character '}' looking for beginning of object key string"},
      {"{\n  \"apiKeys\": {}\n", "line 3, column 1: unexpected end of JSON input"},
      {"{\"ñandú\": 1} x", "line 1, column 14: invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    dir_.WriteFile("providers.json", c.content);
    const std::string path = dir_.Join("providers.json");
    auto loaded = LoadConfiguration(path);
    EXPECT_EQ(loaded.err.message, "parsing " + path + ": " + c.want) << c.content;
  }
}

// A member of the wrong kind costs only itself: the keys and settings around
// it are still used.
TEST_F(ConfigFileTest, SalvageKeepsWhatDecodes) {
  struct Case {
    const char* label;
    const char* text;
    KeyMap keys;
    std::string approval;
  };
  // A bad version or a bad key costs only that member; x given as null becomes "". Keys given as a
  // list are dropped while approval is kept, and a syntax error or a top-level list leaves
  // nothing.
  const Case cases[] = {
      {"bad version",
       R"({"version":"2","apiKeys":{"openai":"k"},"approval":"ask"})",
       {{"openai", "k"}},
       "ask"},
      {"one bad key",
       R"({"apiKeys":{"openai":"k","anthropic":5,"x":null}})",
       {{"openai", "k"}, {"x", ""}},
       ""},
      {"keys not an object", R"({"apiKeys":["k"],"approval":"full"})", {}, "full"},
      {"syntax", R"({"apiKeys":{"openai":"k",}})", {}, ""},
      {"a list", R"([{"apiKeys":{"openai":"k"}}])", {}, ""},
  };
  for (const auto& c : cases) {
    // Each text fails strict decoding first, so the values below come from salvage alone.
    ASSERT_TRUE(DecodeConfigFile(c.text).err) << c.label;
    const ConfigFile file = SalvageConfigFile(c.text);
    EXPECT_EQ(file.api_keys, c.keys) << c.label;
    EXPECT_EQ(file.approval, c.approval) << c.label;
  }
}

// "keys rm": the key goes from memory and, at the next save, from the file;
// the rest of the file stays.
TEST_F(ConfigFileTest, RemovedKeyLeavesTheFileAtTheNextSave) {
  dir_.WriteFile("providers.json", R"({"apiKeys":{"a":"ka","b":"kb"},"approval":"ask"})");
  const std::string path = dir_.Join("providers.json");
  auto loaded = LoadConfiguration(path);
  ASSERT_FALSE(loaded.err) << loaded.err.message;
  // RemoveKey reports whether the key was present: true once, then false, and false for an unknown
  // id.
  EXPECT_TRUE(loaded.value->RemoveKey("a"));
  EXPECT_FALSE(loaded.value->RemoveKey("a"));
  EXPECT_FALSE(loaded.value->RemoveKey("nunca"));
  ASSERT_FALSE(loaded.value->SaveToFile(path));
  auto saved = util::ParseJson(dir_.ReadFile("providers.json")).value;
  // Only the removed key is gone from the file; approval is kept.
  EXPECT_EQ(saved, (util::Json{{"apiKeys", {{"b", "kb"}}}, {"approval", "ask"}}));
}

// The sandbox's settings: read when present, the defaults when absent, and
// written back only when they say more than the defaults.
TEST_F(ConfigFileTest, SandboxSettings) {
  dir_.WriteFile("p.json",
                 R"({"sandbox": {"writable": ["~/cache", "/srv/out"], "hidden": ["~/.vault"],)"
                 R"( "network": true}})");
  auto loaded = LoadConfiguration(dir_.Join("p.json"));
  ASSERT_FALSE(loaded.err) << loaded.err.message;
  const sandbox::Settings& s = loaded.value->sandbox_settings();
  EXPECT_EQ(s.writable, (std::vector<std::string>{"~/cache", "/srv/out"}));
  EXPECT_EQ(s.hidden, (std::vector<std::string>{"~/.vault"}));
  EXPECT_TRUE(s.network);

  auto absent = DecodeConfigFile(R"({"version": 1})");
  ASSERT_FALSE(absent.err);
  EXPECT_TRUE(absent.value.sandbox.writable.empty());
  EXPECT_FALSE(absent.value.sandbox.network);
  // Default sandbox settings are left out of the encoded form.
  EXPECT_FALSE(ToJson(absent.value).contains("sandbox"));

  auto decoded = DecodeConfigFile(R"({"sandbox": {"network": true}})");
  ASSERT_FALSE(decoded.err);
  // Once any setting differs from the default, the whole sandbox object is written, with empty
  // lists included.
  EXPECT_EQ(ToJson(decoded.value)["sandbox"].dump(),
            R"({"writable":[],"hidden":[],"network":true})");
}

TEST_F(ConfigFileTest, NullDocumentIsAnEmptyConfiguration) {
  dir_.WriteFile("p.json", " null ");
  auto loaded = LoadConfiguration(dir_.Join("p.json"));
  ASSERT_FALSE(loaded.err) << loaded.err.message;
  // A null document, even with spaces around it, loads as an empty configuration.
  EXPECT_TRUE(loaded.value->Snapshot().empty());
}

TEST_F(ConfigFileTest, SaveCreatesAMissingFileWithOnlyTheKeys) {
  Configuration empty;
  const std::string path = dir_.Join("providers.json");
  ASSERT_FALSE(empty.SaveToFile(path));
  // A missing file is created holding only apiKeys, indented, with no trailing newline, and
  // readable by the owner only.
  EXPECT_EQ(dir_.ReadFile("providers.json"), "{\n  \"apiKeys\": {}\n}");
  EXPECT_EQ(ModeOf(path), 0600);

  empty.SetKey("openai", "sk-<a&b>");
  empty.SetKey("anthropic", "");
  ASSERT_FALSE(empty.SaveToFile(path));
  EXPECT_EQ(dir_.ReadFile("providers.json"),
            "{\n  \"apiKeys\": {\n    \"anthropic\": \"\",\n    \"openai\": "
            "\"sk-\\u003ca\\u0026b\\u003e\"\n  }\n}");
}

TEST_F(ConfigFileTest, SaveOverTheDefaultDocumentKeepsEverythingButTheKeys) {
  const std::string path = dir_.Join("providers.json");
  dir_.WriteFile("providers.json", DefaultProvidersJSON());
  // Made by hand, readable by others: writing a key makes it private.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto loaded = LoadConfiguration(path);
  ASSERT_FALSE(loaded.err) << loaded.err.message;
  loaded.value->SetKey("openai", "sk-new");

  // Edited after loading: a key the object never saw, and a member of no
  // known meaning.
  auto edited = util::Json::parse(DefaultProvidersJSON());
  edited["apiKeys"]["requesty"] = "added-later";
  edited["extra"] = {{"z", 1.5}, {"a", {1, 2}}};
  dir_.WriteFile("providers.json", edited.dump());

  ASSERT_FALSE(loaded.value->SaveToFile(path));
  const std::string text = dir_.ReadFile("providers.json");

  util::Json want = edited;
  // Members outside apiKeys are kept, including the unknown "extra". The key set comes out as the
  // object's own keys with "requesty" added but with an empty value.
  want["apiKeys"] = {{"anthropic", ""},   {"google", ""},   {"openai", "sk-new"}, {"opencode", ""},
                     {"opencode-go", ""}, {"requesty", ""}, {"test", ""}};
  EXPECT_EQ(util::Json::parse(text), want);
  // The exact text must equal the indented encoding: sorted members and two-space indentation.
  EXPECT_EQ(text, util::EncodeJsonIndented(want)) << "sorted members, two-space indentation";
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(ModeOf(path), 0600) << "the keys are for the owner only";

  // Nothing but the target is left in the folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFileTest, SaveNeverWritesTheServerName) {
  const std::string path = dir_.Join("providers.json");
  dir_.WriteFile("providers.json", R"({"mcpServers": {"files": {"command": "srv", "args": []}}})");
  auto loaded = LoadConfiguration(path);
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.value->mcp_servers().at("files").name, "files");
  ASSERT_FALSE(loaded.value->SaveToFile(path));
  // The name filled in from the key on load is not written back into the server record.
  EXPECT_EQ(util::Json::parse(dir_.ReadFile("providers.json"))["mcpServers"]["files"],
            util::Json::parse(R"({"command": "srv", "args": []})"));
}

TEST_F(ConfigFileTest, SaveFailuresLeaveTheFileAlone) {
  Configuration keys;
  keys.SetKey("openai", "sk");
  struct Case {
    const char* name;
    const char* content;
    const char* want_prefix;
  };
  // A list, a string and a broken document cannot take keys; the save fails and leaves the bytes
  // as they were.
  const Case cases[] = {
      {"list.json", "[1, 2]", "parsing "},
      {"text.json", "\"x\"", "parsing "},
      {"broken.json", "{\"apiKeys\": ", "parsing "},
  };
  for (const auto& c : cases) {
    dir_.WriteFile(c.name, c.content);
    Error err = keys.SaveToFile(dir_.Join(c.name));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message.rfind(c.want_prefix + dir_.Join(c.name) + ": ", 0), 0u) << err.message;
    EXPECT_EQ(dir_.ReadFile(c.name), c.content);
  }

  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(dir_.Join("folder.json"));
  Error err = keys.SaveToFile(dir_.Join("folder.json"));
  EXPECT_EQ(err.message.rfind("reading " + dir_.Join("folder.json") + ": ", 0), 0u) << err.message;

  // A file in a folder that does not exist cannot be written.
  err = keys.SaveToFile(dir_.Join("no/such/providers.json"));
  EXPECT_EQ(err.message.rfind("writing " + dir_.Join("no/such/providers.json") + ": ", 0), 0u)
      << err.message;

  // The document null counts as an empty object.
  dir_.WriteFile("null.json", "null");
  ASSERT_FALSE(keys.SaveToFile(dir_.Join("null.json")));
  // A null document is replaced by an object holding only the keys.
  EXPECT_EQ(dir_.ReadFile("null.json"), "{\n  \"apiKeys\": {\n    \"openai\": \"sk\"\n  }\n}");
}

TEST_F(ConfigFileTest, SaveWritesThroughASymbolicLink) {
  dir_.WriteFile("real/providers.json", R"({"version": 1})");
  std::filesystem::create_symlink(dir_.Join("real/providers.json"), dir_.Join("providers.json"));
  Configuration keys;
  keys.SetKey("google", "g");
  ASSERT_FALSE(keys.SaveToFile(dir_.Join("providers.json")));
  // The link stays a link, and the keys land in the file it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Join("providers.json")));
  EXPECT_EQ(util::Json::parse(dir_.ReadFile("real/providers.json"))["apiKeys"]["google"], "g");
}

// Two key requests at once: both saves succeed, one after the other, and the
// file always ends up a whole document holding both keys.
TEST_F(ConfigFileTest, ConcurrentSetAndSave) {
  const std::string path = dir_.Join("providers.json");
  dir_.WriteFile("providers.json", DefaultProvidersJSON());
  auto loaded = LoadConfiguration(path);
  ASSERT_FALSE(loaded.err);
  auto keys = loaded.value;
  // Each round sets two different keys from two threads and saves twice. Both keys in the file
  // means each save writes the whole in-memory map and no save leaves a partial document.
  for (int round = 0; round < 20; ++round) {
    const std::string n = std::to_string(round);
    Error errs[2];
    std::thread a([&] {
      keys->SetKey("openai", "a" + n);
      errs[0] = keys->SaveToFile(path);
    });
    std::thread b([&] {
      keys->SetKey("google", "b" + n);
      errs[1] = keys->SaveToFile(path);
    });
    a.join();
    b.join();
    ASSERT_FALSE(errs[0]) << errs[0].message;
    ASSERT_FALSE(errs[1]) << errs[1].message;
    auto saved = util::Json::parse(dir_.ReadFile("providers.json"));
    ASSERT_EQ(saved["apiKeys"]["openai"], "a" + n);
    ASSERT_EQ(saved["apiKeys"]["google"], "b" + n);
    // The 18 agents of the default document must survive every save.
    ASSERT_EQ(saved["agents"].size(), 18u);
  }
}

TEST_F(ConfigFileTest, SkillToolsOfTheDefaultDocument) {
  dir_.WriteFile("providers.json", DefaultProvidersJSON());
  auto loaded = LoadConfiguration(dir_.Join("providers.json"));
  ASSERT_FALSE(loaded.err);

  // "nope" names no skill and adds nothing; git's four tools come in the document's order.
  auto tools = loaded.value->GetSkillTools({"git", "nope"});
  ASSERT_EQ(tools.size(), 4u);
  const char* want[] = {"git_status", "git_log", "git_diff", "git_branches"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i].name, want[i]);
    EXPECT_EQ(tools[i].parameters.type, "object");
  }
  EXPECT_EQ(tools[1].description, "Show commit log");
  ASSERT_EQ(tools[1].parameters.properties.count("count"), 1u);
  EXPECT_EQ(tools[1].parameters.properties.at("count").type, "number");
  EXPECT_EQ(tools[1].parameters.properties.at("count").description, "Number of commits to show");
  EXPECT_TRUE(tools[1].parameters.required.empty());
  EXPECT_TRUE(tools[0].parameters.properties.empty());

  EXPECT_TRUE(loaded.value->GetSkillTools({}).empty());
  // Each name is looked up every time it appears, so git twice gives 8.
  EXPECT_EQ(loaded.value->GetSkillTools({"git", "git"}).size(), 8u) << "names are not deduplicated";
}

TEST_F(ConfigFileTest, EmptyKeysFile) {
  // Writes "_empty_keys.json" into the given directory and loads it back, with no keys.
  auto keys = NewEmptyKeys(dir_.path());
  ASSERT_NE(keys, nullptr);
  EXPECT_TRUE(keys->Snapshot().empty());
  const std::string text = dir_.ReadFile("_empty_keys.json");
  // 85 bytes: the compact document below, with no spaces or newline.
  EXPECT_EQ(text.size(), 85u);
  EXPECT_EQ(
      text,
      R"({"version":1,"apiKeys":{},"modelVariants":{},"agents":{},"skills":{},"mcpServers":{}})");
  EXPECT_EQ(ModeOf(dir_.Join("_empty_keys.json")), 0644);

  // An existing file is replaced.
  dir_.WriteFile("_empty_keys.json", R"({"apiKeys": {"openai": "old"}, "version": 9, "x": 1})");
  keys = NewEmptyKeys(dir_.path());
  ASSERT_NE(keys, nullptr);
  EXPECT_TRUE(keys->Snapshot().empty());
  EXPECT_EQ(dir_.ReadFile("_empty_keys.json").size(), 85u);

  // Nowhere to write: nothing to load back.
  EXPECT_EQ(NewEmptyKeys(dir_.Join("no/such/home")), nullptr);
}

TEST_F(ConfigFileTest, DecodeAndEncodeTheDefaultDocument) {
  auto file = DecodeConfigFile(DefaultProvidersJSON());
  ASSERT_FALSE(file.err) << file.err.message;
  EXPECT_EQ(file.value.version, 2);
  // The default document has version 2 and 18 agents.
  EXPECT_EQ(file.value.agents.size(), 18u);
  // Every member the document gives survives decoding and encoding; only
  // canDelegate false is left out of the encoded form.
  util::Json want = util::Json::parse(DefaultProvidersJSON());
  // canDelegate false is dropped from the expected document, since the encoder leaves out that
  // false value.
  for (auto& [id, agent] : want["agents"].items()) {
    if (agent.contains("canDelegate") && agent["canDelegate"] == false) agent.erase("canDelegate");
  }
  EXPECT_EQ(util::Json::parse(util::EncodeJson(ToJson(file.value))), want);
}

}  // namespace
}  // namespace zumi::config
