// The command line of `zumi`: the scan of its words and the dispatch to a mode.
#pragma once

#include <string>
#include <vector>

namespace zumi::cli {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool quiet = false;
  bool json = false;
  bool continue_session = false;  // "-c" / "--continue"
  std::string model;              // "--model NAME"; "" keeps the default
  std::string provider;           // "--provider NAME"; "" lets the catalog choose
  // "--model" or "--provider" as the last word, without the name it needs.
  std::string missing_value;
  std::vector<std::string> prompt_words;  // every word not starting with "-"
};

// Scans the words after the program name. "--model" and "--provider" take
// the next word as their value; other unknown options (any other word
// starting with "-") are dropped without consuming the word after them.
CommandLine ScanArguments(const std::vector<std::string>& words);

// The help text: the sixteen lines of the program's usage and flags, then
// the flags added since, each line ending in a line break.
std::string HelpText();

// The program's home folder: the user's home directory joined with ".zumi";
// the relative ".zumi" when no home directory is known. Does not create it.
std::string ZumiHome();

// Runs the program for `args` (the program name first) and returns the exit
// status. Modes that fail fatally end the process themselves.
int Main(const std::vector<std::string>& args);

}  // namespace zumi::cli
