// Reading a secret (an API key) from standard input: hidden on a terminal,
// one line from a pipe.
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace zumi::cli {

// Reads one line from `fd` and returns it without its line break and the
// white space around it.
//
// On a terminal nothing typed is shown: echo and the terminal's own line
// editing are off while it reads, and the terminal is given back as it was on
// every path. Backspace removes the last character, Enter ends the line, a
// bracketed paste's markers are dropped. Ctrl+C, or Ctrl+D on an empty line,
// cancels: kCancelled. Elsewhere (a pipe, a file) the first line as it comes;
// input that ends before any character is kNotFound. A read failure is kIO.
//
// `ask`, when given, is called once before the first read, after input is
// hidden: a prompt written there cannot race what the user types.
Result<std::string> ReadSecretLine(int fd, const std::function<void()>& ask = {});

}  // namespace zumi::cli
