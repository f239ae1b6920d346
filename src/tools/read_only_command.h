// Which shell commands may run without asking, and which command names a
// command line runs. Both read the text the way bash would, but only as far
// as they can be sure: whatever they cannot follow (substitutions, quoting
// they do not model, grouping) makes them say no.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zumi::tools {

// True when `command` only reads files below the work folder: one simple
// command, or a pipeline of them ("|"), each from an allowlist (ls, cat,
// head, tail, wc, pwd, echo, nl, file, stat, du, cut, tr, diff, cmp, which,
// basename, dirname, realpath, grep, rg, find, sort, uniq, git
// status/log/diff/show) without the options that write or run other
// programs (find -exec/-delete/-fprint…, rg --pre, sort -o, git --output…).
// Anything else is false: redirections, "$" (variables and substitutions),
// backticks, ";", "&", "&&", "||", parentheses, braces, comments, a line
// break, a leading environment assignment, a command given by path, an
// argument that leaves the work folder (absolute, "~", ".."), a glob for the
// commands whose options could be smuggled in by a file's name, unbalanced
// quotes. False errs on the side of asking.
bool IsReadOnlyCommand(std::string_view command);

// The names of the commands `command` runs, in order, each once: the first
// word of every simple command of a list joined by "|", "||", "&&", ";", "&"
// or line breaks, redirections allowed. None when that cannot be told for
// sure: a command substitution or backticks, parentheses, a here-document,
// an environment assignment before a command, a command name that is quoted
// oddly or empty, unbalanced quotes.
std::optional<std::vector<std::string>> CommandNames(std::string_view command);

}  // namespace zumi::tools
