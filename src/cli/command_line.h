// The command line of `zumi`: the one parser of its words and the dispatch to
// a mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/approval.h"
#include "util/error.h"

namespace zumi::cli {

// The exit status of a command line that was refused: nothing was run.
inline constexpr int kExitUsage = 2;

// What the command line asks for.
enum class Mode {
  kMenu,     // no words, or "chat"
  kPrompt,   // a one-shot run of the prompt words
  kServe,    // "serve"
  kMcp,      // "mcp": the MCP servers of providers.json (mcp_command.h)
  kKeys,     // "keys", "keys set PROVIDER", "keys rm PROVIDER"
  kModels,   // "models" or "models PROVIDER"
  kHelp,     // "-h", "--help" or "help"
  kVersion,  // "-v" or "--version"; wins over everything else
};

// What "zumi keys" does.
enum class KeysAction {
  kList,    // "keys": the providers with a key and where each comes from
  kSet,     // "keys set PROVIDER": store a key read from standard input
  kRemove,  // "keys rm PROVIDER": forget the stored key
};

struct CommandLine {
  Mode mode = Mode::kMenu;
  std::string prompt;             // kPrompt: the prompt words joined by one space
  bool quiet = false;             // "-q" / "--quiet"
  bool verbose = false;           // "--verbose": diagnostic lines on the terminal too
  bool json = false;              // "--json"
  bool continue_session = false;  // "-c" / "--continue"
  std::string session_id;         // "--session ID"; "" for none
  std::string model;              // "--model NAME"; "" keeps the default
  std::string provider;           // "--provider NAME"; "" lets the catalog choose
  std::string port;               // "--port N"; "" is the server's default
  KeysAction keys_action = KeysAction::kList;  // kKeys
  // kKeys with set or rm: the provider; kModels: the provider to list, ""
  // for every one.
  std::string target;
  // "--approval ask|auto|full"; none leaves it to providers.json and the
  // face's default.
  std::optional<config::ApprovalMode> approval;
  // kMcp: the words after "mcp" and before "--" ("add", "files"), the words
  // after "--" (a server's command and its arguments), and "--url URL".
  std::vector<std::string> mcp_words;
  std::vector<std::string> mcp_command;
  std::string url;
};

// Parses the words after the program name. Options may stand anywhere, before
// or after the subcommand and the prompt words; a value option takes the next
// word whatever it looks like ("--model x" or "--model=x"). "--" ends the
// options: every word after it is a prompt word. The first word that is not
// an option, when it comes before "--", may name a subcommand: "chat",
// "serve" and "help" take no words of their own; "keys" takes "set PROVIDER"
// or "rm PROVIDER" or nothing, "models" a provider or nothing.
//
// A kInvalidArgument error, in Spanish and fit to show as is, refuses: an
// unknown option (with the closest known one when there is one), a value
// option without its value, a flag given a value, a port that is not a number
// from 1 to 65535, an approval mode other than ask, auto and full (the
// refusal lists the three), a blank prompt, words after a subcommand that
// takes none (or other words than it takes, with its usage), and an option
// that does not apply to the chosen mode (checked after help and version,
// which ignore the other options).
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& words);

// The help text: every subcommand and option, then a few examples; each line
// ends in a line break.
std::string HelpText();

// The program's home folder: the user's home directory joined with ".zumi";
// the relative ".zumi" when no home directory is known. Does not create it.
std::string ZumiHome();

// Runs the program for `args` (the program name first) and returns the exit
// status: kExitUsage, with the reason on standard error, for a refused
// command line. Modes that fail fatally end the process themselves.
// Outside `zumi serve`, diagnostic log lines (util::IsDiagnostic) go to
// <home>/logs/zumi.log only, and also to standard error with --verbose or
// ZUMI_LOG=debug.
int Main(const std::vector<std::string>& args);

}  // namespace zumi::cli
