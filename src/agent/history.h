// From the stored conversation to the messages of a model request, with the
// oldest part replaced by a short summary when the history is too long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/types.h"
#include "session/message.h"

namespace zumi::agent {

// A message's estimated token count: the bytes of its content and of its
// tool calls' names and arguments, / 4.
int64_t EstimateTokens(const session::Message& message);
int64_t EstimateTokens(const std::vector<session::Message>& messages);

// Messages whose estimate is over `budget` are made to fit it: the newest
// are kept whole while they fit, an assistant message with tool calls always
// together with the results that follow it; everything older is replaced by
// one "system" message summarising it ("[resumen de mensajes anteriores]"
// and a line per message, at most 2000 bytes plus "\n... (resumen
// truncado)"). When even the newest message (or call with its results) is
// larger than the budget, it is kept with its text cut in the middle, its
// start and end kept around "… [N bytes omitidos] …". Cuts never split a
// character. Messages within the budget come back as they are.
std::vector<session::Message> CompactMessages(const std::vector<session::Message>& messages,
                                              int64_t budget);

// What a textual summary may cost at most, in the estimate's tokens.
inline constexpr int64_t kTextSummaryTokens = (2000 + 64) / 4;

// The pieces of CompactMessages, for histories kept elsewhere:
// - where the newest messages that fit `room` tokens begin, calls together
//   with their results (messages.size() when not even the newest fits);
size_t NewestFitting(const std::vector<session::Message>& messages, int64_t room);
// - where the unit holding the newest message begins (a call and its results);
size_t NewestUnitStart(const std::vector<session::Message>& messages);
// - the messages from `start` on, each cut in the middle to its share of
//   `room` tokens;
std::vector<session::Message> CutToFit(const std::vector<session::Message>& messages, size_t start,
                                       int64_t room);
// - the textual summary of `count` messages from `first`.
std::string TextSummary(const session::Message* first, size_t count);

// The request messages: the system prompt first, then the stored messages in
// the form a strict server accepts (the stored records stay as they are):
// - an assistant message with tool calls and no content has content null;
//   call arguments are always a JSON object text ("{}" for anything else),
//   and a call without an id gets one;
// - assistant texts this program wrote itself (no provider metadata, no
//   calls, not interrupted: "Session is busy: …", "Stream error: …") and
//   empty ones are left out;
// - every tool result follows the assistant message that announced it; a
//   result nobody announced (a direct call) is preceded by an assistant
//   message announcing it, with the direct call's tool and arguments; every
//   announced call gets exactly one result, "not run: …" when it never ran;
// - user messages that end up adjacent are joined with a blank line;
// - an assistant message with tool calls after the latest user message
//   carries its stored reasoning as "reasoning_content".
std::vector<llm::ChatMessage> BuildLLMMessages(const std::string& system_prompt,
                                               const std::vector<session::Message>& messages);

}  // namespace zumi::agent
