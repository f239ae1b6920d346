#include "session/session_writer.h"

#include <string_view>

#include "util/json.h"

namespace zumi::session {
namespace {

// `"key":` and the string literal of `value`, after a comma.
void AppendMember(std::string& out, std::string_view key, const std::string& value) {
  out += ",\"";
  out += key;
  out += "\":";
  util::AppendJsonString(out, value);
}

}  // namespace

void AppendJson(std::string& out, const Session& s) {
  // The members ToJson writes, in its order, the optional ones when not empty.
  out += "{\"id\":";
  util::AppendJsonString(out, s.id);
  if (!s.title.empty()) AppendMember(out, "title", s.title);
  if (!s.agent.empty()) AppendMember(out, "agent", s.agent);
  if (s.model) {
    out += ",\"model\":{\"id\":";
    util::AppendJsonString(out, s.model->id);
    AppendMember(out, "providerId", s.model->provider_id);
    if (!s.model->variant.empty()) AppendMember(out, "variant", s.model->variant);
    out += '}';
  }
  if (!s.status.empty()) AppendMember(out, "status", s.status);
  if (!s.parent_id.empty()) AppendMember(out, "parentId", s.parent_id);
  if (!s.workspace_id.empty()) AppendMember(out, "workspaceId", s.workspace_id);
  out += ",\"createdAt\":";
  out += std::to_string(s.created_at);
  out += ",\"updatedAt\":";
  out += std::to_string(s.updated_at);
  if (!s.approval.empty()) AppendMember(out, "approval", s.approval);
  out += '}';
}

}  // namespace zumi::session
