// A session: one stored conversation, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/message.h"
#include "session/model_ref.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::session {

inline constexpr const char* kStatusActive = "active";
inline constexpr const char* kStatusArchived = "archived";

struct Session {
  std::string id;                 // "id": "ses_…"
  std::string title;              // "title", left out when empty
  std::string agent;              // "agent", left out when empty: "zumi-cli", …
  std::optional<ModelRef> model;  // "model", left out when absent
  std::string status;             // "status", left out when empty: "active", "archived", …
  std::string parent_id;          // "parentId", left out when empty; set on forks
  std::string workspace_id;       // "workspaceId", left out when empty
  int64_t created_at = 0;         // "createdAt", always written (Unix ms)
  int64_t updated_at = 0;         // "updatedAt", always written (Unix ms)
  // "approval", left out when empty: the approval mode of the session's runs
  // ("ask", "auto", "full"); empty for the server's default.
  std::string approval;
  // Never serialized, and always empty in records the store returns: messages
  // are read with GetMessages.
  std::vector<Message> messages;

  bool operator==(const Session&) const = default;
};

util::OrderedJson ToJson(const Session& session);

// Reads the form above (unknown members ignored, missing or null ones left
// empty, a member of the wrong kind an error).
Result<Session> SessionFromJson(const util::Json& value);

}  // namespace zumi::session
