/*
 * Hands the arguments, as strings, to cli::Main and exits with its result.
 */
#include <string>
#include <vector>

#include "cli/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zumi::cli::Main(args);
}
