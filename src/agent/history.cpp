#include "agent/history.h"

namespace zumi::agent {
namespace {

constexpr size_t kSummaryLimit = 2000;

// The first `limit` bytes of `text` and "..." when it is longer. Cuts count
// bytes and may split a multi-byte character.
std::string Clip(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "...";
}

void AppendSummaryLines(const session::Message& m, std::vector<std::string>& lines) {
  if (m.role == "user") {
    lines.push_back("Usuario: " + Clip(m.content, 80));
  } else if (m.role == "tool") {
    lines.push_back("  Resultado: " + Clip(m.content, 80));
  } else if (m.role == "assistant") {
    if (!m.tool_calls.empty()) {
      for (const auto& call : m.tool_calls) lines.push_back("→ Tool: " + call.function.name);
    } else if (!m.content.empty()) {
      lines.push_back("→ " + Clip(m.content, 100));
    }
  }
}

}  // namespace

int64_t EstimateTokens(const session::Message& message) {
  return static_cast<int64_t>(message.content.size() / 4);
}

int64_t EstimateTokens(const std::vector<session::Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += EstimateTokens(m);
  return total;
}

std::vector<session::Message> CompactMessages(const std::vector<session::Message>& messages,
                                              int64_t budget) {
  int64_t sum = 0;
  size_t cut = messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    sum += EstimateTokens(messages[i]);
    if (sum > budget) {
      cut = i;
      break;
    }
  }
  if (cut == messages.size() || cut == 0) return messages;

  std::vector<std::string> lines = {"[resumen de mensajes anteriores]"};
  for (size_t i = 0; i < cut; ++i) AppendSummaryLines(messages[i], lines);
  std::string summary;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) summary += '\n';
    summary += lines[i];
  }
  if (summary.size() > kSummaryLimit) {
    summary.resize(kSummaryLimit);
    summary += "\n... (resumen truncado)";
  }

  std::vector<session::Message> out;
  out.reserve(messages.size() - cut + 1);
  session::Message head;
  head.role = "system";
  head.content = std::move(summary);
  out.push_back(std::move(head));
  out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end());
  return out;
}

std::vector<llm::ChatMessage> BuildLLMMessages(const std::string& system_prompt,
                                               const std::vector<session::Message>& messages) {
  std::vector<llm::ChatMessage> out;
  out.reserve(messages.size() + 1);
  out.push_back({"system", system_prompt, "", {}});
  for (const auto& m : messages) {
    llm::ChatMessage cm;
    cm.role = m.role;
    cm.content =
        m.content.empty() && !m.tool_calls.empty() ? util::Json(nullptr) : util::Json(m.content);
    cm.tool_call_id = m.tool_call_id;
    for (const auto& call : m.tool_calls) {
      cm.tool_calls.push_back({call.id, call.type, {call.function.name, call.function.arguments}});
    }
    out.push_back(std::move(cm));
  }
  return out;
}

}  // namespace zumi::agent
