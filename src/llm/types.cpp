/*
 * Turns the chat records into JSON in two ways: the ToJson overloads build ordered trees, and
 * EncodeChatRequest writes a request body straight to text, with the same keys in the same order
 * as ToJson of the request. ToOrdered copies a generic value into the ordered kind so it can sit
 * inside those trees. FindNonFinite walks a tree for NaN or infinities, which EncodeChatRequest
 * refuses before it writes anything. The LLMChunk factories each set the type and the one member
 * it names.
 */
#include "llm/types.h"

#include <cmath>
#include <string>
#include <vector>

namespace zumi::llm {
namespace {

// Generic values keep their sorted member order inside the ordered record.
util::OrderedJson ToOrdered(const util::Json& value) {
  // Recurses through arrays and objects so every nested value is converted; null, and any kind not
  // listed here, comes out as null.
  switch (value.type()) {
    case util::Json::value_t::object: {
      util::OrderedJson out = util::OrderedJson::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = ToOrdered(it.value());
      return out;
    }
    case util::Json::value_t::array: {
      util::OrderedJson out = util::OrderedJson::array();
      for (const auto& item : value) out.push_back(ToOrdered(item));
      return out;
    }
    case util::Json::value_t::string:
      return value.get_ref<const std::string&>();
    case util::Json::value_t::boolean:
      return value.get<bool>();
    case util::Json::value_t::number_integer:
      return value.get<int64_t>();
    case util::Json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case util::Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// Only called with a value already known not to be finite, so anything that is not NaN is named by
// its sign alone: negative infinity gives "-Inf".
std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The first number that JSON cannot carry, as text; empty when there is none.
std::string FindNonFinite(const util::OrderedJson& value) {
  // Depth first, in array order and member order, so the first bad number met wins: for [1, {"a":
  // NaN, "b": -Inf}] the result is "NaN". Integers can never be non-finite, so only floats are
  // tested.
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? "" : NonFiniteText(v);
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (std::string bad = FindNonFinite(item); !bad.empty()) return bad;
    }
  }
  return "";
}

}  // namespace

// Each factory below starts from a default chunk, sets `type` to its kChunk* value and fills only
// the matching member, which keeps the one-member-per-type rule of LLMChunk.
LLMChunk LLMChunk::Text(std::string text) {
  LLMChunk c;
  c.type = kChunkText;
  c.text = std::move(text);
  return c;
}

LLMChunk LLMChunk::Reasoning(std::string reasoning) {
  LLMChunk c;
  c.type = kChunkReasoning;
  c.reasoning = std::move(reasoning);
  return c;
}

LLMChunk LLMChunk::ToolCall(ToolCallData call) {
  LLMChunk c;
  c.type = kChunkToolCall;
  c.tool_call = std::move(call);
  return c;
}

LLMChunk LLMChunk::Err(Error error) {
  LLMChunk c;
  c.type = kChunkError;
  c.error = std::move(error);
  return c;
}

LLMChunk LLMChunk::Done() {
  LLMChunk c;
  c.type = kChunkDone;
  return c;
}

LLMChunk LLMChunk::Usage(UsageCounts usage) {
  LLMChunk c;
  c.type = kChunkUsage;
  c.usage = usage;
  return c;
}

// Keys go out as id, type, function{name, arguments}; the arguments are already JSON text and are
// written as a string, not parsed.
util::OrderedJson ToJson(const ToolCallData& call) {
  util::OrderedJson fn = util::OrderedJson::object();
  fn["name"] = call.function.name;
  fn["arguments"] = call.function.arguments;
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = std::move(fn);
  return out;
}

// The key order role, content, reasoning_content, tool_call_id, tool_calls is the one
// EncodeChatRequest writes by hand; a change here has to be made there too, or the two encodings
// drift apart. Content is written even when it is null.
util::OrderedJson ToJson(const ChatMessage& message) {
  util::OrderedJson out = util::OrderedJson::object();
  out["role"] = message.role;
  out["content"] = ToOrdered(message.content);
  if (!message.reasoning_content.empty()) out["reasoning_content"] = message.reasoning_content;
  if (!message.tool_call_id.empty()) out["tool_call_id"] = message.tool_call_id;
  if (!message.tool_calls.empty()) {
    util::OrderedJson calls = util::OrderedJson::array();
    for (const auto& call : message.tool_calls) calls.push_back(ToJson(call));
    out["tool_calls"] = std::move(calls);
  }
  return out;
}

util::OrderedJson ToJson(const ToolDefinition& tool) {
  util::OrderedJson fn = util::OrderedJson::object();
  fn["name"] = tool.function.name;
  fn["description"] = tool.function.description;
  fn["parameters"] = schema::ToJson(tool.function.parameters);
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = tool.type;
  out["function"] = std::move(fn);
  return out;
}

util::OrderedJson ToJson(const ChatRequest& request) {
  util::OrderedJson out = util::OrderedJson::object();
  out["model"] = request.model;
  util::OrderedJson messages = util::OrderedJson::array();
  for (const auto& m : request.messages) messages.push_back(ToJson(m));
  out["messages"] = std::move(messages);
  if (request.temperature) out["temperature"] = *request.temperature;
  if (request.stream) out["stream"] = true;
  // stream_options goes out whenever include_usage is set, whether or not stream is.
  if (request.include_usage) out["stream_options"] = {{"include_usage", true}};
  if (!request.tools.empty()) {
    util::OrderedJson tools = util::OrderedJson::array();
    for (const auto& t : request.tools) tools.push_back(ToJson(t));
    out["tools"] = std::move(tools);
  }
  return out;
}

// Uses camelCase keys ("toolCall", "cacheReadInput") and writes the tool call inline with the same
// three keys as ToJson(ToolCallData). Empty text or reasoning is left out, so a text chunk holding
// "" carries only its type.
util::OrderedJson ToJson(const LLMChunk& chunk) {
  util::OrderedJson out = util::OrderedJson::object();
  out["type"] = chunk.type;
  if (!chunk.text.empty()) out["text"] = chunk.text;
  if (!chunk.reasoning.empty()) out["reasoning"] = chunk.reasoning;
  if (chunk.tool_call) {
    util::OrderedJson fn = util::OrderedJson::object();
    fn["name"] = chunk.tool_call->function.name;
    fn["arguments"] = chunk.tool_call->function.arguments;
    util::OrderedJson call = util::OrderedJson::object();
    call["id"] = chunk.tool_call->id;
    call["type"] = chunk.tool_call->type;
    call["function"] = std::move(fn);
    out["toolCall"] = std::move(call);
  }
  // Only the error's message goes out; whatever else the Error holds is dropped.
  if (chunk.error) out["error"] = chunk.error.message;
  if (chunk.usage) {
    out["usage"] = {{"input", chunk.usage->input},
                    {"output", chunk.usage->output},
                    {"reasoning", chunk.usage->reasoning},
                    {"cacheReadInput", chunk.usage->cache_read_input}};
  }
  return out;
}

Result<std::string> EncodeChatRequest(const ChatRequest& request) {
  // The text of EncodeJson(ToJson(request)), written straight from the
  // records: the whole history is encoded for every turn, and its tree cost
  // a copy of every message and an allocation per member.
  //
  // The writer would print a non-finite number as null; the provider would
  // then see a value nobody chose, so refuse instead. Looked for in the
  // tree's order: contents, temperature, the tools' parameters.
  std::string bad;
  // Only structured or float contents can hold a non-finite number, so strings and nulls skip the
  // copy into an ordered tree.
  for (const auto& m : request.messages) {
    if (m.content.is_structured() || m.content.is_number_float()) {
      bad = FindNonFinite(ToOrdered(m.content));
      if (!bad.empty()) break;
    }
  }
  // The bad.empty() test keeps a problem already found in the messages from being replaced.
  if (bad.empty() && request.temperature && !std::isfinite(*request.temperature)) {
    bad = NonFiniteText(*request.temperature);
  }
  std::vector<std::string> parameters;
  for (const auto& tool : request.tools) {
    // Each schema is turned to JSON once: it is checked here and its text kept in `parameters`,
    // which the writer below reuses by index, so both loops must walk the tools in the same order.
    const util::OrderedJson schema = schema::ToJson(tool.function.parameters);
    if (bad.empty()) bad = FindNonFinite(schema);
    parameters.push_back(util::EncodeJson(schema));
  }
  if (!bad.empty()) return Result<std::string>::Fail("json: unsupported value: " + bad);

  // A guess at the output's size so the string rarely grows: 256 for the fixed parts, 64 per
  // message and per tool call for keys and quoting, plus the text lengths; non-string contents
  // count nothing. Two messages of 100 and 50 characters give 256 + 164 + 114 = 534, and with an
  // eighth added for escapes 600 bytes are reserved.
  size_t size = 256;
  for (const auto& m : request.messages) {
    size += 64 + (m.content.is_string() ? m.content.get_ref<const std::string&>().size() : 0) +
            m.reasoning_content.size();
    for (const auto& call : m.tool_calls) size += 64 + call.function.arguments.size();
  }
  for (const auto& text : parameters) size += 256 + text.size();
  std::string out;
  out.reserve(size + size / 8);
  // Appends a key and a string value with a leading comma, so it may only follow a key already
  // written in the same object.
  auto member = [&out](const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    util::AppendJsonString(out, value);
  };
  out += "{\"model\":";
  util::AppendJsonString(out, request.model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < request.messages.size(); ++i) {
    const ChatMessage& m = request.messages[i];
    // The first element gets no comma before it; every later one does.
    out += i == 0 ? "{\"role\":" : ",{\"role\":";
    util::AppendJsonString(out, m.role);
    out += ",\"content\":";
    util::AppendJson(out, m.content);  // sorted members, as ToOrdered keeps them
    if (!m.reasoning_content.empty()) member("reasoning_content", m.reasoning_content);
    if (!m.tool_call_id.empty()) member("tool_call_id", m.tool_call_id);
    if (!m.tool_calls.empty()) {
      out += ",\"tool_calls\":[";
      for (size_t j = 0; j < m.tool_calls.size(); ++j) {
        const ToolCallData& call = m.tool_calls[j];
        out += j == 0 ? "{\"id\":" : ",{\"id\":";
        util::AppendJsonString(out, call.id);
        member("type", call.type);
        out += ",\"function\":{\"name\":";
        util::AppendJsonString(out, call.function.name);
        member("arguments", call.function.arguments);
        out += "}}";
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  if (request.temperature) {
    out += ",\"temperature\":";
    // The temperature is finite here, since the check above fails the request otherwise.
    out += util::FormatJsonNumber(*request.temperature);
  }
  if (request.stream) out += ",\"stream\":true";
  if (request.include_usage) out += ",\"stream_options\":{\"include_usage\":true}";
  if (!request.tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < request.tools.size(); ++i) {
      const ToolDefinition& tool = request.tools[i];
      out += i == 0 ? "{\"type\":" : ",{\"type\":";
      util::AppendJsonString(out, tool.type);
      out += ",\"function\":{\"name\":";
      util::AppendJsonString(out, tool.function.name);
      member("description", tool.function.description);
      out += ",\"parameters\":";
      out += parameters[i];
      out += "}}";
    }
    out += ']';
  }
  out += '}';
  // An empty error marks success.
  return {std::move(out), {}};
}

}  // namespace zumi::llm
