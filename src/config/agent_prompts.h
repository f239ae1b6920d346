// The system prompts of the default configuration's agents.
#pragma once

#include <string_view>

namespace zumi::config::detail {

// The prompt of the default agent `id` ("build", "chat", "prototyper", …);
// empty for "zumi" (DefaultSystemPrompt) and for unknown ids.
std::string_view AgentPrompt(std::string_view id);

}  // namespace zumi::config::detail
