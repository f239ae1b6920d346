#include "llm/stream.h"

#include <utility>
#include <vector>

#include "util/json.h"

namespace zumi::llm {
namespace {

constexpr std::string_view kDataPrefix = "data: ";

struct ToolCallDelta {
  bool has_index = false;
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

struct Choice {
  std::string content;
  std::string reasoning;
  std::string finish_reason;
  std::vector<ToolCallDelta> tool_calls;
};

// Absent members and nulls read as empty; a member of the wrong kind makes
// the whole line undecodable, as a strict decoder would.
bool ReadString(const util::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  if (out) *out = it->get<std::string>();
  return true;
}

bool ReadToolCallDelta(const util::Json& v, ToolCallDelta* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (auto it = v.find("index"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    out->has_index = true;
    out->index = it->get<int64_t>();
  }
  if (!ReadString(v, "id", &out->id) || !ReadString(v, "type", nullptr)) return false;
  if (auto fn = v.find("function"); fn != v.end() && !fn->is_null()) {
    if (!fn->is_object()) return false;
    if (!ReadString(*fn, "name", &out->name) || !ReadString(*fn, "arguments", &out->arguments)) {
      return false;
    }
  }
  return true;
}

// `out` may be null: the choice is then only checked.
bool ReadChoice(const util::Json& v, Choice* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  Choice scratch;
  Choice& c = out ? *out : scratch;
  if (!ReadString(v, "finish_reason", &c.finish_reason)) return false;
  auto delta = v.find("delta");
  if (delta == v.end() || delta->is_null()) return true;
  if (!delta->is_object()) return false;
  if (!ReadString(*delta, "content", &c.content) ||
      !ReadString(*delta, "reasoning_content", &c.reasoning)) {
    return false;
  }
  if (auto calls = delta->find("tool_calls"); calls != delta->end() && !calls->is_null()) {
    if (!calls->is_array()) return false;
    for (const auto& item : *calls) {
      ToolCallDelta d;
      if (!ReadToolCallDelta(item, &d)) return false;
      c.tool_calls.push_back(std::move(d));
    }
  }
  return true;
}

// Providers report failures inside the stream in one of two shapes:
// {"error": {"message": M, …}} or {"object": "error", "message": M}.
// Returns M, or nothing when the payload is not an error report.
std::optional<std::string> ErrorMessage(const util::Json& obj) {
  if (auto err = obj.find("error"); err != obj.end()) {
    if (err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string() && !msg->get_ref<const std::string&>().empty()) {
        return msg->get<std::string>();
      }
      return util::EncodeJson(*err);
    }
    if (err->is_string() && !err->get_ref<const std::string&>().empty()) {
      return err->get<std::string>();
    }
  }
  if (auto kind = obj.find("object"); kind != obj.end() && kind->is_string() && *kind == "error") {
    auto msg = obj.find("message");
    if (msg != obj.end() && msg->is_string()) return msg->get<std::string>();
    return util::EncodeJson(obj);
  }
  return std::nullopt;
}

}  // namespace

StreamDecoder::StreamDecoder(Sink sink) : sink_(std::move(sink)) {}

bool StreamDecoder::Feed(std::string_view bytes) {
  while (!over_ && !bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    if (partial_.empty()) {
      ProcessLine(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      ProcessLine(line);
    }
    bytes.remove_prefix(nl + 1);
  }
  if (over_) partial_.clear();
  return !over_;
}

void StreamDecoder::EndOfBody() {
  partial_.clear();
  if (over_) return;
  over_ = true;
  if (!handed_on_) HandOnPending();
}

bool StreamDecoder::Send(LLMChunk chunk) {
  if (!sink_(std::move(chunk))) {
    over_ = true;
    return false;
  }
  return true;
}

bool StreamDecoder::HandOnPending() {
  std::map<int64_t, PendingCall> calls;
  calls.swap(pending_);
  for (auto& [key, call] : calls) {
    ToolCallInfo info;
    info.id = std::move(call.id);
    info.type = "function";
    info.function.name = std::move(call.name);
    info.function.arguments = std::move(call.arguments);
    if (!Send(LLMChunk::ToolCall(std::move(info)))) return false;
  }
  return true;
}

void StreamDecoder::ProcessLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) return;
  ProcessPayload(line.substr(kDataPrefix.size()));
}

void StreamDecoder::ProcessPayload(std::string_view payload) {
  if (payload == "[DONE]") {
    EndOfBody();
    return;
  }
  const util::Json json = util::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return;  // invalid JSON (discarded) or not a chunk
  if (std::optional<std::string> message = ErrorMessage(json)) {
    Send(LLMChunk::Err("API error: " + *message));
    over_ = true;
    return;
  }
  auto choices = json.find("choices");
  if (choices == json.end() || choices->is_null()) return;
  if (!choices->is_array() || choices->empty()) return;
  Choice choice;
  if (!ReadChoice((*choices)[0], &choice)) return;
  for (size_t i = 1; i < choices->size(); ++i) {
    if (!ReadChoice((*choices)[i], nullptr)) return;
  }

  if (!choice.content.empty() && !Send(LLMChunk::Text(choice.content))) return;
  if (!choice.reasoning.empty() && !Send(LLMChunk::Reasoning(choice.reasoning))) return;

  for (auto& delta : choice.tool_calls) {
    int64_t key = delta.index;
    if (!delta.has_index) {
      // One provider family sends each call whole and without an index;
      // joining them under index 0 would corrupt both calls.
      auto current = pending_.find(unindexed_key_);
      if (current != pending_.end() && !current->second.id.empty() && !delta.id.empty() &&
          current->second.id != delta.id) {
        unindexed_key_ = next_unindexed_key_++;
      }
      key = unindexed_key_;
    }
    PendingCall& call = pending_[key];
    if (!delta.id.empty()) call.id = std::move(delta.id);
    if (!delta.name.empty()) call.name = std::move(delta.name);
    if (!delta.arguments.empty()) call.arguments += delta.arguments;
  }

  if (choice.finish_reason == "tool_calls" && !pending_.empty() && !handed_on_) {
    handed_on_ = true;
    if (!HandOnPending()) return;
    if (choice.content.empty()) Send(LLMChunk::Done());
  }
}

}  // namespace zumi::llm
