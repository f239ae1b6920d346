/*
 * Builds the names under which MCP tools are offered to the model and makes them unique against
 * names already taken.
 */
#include "mcp/tool_names.h"

namespace zumi::mcp {
namespace {

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string ModelToolName(const std::string& server, const std::string& tool) {
  // Server "my files" and tool "read.file" give "mcp__my_files__read_file". A multi-byte UTF-8
  // character becomes one underscore per byte.
  std::string out = "mcp__" + server + "__" + tool;
  for (char& c : out) {
    if (!Allowed(c)) c = '_';
  }
  if (out.size() > kMaxToolNameBytes) out.resize(kMaxToolNameBytes);
  return out;
}

std::string UniqueToolName(const std::string& name, const std::set<std::string>& taken) {
  if (taken.count(name) == 0) return name;
  // Tries "_2", "_3", … and stops at the first not in `taken`. With "a" and "a_2" taken, it gives
  // "a_3". The base is cut first, so the suffix always fits.
  for (int n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    std::string candidate = name.substr(0, kMaxToolNameBytes - suffix.size()) + suffix;
    if (taken.count(candidate) == 0) return candidate;
  }
}

}  // namespace zumi::mcp
