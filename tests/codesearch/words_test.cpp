/*
 * Table-driven tests for the code-search text helpers: splitting identifiers, turning a question
 * into search terms and concept groups with glossary translations, measuring the share of quoted
 * literals, finding defined names, cutting text into line chunks, and matching paths against
 * gitignore-style rules.
 */
#include "codesearch/words.h"

#include <gtest/gtest.h>

#include "codesearch/chunker.h"
#include "codesearch/ignore_rules.h"

namespace zumi::codesearch {
namespace {

// Joins with single spaces so each expectation reads as one string; an empty list gives the empty
// string.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(Words, SplitIdentifier) {
  struct Case {
    const char* id;
    const char* want;
  };
  // The cases expect case changes, underscores and letter-digit changes to split words, a run of
  // capitals to stay together until the capital that starts a lowercase word, and edge underscores
  // to vanish.
  const Case cases[] = {
      {"parseDirectCall", "parse direct call"},
      {"snake_case", "snake case"},
      {"HTTPServer", "http server"},
      {"getHTTPResponseCode", "get http response code"},
      {"utf8Decode", "utf 8 decode"},
      {"__init__", "init"},
      {"kMaxLines", "k max lines"},
      {"plain", "plain"},
      {"ALLCAPS", "allcaps"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(SplitIdentifier(c.id)), c.want) << c.id;
}

TEST(Words, QueryTermsDropCommonWordsSplitIdentifiersAndTranslate) {
  struct Case {
    const char* query;
    const char* want;
  };
  // Expected terms put a whole identifier in lowercase before its parts, drop common words and
  // marks such as ¿ and «», fold accents, and replace glossary words by their English ones.
  const Case cases[] = {
      {"where is the parseDirectCall function", "parsedirectcall parse direct call function"},
      {"how is the catalog cache refreshed", "catalog cache refreshed"},
      {"snake_case", "snake case"},
      // Spanish words the glossary knows give way to their English words.
      {"cómo se guarda una sesión", "save store persist session"},
      {"¿Dónde está el índice?", "index"},
      {"«parseDirectCall» — ¿dónde?", "parsedirectcall parse direct call"},
      {"la sesión del usuario Ñandú", "session user nandu"},
      {"the of and", ""},
      {"", ""},
      {"Found \"quotes\" here", "found quotes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(QueryTerms(c.query)), c.want) << c.query;
}

TEST(Words, QueryConceptsGroupTheTranslationsOfOneWord) {
  struct Case {
    const char* query;
    const char* want;  // concepts separated by " | "
  };
  const Case cases[] = {
      {"cómo se guarda una sesión", "save store persist | session"},
      {"where is parseDirectCall", "parsedirectcall | parse | direct | call"},
      // A word already in an earlier group is not repeated.
      {"guardar y almacenar", "save store persist | storage"},
      {"busca el archivo", "search find | file"},
      {"the of", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& group : QueryConcepts(c.query)) {
      got += (got.empty() ? "" : " | ") + Joined(group);
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(Words, LiteralShare) {
  struct Case {
    const char* text;
    double low, high;
  };
  // Bounds instead of exact values; text without any quote is expected to give exactly 0.
  const Case cases[] = {
      {"", 0, 0},
      {"int total = a + b;\nreturn total;\n", 0, 0},
      {"    Gloss{\"guard*\", \"save store persist\"},\n"
       "    Gloss{\"sesion*\", \"session\"},\n",
       0.6, 0.9},
      {"\"a\",\n\"bb\",\n'c',\n", 0.7, 0.8},
      // An apostrophe opens nothing; an unclosed quote counts as code.
      {"// don't stop here, it's fine\nprint(\"x\n", 0, 0},
      {"s = \"with \\\" escaped quote\"\n", 0.8, 1},
  };
  for (const auto& c : cases) {
    const double got = LiteralShare(c.text);
    EXPECT_GE(got, c.low) << c.text;
    EXPECT_LE(got, c.high) << c.text;
  }
}

TEST(Words, DefinedNamesAndIdentifierWords) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The whole name in lowercase comes first and its split words follow, unless it is one word;
  // calls, conditions and assignments yield nothing.
  const Case cases[] = {
      {"Result<std::string> Registry::ExecuteTool(const std::string& name) const {",
       "registry executetool execute tool"},
      {"static bool IsBlank(std::string_view line);", "isblank is blank"},
      {"def load_config(path):", "load_config load config"},
      {"func (s *Server) HandleRequest(w http.ResponseWriter) {", "handlerequest handle request"},
      {"class TreeWalker {", "treewalker tree walker"},
      {"export function renderPage(props) {", "renderpage render page"},
      {"fn main() {", "main"},
      {"  return compute(x);", ""},
      {"  if (ready(x)) {", ""},
      {"  foo(bar);", ""},
      {"x = make(1)", ""},
      {"            deeply_nested(call);", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefinedNames(c.text), c.want) << c.text;
  // Each word appears once although parseDirectCall occurs twice; a, x and snake_case add nothing
  // here.
  EXPECT_EQ(IdentifierWords("a parseDirectCall(x) + parseDirectCall + snake_case + HTTPServer"),
            "parse direct call http server");
  // Each path part gives its lowercased form, and a part that splits, codeRag, is followed by its
  // words.
  EXPECT_EQ(PathWords("src/tools/codeRag.cpp"), "src tools coderag code rag cpp");
}

TEST(Chunker, FollowsBlocksAndBlankLines) {
  // Four functions of 15 lines each, separated by blank lines: two by two
  // they make chunks of at least 20 lines; cuts come at a top-level start.
  std::string text;
  for (int f = 0; f < 4; ++f) {
    text += "int f" + std::to_string(f) + "() {\n";
    for (int i = 0; i < 13; ++i) text += "  x += " + std::to_string(i) + ";\n";
    text += "}\n\n";
  }
  auto chunks = SplitIntoChunks(text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first_line, 1);
  EXPECT_EQ(chunks[0].last_line, 31);  // two functions and the blank line between
  EXPECT_EQ(chunks[1].first_line, 33);
  EXPECT_EQ(chunks[1].last_line, 63);
  EXPECT_EQ(text.substr(chunks[1].begin, 8), "int f2()");
  EXPECT_EQ(chunks[1].end, text.size() - 1);  // the last blank line is left out

  // A long body without boundaries is cut at kMaxLines; a short tail joins
  // the chunk before it when both fit.
  std::string flat;
  // Every line is indented and none is blank, so only the size limit can cut.
  for (int i = 0; i < 170; ++i) flat += "    line " + std::to_string(i) + "\n";
  chunks = SplitIntoChunks(flat);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].last_line, kMaxLines);
  EXPECT_EQ(chunks[1].first_line, kMaxLines + 1);
  EXPECT_EQ(chunks[2].last_line, 170);

  // Text that is empty or only blank gives no chunks at all.
  EXPECT_TRUE(SplitIntoChunks("").empty());
  EXPECT_TRUE(SplitIntoChunks("\n\n  \n").empty());
  // A final line without a newline still forms a chunk.
  chunks = SplitIntoChunks("one line, no newline");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].first_line, 1);
  EXPECT_EQ(chunks[0].last_line, 1);
}

TEST(IgnoreRules, GitignoreSemantics) {
  IgnoreRules rules;
  rules.AddFile("",
                "# comment\n*.log\nbuild/\n/only_root.txt\ndocs/**/*.tmp\n!keep.log\n\\#hash\n");
  // Rules added for sub apply only beneath it: its !*.log brings back sub/b.log, and a root-level
  // local.txt stays included.
  rules.AddFile("sub", "local.txt\n!*.log\n");
  struct Case {
    const char* rel;
    bool is_dir;
    bool want;
  };
  // build/ matches only directories, a leading slash anchors to the root, ** spans any depth under
  // docs, and the backslash keeps #hash from being a comment.
  const Case cases[] = {
      {"a.log", false, true},         {"deep/x/a.log", false, true},
      {"keep.log", false, false},     {"build", true, true},
      {"x/build", true, true},        {"build", false, false},  // a file named build
      {"only_root.txt", false, true}, {"x/only_root.txt", false, false},
      {"docs/a.tmp", false, true},    {"docs/x/y/a.tmp", false, true},
      {"other/a.tmp", false, false},  {"#hash", false, true},
      {"sub/local.txt", false, true}, {"local.txt", false, false},
      {"sub/b.log", false, false},    {"src/main.cpp", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Ignored(c.rel, c.is_dir), c.want) << c.rel;
}

}  // namespace
}  // namespace zumi::codesearch
