/*
 * Puts an MCP server's question to the person at the terminal. AskAtTerminal writes the server's
 * message and reads lines with ReadLine until a yes or a no comes. After a yes it walks the
 * schema's properties, prompting for each with a label built from its title or key, description,
 * enum options and default. Value turns each answer into a JSON value stored under the property's
 * key; a line Value refuses asks the same field again, and an empty line leaves the field out. End
 * of input at any prompt returns the default-constructed declined answer.
 */
#include "cli/elicit_prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cli/approval_prompt.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

using util::Json;

// One line without its break; none at the end of the input.
std::optional<std::string> ReadLine(int in) {
  // Reads one byte per call, so nothing after the line break is taken from the descriptor and
  // later input stays there for the next read.
  std::string line;
  char c;
  while (true) {
    const ssize_t n = ::read(in, &c, 1);
    // A signal that interrupts the read retries it instead of ending the line.
    if (n < 0 && errno == EINTR) continue;
    // At end of input or on a read error, a partial last line is still returned; only an empty one
    // yields none.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

// `text` as the value of a field of `type`; none when it is not one.
std::optional<Json> Value(const std::string& type, const Json& field, const std::string& text) {
  if (type == "boolean") {
    // Booleans reuse the permission-answer parser: a "once" answer becomes true and any other
    // accepted answer false, while a session answer or unparsable text is refused, so the field is
    // asked again.
    auto answer = ParsePermissionAnswer(text);
    if (!answer || *answer == agent::Answer::kSession) return std::nullopt;
    return Json(*answer == agent::Answer::kOnce);
  }
  if (type == "integer" || type == "number") {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Refuses text where nothing was parsed or something trails the number: "12" passes, while "12
    // kg" and "abc" fail.
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    if (type == "integer") {
      // An integer must survive a round trip through int64_t: "3" and "1e3" give 3 and 1000, while
      // "3.5" is refused.
      if (v != static_cast<double>(static_cast<int64_t>(v))) return std::nullopt;
      return Json(static_cast<int64_t>(v));
    }
    return Json(v);
  }
  // For other types an enum limits the answer to one of its string options, matched exactly
  // (letter case included); without an enum any text is stored as a string.
  if (field.contains("enum") && field["enum"].is_array()) {
    for (const auto& option : field["enum"]) {
      if (option.is_string() && option.get<std::string>() == text) return Json(text);
    }
    return std::nullopt;
  }
  return Json(text);
}

}  // namespace

mcp::ElicitAnswer AskAtTerminal(const mcp::ElicitRequest& request, int in,
                                const std::function<void(std::string_view)>& write) {
  mcp::ElicitAnswer declined;
  write("\n  ❓ El servidor MCP " + request.server + " pregunta: " + request.message +
        "\n  ¿Responder? [s]í / [n]o ");
  // Asks again until a yes or a no; any other answer, a session answer included, repeats the
  // question.
  while (true) {
    auto line = ReadLine(in);
    if (!line) return declined;
    auto answer = ParsePermissionAnswer(*line);
    if (answer == agent::Answer::kDeny) return declined;
    if (answer == agent::Answer::kOnce) break;
    write("  ¿Responder? [s]í / [n]o ");
  }
  // From here the answer is accepted with an empty content object; a schema without an object of
  // properties is accepted with nothing filled in.
  mcp::ElicitAnswer accepted{"accept", Json::object()};
  const Json& schema = request.schema;
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) {
    return accepted;
  }
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
    const Json& field = it.value();
    const std::string type = util::StringMember(field, "type");
    std::string label = util::StringMember(field, "title");
    if (label.empty()) label = it.key();
    const std::string description = util::StringMember(field, "description");
    if (!description.empty()) label += " (" + description + ")";
    if (field.contains("enum") && field["enum"].is_array()) {
      std::vector<std::string> options;
      for (const auto& o : field["enum"]) {
        if (o.is_string()) options.push_back(o.get<std::string>());
      }
      label += " {" + util::Join(options, ", ") + "}";
    }
    if (type == "boolean") label += " [s/n]";
    if (field.contains("default")) {
      const Json& d = field["default"];
      // A string default is shown bare and any other default as encoded JSON, so a default of 5
      // adds " [5]".
      label += " [" + (d.is_string() ? d.get<std::string>() : util::EncodeJson(d)) + "]";
    }
    while (true) {
      write("  " + label + ": ");
      auto line = ReadLine(in);
      // End of input in the middle of the form declines the whole answer, and the fields already
      // filled are dropped.
      if (!line) return declined;
      const std::string text(util::TrimSpace(*line));
      if (text.empty()) break;  // the default, or nothing
      // A value Value refuses loops back to this field's prompt.
      if (auto value = Value(type, field, text)) {
        accepted.content[it.key()] = *value;
        break;
      }
    }
  }
  return accepted;
}

}  // namespace zumi::cli
