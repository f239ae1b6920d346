// What a finished run leaves for a later look on request: the last tool's
// whole output ("/detalles") and the model's reasoning ("/razonamiento").
// The live printer fills it; a conversation keeps it between runs.
#pragma once

#include <string>

#include "cli/terminal.h"

namespace zumi::cli {

struct RunRecall {
  std::string tool;         // the last tool's name; "" when no tool ran
  std::string tool_label;   // its marker's text: the name and main argument
  std::string tool_output;  // its whole result, or its error text
  std::string reasoning;    // the reasoning of the last answer
  long reasoning_seconds = 0;
};

// "/detalles": the last tool's whole output through ShowInPager, or
// "  Ninguna herramienta se ha usado todavía" when no tool ran.
void ShowLastToolOutput(const RunRecall& recall, const TerminalStyle& style);

// "/razonamiento": the reasoning of the last answer, dimmed on a colour
// terminal, through ShowInPager; or "  El modelo no razonó en la última
// respuesta".
void ShowReasoning(const RunRecall& recall, const TerminalStyle& style);

// Shows `text` page by page on a terminal: through $PAGER (run by the
// shell) when set, else `less -R` when installed; printed on standard output
// when there is no terminal or no pager, or the pager could not start.
void ShowInPager(const std::string& text, const TerminalStyle& style);

// The pager command ShowInPager uses: $PAGER when set and not blank, else
// "less -R" when `less` is on $PATH, else "".
std::string PagerCommand();

}  // namespace zumi::cli
