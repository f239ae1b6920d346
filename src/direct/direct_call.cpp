#include "direct/direct_call.h"

#include <utility>

#include "util/strings.h"

namespace zumi::direct {
namespace {

// The tool names accepted as first word, with the argument that takes the
// rest of the message. Several are not registered tools; running one of those
// fails like any unknown tool.
constexpr std::pair<std::string_view, const char*> kDirectCallTable[] = {
    {"read", "filePath"},      {"write", "filePath"},      {"edit", "filePath"},
    {"bash", "command"},       {"grep", "pattern"},        {"glob", "pattern"},
    {"code_rag", "query"},     {"websearch", "query"},     {"webfetch", "url"},
    {"search_symbol", "name"}, {"trace_imports", "input"},
};

constexpr char kDirectCallMark = '!';

}  // namespace

const char* DirectCallArgumentKey(std::string_view tool_name) {
  for (const auto& [name, key] : kDirectCallTable) {
    if (name == tool_name) return key;
  }
  return nullptr;
}

std::optional<DirectCall> ParseDirectCall(std::string_view text) {
  std::string_view trimmed = util::TrimSpace(text);
  if (trimmed.empty() || trimmed.front() != kDirectCallMark) return std::nullopt;
  trimmed.remove_prefix(1);
  const size_t space = trimmed.find(' ');
  std::string_view first = trimmed.substr(0, space);
  std::string_view rest =
      space == std::string_view::npos ? std::string_view() : trimmed.substr(space + 1);
  std::string name = util::ToLowerAscii(util::TrimSpace(first));
  const char* key = DirectCallArgumentKey(name);
  if (key == nullptr) return std::nullopt;
  DirectCall call;
  call.tool_name = std::move(name);
  std::string_view arg = util::TrimSpace(rest);
  if (!arg.empty()) call.args[key] = std::string(arg);
  return call;
}

}  // namespace zumi::direct
