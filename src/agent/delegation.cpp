/*
 * Serialises a delegation record to an ordered JSON object, so the nine fields that are always
 * present keep, in the output, the order in which they are written here.
 */
#include "agent/delegation.h"

#include "util/clock.h"

namespace zumi::agent {

util::OrderedJson ToJson(const DelegationInfo& info) {
  util::OrderedJson out = {{"id", info.id},
                           {"agentId", info.agent_id},
                           {"objective", info.objective},
                           {"childSessionId", info.child_session_id},
                           {"parentSessionId", info.parent_session_id},
                           {"status", info.status},
                           {"startTime", info.start_time},
                           {"lastActivity", info.last_activity},
                           {"messageCount", info.message_count}};
  // An empty string counts as absent: such a field gets no key at all rather than an empty value.
  if (!info.result.empty()) out["result"] = info.result;
  if (!info.error.empty()) out["error"] = info.error;
  if (!info.cancel_reason.empty()) out["cancelReason"] = info.cancel_reason;
  return out;
}

}  // namespace zumi::agent
