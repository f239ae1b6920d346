#include "tools/read_only_command.h"

#include <gtest/gtest.h>

namespace zumi::tools {
namespace {

// The rule that lets a command run unasked. A false "true" here is a
// command that runs without the user's yes: every way to write, run another
// program or read outside the work folder must be false.
TEST(IsReadOnlyCommand, Table) {
  struct Case {
    const char* command;
    bool want;
  };
  const Case cases[] = {
      // Simple commands and pipelines from the allowlist.
      {"ls", true},
      {"ls -la", true},
      {"ls -la src", true},
      {"pwd", true},
      {"echo hola", true},
      {"echo 'a b; c > d'", true},  // quoted operators are text
      {"cat README.md", true},
      {"head -n 20 src/main.cpp", true},
      {"tail -n 5 log.txt", true},
      {"wc -l src/a.cpp src/b.cpp", true},
      {"cat src/*.cpp | wc -l", true},  // globs for commands whose options are harmless
      {"grep -rn TODO src", true},
      {"grep -rn 'a|b' src | head -20", true},
      {"rg -n \"fn main\" src", true},
      {"find . -name '*.cpp'", true},
      {"find src -type f -newer CMakeLists.txt", true},
      {"git status", true},
      {"git log --oneline -5", true},
      {"git diff HEAD~1", false},  // "~": judged as leaving the folder
      {"git diff --stat", true},
      {"git show HEAD:README.md", true},
      {"grep -c x a | sort | uniq -c", true},
      {"sort -r names.txt", true},
      {"  ls   -l  ", true},
      {"ls |\twc", true},
      // Not on the allowlist.
      {"rm -rf build", false},
      {"rm -rf ./borrame && echo borrado", false},
      {"curl https://example.com", false},
      {"python3 x.py", false},
      {"make", false},
      {"sh -c ls", false},
      {"xargs rm", false},
      {"env", false},
      {"printenv", false},
      {"ls | xargs rm", false},
      {"cat a | sh", false},
      {"tee out.txt", false},
      {"git commit -m x", false},
      {"git push", false},
      {"git checkout .", false},
      {"git", false},
      {"git -c core.pager=sh log", false},
      {"git --git-dir=x log", false},
      // Options that write or run programs.
      {"find . -delete", false},
      {"find . -exec rm {} ;", false},
      {"find . -name x -exec rm '{}' '+'", false},
      {"find . -execdir sh -c x '+'", false},
      {"find . -ok rm '{}' '+'", false},
      {"find . -fprint out", false},
      {"find . -fprintf out %p", false},
      {"find . -fls out", false},
      {"find * -name x", false},  // a file named "-delete" would be an option
      {"grep x *", false},
      {"rg --pre sh x", false},
      {"rg --pre=./evil x", false},
      {"sort -o out in", false},
      {"sort -uo out in", false},
      {"sort --output=out in", false},
      {"sort --compress-program=sh in", false},
      {"uniq in out", false},
      {"git diff --output=x", false},
      {"git log --output x", false},
      {"git diff --ext-diff", false},
      {"git show --textconv HEAD", false},
      // Shell constructs.
      {"ls > out", false},
      {"ls >> out", false},
      {"ls 2>/dev/null", false},
      {"ls 2>&1", false},
      {"cat < in", false},
      {"cat <<EOF", false},
      {"ls; rm -rf x", false},
      {"ls && rm x", false},
      {"ls || rm x", false},
      {"ls & rm x", false},
      {"ls &", false},
      {"ls |& cat", false},
      {"ls\nrm x", false},
      {"ls | | wc", false},
      {"| ls", false},
      {"ls |", false},
      {"", false},
      {"   ", false},
      {"echo $(rm x)", false},
      {"echo `rm x`", false},
      {"echo \"$(rm x)\"", false},
      {"echo \"`rm x`\"", false},
      {"echo $HOME", false},  // variables may hold secrets
      {"echo \"$OPENAI_API_KEY\"", false},
      {"echo ${PATH}", false},
      {"cat <(rm x)", false},
      {"(ls)", false},
      {"{ ls; }", false},
      {"ls {a,b}", false},
      {"ls # comment", false},
      {"! ls", false},
      {"ls \\; rm", false},
      {"echo 'unbalanced", false},
      {"echo \"unbalanced", false},
      {"FOO=1 ls", false},
      {"PATH=. ls", false},
      {"/bin/ls", false},
      {"./ls", false},
      {"bin/cat x", false},
      {"l\\s", false},
      // Reading outside the work folder.
      {"cat ~/.ssh/id_ed25519", false},
      {"cat /etc/passwd", false},
      {"cat ../secret", false},
      {"cat src/../../secret", false},
      {"ls ~", false},
      {"grep -r x /", false},
      {"grep --file=/etc/x y", false},
      {"cat \"/home/u/.aws/credentials\"", false},
      {"tail -n 3 '~/.netrc'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsReadOnlyCommand(c.command), c.want) << "[" << c.command << "]";
  }
}

// The names a "for this session" answer allows: a later command runs
// unasked only when every command it runs was allowed, so a name must never
// hide another command.
TEST(CommandNames, Table) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* command;
    std::optional<Names> want;
  };
  const Case cases[] = {
      {"make", Names{"make"}},
      {"make -j2 test", Names{"make"}},
      {"npm test && npm run lint", Names{"npm"}},
      {"cd build; ctest -R x", Names{"cd", "ctest"}},
      {"ls | grep x | wc -l", Names{"ls", "grep", "wc"}},
      {"make > log 2>&1", Names{"make"}},
      {"make 2> err.txt || echo falló", Names{"make", "echo"}},
      {"sleep 1 &", Names{"sleep"}},
      {"cat < in.txt", Names{"cat"}},
      {"a\nb\n", Names{"a", "b"}},
      {"'rm' -rf x", Names{"rm"}},
      {"echo $HOME", Names{"echo"}},  // a variable in an argument names no command
      {"git commit -m \"a; rm -rf x\"", Names{"git"}},
      // What cannot be told for sure.
      {"echo $(rm x)", std::nullopt},
      {"echo \"$(rm x)\"", std::nullopt},
      {"echo `rm x`", std::nullopt},
      {"(rm x)", std::nullopt},
      {"cat <(rm x)", std::nullopt},
      {"cat <<EOF\nrm x\nEOF", std::nullopt},
      {"FOO=1 make", std::nullopt},
      {"$CMD x", std::nullopt},
      {"r* x", std::nullopt},
      {"if true; then rm x; fi", std::nullopt},
      {"for f in a; do rm $f; done", std::nullopt},
      {"! rm x", std::nullopt},
      {"{ rm x; }", std::nullopt},
      {"make >", std::nullopt},
      {"make &&", std::nullopt},
      {"; make", std::nullopt},
      {"make # and rm", std::nullopt},
      {"echo 'open", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandNames(c.command), c.want) << "[" << c.command << "]";
  }
}

}  // namespace
}  // namespace zumi::tools
