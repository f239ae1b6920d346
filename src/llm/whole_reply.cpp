/*
 * Reads a reply that came as one JSON document into a WholeReply, reusing the stream decoder for
 * error reports and token usage, then taking content, reasoning, finish reason and tool calls from
 * the first choice only.
 */
#include "llm/whole_reply.h"

#include "llm/stream_chunk.h"
#include "util/json.h"

namespace zumi::llm {

WholeReply DecodeWholeReply(std::string_view body) {
  WholeReply out;
  // Parsed without exceptions: a malformed body gives a discarded value, which is not an object,
  // so the reply stays kUnreadable.
  const util::Json doc = util::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;

  // The stream decoder's reading of error reports and usage applies as is.
  const std::string compact = util::EncodeJson(doc);
  // DecodePayload takes text, so the tree is written out again compactly before it is read.
  DecodedPayload decoded = DecodePayload(compact);
  if (decoded.kind == DecodedPayload::kError) {
    out.kind = WholeReply::kError;
    out.error = std::move(decoded.error);
    out.status = decoded.status;
    return out;
  }
  out.usage = decoded.usage;

  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) {
    // A body with usage but no choices still counts as a reply; with neither it stays kUnreadable.
    if (out.usage) out.kind = WholeReply::kReply;
    return out;
  }
  out.kind = WholeReply::kReply;
  const util::Json& choice = (*choices)[0];
  out.finish_reason = util::StringMember(choice, "finish_reason");
  if (!choice.is_object()) return out;
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return out;
  out.content = util::StringMember(*message, "content");
  out.reasoning = util::StringMember(*message, "reasoning_content");
  auto calls = message->find("tool_calls");
  if (calls == message->end() || !calls->is_array()) return out;
  for (const auto& call : *calls) {
    if (!call.is_object()) continue;
    ToolCallData info;
    info.id = util::StringMember(call, "id");
    // The type is always set to "function", whatever the server sent.
    info.type = "function";
    if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
      info.function.name = util::StringMember(*fn, "name");
      // Text arguments are kept as they are, objects and arrays are written out compactly, and a
      // number, boolean or null leaves them empty.
      if (auto args = fn->find("arguments"); args != fn->end()) {
        if (args->is_string()) {
          info.function.arguments = args->get<std::string>();
        } else if (args->is_structured()) {
          info.function.arguments = util::EncodeJson(*args);
        }
      }
    }
    out.tool_calls.push_back(std::move(info));
  }
  return out;
}

}  // namespace zumi::llm
