// The terminal's interactive face: the main menu, from which conversations
// (cli/conversation.h) and the web server start, the about box and the
// goodbye. Texts are Spanish, on standard output.
#pragma once

#include <string>

#include "cli/line_reader.h"
#include "cli/prompt_run.h"

namespace zumi::cli {

// Runs the menu until the user leaves (status 0) or the input ends. `port` is
// the web server's, should the user start it ("": the default); `options`
// apply to every conversation started from the menu. With their
// continue_session or session_id a conversation on that session opens first
// (kExitFailed when it cannot). A line that is no choice is answered with
// the choices; choices stay out of a line editor's history. On a terminal
// (options.interrupts) the web server runs until Ctrl+C and the menu comes
// back; otherwise it runs for good.
int InteractiveMenu(const std::string& port, InputLines& reader,
                    const PromptRunOptions& options = {});

void ShowAbout();

// The about box's address line: "  ║  " + address, padded so that the
// closing "║" stands where it does on the other lines of the box.
std::string AboutAddressLine(const std::string& address);

}  // namespace zumi::cli
