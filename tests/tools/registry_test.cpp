/*
 * Exercises the tools layer from its argument helpers up: the helpers that pull typed values out
 * of a JSON argument object, the Registry that stores tools by name in registration order and runs
 * them, the skill handlers it builds from whatever tool a name has at build time, and the built-in
 * tool set. Each Registry test builds its own instance, so no state is shared between tests. The
 * last test forks a child so that removing its current folder leaves this process untouched, and
 * reads the child's answer back through a pipe.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"
#include "tools/args.h"

namespace zumi::tools {
namespace {

// Parses JSON text so that argument tables can be written as raw string literals.
util::Json J(const char* text) { return util::Json::parse(text); }

// Builds a tool whose handler ignores its arguments and returns reply with an empty error; the
// description also carries reply, so a test can tell which of two same-named registrations is
// stored.
Tool Echo(const std::string& name, const std::string& reply) {
  Tool t;
  t.name = name;
  t.description = "echo " + reply;
  t.handler = [reply](const util::Json&, const tools::CallContext&) {
    return Result<std::string>{reply, {}};
  };
  return t;
}

// Only a present string counts as a value, and the empty string is a valid one. A missing key and
// a non-object input (null, an array) both give the missing-argument error. A present key of
// another kind names that kind in the message, with every number reported alike whether written as
// 5 or 2.5.
TEST(Args, StringArgumentKinds) {
  struct Case {
    const char* args;
    const char* want_value;
    const char* want_err;
  };
  const Case cases[] = {
      {R"({"filePath":"a.txt"})", "a.txt", ""},
      {R"({"filePath":""})", "", ""},
      {R"({})", "", "missing required argument 'filePath'"},
      {R"(null)", "", "missing required argument 'filePath'"},
      {R"([1,2])", "", "missing required argument 'filePath'"},
      {R"({"filePath":5})", "", "argument 'filePath' must be a string, got float64"},
      {R"({"filePath":2.5})", "", "argument 'filePath' must be a string, got float64"},
      {R"({"filePath":null})", "", "argument 'filePath' must be a string, got <nil>"},
      {R"({"filePath":true})", "", "argument 'filePath' must be a string, got bool"},
      {R"({"filePath":{"a":1}})", "",
       "argument 'filePath' must be a string, got map[string]interface {}"},
      {R"({"filePath":["a"]})", "", "argument 'filePath' must be a string, got []interface {}"},
  };
  // On failure the raw argument text is printed so the failing row can be found.
  for (const auto& c : cases) {
    auto r = GetStringArg(J(c.args), "filePath");
    EXPECT_EQ(r.err.message, c.want_err) << c.args;
    EXPECT_EQ(r.value, c.want_value) << c.args;
  }
}

// Numbers are cut toward zero (7.9 gives 7, -7.9 gives -7, -0.5 gives 0) and clamped to the int64
// range, so 1e300 and 18446744073709551615 both give INT64_MAX. Strings, booleans, null, objects
// and a missing key all give nullopt, and "10" is never parsed.
TEST(Args, OptionalNumericAndBooleanConventions) {
  struct NumCase {
    const char* args;
    std::optional<int64_t> want;
  };
  const NumCase nums[] = {
      {R"({"n":7})", 7},
      {R"({"n":7.9})", 7},
      {R"({"n":-0.5})", 0},
      {R"({"n":-7.9})", -7},
      {R"({"n":"10"})", {}},
      {R"({"n":true})", {}},
      {R"({"n":null})", {}},
      {R"({"n":{}})", {}},
      {R"({})", {}},
      {R"({"n":1e300})", INT64_MAX},
      {R"({"n":-1e300})", INT64_MIN},
      {R"({"n":18446744073709551615})", INT64_MAX},
  };
  for (const auto& c : nums) EXPECT_EQ(NumberArg(J(c.args), "n"), c.want) << c.args;

  // Only the JSON literal true reads as true; the string "true", the number 1 and a missing key
  // all read as false.
  struct BoolCase {
    const char* args;
    bool want;
  };
  const BoolCase bools[] = {{R"({"b":true})", true},
                            {R"({"b":false})", false},
                            {R"({"b":"true"})", false},
                            {R"({"b":1})", false},
                            {R"({})", false}};
  for (const auto& c : bools) EXPECT_EQ(BoolArg(J(c.args), "b"), c.want) << c.args;

  EXPECT_EQ(OptionalStringArg(J(R"({"p":"x"})"), "p"), "x");
  // An empty string is treated the same as a missing key, a number or null: all come back as
  // nullopt.
  for (const char* absent : {R"({"p":""})", R"({"p":3})", R"({"p":null})", R"({})"}) {
    EXPECT_EQ(OptionalStringArg(J(absent), "p"), std::nullopt) << absent;
  }
}

// An unknown name is reported through the error field rather than thrown, and the value stays
// empty.
TEST(Registry, ExecutesByNameAndReportsUnknownNames) {
  Registry reg;
  reg.Register(Echo("hello", "hi"));
  auto ok = reg.ExecuteTool("hello", util::Json::object());
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.value, "hi");
  auto missing = reg.ExecuteTool("nope", util::Json::object());
  EXPECT_EQ(missing.err.message, "tool 'nope' not found");
  EXPECT_EQ(missing.value, "");
}

// Registering a name already present replaces the description, parameters and handler in one step,
// yet the tool keeps the slot it first had, so GetAllTools still lists a, b, c in that order.
TEST(Registry, ReplacingKeepsThePlaceAndChangesEverything) {
  Registry reg;
  reg.Register(Echo("a", "1"));
  reg.Register(Echo("b", "2"));
  reg.Register(Echo("c", "3"));
  Tool replacement = Echo("b", "two");
  replacement.parameters.properties["x"] = {"string", "an x", {}};
  reg.Register(replacement);

  auto all = reg.GetAllTools();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "a");
  EXPECT_EQ(all[1].name, "b");
  EXPECT_EQ(all[2].name, "c");
  EXPECT_EQ(all[1].description, "echo two");
  EXPECT_EQ(all[1].parameters.properties.count("x"), 1u);
  EXPECT_EQ(reg.ExecuteTool("b", {}).value, "two");
}

// The handler registers, lists and executes while it is itself being executed, so the test would
// hang or fail if the registry kept holding, during the call, a lock that these calls take again.
TEST(Registry, HandlerMayCallBackIntoTheRegistry) {
  Registry reg;
  Tool outer;
  outer.name = "outer";
  outer.handler = [&reg](const util::Json&, const tools::CallContext&) {
    reg.Register(Echo("inner", "from inner"));
    auto all = reg.GetAllTools();
    return reg.ExecuteTool("inner", {});
  };
  reg.Register(outer);
  auto r = reg.ExecuteTool("outer", {});
  EXPECT_FALSE(r.err) << r.err.message;
  EXPECT_EQ(r.value, "from inner");
}

// Four threads run and list the tools nonstop while the main thread registers 2000 new names and
// re-registers "stable" each round; bad counts any error, any reply other than the two "stable"
// ever has, and any listing where "stable" is not first.
TEST(Registry, ConcurrentExecutionWhileRegistering) {
  Registry reg;
  reg.Register(Echo("stable", "ok"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        auto r = reg.ExecuteTool("stable", {});
        if (r.err || (r.value != "ok" && r.value != "ok2")) ++bad;
        auto listed = reg.GetAllTools();
        if (listed.empty() || listed[0].name != "stable") ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    reg.Register(Echo("t" + std::to_string(i), "x"));
    // Alternating ok and ok2 makes the callers see the replacement happen; since replacement keeps
    // the slot, "stable" must stay at index 0 throughout.
    reg.Register(Echo("stable", i % 2 ? "ok" : "ok2"));
  }
  // Stop must be set before joining, or the callers would loop forever and join would never
  // return.
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // 2000 distinct "t" names plus one "stable"; the 2000 re-registrations of "stable" add nothing.
  EXPECT_EQ(reg.GetAllTools().size(), 2001u);
}

// The built handler holds the handler "read" had when it was built, so a later replacement changes
// what ExecuteTool runs but not what the built handler runs.
TEST(SkillHandler, ForwardsToTheToolCapturedAtBuildTime) {
  Registry reg;
  reg.Register(Echo("read", "original"));
  ToolHandler built = reg.BuildSkillBuiltinHandler("read");
  reg.Register(Echo("read", "replaced"));
  EXPECT_EQ(built(util::Json::object(), {}).value, "original");
  EXPECT_EQ(reg.ExecuteTool("read", {}).value, "replaced");

  // For a name not registered the build still succeeds and yields a handler that fails with the
  // same message whatever arguments it gets.
  ToolHandler unknown = reg.BuildSkillBuiltinHandler("git_status");
  for (const char* args : {"{}", "null", R"({"count":3})"}) {
    auto r = unknown(J(args), {});
    EXPECT_EQ(r.err.message, "skill references unknown tool 'git_status'") << args;
  }
  // Registered under its own name, the failing handler keeps failing on the
  // next build too.
  Tool skill = Echo("git_status", "");
  skill.handler = unknown;
  reg.Register(skill);
  EXPECT_EQ(reg.BuildSkillBuiltinHandler("git_status")({}, {}).err.message,
            "skill references unknown tool 'git_status'");
}

// With offset 2 on the two-line file, both paths show only line two under a header giving the
// absolute path, the total line count and how many lines are shown.
TEST(SkillHandler, BuiltForReadBehavesLikeRead) {
  testing::TempDir dir;
  dir.WriteFile("f.txt", "one\ntwo");
  Workspace ws(dir.path(), "");
  codesearch::CodeSearch code_search("", "");
  Registry reg;
  RegisterBuiltinTools(reg, ws, code_search);
  util::Json args = {{"filePath", "f.txt"}, {"offset", 2}};
  auto via_skill = reg.BuildSkillBuiltinHandler("read")(args, {});
  auto direct = reg.ExecuteTool("read", args);
  EXPECT_FALSE(direct.err);
  EXPECT_EQ(via_skill.value, direct.value);
  EXPECT_EQ(via_skill.value, "File: " + dir.path() + "/f.txt (2 lines, showing 1)\n\ntwo");
}

// Checks that the built-ins are registered in a fixed order and that each one's description and
// encoded parameter schema match byte for byte; the workspace folder need not exist for
// registration. In the expected schemas the property keys appear in byte order, and required lists
// the mandatory arguments.
TEST(BuiltinTools, NamesDescriptionsAndSchemas) {
  Workspace ws("/nonexistent-zumi", "");
  codesearch::CodeSearch code_search("", "");
  Registry reg;
  RegisterBuiltinTools(reg, ws, code_search);
  auto all = reg.GetAllTools();
  std::vector<std::string> names;
  for (const auto& t : all) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "bash", "glob", "grep",
                                             "code_rag"}));
  struct Case {
    size_t index;
    const char* description;
    const char* schema;
  };
  const Case
      cases[] =
          {
              {0,
               "Read the contents of a file. Returns the file content or an error message. Use for "
               "configuration files, source code, logs, etc.",
               R"j({"type":"object","properties":{"filePath":{"type":"string","description":"The absolute path to the file to read"},"limit":{"type":"number","description":"Max lines to read (optional, default 2000)"},"offset":{"type":"number","description":"Starting line number (1-indexed, optional)"}},"required":["filePath"]})j"},
              {1,
               "Write content to a file (creates or overwrites). Use for creating new files or "
               "complete "
               "rewrites of small files.",
               R"j({"type":"object","properties":{"content":{"type":"string","description":"The content to write to the file"},"filePath":{"type":"string","description":"The absolute path to the file to write"}},"required":["filePath","content"]})j"},
              {2,
               "Apply a surgical string replacement to an existing file. Use for targeted changes "
               "instead of rewriting entire files.",
               R"j({"type":"object","properties":{"filePath":{"type":"string","description":"The absolute path to the file to edit"},"newString":{"type":"string","description":"The replacement text"},"oldString":{"type":"string","description":"The exact text to search for (must exist in the file)"},"replaceAll":{"type":"boolean","description":"When true, replace ALL occurrences of oldString; when false (default), only replace the first occurrence"}},"required":["filePath","oldString","newString"]})j"},
              {3,
               "Execute a bash command in the workspace directory. Returns stdout and stderr. "
               "Timeout is "
               "120 seconds by default.",
               R"j({"type":"object","properties":{"command":{"type":"string","description":"The bash command to execute"},"description":{"type":"string","description":"A short description of what this command does (for logging)"},"timeout":{"type":"number","description":"Timeout in milliseconds (optional, default 120000 = 2 minutes)"},"workdir":{"type":"string","description":"Working directory for the command (optional, defaults to workspace root)"}},"required":["command"]})j"},
              {4,
               "Fast file pattern matching. Find files by glob patterns (e.g. '**/*.ts', "
               "'src/**/*.go').",
               R"j({"type":"object","properties":{"path":{"type":"string","description":"The directory to search in (optional, defaults to workspace)"},"pattern":{"type":"string","description":"The glob pattern to match files against (e.g. '**/*.ts')"}},"required":["pattern"]})j"},
              {5,
               "Fast content search using regex patterns. Searches file contents and returns "
               "matching "
               "lines.",
               R"j({"type":"object","properties":{"include":{"type":"string","description":"File pattern to include (e.g. '*.ts', optional)"},"path":{"type":"string","description":"The directory to search in (optional, defaults to workspace)"},"pattern":{"type":"string","description":"The regex pattern to search for in file contents"}},"required":["pattern"]})j"},
              {6,
               "Search the codebase using semantic code search. Returns relevant code chunks with "
               "file "
               "paths and line numbers.",
               R"j({"type":"object","properties":{"query":{"type":"string","description":"The search query (natural language or keywords)"}},"required":["query"]})j"},
          };
  // Asserted first so that the index lookups below never read past the end.
  ASSERT_EQ(all.size(), 7u);
  for (const auto& c : cases) {
    EXPECT_EQ(all[c.index].description, c.description) << all[c.index].name;
    EXPECT_EQ(util::EncodeJson(ToJson(all[c.index].parameters)), c.schema) << all[c.index].name;
  }
}

// getcwd fails once the current folder is removed; the home directory takes
// its place. Done in a child process so that this process keeps its folder.
TEST(ProcessTools, WorkDirFallsBackToHomeWhenTheCurrentFolderIsGone) {
  testing::TempDir dir;
  const std::string gone = dir.Join("gone");
  // The folder is made before the fork, so a failure stops the test in the parent where gtest can
  // report it.
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  int fds[2];
  // The child's result goes back to the parent through this pipe, since the child ends with _exit
  // and cannot report through gtest.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("HOME", "/home/fallback-zumi", 1);
    // Entering the folder and then removing it leaves the child with a current folder that no
    // longer exists; exit code 2 marks that this setup failed.
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) ::_exit(2);
    std::string wd = DetermineWorkDir();
    // Exit code 3 marks a short write; 0 means the whole path went through the pipe.
    ssize_t n = ::write(fds[1], wd.data(), wd.size());
    ::_exit(n == static_cast<ssize_t>(wd.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  // The parent reads once into a 256-byte buffer, enough for the fallback path.
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any exit code other than 0, or death by a signal, fails before the path is compared.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A failed or empty read yields an empty string rather than a negative length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "/home/fallback-zumi");
}

}  // namespace
}  // namespace zumi::tools
