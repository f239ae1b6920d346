/*
 * Tests CodeRagHandler, which takes a CodeSearch index, a Workspace and a JSON "query" and returns
 * text: a "Found N chunk(s)" line, then for each chunk a "path:first-last" line and a fenced copy
 * of its text, sometimes followed by a note about the index. The fixture writes a small tree under
 * "work" and keeps the index under home/.zumi/data/code_index; tests call Ask and read the ranked
 * paths back with Paths. The cases cover the first build, edits between searches, damaged,
 * unwritable and full index storage, ranking, the 50000-byte cut, and how the tools treat zumi's
 * own folder and its open database.
 */
#include "tools/code_rag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "db/database.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"
#include "tools/search.h"

namespace zumi::tools {
namespace {

// Every search looks for changes: these tests edit the tree between searches.
codesearch::CodeSearchOptions AlwaysCheck() {
  codesearch::CodeSearchOptions options;
  // A zero window means no earlier check is recent enough, so every search looks at the tree
  // again; FollowsEditsAndDeletions depends on this to see each write right away.
  options.fresh_for = std::chrono::milliseconds(0);
  return options;
}

// A small tree in a few languages, with things that must stay out of the
// index: a binary file, an ignored folder, the version-control folder and a
// file over the size limit.
class CodeRagTest : public ::testing::Test {
 protected:
  // The index lives outside the work folder, so writing the index does not add files to the tree
  // being searched.
  CodeRagTest()
      : ws_(dir_.Join("work"), ""),
        search_(dir_.Join("home/.zumi/data/code_index"), dir_.Join("home/.zumi"), AlwaysCheck()) {
    // The ignore file leaves out node_modules/pkg/index.js and debug.log; FollowsEditsAndDeletions
    // later rewrites it to let node_modules back in.
    W(".gitignore", "node_modules/\n*.log\n");
    W("lib/parser.go",
      "package lib\n\n"
      "// ParseDirectCall reads a tool word and its argument.\n"
      "func ParseDirectCall(text string) (Call, bool) {\n"
      "\tword, rest := split(text)\n"
      "\treturn Call{Tool: word, Arg: rest}, true\n"
      "}\n");
    // Six callers that each name ParseDirectCall give the ranking a reason to prefer them; the
    // first test expects the one definition to come first anyway.
    std::string callers = "package main\n\n";
    for (int i = 0; i < 6; ++i) {
      callers += "func handler" + std::to_string(i) + "(line string) {\n" +
                 "\tcall, ok := lib.ParseDirectCall(line)\n\tif ok { run(call) }\n}\n\n";
    }
    W("cmd/main.go", callers);
    W("app/http_client.py",
      "import urllib.request\n\n\n"
      "def fetch_remote_page(url):\n"
      "    \"\"\"Downloads one document.\"\"\"\n"
      "    with urllib.request.urlopen(url) as response:\n"
      "        return response.read()\n");
    W("web/checkout/basket.ts",
      "export function total(items: Item[]): number {\n"
      "  return items.reduce((sum, item) => sum + item.price, 0);\n"
      "}\n");
    W("web/render.js",
      "export function renderView(props) {\n  return `<main>${props.body}</main>`;\n}\n");
    W("docs/guide.md", "# Guide\n\nThe session store keeps every message.\n");
    // The length argument keeps the NUL and the two control bytes, which a plain C string would
    // drop at the NUL; the 19 bytes are the 16 letters plus those three.
    W("bin.dat", std::string("secretbinaryword\0\x01\x02", 19));
    W("node_modules/pkg/index.js", "function ignoredmarker() {}\n");
    W("debug.log", "loggedmarker\n");
    W(".git/config", "[core] gitmarker\n");
    // 1 << 20 is 1048576 bytes of 'x' after the marker, which puts this file over the size limit.
    W("big.txt", "bigmarker\n" + std::string(1 << 20, 'x'));
  }

  // Paths are relative to the work folder, so W("a.py", ...) writes work/a.py.
  void W(const std::string& rel, const std::string& content) {
    dir_.WriteFile("work/" + rel, content);
  }
  // A handler error fails the test but still returns the value, so the caller's own checks also
  // run and report.
  std::string Ask(const std::string& query) {
    auto r = CodeRagHandler(search_, ws_, {{"query", query}});
    EXPECT_FALSE(r.err) << r.err.message;
    return r.value;
  }
  // The "path:first-last" lines of a result, in order.
  static std::vector<std::string> Paths(const std::string& result) {
    std::vector<std::string> out;
    size_t pos = 0;
    bool in_fence = false;
    while (pos < result.size()) {
      size_t end = result.find('\n', pos);
      if (end == std::string::npos) end = result.size();
      const std::string line = result.substr(pos, end - pos);
      // A fence of five backticks also starts with three, so longer fences still toggle in_fence.
      if (line.rfind("```", 0) == 0) {
        in_fence = !in_fence;
      } else if (!in_fence && line.find(':') != std::string::npos && line.rfind("Found", 0) != 0 &&
                 line.find(' ') == std::string::npos) {
        out.push_back(line.substr(0, line.find(':')));
      }
      // On the last line end equals result.size(), so pos moves past the end and the loop stops.
      pos = end + 1;
    }
    return out;
  }

  // Declared first so it is built before ws_ and search_, whose constructors take paths from
  // dir_.Join.
  testing::TempDir dir_;
  Workspace ws_;
  codesearch::CodeSearch search_;
};

TEST_F(CodeRagTest, FindsDefinitionsAndPathsAndSaysWhenItBuilt) {
  // This is the fixture's first search, so the index is built now and the build note is expected.
  const std::string first = Ask("parse direct call");
  auto paths = Paths(first);
  ASSERT_FALSE(paths.empty()) << first;
  EXPECT_EQ(paths[0], "lib/parser.go") << first;  // the definition before its six callers
  EXPECT_NE(first.find("\n\nFirst search in this folder: the code index was built ("),
            std::string::npos)
      << first;
  // The index exists now, so no build note is added.
  const std::string again = Ask("ParseDirectCall");
  EXPECT_EQ(again.find("First search"), std::string::npos) << again;
  EXPECT_EQ(Paths(again)[0], "lib/parser.go") << again;

  // A word of the path alone finds the file.
  paths = Paths(Ask("basket"));
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0], "web/checkout/basket.ts");
  // Camel-case names are found by their words; Spanish questions by their
  // English words.
  EXPECT_EQ(Paths(Ask("render view"))[0], "web/render.js");
  // The Spanish question shares no word with the guide; it only matches through the English words
  // session, store and message.
  EXPECT_EQ(Paths(Ask("¿dónde se guardan los mensajes de la sesión?"))[0], "docs/guide.md");
}

TEST_F(CodeRagTest, ResultText) {
  // The build note comes last, after the fenced chunk, with two newlines between them.
  EXPECT_EQ(Ask("fetch remote page"),
            "Found 1 chunk(s) for 'fetch remote page':\n\n"
            "app/http_client.py:1-7\n"
            "```python\n"
            "import urllib.request\n\n\n"
            "def fetch_remote_page(url):\n"
            "    \"\"\"Downloads one document.\"\"\"\n"
            "    with urllib.request.urlopen(url) as response:\n"
            "        return response.read()\n"
            "```\n\n"
            "First search in this folder: the code index was built (8 files).");
  // The index was built by the first Ask in this test, so the empty answer has no note.
  EXPECT_EQ(Ask("zzzunknown"), "No code found for 'zzzunknown'");
  // Only words too common to help: nothing to look for.
  EXPECT_EQ(Ask("where is the"), "No code found for 'where is the'");
  EXPECT_EQ(CodeRagHandler(search_, ws_, util::Json::object()).err.message,
            "missing required argument 'query'");
  // The number in the JSON is reported as float64.
  EXPECT_EQ(CodeRagHandler(search_, ws_, {{"query", 3}}).err.message,
            "argument 'query' must be a string, got float64");

  // A fence longer than the backticks inside the text.
  W("notes.md", "Use ```code``` and ````more````.\n");
  // The text holds runs of three and four backticks, so the fence has five, one more than the
  // longest run, and the chunk cannot close early.
  EXPECT_NE(Ask("more").find("notes.md:1-1\n`````markdown\nUse"), std::string::npos);
}

TEST_F(CodeRagTest, LeavesOutBinaryIgnoredVersionControlAndLargeFiles) {
  for (const char* word :
       {"secretbinaryword", "ignoredmarker", "loggedmarker", "gitmarker", "bigmarker"}) {
    // Only the first word asked carries the build note, since the first search in each test builds
    // the index.
    EXPECT_EQ(Ask(word), "No code found for '" + std::string(word) + "'" +
                             (std::string(word) == "secretbinaryword"
                                  ? "\n\nFirst search in this folder: the code index was built "
                                    "(8 files)."
                                  : ""));
  }
}

TEST_F(CodeRagTest, FollowsEditsAndDeletions) {
  ASSERT_EQ(Paths(Ask("fetch remote page"))[0], "app/http_client.py");
  // Same size, same second: still seen.
  W("app/http_client.py",
    "import urllib.request\n\n\n"
    "def grab_archive_blob(url):\n"
    "    \"\"\"Downloads one document.\"\"\"\n"
    "    with urllib.request.urlopen(url) as response:\n"
    "        return response.read()\n");
  EXPECT_EQ(Ask("fetch_remote_page"), "No code found for 'fetch_remote_page'");
  EXPECT_EQ(Paths(Ask("grab archive blob")), std::vector<std::string>{"app/http_client.py"});

  // After the file is removed, its chunks must leave the index too.
  ASSERT_EQ(::unlink(dir_.Join("work/app/http_client.py").c_str()), 0);
  EXPECT_EQ(Ask("grab archive blob"), "No code found for 'grab archive blob'");
  // A new file, and a folder that the ignore rules now leave in.
  W("app/new_module.py", "def brand_new_helper():\n    pass\n");
  // Without the node_modules/ rule, the next search indexes node_modules/pkg/index.js.
  W(".gitignore", "*.log\n");
  EXPECT_EQ(Paths(Ask("brand new helper")), std::vector<std::string>{"app/new_module.py"});
  EXPECT_EQ(Paths(Ask("ignoredmarker")), std::vector<std::string>{"node_modules/pkg/index.js"});
}

// The file is damaged between two runs: the next run builds it again.
TEST_F(CodeRagTest, CorruptIndexIsRebuilt) {
  const std::string index_dir = dir_.Join("home/.zumi/data/code_index");
  const std::string index = search_.IndexPath(ws_.WorkDir());
  {
    // A second CodeSearch on the same folder, with default options, builds the index file; the
    // inner scope destroys it before the file is overwritten.
    codesearch::CodeSearch earlier(index_dir, dir_.Join("home/.zumi"));
    auto r = CodeRagHandler(earlier, ws_, {{"query", "render view"}});
    ASSERT_EQ(Paths(r.value)[0], "web/render.js");
  }
  {
    // 8192 'G' bytes replace the index, so opening it must fail and start a rebuild.
    std::ofstream out(index, std::ios::trunc | std::ios::binary);
    out << std::string(8192, 'G');
  }
  const std::string r = Ask("render view");
  EXPECT_EQ(Paths(r)[0], "web/render.js") << r;
  EXPECT_NE(r.find("\n\nThe code index was damaged and has been rebuilt ("), std::string::npos)
      << r;
  // The damage note appears only on the search that rebuilt the index.
  EXPECT_EQ(Ask("render view").find("damaged"), std::string::npos);
}

TEST_F(CodeRagTest, UnwritableIndexFolderStillAnswers) {
  // The index folder's place is taken by a file: nothing can be created there.
  dir_.WriteFile("blocked", "");
  // "blocked" is a plain file, so no folder can be made under it and the index cannot be created.
  codesearch::CodeSearch blocked(dir_.Join("blocked/code_index"), "");
  auto r = CodeRagHandler(blocked, ws_, {{"query", "render view"}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Paths(r.value)[0], "web/render.js") << r.value;
  EXPECT_NE(r.value.find("\n\nThe code index could not be written ("), std::string::npos);
  EXPECT_NE(r.value.find("); these results come from a scan in memory."), std::string::npos);
}

TEST_F(CodeRagTest, ReadOnlyHomeStillAnswers) {
  // root ignores the 0555 mode, so the index would be created and the check would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  // Mode 0555 lets the handler read rohome but not create .zumi inside it.
  ASSERT_EQ(::mkdir(dir_.Join("rohome").c_str(), 0555), 0);
  codesearch::CodeSearch read_only(dir_.Join("rohome/.zumi/data/code_index"), "");
  auto r = CodeRagHandler(read_only, ws_, {{"query", "render view"}});
  EXPECT_EQ(Paths(r.value)[0], "web/render.js") << r.value;
  EXPECT_NE(r.value.find("could not be written"), std::string::npos);
}

TEST_F(CodeRagTest, FullDiskStillAnswers) {
  // An index file on a device that refuses every write, as a full disk does.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  codesearch::CodeSearch full(dir_.Join("full/code_index"), "");
  ASSERT_EQ(::mkdir(dir_.Join("full").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.Join("full/code_index").c_str(), 0700), 0);
  // Every write to /dev/full fails with "no space left on device", so the index file behind this
  // link can be opened but never written.
  ASSERT_EQ(::symlink("/dev/full", full.IndexPath(ws_.WorkDir()).c_str()), 0);
  // Two rounds: the failure on the first run must not break the second, which must scan again and
  // report the same note.
  for (int i = 0; i < 2; ++i) {
    auto r = CodeRagHandler(full, ws_, {{"query", "render view"}});
    ASSERT_FALSE(r.err) << r.err.message;
    ASSERT_FALSE(Paths(r.value).empty()) << r.value;
    EXPECT_EQ(Paths(r.value)[0], "web/render.js") << r.value;
    EXPECT_NE(r.value.find("\n\nThe code index could not be written (database or disk is full)"),
              std::string::npos)
        << r.value;
  }
}

// A table of texts that lists the question's words loses to code that does
// what the question asks.
TEST_F(CodeRagTest, DataTablesRankBelowCode) {
  std::string table = "MESSAGES = {\n";
  // Ten entries that repeat the question's words (session, saved, store, kept) try to outrank the
  // three-line function.
  for (int i = 0; i < 10; ++i) {
    table += "    \"saved_" + std::to_string(i) +
             "\": \"The session was saved to the store, persisted and kept\",\n";
  }
  table += "}\n";
  W("ui/texts.py", table);
  W("core/window.py",
    "def on_close(window):\n"
    "    # the user's session is kept in the store before the window goes\n"
    "    window.session.save()\n");
  const std::string r = Ask("cómo se guarda una sesión");
  const auto paths = Paths(r);
  const auto code = std::find(paths.begin(), paths.end(), "core/window.py");
  ASSERT_NE(code, paths.end()) << r;
  // Searching only up to the window.py entry, reaching it means texts.py is not ranked above it.
  EXPECT_EQ(std::find(paths.begin(), code, "ui/texts.py"), code) << r;
}

TEST_F(CodeRagTest, CutsTheTextAt50000Bytes) {
  for (int f = 0; f < 8; ++f) {
    std::string text;
    // Each line is 4 spaces, the 13-letter marker, a space, 200 letters and a newline, 219 bytes;
    // 70 lines give 15330 bytes per file, and eight files give 122640, far over the cut. Each file
    // uses its own letter from 'a' to 'h'.
    for (int i = 0; i < 70; ++i) text += "    widenedmarker " + std::string(200, 'a' + f) + "\n";
    W("wide/f" + std::to_string(f) + ".txt", text);
  }
  const std::string r = Ask("widenedmarker");
  EXPECT_EQ(r.rfind("Found 8 chunk(s) for 'widenedmarker':\n\n", 0), 0u);
  const std::string tail = "\n...(truncated at 50000 chars)";
  const size_t cut = r.find(tail);
  ASSERT_NE(cut, std::string::npos);
  // The tail starts at byte 50000, so exactly 50000 bytes of answer come before it.
  EXPECT_EQ(cut, 50000u);
}


// Run from the home folder, the tools see nothing of zumi's own folder and
// never open its database: opening and closing any descriptor of it would drop
// the SQLite locks this process holds through its connection.
TEST(HomeFolderTest, ToolsLeaveTheDatabaseAlone) {
  testing::TempDir dir;
  const std::string home = dir.Join("home");
  const std::string zumi_home = home + "/.zumi";
  // Only the marker in this file can bring "sk-privatemarker" into a tool's output.
  dir.WriteFile("home/.zumi/providers.json", R"({"apiKeys":{"openai":"sk-privatemarker"}})");
  dir.WriteFile("home/notes/plan.md", "# Plan\n\nThe apiKeys of the project stay in the vault.\n");
  auto db = db::NewDatabase(zumi_home + "/data/zumi.db");
  ASSERT_FALSE(db.err) << db.err.message;
  auto conn = db.value->Acquire();
  ASSERT_FALSE(conn.err);
  // Running a query makes the connection take its locks on the -shm file, which LocksHeld then
  // lists.
  ASSERT_FALSE(conn.value->Exec("SELECT count(*) FROM sessions"));
  const std::string shm = zumi_home + "/data/zumi.db-shm";
  const std::vector<std::string> held = testing::LocksHeld(::getpid(), shm);
  ASSERT_FALSE(held.empty()) << "an open connection holds a lock on " << shm;

  // The work folder is the home folder itself, so .zumi sits inside the searched tree.
  Workspace ws(home, home);
  codesearch::CodeSearch search(zumi_home + "/data/code_index", zumi_home);
  struct Case {
    const char* tool;
    util::Json args;
  };
  const Case cases[] = {
      {"code_rag", {{"query", "apiKeys privatemarker"}}},
      {"grep", {{"pattern", "privatemarker|apiKeys"}}},
      {"glob", {{"pattern", "**/*"}}},
      {"code_rag", {{"query", "sessions messages"}}},  // the index is up to date now
  };
  for (const Case& c : cases) {
    Result<std::string> r = std::string(c.tool) == "code_rag" ? CodeRagHandler(search, ws, c.args)
                            : std::string(c.tool) == "grep"   ? GrepHandler(ws, c.args)
                                                              : GlobHandler(ws, c.args);
    ASSERT_FALSE(r.err) << c.tool << ": " << r.err.message;
    EXPECT_EQ(r.value.find(".zumi"), std::string::npos) << c.tool << ": " << r.value;
    EXPECT_EQ(r.value.find("sk-privatemarker"), std::string::npos) << c.tool << ": " << r.value;
    // The list of locks must stay equal after each tool, so none of them opened and closed a
    // descriptor on the database files.
    EXPECT_EQ(testing::LocksHeld(::getpid(), shm), held) << "after " << c.tool;
  }
  // The tools started inside the private folder refuse it whole.
  Workspace inside(zumi_home, home);
  auto r = CodeRagHandler(search, inside, {{"query", "apiKeys"}});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(testing::LocksHeld(::getpid(), shm), held);
}

}  // namespace
}  // namespace zumi::tools
