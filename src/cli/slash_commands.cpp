/*
 * Dispatches the conversation's slash commands through one table. Each handler forwards to a
 * Conversation method and returns what the loop does next: stay, go back to the menu, or quit.
 * FindSlashCommand matches the line's first word against each command's name or alias and hands
 * back the rest as its argument. IsSlashCommand checks only the word's shape, so a well-formed but
 * unknown word such as "/foo" still counts as a command. SlashHelp and SlashCommandNames list
 * names only, never aliases.
 */
#include "cli/slash_commands.h"

#include <algorithm>

#include "cli/conversation.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

AfterCommand Help(Conversation& c, std::string_view) {
  c.Show(SlashHelp());
  return AfterCommand::kStay;
}

AfterCommand New(Conversation& c, std::string_view) {
  c.StartNew();
  return AfterCommand::kStay;
}

AfterCommand Sessions(Conversation& c, std::string_view) {
  c.ListSessions();
  return AfterCommand::kStay;
}

AfterCommand Model(Conversation& c, std::string_view argument) {
  c.ChooseModel(argument);
  return AfterCommand::kStay;
}

AfterCommand Key(Conversation& c, std::string_view argument) {
  c.SetKey(argument);
  return AfterCommand::kStay;
}

AfterCommand Compact(Conversation& c, std::string_view) {
  c.Compact();
  return AfterCommand::kStay;
}

AfterCommand Cost(Conversation& c, std::string_view) {
  c.ShowCost();
  return AfterCommand::kStay;
}

AfterCommand Details(Conversation& c, std::string_view) {
  c.ShowLastTool();
  return AfterCommand::kStay;
}

AfterCommand Reasoning(Conversation& c, std::string_view) {
  c.ShowLastThinking();
  return AfterCommand::kStay;
}

// Back and Quit touch nothing and only return the loop's decision.
AfterCommand Back(Conversation&, std::string_view) { return AfterCommand::kBackToMenu; }

AfterCommand Quit(Conversation&, std::string_view) { return AfterCommand::kQuit; }

// The table's order is the order of the help text and of SlashCommandNames. An empty alias means
// the command has none.
constexpr SlashCommand kCommands[] = {
    {"/ayuda", "/help", "estas órdenes", &Help},
    {"/nuevo", "", "empieza una conversación nueva (una sesión nueva)", &New},
    {"/sesiones", "", "las sesiones recientes de esta carpeta; su número la retoma", &Sessions},
    {"/modelo", "", "los modelos del proveedor; /modelo NOMBRE cambia de modelo", &Model},
    {"/clave", "", "guarda la clave de API del proveedor (se escribe oculta)", &Key},
    {"/compactar", "", "resume ya el historial de esta sesión", &Compact},
    {"/coste", "", "tokens y coste de esta sesión", &Cost},
    {"/detalles", "", "la salida entera de la última herramienta", &Details},
    {"/razonamiento", "", "el razonamiento de la última respuesta", &Reasoning},
    {"/volver", "/menu", "vuelve al menú principal", &Back},
    {"/salir", "/quit", "termina zumi", &Quit},
};

// The first word of `line` and the rest, trimmed.
std::pair<std::string_view, std::string_view> SplitWord(std::string_view line) {
  // Trimming first keeps leading spaces out of the word. For example, "  /modelo  gpt x " gives
  // {"/modelo", "gpt x"}.
  line = util::TrimSpace(line);
  const size_t space = line.find_first_of(" \t\n");
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), util::TrimSpace(line.substr(space))};
}

}  // namespace

std::span<const SlashCommand> SlashCommands() { return kCommands; }

bool IsSlashCommand(std::string_view line) {
  const std::string_view word = SplitWord(line).first;
  // The word needs more than one character, a leading '/' and no further '/'. So "/ayuda"
  // qualifies, while "/" and a path like "/usr/bin" do not.
  return word.size() > 1 && word[0] == '/' && word.find('/', 1) == std::string_view::npos;
}

const SlashCommand* FindSlashCommand(std::string_view line, std::string_view& argument) {
  const auto [word, rest] = SplitWord(line);
  for (const SlashCommand& c : kCommands) {
    // The alias is checked only when it is non-empty. Without that check, an empty line's empty
    // word would match "/nuevo", whose alias is "".
    if (word == c.name || (*c.alias != '\0' && word == c.alias)) {
      // argument is written only on a match. When the function returns nullptr, it keeps its old
      // value.
      argument = rest;
      return &c;
    }
  }
  return nullptr;
}

std::string SlashHelp() {
  size_t width = 0;
  // The width is the longest name, "/razonamiento" at 13 characters. Each name is padded to width
  // + 2, so every summary starts in one column. For example, "/ayuda" gets 13 − 6 + 2 = 9 spaces.
  for (const SlashCommand& c : kCommands) width = std::max(width, std::string_view(c.name).size());
  std::string out = "  Órdenes:\n";
  for (const SlashCommand& c : kCommands) {
    const std::string_view name = c.name;
    out +=
        "    " + std::string(name) + std::string(width - name.size() + 2, ' ') + c.summary + "\n";
  }
  return out;
}

std::vector<std::string> SlashCommandNames() {
  std::vector<std::string> names;
  for (const SlashCommand& c : kCommands) names.emplace_back(c.name);
  return names;
}

}  // namespace zumi::cli
