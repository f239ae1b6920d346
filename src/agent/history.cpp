#include "agent/history.h"

#include <algorithm>

#include "direct/direct_call.h"
#include "util/json.h"

namespace zumi::agent {
namespace {

constexpr size_t kSummaryLimit = 2000;
constexpr std::string_view kSummaryCut = "\n... (resumen truncado)";

// The longest start of `text` of at most `limit` bytes that ends on a
// character boundary.
size_t CharBoundaryAtOrBefore(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

// The first `limit` bytes of `text` (never splitting a character) and "..."
// when it is longer.
std::string Clip(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, CharBoundaryAtOrBefore(text, limit)) + "...";
}

// `text` cut to about `limit` bytes, its start and its end kept around a
// note of what was left out.
std::string CutMiddle(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  const size_t head = CharBoundaryAtOrBefore(text, limit / 2);
  size_t tail_start = text.size() - (limit - head);
  while (tail_start < text.size() &&
         (static_cast<unsigned char>(text[tail_start]) & 0xC0) == 0x80) {
    ++tail_start;
  }
  return text.substr(0, head) + "\n… [" + std::to_string(tail_start - head) +
         " bytes omitidos] …\n" + text.substr(tail_start);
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

// Where the unit holding messages[end - 1] begins: an assistant message with
// tool calls and the tool results after it go together.
size_t UnitStart(const std::vector<session::Message>& messages, size_t end) {
  size_t start = end - 1;
  while (start > 0 && messages[start].role == "tool") --start;
  if (messages[start].role == "assistant" && !messages[start].tool_calls.empty()) return start;
  return end - 1;
}

}  // namespace

int64_t EstimateTokens(const session::Message& message) {
  size_t bytes = message.content.size();
  for (const auto& call : message.tool_calls) {
    bytes += call.function.name.size() + call.function.arguments.size();
  }
  return static_cast<int64_t>(bytes / 4);
}

int64_t EstimateTokens(const std::vector<session::Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += EstimateTokens(m);
  return total;
}

size_t NewestFitting(const std::vector<session::Message>& messages, int64_t room) {
  size_t keep = messages.size();
  int64_t kept = 0;
  while (keep > 0) {
    const size_t start = UnitStart(messages, keep);
    int64_t unit = 0;
    for (size_t i = start; i < keep; ++i) unit += EstimateTokens(messages[i]);
    if (kept + unit > room) break;
    kept += unit;
    keep = start;
  }
  return keep;
}

size_t NewestUnitStart(const std::vector<session::Message>& messages) {
  return messages.empty() ? 0 : UnitStart(messages, messages.size());
}

std::vector<session::Message> CutToFit(const std::vector<session::Message>& messages, size_t start,
                                       int64_t room) {
  std::vector<session::Message> out(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                    messages.end());
  if (out.empty()) return out;
  const size_t share = static_cast<size_t>(std::max<int64_t>(room, 0)) * 4 / out.size();
  for (auto& m : out) m.content = CutMiddle(m.content, share > 64 ? share - 64 : 0);
  return out;
}

std::string TextSummary(const session::Message* first, size_t count) {
  std::vector<std::string> lines = {"[resumen de mensajes anteriores]"};
  for (size_t i = 0; i < count; ++i) AppendSummaryLines(first[i], lines);
  std::string summary;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) summary += '\n';
    summary += lines[i];
    // Lines past the limit would be cut away.
    if (summary.size() > kSummaryLimit) break;
  }
  if (summary.size() > kSummaryLimit) {
    summary.resize(CharBoundaryAtOrBefore(summary, kSummaryLimit));
    summary += kSummaryCut;
  }
  return summary;
}

std::vector<session::Message> CompactMessages(const std::vector<session::Message>& messages,
                                              int64_t budget) {
  if (EstimateTokens(messages) <= budget) return messages;
  // The newest units whole while they fit beside the summary.
  const int64_t room = std::max<int64_t>(budget - kTextSummaryTokens, 0);
  size_t keep = NewestFitting(messages, room);
  std::vector<session::Message> newest;
  if (keep == messages.size()) {
    // Even the newest unit alone is larger than the budget: it is kept with
    // each message cut to its share, start and end.
    keep = NewestUnitStart(messages);
    newest = CutToFit(messages, keep, room);
  } else {
    newest.assign(messages.begin() + static_cast<std::ptrdiff_t>(keep), messages.end());
  }
  if (keep == 0) return newest;

  std::vector<session::Message> out;
  out.reserve(newest.size() + 1);
  session::Message head;
  head.role = "system";
  head.content = TextSummary(messages.data(), keep);
  out.push_back(std::move(head));
  out.insert(out.end(), std::make_move_iterator(newest.begin()),
             std::make_move_iterator(newest.end()));
  return out;
}

namespace {

constexpr const char kNotRun[] = "not run: the run stopped before this call was executed";

// Arguments as a strict server accepts them: a JSON object text.
std::string ObjectArguments(const std::string& stored) {
  if (stored.empty()) return "{}";
  const util::Json parsed = util::Json::parse(stored, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? stored : "{}";
}

// The tool name in a stored result's header "[Tool NAME (ID)]".
std::string ToolNameOfResult(const std::string& content) {
  constexpr std::string_view kHead = "[Tool ";
  if (!content.starts_with(kHead)) return "";
  const size_t end = content.find(" (", kHead.size());
  if (end == std::string::npos) return "";
  return content.substr(kHead.size(), end - kHead.size());
}

// A stored assistant message the model wrote: a reply carries its provider
// and model; texts without them ("Session is busy: …", "Stream error: …")
// came from this program.
bool WrittenByModel(const session::Message& m) {
  return !m.tool_calls.empty() || m.interrupted ||
         (m.provider_meta && !m.provider_meta->model_id.empty());
}

// One message of a request, without calls or reasoning.
llm::ChatMessage ChatEntry(std::string role, util::Json content, std::string tool_call_id = "") {
  llm::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  return m;
}

class RequestBuilder {
 public:
  explicit RequestBuilder(const std::string& system_prompt) {
    out_.push_back(ChatEntry("system", system_prompt));
  }

  void Add(const session::Message& m, const session::Message* previous, bool current_turn) {
    if (m.role == "assistant") {
      AddAssistant(m, current_turn);
    } else if (m.role == "tool") {
      AddToolResult(m, previous);
    } else if (m.role == "user") {
      CloseOpenCalls();
      if (!out_.empty() && out_.back().role == "user" && out_.back().content.is_string()) {
        out_.back().content.get_ref<std::string&>() += "\n\n" + m.content;
      } else {
        out_.push_back(ChatEntry("user", m.content));
      }
    } else {
      CloseOpenCalls();
      out_.push_back(ChatEntry(m.role, m.content));
    }
  }

  std::vector<llm::ChatMessage> Finish() {
    CloseOpenCalls();
    return std::move(out_);
  }

 private:
  void AddAssistant(const session::Message& m, bool current_turn) {
    if (!WrittenByModel(m)) return;
    CloseOpenCalls();
    if (m.tool_calls.empty() && m.content.empty()) return;
    llm::ChatMessage cm;
    cm.role = "assistant";
    cm.content =
        m.content.empty() && !m.tool_calls.empty() ? util::Json(nullptr) : util::Json(m.content);
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
      const auto& call = m.tool_calls[i];
      std::string id = call.id;
      // Calls stored without an id still need one that their results can name.
      if (id.empty()) id = "call_" + m.id + "_" + std::to_string(i);
      cm.tool_calls.push_back(
          {id, "function", {call.function.name, ObjectArguments(call.function.arguments)}});
      open_.push_back({call.id, id});
    }
    // Reasoning models that think between tool calls expect their thinking
    // back within the same user turn.
    if (current_turn && !m.tool_calls.empty()) cm.reasoning_content = m.reasoning;
    out_.push_back(std::move(cm));
  }

  void AddToolResult(const session::Message& m, const session::Message* previous) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->stored_id == m.tool_call_id) {
        out_.push_back(ChatEntry("tool", m.content, it->sent_id));
        open_.erase(it);
        return;
      }
    }
    // A result nobody announced: a direct call, sent as the pair a model
    // would have made. Results of calls already answered are dropped.
    if (!m.tool_call_id.empty() && m.tool_call_id != "direct" &&
        std::find(answered_.begin(), answered_.end(), m.tool_call_id) != answered_.end()) {
      return;
    }
    CloseOpenCalls();
    std::string name = ToolNameOfResult(m.content);
    std::string args = "{}";
    if (previous != nullptr && previous->role == "user") {
      if (auto direct = direct::ParseDirectCall(previous->content)) {
        name = direct->tool_name;
        args = util::EncodeJson(direct->args);
      }
    }
    const std::string id = "call_" + (m.id.empty() ? std::to_string(out_.size()) : m.id);
    llm::ChatMessage call;
    call.role = "assistant";
    call.content = nullptr;
    call.tool_calls.push_back({id, "function", {name.empty() ? "unknown" : name, args}});
    out_.push_back(std::move(call));
    out_.push_back(ChatEntry("tool", m.content, id));
  }

  // Every announced call gets its one result: calls never run get a short one.
  void CloseOpenCalls() {
    for (const auto& call : open_) {
      out_.push_back(ChatEntry("tool", kNotRun, call.sent_id));
    }
    for (const auto& call : open_) answered_.push_back(call.stored_id);
    open_.clear();
  }

  struct OpenCall {
    std::string stored_id;
    std::string sent_id;
  };
  std::vector<llm::ChatMessage> out_;
  std::vector<OpenCall> open_;  // announced by the latest assistant message, not yet answered
  std::vector<std::string> answered_;  // ids already closed
};

}  // namespace

std::vector<llm::ChatMessage> BuildLLMMessages(const std::string& system_prompt,
                                               const std::vector<session::Message>& messages) {
  size_t turn_start = 0;  // the latest user message
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "user") turn_start = i;
  }
  RequestBuilder builder(system_prompt);
  for (size_t i = 0; i < messages.size(); ++i) {
    builder.Add(messages[i], i > 0 ? &messages[i - 1] : nullptr, i > turn_start);
  }
  return builder.Finish();
}

}  // namespace zumi::agent
