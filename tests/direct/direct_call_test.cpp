/*
 * Checks, from a table of messages, which texts ParseDirectCall takes as a direct tool call and,
 * for each one that is, the tool name it picks and the arguments it builds, compared as encoded
 * JSON text.
 */
#include "direct/direct_call.h"

#include <gtest/gtest.h>

namespace zumi::direct {
namespace {

TEST(ParseDirectCall, Table) {
  struct Case {
    std::string text;
    bool is_call;
    std::string tool;
    // Compared with util::EncodeJson of the parsed arguments, so key spelling matters; "{}" means
    // no argument at all, as for "!read" with nothing but spaces after the name.
    std::string args;  // encoded
  };
  // The cases show the rules: after optional leading spaces the mark "!" must come first, followed
  // straight by a known tool name, matched without regard to case and ended by a space or the end
  // of the text; the rest, trimmed of surrounding spaces, goes under one key chosen per tool, such
  // as filePath, query, input, command, url, name or pattern.
  const Case cases[] = {
      {"!read src/Main.go", true, "read", R"({"filePath":"src/Main.go"})"},
      {"!READ src/Main.go", true, "read", R"({"filePath":"src/Main.go"})"},
      {"!read", true, "read", "{}"},
      {"  !read     a b  ", true, "read", R"({"filePath":"a b"})"},
      {"!read\tfile", false, "", ""},  // a tab does not split
      {"!read\nfile", false, "", ""},
      {"!websearch cómo usar RE2", true, "websearch", R"({"query":"cómo usar RE2"})"},
      {"!trace_imports src/a.cpp", true, "trace_imports", R"({"input":"src/a.cpp"})"},
      {"!bash ls -la", true, "bash", R"({"command":"ls -la"})"},
      {"!bash echo hi", true, "bash", R"({"command":"echo hi"})"},
      {"!webfetch https://x", true, "webfetch", R"({"url":"https://x"})"},
      {"!search_symbol Foo", true, "search_symbol", R"({"name":"Foo"})"},
      {"!code_rag q", true, "code_rag", R"({"query":"q"})"},
      {"!grep TODO", true, "grep", R"({"pattern":"TODO"})"},
      {"!glob *.ts", true, "glob", R"({"pattern":"*.ts"})"},
      {"!write x", true, "write", R"({"filePath":"x"})"},
      {"!edit x", true, "edit", R"({"filePath":"x"})"},
      {"!read    ", true, "read", "{}"},
      // Without the mark, a message that starts with a tool's name is a
      // request for the model.
      {"write a haiku about rust", false, "", ""},
      {"grep for TODO comments and explain them", false, "", ""},
      {"bash cómo funciona este repo", false, "", ""},
      {"Read the README and summarise it", false, "", ""},
      {"read", false, "", ""},
      // The mark must be followed by the tool's name itself.
      {"! bash ls", false, "", ""},
      {"!!bash ls", false, "", ""},
      {"!readme please", false, "", ""},
      {"!", false, "", ""},
      {"why does !bash fail?", false, "", ""},
      {"explica este repositorio", false, "", ""},
      {"", false, "", ""},
      {"   ", false, "", ""},
  };
  for (const auto& c : cases) {
    auto call = ParseDirectCall(c.text);
    // ASSERT ends the whole test at the first case whose verdict differs, so later cases are only
    // checked once it passes.
    ASSERT_EQ(call.has_value(), c.is_call) << c.text;
    if (!call) continue;
    EXPECT_EQ(call->tool_name, c.tool) << c.text;
    EXPECT_EQ(util::EncodeJson(call->args), c.args) << c.text;
  }
}

}  // namespace
}  // namespace zumi::direct
