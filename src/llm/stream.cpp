#include "llm/stream.h"

#include <utility>
#include <vector>

#include "llm/stream_chunk.h"

namespace zumi::llm {
namespace {

constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

StreamDecoder::StreamDecoder(Sink sink) : sink_(std::move(sink)) {}

bool StreamDecoder::Feed(std::string_view bytes) {
  while (!over_ && !bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const size_t line_bytes = partial_.size() + (nl == std::string_view::npos ? bytes.size() : nl);
    if (line_bytes > kMaxLineBytes) {
      LineTooLong();
      break;
    }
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

void StreamDecoder::LineTooLong() {
  std::string().swap(partial_);
  Send(LLMChunk::Err("stream line exceeds 32 MB"));
  over_ = true;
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
  DecodedPayload decoded = DecodePayload(payload);
  if (decoded.kind == DecodedPayload::kError) {
    std::string text = "API error: " + decoded.error;
    Send(LLMChunk::Err(decoded.status != 0 ? Error::Status(decoded.status, std::move(text))
                                           : Error(std::move(text))));
    over_ = true;
    return;
  }
  if (decoded.kind != DecodedPayload::kChoice) return;
  StreamChoice& choice = decoded.choice;

  const bool had_content = !choice.content.empty();
  if (had_content && !Send(LLMChunk::Text(std::move(choice.content)))) return;
  if (!choice.reasoning.empty() && !Send(LLMChunk::Reasoning(std::move(choice.reasoning)))) return;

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
    if (!had_content) Send(LLMChunk::Done());
  }
}

}  // namespace zumi::llm
