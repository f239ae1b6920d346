// From the stored conversation to the messages of a model request, with the
// oldest part replaced by a short summary when the history is too long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/types.h"
#include "session/message.h"

namespace zumi::agent {

// A message's estimated token count: its content length in bytes / 4.
int64_t EstimateTokens(const session::Message& message);
int64_t EstimateTokens(const std::vector<session::Message>& messages);

// When the running estimate from the oldest message first exceeds `budget`
// at a message other than the first, the messages before it are replaced by
// one "system" message summarising them ("[resumen de mensajes anteriores]"
// and a line per message, at most 2000 bytes plus "\n... (resumen
// truncado)"); the rest is kept whole. Otherwise the input comes back as is.
std::vector<session::Message> CompactMessages(const std::vector<session::Message>& messages,
                                              int64_t budget);

// The request messages: the system prompt first, then every message as
// stored (role, content, tool-call id, tool calls without their state). An
// assistant message with tool calls and no content is sent with content null.
std::vector<llm::ChatMessage> BuildLLMMessages(const std::string& system_prompt,
                                               const std::vector<session::Message>& messages);

}  // namespace zumi::agent
