// The program's fixed choices, named once for both faces; the page asks the
// server for them.
#pragma once

namespace zumi::app {

// The model of a new session, and of a run whose session names none.
inline constexpr const char* kDefaultModel = "deepseek-v4-flash-free";
// The provider that serves the default model without a key.
inline constexpr const char* kDefaultProvider = "opencode";
// The agent that runs every session: its id, stored with each session as its
// agent, and the name the system prompt gives it.
inline constexpr const char* kAgentId = "zumi-cli";
inline constexpr const char* kAgentName = "ZUMI CLI";

}  // namespace zumi::app
