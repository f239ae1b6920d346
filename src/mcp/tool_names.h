// The names under which MCP tools are offered to the model:
// "mcp__<server>__<tool>", limited to what the model APIs accept
// (^[a-zA-Z0-9_-]{1,64}$).
#pragma once

#include <set>
#include <string>

namespace zumi::mcp {

inline constexpr size_t kMaxToolNameBytes = 64;

// "mcp__<server>__<tool>" with every character outside [a-zA-Z0-9_-]
// replaced by "_", cut to kMaxToolNameBytes.
std::string ModelToolName(const std::string& server, const std::string& tool);

// `name`, or, when `taken` holds it already, the name with the first free
// suffix "_2", "_3", … (cut so that the whole stays within
// kMaxToolNameBytes).
std::string UniqueToolName(const std::string& name, const std::set<std::string>& taken);

}  // namespace zumi::mcp
