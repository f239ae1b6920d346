// Delegation to sub-agents is prepared, not present: the record a delegating
// tool will keep of each delegation. Nothing creates one yet.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace zumi::agent {

struct DelegationInfo {
  std::string id;                 // "id"
  std::string agent_id;           // "agentId"
  std::string objective;          // "objective"
  std::string child_session_id;   // "childSessionId"
  std::string parent_session_id;  // "parentSessionId"
  std::string status;             // "status"
  int64_t start_time = 0;         // "startTime"
  int64_t last_activity = 0;      // "lastActivity"
  int message_count = 0;          // "messageCount"
  std::string result;             // "result", left out when empty
  std::string error;              // "error", left out when empty
  std::string cancel_reason;      // "cancelReason", left out when empty
};

util::OrderedJson ToJson(const DelegationInfo& info);

}  // namespace zumi::agent
