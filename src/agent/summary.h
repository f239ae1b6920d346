// The summary a model writes of older messages, so that a long session's
// requests carry it instead of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/client.h"
#include "session/message.h"
#include "util/context.h"

namespace zumi::agent {

// A stored summary is cut to this many bytes.
inline constexpr size_t kMaxSummaryBytes = 8000;

// What a summary request goes to.
struct SummaryModel {
  llm::Client* client = nullptr;
  std::string api_base;
  std::string api_key;
  std::string model_id;
};

// The text of the summarising request: the summary so far (when any), then
// the messages it must take in as "Usuario:", "Asistente:", "Herramienta:"
// and "Resultado:" lines; each message cut to a few thousand bytes and the
// whole to `max_bytes`, its newest part kept.
std::string SummaryInput(const std::string& previous, const std::vector<session::Message>& messages,
                         size_t max_bytes);

// One request with a fixed summarising instruction and SummaryInput as the
// user's message, no tools; the reply's text, cut to kMaxSummaryBytes. An
// empty reply, a stream error or a refused request is an error.
Result<std::string> WriteSummary(const SummaryModel& model, const util::Context& ctx,
                                 const std::string& previous,
                                 const std::vector<session::Message>& messages, size_t max_bytes);

}  // namespace zumi::agent
