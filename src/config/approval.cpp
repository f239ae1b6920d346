/*
 * Converts approval modes to and from their lower-case names; for the three modes, each function
 * undoes the other.
 */
#include "config/approval.h"

namespace zumi::config {

std::optional<ApprovalMode> ParseApprovalMode(std::string_view name) {
  if (name == "ask") return ApprovalMode::kAsk;
  if (name == "auto") return ApprovalMode::kAuto;
  if (name == "full") return ApprovalMode::kFull;
  return std::nullopt;
}

const char* ApprovalModeName(ApprovalMode mode) {
  switch (mode) {
    case ApprovalMode::kAsk:
      return "ask";
    case ApprovalMode::kAuto:
      return "auto";
    case ApprovalMode::kFull:
      return "full";
  }
  // Reached only for a value outside the three enumerators, which is then named "ask".
  return "ask";
}

}  // namespace zumi::config
