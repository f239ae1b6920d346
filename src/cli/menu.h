// The terminal's interactive face: the main menu, the conversation loop,
// the about box and the goodbye. Texts are Spanish, on standard output.
#pragma once

#include <string>

#include "cli/line_reader.h"
#include "cli/prompt_run.h"

namespace zumi::cli {

// Runs the menu until the user leaves (status 0) or the input ends. `port` is
// the web server's, should the user start it ("": the default); `options`
// apply to every prompt run from the menu.
int InteractiveMenu(const std::string& port, InputLines& reader,
                    const PromptRunOptions& options = {});

// How a conversation ended: back to the menu ("/volver", "/menu", the end of
// the input) or out of the program ("/salir", "/quit", after the goodbye).
enum class ConversationEnd { kBackToMenu, kQuit };

// One conversation, until the user leaves it.
ConversationEnd NewConversation(InputLines& reader, const PromptRunOptions& options = {});

void ShowAbout();

// The about box's address line: "  ║  " + address, padded so that the
// closing "║" stands where it does on the other lines of the box.
std::string AboutAddressLine(const std::string& address);

}  // namespace zumi::cli
