/*
 * Converts a Session to its JSON object and back, handing the model member to ModelRef's pair of
 * functions. Writing always emits id, createdAt and updatedAt, and leaves out each empty string
 * and an absent model. Reading accepts that form back one member at a time.
 */
#include "session/session.h"

#include "session/json_fields.h"

namespace zumi::session {

util::OrderedJson ToJson(const Session& s) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = s.id;
  if (!s.title.empty()) out["title"] = s.title;
  if (!s.agent.empty()) out["agent"] = s.agent;
  if (s.model) out["model"] = ToJson(*s.model);
  if (!s.status.empty()) out["status"] = s.status;
  if (!s.parent_id.empty()) out["parentId"] = s.parent_id;
  if (!s.workspace_id.empty()) out["workspaceId"] = s.workspace_id;
  // The two times are written even when zero, so every written session carries both.
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  if (!s.approval.empty()) out["approval"] = s.approval;
  return out;
}

Result<Session> SessionFromJson(const util::Json& value) {
  using R = Result<Session>;
  using internal::ReadInt64;
  using internal::ReadString;
  if (Error err = internal::RequireObject(value, "session")) return R::Fail(err);
  Session s;
  if (Error err = ReadString(value, "id", s.id)) return R::Fail(err);
  if (Error err = ReadString(value, "title", s.title)) return R::Fail(err);
  if (Error err = ReadString(value, "agent", s.agent)) return R::Fail(err);
  // A missing or null model leaves s.model unset, so ToJson omits it again. A model that is
  // present but malformed fails the whole session with ModelRefFromJson's error, passed on without
  // wrapping.
  if (auto it = value.find("model"); it != value.end() && !it->is_null()) {
    auto m = ModelRefFromJson(*it);
    if (m.err) return R::Fail(m.err);
    s.model = std::move(m.value);
  }
  if (Error err = ReadString(value, "status", s.status)) return R::Fail(err);
  if (Error err = ReadString(value, "parentId", s.parent_id)) return R::Fail(err);
  if (Error err = ReadString(value, "workspaceId", s.workspace_id)) return R::Fail(err);
  if (Error err = ReadInt64(value, "createdAt", s.created_at)) return R::Fail(err);
  if (Error err = ReadInt64(value, "updatedAt", s.updated_at)) return R::Fail(err);
  if (Error err = ReadString(value, "approval", s.approval)) return R::Fail(err);
  return {std::move(s), {}};
}

}  // namespace zumi::session
