// How much a run may do without asking: the approval mode, chosen by the
// command line, providers.json ("approval") or a web session.
#pragma once

#include <optional>
#include <string_view>

namespace zumi::config {

enum class ApprovalMode {
  kAsk,   // tools that change things ask first; read-only ones run
  kAuto,  // everything runs without asking (confined by the sandbox)
  kFull,  // everything runs without asking or confinement
};

// "ask", "auto" or "full" (exact, lower case); none for anything else.
std::optional<ApprovalMode> ParseApprovalMode(std::string_view name);

// The name ParseApprovalMode reads.
const char* ApprovalModeName(ApprovalMode mode);

// The names, for messages that list them: "ask, auto, full".
inline constexpr const char* kApprovalModeNames = "ask, auto, full";

// The one line shown when a run starts in kFull.
inline constexpr const char* kFullApprovalWarning =
    "⚠ Modo --approval full: las herramientas se ejecutan sin preguntar y sin aislamiento";

}  // namespace zumi::config
