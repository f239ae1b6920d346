#include "cli/conversation.h"

#include <gtest/gtest.h>

namespace zumi::cli {
namespace {

TEST(SessionTitle, FirstLineCutToTheColumns) {
  struct Case {
    const char* text;
    size_t columns;
    const char* want;
  };
  const Case cases[] = {
      {"hola, me llamo Ana", 40, "hola, me llamo Ana"},
      {"  primera línea  \nsegunda", 40, "primera línea …"},
      {"una frase bastante larga", 10, "una frase…"},
      {"ñandúes y más ñandúes", 8, "ñandúes…"},
      {"", 40, "(sin mensajes)"},
      {" \n ", 40, "(sin mensajes)"},
      {"tecla \x1b[2J", 40, "tecla ^[[2J"},  // shown, not obeyed
  };
  for (const auto& c : cases) EXPECT_EQ(SessionTitle(c.text, c.columns), c.want) << c.text;
}

TEST(Age, Table) {
  struct Case {
    int64_t ago_ms;
    const char* want;
  };
  constexpr int64_t kMinute = 60'000;
  const Case cases[] = {
      {0, "ahora"},
      {kMinute - 1, "ahora"},
      {kMinute, "hace 1 min"},
      {59 * kMinute, "hace 59 min"},
      {60 * kMinute, "hace 1 h"},
      {24 * 60 * kMinute - 1, "hace 23 h"},
      {24 * 60 * kMinute, "hace 1 d"},
      {40 * 24 * 60 * kMinute, "hace 40 d"},
  };
  const int64_t now = 1'800'000'000'000;
  for (const auto& c : cases) EXPECT_EQ(Age(now, now - c.ago_ms), c.want) << c.ago_ms;
}

}  // namespace
}  // namespace zumi::cli
