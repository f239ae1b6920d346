/*
 * Turns a tools/call result into the text the model reads. Each content item becomes its text or a
 * bracketed placeholder, joined by line breaks. Structured content is used as JSON when that gives
 * nothing, and the whole is cut to kMaxResultBytes. "isError" true turns it into a failure.
 */
#include "mcp/tool_result.h"

namespace zumi::mcp {

using util::Json;

size_t Base64Size(const std::string& data) {
  // Padding and line breaks carry no data: 4 characters hold 3 bytes.
  size_t chars = 0;
  // Counts only data characters; padding, spaces and line breaks are skipped. "aGk=" has 3 data
  // characters, so 3 * 3 / 4 = 2 bytes. The division rounds down.
  for (char c : data) {
    if (c != '=' && c != '\n' && c != '\r' && c != ' ') ++chars;
  }
  return chars * 3 / 4;
}

namespace {

std::string Binary(const std::string& what, const Json& item, const std::string& data_key) {
  std::string mime = util::StringMember(item, "mimeType");
  if (mime.empty()) mime = "unknown type";
  return "[" + what + ": " + mime + ", " +
         std::to_string(Base64Size(util::StringMember(item, data_key))) + " bytes]";
}

std::string ItemText(const Json& item) {
  const std::string type = util::StringMember(item, "type");
  if (type == "text") return util::StringMember(item, "text");
  if (type == "image" || type == "audio") return Binary(type, item, "data");
  // An embedded resource's text wins over its blob; one with neither shows only its uri.
  if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
    const Json& r = item["resource"];
    std::string out = "[resource: " + util::StringMember(r, "uri") + "]";
    if (r.contains("text") && r["text"].is_string())
      return out + "\n" + r["text"].get<std::string>();
    if (r.contains("blob")) return out + " " + Binary("blob", r, "blob");
    return out;
  }
  if (type == "resource_link") {
    std::string out = "[resource link: " + util::StringMember(item, "uri");
    const std::string name = util::StringMember(item, "name");
    if (!name.empty()) out += " (" + name + ")";
    return out + "]";
  }
  // Unknown types show as "[<type> item]", and an item without a type as "[content item]".
  return "[" + (type.empty() ? std::string("content") : type) + " item]";
}

}  // namespace

Result<std::string> ResultText(const Json& result) {
  std::string text;
  if (result.is_object() && result.contains("content") && result["content"].is_array()) {
    bool first = true;
    for (const auto& item : result["content"]) {
      if (!first) text += "\n";
      first = false;
      text += ItemText(item);
    }
  }
  // Structured content is used only when the content gave no text at all, including when its text
  // items are empty.
  if (text.empty() && result.is_object() && result.contains("structuredContent")) {
    text = util::EncodeJson(result["structuredContent"]);
  }
  if (text.size() > kMaxResultBytes) {
    size_t cut = kMaxResultBytes;
    // Never in the middle of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n...(truncated at 50000 chars)";
  }
  const bool failed = result.is_object() && result.contains("isError") &&
                      result["isError"].is_boolean() && result["isError"].get<bool>();
  // The cut applies to error text too. An error with no text gets a fixed message, so a failure
  // never carries an empty reason.
  if (failed) {
    return Result<std::string>::Fail(text.empty() ? "the tool reported an error" : text);
  }
  return {text, {}};
}

}  // namespace zumi::mcp
