/*
 * Converts each kind of memory entry to an ordered JSON object with camelCase keys in a fixed
 * order. Optional fields are left out when empty.
 */
#include "memory/system.h"

namespace zumi::memory {

util::OrderedJson ToJson(const WorkingMemoryEntry& e) {
  return {{"sessionId", e.session_id}, {"key", e.key},           {"value", e.value},
          {"createdAt", e.created_at}, {"updatedAt", e.updated_at}};
}

util::OrderedJson ToJson(const SemanticMemoryEntry& e) {
  util::OrderedJson out = {{"id", e.id},
                           {"content", e.content},
                           {"source", e.source},
                           {"confidence", e.confidence},
                           {"tags", e.tags}};
  if (!e.episode_id.empty()) out["episodeId"] = e.episode_id;
  out["createdAt"] = e.created_at;
  out["lastAccessedAt"] = e.last_accessed_at;
  out["accessCount"] = e.access_count;
  return out;
}

util::OrderedJson ToJson(const EpisodicMemoryEntry& e) {
  util::OrderedJson out = {{"id", e.id},
                           {"observation", e.observation},
                           {"action", e.action},
                           {"outcome", e.outcome}};
  if (!e.context.empty()) {
    auto parsed = util::ParseOrderedJson(e.context);
    // Context kept as raw text is embedded as JSON when it parses and as a plain string otherwise:
    // "{\"a\":1}" becomes an object, "not json" a string.
    out["context"] = parsed.err ? util::OrderedJson(e.context) : parsed.value;
  }
  out["tags"] = e.tags;
  out["importance"] = e.importance;
  out["sessionId"] = e.session_id;
  out["workspaceId"] = e.workspace_id;
  out["createdAt"] = e.created_at;
  return out;
}

util::OrderedJson ToJson(const DecisionEntry& e) {
  util::OrderedJson out = {{"id", e.id},
                           {"sessionId", e.session_id},
                           {"workspaceId", e.workspace_id},
                           {"turn", e.turn},
                           {"observation", e.observation}};
  // Leaves a key out when its string is empty. "decision", "importance" and "createdAt" are always
  // written, even when empty or zero.
  auto optional = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  optional("inference", e.inference);
  out["decision"] = e.decision;
  optional("alternatives", e.alternatives);
  optional("outcome", e.outcome);
  optional("outcomeDetail", e.outcome_detail);
  optional("toolName", e.tool_name);
  optional("toolArgs", e.tool_args);
  optional("context", e.context);
  out["importance"] = e.importance;
  out["createdAt"] = e.created_at;
  return out;
}

}  // namespace zumi::memory
