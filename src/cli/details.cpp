/*
 * Shows what the last run left, the tool output or the reasoning, through a pager when standard
 * output is a terminal. PagerCommand takes $PAGER, or "less -R" when less is on PATH. Page pipes
 * the text to that command through the shell. It prints to standard output when there is no
 * terminal or no pager, or when the shell could not find the pager.
 */
#include "cli/details.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "util/strings.h"

namespace zumi::cli {
namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : util::Split(path, ":")) {
    // An empty PATH entry stands for the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Pipes `text` into `command` run by the shell; false when it could not
// start (the shell found no such program).
bool Pipe(const std::string& command, const std::string& text) {
  // Flushed first so that earlier output appears before the pager's.
  std::fflush(stdout);
  FILE* pager = ::popen(command.c_str(), "w");
  if (pager == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), pager);
  const int status = ::pclose(pager);
  // The shell exits with 127 when it cannot find the command. Any other status, failures included,
  // counts as shown.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

// Pages text that is already safe to show.
void Page(std::string shown, bool terminal) {
  // Adds a final line break so the last line ends properly.
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  const std::string command = terminal ? PagerCommand() : "";
  if (!command.empty() && Pipe(command, shown)) return;
  Print(shown);
}

}  // namespace

std::string PagerCommand() {
  // A blank PAGER counts as unset.
  if (const char* pager = std::getenv("PAGER"); pager && !util::TrimSpace(pager).empty()) {
    return pager;
  }
  return OnPath("less") ? "less -R" : "";
}

void ShowInPager(const std::string& text, const TerminalStyle& style) {
  Page(style.terminal ? Visible(text) : text, style.terminal);
}

void ShowLastToolOutput(const RunRecall& recall, const TerminalStyle& style) {
  if (recall.tool.empty()) {
    Print("  Ninguna herramienta se ha usado todavía\n");
    return;
  }
  ShowInPager("🔧 " + recall.tool_label + "\n\n" + recall.tool_output, style);
}

void ShowReasoning(const RunRecall& recall, const TerminalStyle& style) {
  if (recall.reasoning.empty()) {
    Print("  El modelo no razonó en la última respuesta\n");
    return;
  }
  std::string text = "💭 razonó " + std::to_string(recall.reasoning_seconds) + " s\n\n";
  const std::string body = style.terminal ? Visible(recall.reasoning) : recall.reasoning;
  // Without color no escape codes are added.
  if (!style.color) {
    Page(text + body, style.terminal);
    return;
  }
  // Dimmed line by line, so that a pager keeps it on every page.
  for (const auto& line : util::Split(body, "\n")) text += "\x1b[2m" + line + "\x1b[0m\n";
  Page(text, style.terminal);
}

}  // namespace zumi::cli
