// The built-in system prompt: what the model reads at the head of every run
// of an agent without a prompt of its own, and the prompt of the "zumi" agent
// of the default configuration. Kept here only, so both stay the same text.
#pragma once

#include <string_view>

namespace zumi::config {

// A Spanish Markdown operating manual for the engineering agent.
std::string_view DefaultSystemPrompt();

}  // namespace zumi::config
