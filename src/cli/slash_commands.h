// The commands a conversation answers itself instead of sending: one table
// of names, what each does and how the help describes it; the dispatch of a
// typed line to its command, and the completion of a command's name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zumi::cli {

class Conversation;

// What the conversation does after a command.
enum class AfterCommand { kStay, kBackToMenu, kQuit };

struct SlashCommand {
  const char* name;     // "/nuevo"
  const char* alias;    // another name it answers to; "" when none
  const char* summary;  // the help's words for it, in Spanish
  AfterCommand (*run)(Conversation& conversation, std::string_view argument);
};

// Every command, in the order the help lists them.
std::span<const SlashCommand> SlashCommands();

// Whether the trimmed `line` is meant as a command: its first word starts
// with "/" and holds no other "/", so that a message that starts with a path
// ("/etc/hosts: ¿qué es?") is still sent.
bool IsSlashCommand(std::string_view line);

// The command `line` names (by name or alias; its first word, compared
// exactly), with the rest of the line, trimmed, in `argument`. Null when no
// command has that name.
const SlashCommand* FindSlashCommand(std::string_view line, std::string_view& argument);

// The help: "  Órdenes:" and one line per command, its name padded to one
// column and its summary; each line ends in a line break.
std::string SlashHelp();

// The names of the commands, for Tab to complete.
std::vector<std::string> SlashCommandNames();

}  // namespace zumi::cli
