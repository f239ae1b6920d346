/*
 * Splits a chat-completions body into lines and events, or collects it whole when its first
 * non-blank line opens a JSON object, and hands every chunk to the sink in order. Feed decides the
 * format on that first line; ProcessPayload then decodes each "data:" payload through
 * DecodePayload, sends text and reasoning at once and gathers tool-call deltas in pending_ by key.
 * The pending calls go out once, either early when a choice ends with "tool_calls" or in Finish.
 * over_ is the shared stop flag: set by "[DONE]", an error, an over-long line or a refused chunk,
 * after which every entry point does nothing.
 */
#include "llm/stream.h"

#include <utility>
#include <vector>

#include "llm/stream_chunk.h"
#include "llm/whole_reply.h"
#include "util/id.h"
#include "util/json.h"

namespace zumi::llm {
namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr size_t kFirstLineShown = 200;

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// A zero status means the report named no HTTP code, so the error carries only its text.
Error StatusError(int status, std::string text) {
  return status != 0 ? Error::Status(status, std::move(text)) : Error(std::move(text));
}

}  // namespace

StreamDecoder::StreamDecoder(Sink sink) : sink_(std::move(sink)) {}

bool StreamDecoder::Feed(std::string_view bytes) {
  while (!over_ && !bytes.empty()) {
    if (format_ == Format::kWhole) {
      // In whole mode the limit covers the entire body so far, not one line; swapping with an
      // empty string releases the buffer, which clear would keep.
      if (whole_.size() + bytes.size() > kMaxLineBytes) {
        std::string().swap(whole_);
        LineTooLong();
        break;
      }
      whole_.append(bytes);
      break;
    }
    const size_t nl = bytes.find('\n');
    // Counts the stored part plus this piece up to, not including, the newline, and is checked
    // before anything is appended, so an over-long line is never held.
    const size_t line_bytes = partial_.size() + (nl == std::string_view::npos ? bytes.size() : nl);
    if (line_bytes > kMaxLineBytes) {
      LineTooLong();
      break;
    }
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    // With nothing stored the line is decoded straight from the caller's bytes, with no copy.
    if (partial_.empty()) {
      ProcessLine(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      // A moved-from string has an unspecified value; clearing makes it a valid empty start for
      // the next line.
      partial_.clear();
      ProcessLine(line);
    }
    // ProcessLine may have switched to whole mode; the next pass then appends the rest of these
    // bytes to whole_.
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
  if (over_) {
    partial_.clear();
    return;
  }
  // A body that is one JSON object with no newline never reached ProcessLine, so it is recognised
  // here.
  if (format_ == Format::kUnknown && TrimLeft(partial_).starts_with("{")) {
    format_ = Format::kWhole;
    whole_ = std::move(partial_);
  }
  // Whatever is still stored is a last line without "\n" and is dropped.
  partial_.clear();
  if (format_ == Format::kWhole) {
    ProcessWhole();
    return;
  }
  Finish();
}

bool StreamDecoder::Send(LLMChunk chunk) {
  if (!sink_(std::move(chunk))) {
    over_ = true;
    return false;
  }
  return true;
}

bool StreamDecoder::SendCall(ToolCallData call) {
  // Every call needs an id: its result must name it in the next request.
  if (call.id.empty()) call.id = util::NewID("call");
  call.type = "function";
  produced_ = true;
  return Send(LLMChunk::ToolCall(std::move(call)));
}

bool StreamDecoder::SendTextAndReasoning(std::string text, std::string reasoning) {
  if (!text.empty()) {
    produced_ = true;
    if (!Send(LLMChunk::Text(std::move(text)))) return false;
  }
  if (!reasoning.empty()) {
    produced_ = true;
    if (!Send(LLMChunk::Reasoning(std::move(reasoning)))) return false;
  }
  return true;
}

bool StreamDecoder::HandOnPending() {
  std::map<int64_t, PendingCall> calls;
  // Swapping empties pending_ before sending, so no call goes out twice even if the sink refuses
  // midway. The map yields ascending keys: indexed calls by index, then keys from 1<<40 in arrival
  // order.
  calls.swap(pending_);
  for (auto& [key, call] : calls) {
    ToolCallData info;
    info.id = std::move(call.id);
    info.function.name = std::move(call.name);
    info.function.arguments = std::move(call.arguments);
    if (!SendCall(std::move(info))) return false;
  }
  return true;
}

std::string StreamDecoder::EmptyReplyText() const {
  if (!recognised_) {
    if (first_line_.empty()) return "empty response from model (empty body)";
    return "unrecognised stream format (first line: " + first_line_ + ")";
  }
  if (finish_reason_.empty()) return "empty response from model";
  return "empty response from model (finish_reason: " + finish_reason_ + ")";
}

void StreamDecoder::Finish() {
  if (over_) return;
  // Setting over_ first makes a second call, such as EndOfBody after "[DONE]", do nothing.
  over_ = true;
  if (!handed_on_ && !HandOnPending()) return;
  if (!produced_) Send(LLMChunk::Err(EmptyReplyText()));
}

void StreamDecoder::ProcessLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (format_ == Format::kUnknown) {
    const std::string_view start = TrimLeft(line);
    if (start.empty()) return;
    first_line_ = std::string(start.substr(0, kFirstLineShown));
    if (start.front() == '{') {
      // A whole JSON reply: the rest of the body joins this line.
      format_ = Format::kWhole;
      whole_.assign(line);
      // Feed consumed this line's newline; putting it back keeps whole_ equal to the body as sent.
      whole_ += '\n';
      return;
    }
    format_ = Format::kEvents;
  }
  // Other event lines, such as "event:", "id:" or comments, carry nothing to decode.
  if (!line.starts_with(kDataPrefix)) return;
  line.remove_prefix(kDataPrefix.size());
  if (line.starts_with(' ')) line.remove_prefix(1);
  ProcessPayload(line);
}

void StreamDecoder::ProcessPayload(std::string_view payload) {
  if (payload == "[DONE]") {
    recognised_ = true;
    Finish();
    return;
  }
  DecodedPayload decoded = DecodePayload(payload);
  if (decoded.kind == DecodedPayload::kError) {
    Send(LLMChunk::Err(StatusError(decoded.status, "API error: " + decoded.error)));
    over_ = true;
    return;
  }
  if (decoded.usage) recognised_ = true;
  if (decoded.kind != DecodedPayload::kChoice) {
    if (decoded.usage) Send(LLMChunk::Usage(*decoded.usage));
    return;
  }
  recognised_ = true;
  StreamChoice& choice = decoded.choice;
  if (!choice.finish_reason.empty()) finish_reason_ = choice.finish_reason;

  // Taken before content is moved out below.
  const bool had_content = !choice.content.empty();
  if (!SendTextAndReasoning(std::move(choice.content), std::move(choice.reasoning))) return;

  for (auto& delta : choice.tool_calls) {
    int64_t key = delta.index;
    if (!delta.has_index) {
      // Some providers send each call whole and without an index; joining
      // them under one key would corrupt both calls.
      auto current = pending_.find(unindexed_key_);
      if (current != pending_.end()) {
        const PendingCall& open = current->second;
        const bool other_id = !open.id.empty() && !delta.id.empty() && open.id != delta.id;
        // Example: an open call with arguments "{}" and a delta with no id but name "g" starts a
        // new key, since "{}" already parses as complete JSON.
        const bool next_name = delta.id.empty() && !delta.name.empty() && !open.arguments.empty() &&
                               util::Json::accept(open.arguments);
        if (other_id || next_name) unindexed_key_ = next_unindexed_key_++;
      }
      key = unindexed_key_;
    }
    PendingCall& call = pending_[key];
    if (!delta.id.empty()) call.id = std::move(delta.id);
    if (!delta.name.empty()) call.name = std::move(delta.name);
    if (!delta.arguments.empty()) call.arguments += delta.arguments;
  }
  if (decoded.usage && !Send(LLMChunk::Usage(*decoded.usage))) return;

  if (choice.finish_reason == "tool_calls" && !pending_.empty() && !handed_on_) {
    handed_on_ = true;
    if (!HandOnPending()) return;
    // Done follows only when this payload carried no text.
    if (!had_content) Send(LLMChunk::Done());
  }
}

void StreamDecoder::ProcessWhole() {
  over_ = true;
  WholeReply reply = DecodeWholeReply(whole_);
  whole_.clear();
  switch (reply.kind) {
    case WholeReply::kError:
      Send(LLMChunk::Err(StatusError(reply.status, "API error: " + reply.error)));
      return;
    case WholeReply::kUnreadable:
      Send(LLMChunk::Err("unrecognised stream format (first line: " + first_line_ + ")"));
      return;
    case WholeReply::kReply:
      break;
  }
  if (!SendTextAndReasoning(std::move(reply.content), std::move(reply.reasoning))) return;
  for (auto& call : reply.tool_calls) {
    if (!SendCall(std::move(call))) return;
  }
  if (reply.usage && !Send(LLMChunk::Usage(*reply.usage))) return;
  // Set only after a decoded reply, so an empty one reports its finish reason rather than an
  // unrecognised format.
  recognised_ = true;
  finish_reason_ = reply.finish_reason;
  if (!produced_) Send(LLMChunk::Err(EmptyReplyText()));
}

}  // namespace zumi::llm
