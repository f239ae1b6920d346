/*
 * Table-driven tests for the slash-command layer: which typed lines count as commands, lookup by
 * name or alias with the argument that follows, the layout of the help text, and completion of the
 * first word against the command names.
 */
#include "cli/slash_commands.h"

#include <gtest/gtest.h>

#include "cli/line_editor.h"

namespace zumi::cli {
namespace {

TEST(SlashCommands, WhatCountsAsACommand) {
  struct Case {
    const char* line;
    bool command;
  };
  // The cases expect a line to count once its first non-blank word is a slash followed by more
  // text, while a second slash in that word, as in a path, leaves it an ordinary message.
  const Case cases[] = {
      {"/ayuda", true},
      {"  /nuevo  ", true},
      {"/x", true},  // unknown, but meant as a command: never sent
      {"/modelo gpt-4o", true},
      {"/", false},
      {"hola /ayuda", false},
      {"/etc/hosts: ¿qué es?", false},  // a path starts the message
      {"/tmp/a.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSlashCommand(c.line), c.command) << c.line;
}

TEST(SlashCommands, FindsByNameOrAliasWithItsArgument) {
  struct Case {
    const char* line;
    const char* name;  // nullptr: none
    const char* argument;
  };
  const Case cases[] = {
      {"/ayuda", "/ayuda", ""},
      {"/help", "/ayuda", ""},
      {"/menu", "/volver", ""},
      {"/quit", "/salir", ""},
      {"  /sesiones   ahora mismo ", "/sesiones", "ahora mismo"},
      {"/Ayuda", nullptr, ""},  // exact: case matters
      {"/ayudame", nullptr, ""},
      {"/x", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Seeded with a non-empty value, so a match that never writes the argument fails against an
    // expected empty one.
    std::string_view argument = "sin tocar";
    const SlashCommand* found = FindSlashCommand(c.line, argument);
    if (c.name == nullptr) {
      EXPECT_EQ(found, nullptr) << c.line;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.line;
    EXPECT_STREQ(found->name, c.name) << c.line;
    EXPECT_EQ(argument, c.argument) << c.line;
  }
}

// Every command is in the help, on a line of its own, summaries aligned.
TEST(SlashCommands, HelpListsEveryCommand) {
  const std::string help = SlashHelp();
  // rfind from position 0 tests only for a prefix: it returns 0 exactly when the help begins with
  // the header.
  EXPECT_EQ(help.rfind("  Órdenes:\n", 0), 0u) << help;
  size_t column = std::string::npos;
  for (const SlashCommand& c : SlashCommands()) {
    // The name must follow a newline and a four-space indent and be followed by a space, so it
    // matches only as a whole word at the start of its own line.
    const size_t at = help.find(std::string("\n    ") + c.name + " ");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Offset of the summary from that line's newline; the first command fixes the column every
    // later one must match.
    const size_t summary = help.find(c.summary, at) - at;
    if (column == std::string::npos) column = summary;
    EXPECT_EQ(summary, column) << c.name;
  }
}

TEST(CompleteFirstWord, Table) {
  const std::vector<std::string> words = SlashCommandNames();
  struct Case {
    const char* before;
    const char* insert;
    std::vector<std::string> candidates;
  };
  // A single match inserts the rest of the word plus a space, a complete word gets just the space,
  // and several matches list candidates in the order of the names passed in.
  const Case cases[] = {
      {"/ay", "uda ", {}},
      {"/co", "", {"/compactar", "/coste"}},
      {"/com", "pactar ", {}},
      {"/s", "", {"/sesiones", "/salir"}},
      {"/",
       "",
       {"/ayuda", "/nuevo", "/sesiones", "/modelo", "/clave", "/compactar", "/coste", "/detalles",
        "/razonamiento", "/volver", "/salir"}},
      {"/ayuda", " ", {}},
      {"/x", "", {}},
      {"hola", "", {}},
      {"/ayuda y", "", {}},  // past the first word
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const Completion got = CompleteFirstWord(c.before, words);
    EXPECT_EQ(got.insert, c.insert) << c.before;
    EXPECT_EQ(got.candidates, c.candidates) << c.before;
  }
  // A shared start longer than what is typed is completed up to where the
  // words part.
  const Completion shared = CompleteFirstWord("/c", {"/compactar", "/coste"});
  EXPECT_EQ(shared.insert, "o");
}

}  // namespace
}  // namespace zumi::cli
