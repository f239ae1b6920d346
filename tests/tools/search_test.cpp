/*
 * Tests the search tools on real files in a temporary folder: GlobHandler and GrepHandler as the
 * model sees them, the TreeWalker order they depend on, SearchTree called directly, and the
 * LineSearcher that picks how a regex is run over a file. Both tools print a header with a count,
 * list results in the walker's byte order, and bound their text near 50000 characters while still
 * counting every hit. The LineSearcher tests compare each chosen mode against matching every line
 * alone with RE2, over thousands of random patterns and texts.
 */
#include "tools/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "support/temp_dir.h"
#include "tools/line_search.h"
#include "util/walk.h"

namespace zumi::tools {
namespace {

// Every test gets a fresh temporary folder as the workspace root; P turns a path relative to it
// into the absolute form the glob output uses.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() : ws_(dir_.path(), "") {}
  std::string P(const std::string& rel) const { return dir_.Join(rel); }
  testing::TempDir dir_;
  Workspace ws_;
};

TEST_F(SearchTest, GlobPatterns) {
  dir_.WriteFile("a.ts", "");
  dir_.WriteFile("src/b.ts", "");
  dir_.WriteFile("src/x/c.ts", "");
  dir_.WriteFile("src/x/d.js", "");
  // A file literally named "*" lets the escaped pattern "\*" be told apart from the wildcard.
  dir_.WriteFile("*", "");
  // A dot folder is searched when the pattern names it.
  dir_.WriteFile(".git/HEAD", "");
  struct Case {
    util::Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"pattern", "*.ts"}}, "Found 1 file(s) matching '*.ts':\n" + P("a.ts") + "\n"},
      {{{"pattern", "**/*.ts"}},
       "Found 3 file(s) matching '**/*.ts':\n" + P("a.ts") + "\n" + P("src/b.ts") + "\n" +
           P("src/x/c.ts") + "\n"},
      {{{"pattern", "src/**/*.ts"}},
       "Found 2 file(s) matching 'src/**/*.ts':\n" + P("src/b.ts") + "\n" + P("src/x/c.ts") + "\n"},
      {{{"pattern", "src/**"}},
       "Found 5 file(s) matching 'src/**':\n" + P("src") + "\n" + P("src/b.ts") + "\n" +
           P("src/x") + "\n" + P("src/x/c.ts") + "\n" + P("src/x/d.js") + "\n"},
      {{{"pattern", "**/x"}}, "Found 1 file(s) matching '**/x':\n" + P("src/x") + "\n"},
      {{{"pattern", "src/*/*.ts"}},
       "Found 1 file(s) matching 'src/*/*.ts':\n" + P("src/x/c.ts") + "\n"},
      {{{"pattern", "src"}}, "Found 1 file(s) matching 'src':\n" + P("src") + "\n"},
      {{{"pattern", "src/*"}},
       "Found 2 file(s) matching 'src/*':\n" + P("src/b.ts") + "\n" + P("src/x") + "\n"},
      {{{"pattern", "\\*"}}, "Found 1 file(s) matching '\\*':\n" + P("*") + "\n"},
      {{{"pattern", ".git/*"}}, "Found 1 file(s) matching '.git/*':\n" + P(".git/HEAD") + "\n"},
      {{{"pattern", "*.ts"}, {"path", "src"}},
       "Found 1 file(s) matching '*.ts':\n" + P("src/b.ts") + "\n"},
      {{{"pattern", "*/*.ts"}, {"path", P("src") + "/"}},
       "Found 1 file(s) matching '*/*.ts':\n" + P("src/x/c.ts") + "\n"},
      {{{"pattern", "*.ts"}, {"path", 5}}, "Found 1 file(s) matching '*.ts':\n" + P("a.ts") + "\n"},
      {{{"pattern", "[a-"}}, "No files matched pattern '[a-' in " + dir_.path()},
      {{{"pattern", "*.py"}}, "No files matched pattern '*.py' in " + dir_.path()},
      {{{"pattern", "*.ts"}, {"path", "nothere"}}, "No files matched pattern '*.ts' in nothere"},
      {{{"pattern", ""}}, "No files matched pattern '' in " + dir_.path()},
  };
  for (const auto& c : cases) {
    auto r = GlobHandler(ws_, c.args);
    EXPECT_FALSE(r.err) << c.args.dump() << ": " << r.err.message;
    EXPECT_EQ(r.value, c.want) << c.args.dump();
  }
  // Only a missing or non-string pattern is an error.
  EXPECT_EQ(GlobHandler(ws_, util::Json::object()).err.message,
            "missing required argument 'pattern'");
  EXPECT_EQ(GlobHandler(ws_, {{"pattern", false}}).err.message,
            "argument 'pattern' must be a string, got bool");
}

TEST_F(SearchTest, GlobSortsFullPathsAndFollowsNoLinkIntoFolders) {
  dir_.WriteFile("a/x.txt", "");
  dir_.WriteFile("a-b/x.txt", "");
  dir_.WriteFile("a.txt", "");
  dir_.WriteFile("B.txt", "");
  ASSERT_EQ(::symlink(".", P("loop").c_str()), 0);
  ASSERT_EQ(::symlink("a", P("link-to-a").c_str()), 0);
  auto r = GlobHandler(ws_, {{"pattern", "*/x.txt"}});
  EXPECT_EQ(r.value,
            "Found 2 file(s) matching '*/x.txt':\n" + P("a-b/x.txt") + "\n" + P("a/x.txt") + "\n");
  r = GlobHandler(ws_, {{"pattern", "*"}});
  EXPECT_EQ(r.value, "Found 6 file(s) matching '*':\n" + P("B.txt") + "\n" + P("a") + "\n" +
                         P("a-b") + "\n" + P("a.txt") + "\n" + P("link-to-a") + "\n" + P("loop") +
                         "\n");
  r = GlobHandler(ws_, {{"pattern", "loop/*"}});
  EXPECT_EQ(r.value, "No files matched pattern 'loop/*' in " + dir_.path());
  // A root given as a link to a folder is searched.
  r = GlobHandler(ws_, {{"pattern", "*.txt"}, {"path", "link-to-a"}});
  // The reported path goes through the link's name, not its target.
  EXPECT_EQ(r.value, "Found 1 file(s) matching '*.txt':\n" + P("link-to-a/x.txt") + "\n");
}

// A pattern that matches thousands of files: the text stays near grep's
// bound, the first paths in order are listed and the rest counted.
TEST_F(SearchTest, GlobBoundsItsTextAndCountsTheRest) {
  // Four-digit names make name order equal numeric order, so the n-th listed path must be f(n-1).
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%04d.txt", i);
    dir_.WriteFile(name, "");
  }
  auto r = GlobHandler(ws_, {{"pattern", "many/*.txt"}});
  ASSERT_FALSE(r.err);
  const std::string& text = r.value;
  const std::string head = "Found 3000 file(s) matching 'many/*.txt':\n" + P("many/f0000.txt") + "\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The lines between the header and the count are the first paths in order.
  const size_t last_line = text.rfind('\n', text.size() - 2) + 1;
  const std::string tail = text.substr(last_line);
  ASSERT_EQ(tail.rfind("… ", 0), 0u) << tail;
  // Newlines before the count line, less the one ending the header, give the number of listed
  // paths.
  const int listed = static_cast<int>(std::count(text.begin(), text.begin() + last_line, '\n')) - 1;
  EXPECT_GT(listed, 100);
  // The count line holds the paths left out: 3000 minus those listed.
  EXPECT_EQ(tail, "… " + std::to_string(kFiles - listed) + " más\n");
  char last[32];
  std::snprintf(last, sizeof last, "many/f%04d.txt", listed - 1);
  // The path just before the count line is f(listed-1), so the listing is a gapless prefix in
  // order.
  EXPECT_EQ(text.substr(last_line - P(last).size() - 1, P(last).size() + 1), P(last) + "\n");
  EXPECT_LE(last_line, 50000u);
  // The next path has the same length as the last one, and adding it would pass 50000, so the
  // listing stops only when no further path fits.
  EXPECT_GT(last_line + P(last).size() + 1, 50000u);  // one more path would not have fitted
}

// The walker yields the root as "" first, then each folder's entries in byte order, entering a
// folder right after yielding it. A root that does not exist yields nothing and Next returns false
// at once.
TEST_F(SearchTest, WalkOrderIsByteOrderPerFolder) {
  dir_.WriteFile("a/x.txt", "");
  dir_.WriteFile("a-b/x.txt", "");
  dir_.WriteFile("a.txt", "");
  dir_.WriteFile("B.txt", "");
  util::TreeWalker w(dir_.path(), "");
  std::vector<std::string> seen;
  while (w.Next()) seen.emplace_back(w.Rel());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"", "B.txt", "a", "a/x.txt", "a-b", "a-b/x.txt", "a.txt"}));
  util::TreeWalker missing(P("nothing"), "");
  EXPECT_FALSE(missing.Next());
}

// Hit lines show the path relative to the search root, the line number and the line with
// surrounding whitespace trimmed. When the path is a single file its name shows as "."; an include
// pattern filters by file name, an invalid include matches no file, and non-string path and
// include arguments are ignored rather than refused.
TEST_F(SearchTest, GrepTexts) {
  dir_.WriteFile("a.ts", "// TODO first\nnothing\n");
  dir_.WriteFile("src/b.ts", "x\n   TODO: indented\t \n");
  dir_.WriteFile("src/c.js", "TODO in js\n");
  dir_.WriteFile("src/deep/d.ts", "todo lower\nTODO deep\n");
  std::string twelve;
  for (int i = 1; i <= 11; ++i) twelve += "line\n";
  twelve += "  hit on twelve  \n";
  dir_.WriteFile("single.txt", twelve);
  struct Case {
    util::Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"pattern", "TODO"}},
       "Found 4 match(es) for 'TODO':\n\na.ts:1: // TODO first\nsrc/b.ts:2: TODO: indented\n"
       "src/c.js:1: TODO in js\nsrc/deep/d.ts:2: TODO deep\n"},
      {{{"pattern", "TODO"}, {"include", "*.ts"}},
       "Found 3 match(es) for 'TODO':\n\na.ts:1: // TODO first\nsrc/b.ts:2: TODO: indented\n"
       "src/deep/d.ts:2: TODO deep\n"},
      {{{"pattern", "(?i)todo"}, {"path", "src/deep"}},
       "Found 2 match(es) for '(?i)todo':\n\nd.ts:1: todo lower\nd.ts:2: TODO deep\n"},
      {{{"pattern", "hit"}, {"path", "single.txt"}},
       "Found 1 match(es) for 'hit':\n\n.:12: hit on twelve\n"},
      {{{"pattern", "hit"}, {"path", P("single.txt")}, {"include", "*.md"}},
       "No matches for 'hit' in " + P("single.txt")},
      {{{"pattern", "TODO"}, {"include", "[a-"}}, "No matches for 'TODO' in " + dir_.path()},
      {{{"pattern", "absent"}}, "No matches for 'absent' in " + dir_.path()},
      {{{"pattern", "TODO"}, {"path", "src/./deep/"}},
       "Found 1 match(es) for 'TODO':\n\nd.ts:2: TODO deep\n"},
      {{{"pattern", "TODO"}, {"path", 3}, {"include", false}},
       "Found 4 match(es) for 'TODO':\n\na.ts:1: // TODO first\nsrc/b.ts:2: TODO: indented\n"
       "src/c.js:1: TODO in js\nsrc/deep/d.ts:2: TODO deep\n"},
  };
  for (const auto& c : cases) {
    auto r = GrepHandler(ws_, c.args);
    EXPECT_FALSE(r.err) << c.args.dump() << ": " << r.err.message;
    EXPECT_EQ(r.value, c.want) << c.args.dump();
  }
}

// Regex errors carry the compile error and the pattern after a "grep: invalid regex:" prefix, and
// a backreference is refused. Paths that resolve outside the workspace are refused, here also from
// a workspace whose folder does not exist, where "../elsewhere" climbs out of
// /nonexistent-zumi/wd.
TEST_F(SearchTest, GrepErrors) {
  Workspace elsewhere("/nonexistent-zumi/wd", "");
  struct Case {
    const Workspace* ws;
    util::Json args;
    std::string want;
  };
  const Case cases[] = {
      {&ws_, util::Json::object(), "missing required argument 'pattern'"},
      {&ws_, {{"pattern", {1}}}, "argument 'pattern' must be a string, got []interface {}"},
      {&ws_, {{"pattern", "a("}}, "grep: invalid regex: missing ): a("},
      {&ws_, {{"pattern", "x{2,1}"}}, "grep: invalid regex: invalid repetition size: {2,1}"},
      {&ws_, {{"pattern", "(a)\\1"}}, "grep: invalid regex: invalid escape sequence: \\1"},
      {&elsewhere,
       {{"pattern", "x"}, {"path", "../elsewhere"}},
       "grep: invalid path: path '../elsewhere' is outside allowed directories"},
      {&ws_,
       {{"pattern", "x"}, {"path", "/etc"}},
       "grep: invalid path: path '/etc' is outside allowed directories"},
  };
  for (const auto& c : cases) {
    auto r = GrepHandler(*c.ws, c.args);
    EXPECT_EQ(r.err.message, c.want) << c.args.dump();
  }
  // An empty path counts as not given.
  EXPECT_EQ(GrepHandler(ws_, {{"pattern", "zzz"}, {"path", ""}}).value,
            "No matches for 'zzz' in " + dir_.path());
}

// Each line is matched alone, so no pattern can match across a newline whatever its flags. The
// "\r" before a newline stays in the line, \A and \z bind each line's ends, and the empty piece
// after the final newline counts as a line, as does an empty file.
TEST_F(SearchTest, GrepLinesNeverSpanNewlines) {
  dir_.WriteFile("f.txt", "a\nb\nfoo\r\nbar  \n\tx y\n");
  dir_.WriteFile("g.txt", "");
  struct Case {
    const char* pattern;
    std::string want;  // hit lines "file:line" joined by ","
  };
  const Case cases[] = {
      {"a\\sb", ""},
      {"a[^x]b", ""},
      {"a\\nb", ""},
      {"(?s)a.b", ""},
      {"a\\Cb", ""},
      {"a$", "f.txt:1"},
      {"^b$", "f.txt:2"},
      {"foo$", ""},  // the "\r" belongs to the line
      {"foo\\r$", "f.txt:3"},
      {"\\Ab$", "f.txt:2"},  // text anchors are per line
      {"r  \\z", "f.txt:4"},
      {"(?-m)^bar", "f.txt:4"},
      {"^$", "f.txt:6,g.txt:1"},  // the piece after the last "\n", and an empty file
      {"x\\sy", "f.txt:5"},
      {"\\by\\b", "f.txt:5"},
      {"", "f.txt:1,f.txt:2,f.txt:3,f.txt:4,f.txt:5,f.txt:6,g.txt:1"},
  };
  for (const auto& c : cases) {
    // A single thread and a body limit well above this output keep the result whole and ordered.
    auto r =
        SearchTree({.root = dir_.path(), .pattern = c.pattern, .body_limit = 50000, .threads = 1});
    ASSERT_FALSE(r.err) << c.pattern << ": " << r.err.message;
    std::string got;
    size_t pos = 0;
    // Each body line is "file:line: text"; the part up to the second colon gives "file:line" for
    // comparison.
    while (pos < r.value.body.size()) {
      size_t end = r.value.body.find('\n', pos);
      std::string line = r.value.body.substr(pos, end - pos);
      size_t second = line.find(':', line.find(':') + 1);
      if (!got.empty()) got += ",";
      got += line.substr(0, second);
      pos = end + 1;
    }
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

// Binary bytes and non-UTF-8 text are searched and printed as raw bytes. A link to a file is read
// under its own name, while links to folders, a link to ".", a two-link loop and a FIFO add no
// hits and no error; t.txt is found once through target and once through link.txt only.
TEST_F(SearchTest, GrepBinaryLinksLoopsAndUnreadableEntries) {
  // The length is given because the text holds NUL bytes; its first line, without the newline, is
  // the 11 bytes in binary_line.
  dir_.WriteFile("bin.dat", std::string("\x00\x01needle\xff\xfe\x00\nrest", 16));
  dir_.WriteFile("latin1.txt", "caf\xe9 needle \xe9t\xe9\n");
  dir_.WriteFile("target/t.txt", "needle via link\n");
  ASSERT_EQ(::symlink("target/t.txt", P("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("target", P("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(".", P("self").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", P("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", P("loop2").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  auto r = GrepHandler(ws_, {{"pattern", "needle"}});
  ASSERT_FALSE(r.err) << r.err.message;
  const std::string binary_line("\x00\x01needle\xff\xfe\x00", 11);
  EXPECT_EQ(r.value,
            "Found 4 match(es) for 'needle':\n\n"
            "bin.dat:1: " +
                binary_line +
                "\n"
                "latin1.txt:1: caf\xe9 needle \xe9t\xe9\n"
                "link.txt:1: needle via link\n"
                "target/t.txt:1: needle via link\n");
}

// Unreadable files and folders are skipped without an error, so only open.txt is found, while glob
// still lists "shut" because that entry is read from its readable parent folder.
TEST_F(SearchTest, GrepSkipsUnreadableFilesAndFolders) {
  // The superuser is not bound by permission bits, so the closed entries would be readable.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  dir_.WriteFile("open.txt", "needle\n");
  dir_.WriteFile("closed.txt", "needle\n");
  dir_.WriteFile("shut/inner.txt", "needle\n");
  ASSERT_EQ(::chmod(P("closed.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod(P("shut").c_str(), 0), 0);
  auto r = GrepHandler(ws_, {{"pattern", "needle"}});
  EXPECT_EQ(r.value, "Found 1 match(es) for 'needle':\n\nopen.txt:1: needle\n");
  auto g = GlobHandler(ws_, {{"pattern", "shut*"}});
  EXPECT_EQ(g.value, "Found 1 file(s) matching 'shut*':\n" + P("shut") + "\n");
}

// 6000 hits are counted in the header though the text is cut at 50000 characters and ends with the
// truncation marker.
TEST_F(SearchTest, GrepCutsTheTextButCountsEveryHit) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "match number " + std::to_string(i) + "\n";
  dir_.WriteFile("a.txt", many);
  dir_.WriteFile("b.txt", many);
  auto r = GrepHandler(ws_, {{"pattern", "match"}});
  ASSERT_FALSE(r.err);
  const std::string head = "Found 6000 match(es) for 'match':\n\na.txt:1: match number 0\n";
  EXPECT_EQ(r.value.substr(0, head.size()), head);
  EXPECT_EQ(r.value.size(), 50000 + std::string("\n...(truncated at 50000 chars)").size());
  EXPECT_EQ(r.value.substr(50000), "\n...(truncated at 50000 chars)");

  // One matching line longer than the whole limit.
  dir_.WriteFile("a.txt", "  " + std::string(200000, 'w') + " match\n");
  dir_.WriteFile("b.txt", "match\n");
  r = GrepHandler(ws_, {{"pattern", "match"}});
  // Leading spaces are trimmed, and the w's fill exactly up to 50000 characters after the header
  // and prefix, leaving no room for b.txt's hit, which is still counted.
  const std::string one = "Found 2 match(es) for 'match':\n\na.txt:1: ";
  EXPECT_EQ(r.value,
            one + std::string(50000 - one.size(), 'w') + "\n...(truncated at 50000 chars)");
}

// Twelve folders of 25 files with random hit lines, from a fixed seed so every run builds the same
// tree; file 3 in each folder carries a 300000-character line to slow one worker. The output with
// 2, 4 and 7 threads must equal the one-thread output byte for byte, so results have to be put
// back in walk order. A 1<<30 limit keeps the body from being cut.
TEST_F(SearchTest, ParallelSearchKeepsWalkOrder) {
  std::mt19937 rng(7);
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 25; ++f) {
      std::string content;
      int lines = static_cast<int>(rng() % 40);
      for (int l = 0; l < lines; ++l)
        content += (rng() % 4 == 0 ? "hit " : "miss ") + std::to_string(l) + "\n";
      if (f == 3) content += std::string(300000, 'x') + " hit\n";  // one slow file
      dir_.WriteFile("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", content);
    }
  }
  auto one =
      SearchTree({.root = dir_.path(), .pattern = "hit", .body_limit = 1 << 30, .threads = 1});
  ASSERT_FALSE(one.err);
  ASSERT_GT(one.value.count, 100u);
  for (unsigned threads : {2u, 4u, 7u}) {
    auto many = SearchTree(
        {.root = dir_.path(), .pattern = "hit", .body_limit = 1 << 30, .threads = threads});
    EXPECT_EQ(many.value.count, one.value.count) << threads;
    EXPECT_EQ(many.value.body, one.value.body) << threads;
  }
}

// A regex that is a plain string once escapes are removed runs as a literal search; one with a
// fixed run every match must contain uses that run, and in these cases the longest run is chosen.
// Case folding, alternation or a bare class leave no required run and search the whole buffer,
// while \A and non-multiline ^ need each line searched on its own.
TEST(LineSearch, ChoosesTheFastestFaithfulMode) {
  struct Case {
    const char* pattern;
    LineSearcher::Mode mode;
    const char* literal;
  };
  const Case cases[] = {
      {"needle", LineSearcher::Mode::kLiteral, "needle"},
      {"a\\.b\\(c", LineSearcher::Mode::kLiteral, "a.b(c"},
      {"func[0-9]+_name", LineSearcher::Mode::kRequiredLiteral, "_name"},
      {"colou?r_x", LineSearcher::Mode::kRequiredLiteral, "colo"},
      {"ab*cdef", LineSearcher::Mode::kRequiredLiteral, "cdef"},
      {"^import ", LineSearcher::Mode::kRequiredLiteral, "import "},
      {"(?i)needle", LineSearcher::Mode::kWholeBuffer, ""},
      {"foo|bar", LineSearcher::Mode::kWholeBuffer, ""},
      {"[a-z]+", LineSearcher::Mode::kWholeBuffer, ""},
      {"\\Aab", LineSearcher::Mode::kPerLine, ""},
      {"(?-m)^x", LineSearcher::Mode::kPerLine, ""},
  };
  for (const auto& c : cases) {
    auto s = LineSearcher::Compile(c.pattern);
    ASSERT_FALSE(s.err) << c.pattern;
    EXPECT_EQ(s.value->mode(), c.mode) << c.pattern;
    EXPECT_EQ(s.value->literal(), c.literal) << c.pattern;
  }
}

// Every mode must report exactly the lines that a match of the expression on
// each line alone would report. Two vocabularies: one rich in anchors, classes
// and flags, one rich in literal runs with quantifiers (the prefilter's ground).
void ExpectSameLinesAsEachLineAlone(const std::vector<std::string>& pieces,
                                    const std::string& alphabet, unsigned seed,
                                    std::map<LineSearcher::Mode, int>& modes) {
  // A fixed seed makes every failure repeatable.
  std::mt19937 rng(seed);
  for (int round = 0; round < 5000; ++round) {
    std::string pattern;
    // Each pattern joins one to six random pieces; many are invalid and are skipped once RE2
    // rejects them.
    int np = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < np; ++i) pattern += pieces[rng() % pieces.size()];
    // Logging is turned off because many random patterns fail to compile.
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 plain(pattern, opts);
    if (!plain.ok()) continue;
    auto searcher = LineSearcher::Compile(pattern);
    ASSERT_FALSE(searcher.err) << pattern;
    // Modes are tallied so the caller can check that each one was exercised.
    ++modes[searcher.value->mode()];
    for (int t = 0; t < 8; ++t) {
      std::string text;
      // Texts of up to 39 characters from the alphabet, which holds "\n" and "\r", so empty lines
      // and trailing newlines occur too.
      int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
      std::vector<size_t> want, got;
      size_t start = 0, line = 0;
      // The reference: each piece between newlines, including the empty one after a trailing
      // newline, is matched alone with the plain RE2.
      while (true) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (RE2::PartialMatch(re2::StringPiece(text.data() + start, end - start), plain)) {
          want.push_back(line);
        }
        if (end == text.size()) break;
        start = end + 1;
        ++line;
      }
      size_t pos = 0, ls = 0, le = 0;
      // NextLine reports the start and end of the next matching line at or after pos; the line
      // number is the count of newlines before its start, and the search resumes just past its
      // end.
      while (searcher.value->NextLine(text, pos, ls, le)) {
        got.push_back(CountNewlines(text.data(), text.data() + ls));
        pos = le + 1;
      }
      ASSERT_EQ(got, want) << "pattern '" << pattern << "' text '" << text << "'";
    }
  }
}

// Each run has its own seed and alphabet; the modes map is shared, so the check below counts both
// runs together.
TEST(LineSearch, AgreesWithSearchingEachLineAlone) {
  std::map<LineSearcher::Mode, int> modes;
  ExpectSameLinesAsEachLineAlone(
      {"a",     "b",     "ab",  "abc", "cab",      " ",        "\\s",  "\\S",  ".",
       "[^a]",  "[a-c]", "\\n", "\\r", "^",        "$",        "\\A",  "\\z",  "\\b",
       "\\B",   "*",     "+",   "?",   "|",        "(",        ")",    "(?i)", "(?s)",
       "(?-m)", "A",     "{2}", "\\C", "(?:ab|c)", "[\\s\\S]", "\\pL", "x*",   "\\x61"},
      "abcA \n\r", 424242, modes);
  ExpectSameLinesAsEachLineAlone(
      {"abc",  "bca",   "ca",   "b",        "a",   "\\.",  "\\(", ".",  "é",
       "*",    "+",     "?",    "{1,2}",    "{0}", "*?",   "+?",  "??", "[b]",
       "(ab)", "(?:c)", "\\pL", "\\Qa.\\E", "{",   "[]a]", "$",   "^"},
      "abc.(é\n ", 777, modes);
  // Requiring more than 50 patterns per mode keeps any mode from passing with little testing.
  for (auto mode : {LineSearcher::Mode::kLiteral, LineSearcher::Mode::kRequiredLiteral,
                    LineSearcher::Mode::kWholeBuffer, LineSearcher::Mode::kPerLine}) {
    EXPECT_GT(modes[mode], 50) << "mode " << static_cast<int>(mode) << " barely exercised";
  }
}

// Every seventh byte is a newline; CountNewlines must match a naive count for ranges that are
// empty, one byte long, or reach the end, from several starting offsets.
TEST(LineSearch, CountNewlinesAndFindLiteralOnLongBuffers) {
  std::string text(1000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = '\n';
  for (size_t from : {0u, 1u, 13u, 64u}) {
    for (size_t to : {from, from + 1, size_t{500}, size_t{999}, size_t{1000}}) {
      if (to < from) continue;
      size_t want = 0;
      for (size_t i = from; i < to; ++i) want += text[i] == '\n';
      EXPECT_EQ(CountNewlines(text.data() + from, text.data() + to), want) << from << " " << to;
    }
  }
  // Bytes 987 and 994 are newlines, so "abc" replaces only x's and its first occurrence is at 990.
  text.replace(990, 3, "abc");
  EXPECT_EQ(FindLiteral(text, "abc"), 990u);
  EXPECT_EQ(FindLiteral(text, "abd"), std::string_view::npos);
  // A needle longer than the text is never found.
  EXPECT_EQ(FindLiteral("ab", "abc"), std::string_view::npos);
}

}  // namespace
}  // namespace zumi::tools
