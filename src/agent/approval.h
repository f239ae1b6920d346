// Asking before acting: which tool calls of a run need the user's yes (in
// the approval mode kAsk), who is asked (an Approver the caller supplies),
// and what "for this session" answers have allowed already.
//
// Read-only tools (read, glob, grep, code_rag) and bash commands that only
// read (tools::IsReadOnlyCommand) run unasked; every other tool asks: write,
// edit, bash, the skills' tools, and any tool added later.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/approval.h"
#include "sandbox/policy.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::agent {

class RunEvents;

// One call that waits for the user's answer; the data of "permission_asked".
struct PermissionRequest {
  std::string session_id;
  std::string call_id;
  std::string tool;
  std::string arguments;  // the call's JSON text, as the model wrote it
  std::string reason;     // why it asks, for the user (Spanish)
  // What the call would do: the command for bash, a unified diff for write
  // and edit, the arguments for other tools.
  std::string preview;
};

util::Json ToJson(const PermissionRequest& request);

enum class Answer {
  kOnce,     // run this call
  kSession,  // run it and, in this session, later calls of the tool (bash: of the commands)
  kDeny,     // refuse it; the model reads the optional message
};

// "once", "session", "deny"; none for anything else.
std::optional<Answer> ParseAnswer(std::string_view name);
const char* AnswerName(Answer answer);

struct Decision {
  Answer answer = Answer::kDeny;
  std::string message;  // with kDeny: the user's words for the model; may be empty
};

// Whoever answers for a run: the terminal, or the web server for its pages.
class Approver {
 public:
  virtual ~Approver() = default;
  // Makes `request` answerable, calls `announce` (which reports
  // "permission_asked", so that whoever sees it can answer at once), and
  // waits for the answer. When `stop` is requested (the run was cancelled)
  // it returns at once; what it returns then is ignored.
  virtual Decision Ask(const PermissionRequest& request, const std::function<void()>& announce,
                       std::stop_token stop) = 0;
};

// The "for this session" answers of every session, shared by the runs of a
// process; thread-safe. A tool is allowed whole, except bash, which is
// allowed per command name: a later command runs unasked only when every
// command it runs (tools::CommandNames) was allowed.
class SessionGrants {
 public:
  bool Covers(const std::string& session_id, const std::string& tool, const util::Json& args) const;
  // Returns false when nothing could be allowed (a bash command whose
  // command names cannot be told).
  bool Grant(const std::string& session_id, const std::string& tool, const util::Json& args);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> granted_;  // session → "tool" or "bash:<name>"
};

// The tool result of a refused call: "El usuario no lo permitió: <message>",
// or "El usuario no lo permitió" without one.
std::string DeniedResult(const std::string& message);

// The refusal of a call in kAsk that nobody can answer (no terminal, --json).
inline constexpr const char* kNobodyToAsk =
    "No se ejecutó: el modo de aprobación es ask y no hay nadie que pueda responder; "
    "usa --approval auto para ejecutar sin preguntar";

// Reason texts of the requests.
std::string ReasonFor(const std::string& tool);

// How an ApprovalGate decides and whom it asks.
struct ApprovalSettings {
  config::ApprovalMode mode = config::ApprovalMode::kAsk;
  // Null: nobody answers (asks are refused with kNobodyToAsk).
  Approver* approver = nullptr;
  // Null: "session" answers last for this gate only.
  SessionGrants* grants = nullptr;
  // Tools that always ask, whatever their name.
  std::set<std::string> skill_tools{};
  // Resolves the relative paths of write and edit for their previews, which
  // read only files of the work folder that `sandbox` (may be null) does not
  // hide.
  std::string work_dir{};
  const sandbox::Policy* sandbox = nullptr;
};

// A tool call as the gate weighs it.
struct CallToApprove {
  const std::string& id;
  const std::string& tool;
  const std::string& arguments;  // the JSON text as the model wrote it
  const util::Json& args;        // `arguments` decoded
};

// What a run's calls go through before they run.
class ApprovalGate {
 public:
  explicit ApprovalGate(ApprovalSettings settings);

  // Tools that only read by their provider's word (an MCP server's
  // readOnlyHint): they run unasked like the read-only built-ins.
  void TrustAsReadOnly(std::set<std::string> tools) { read_only_tools_ = std::move(tools); }

  // Whether the call needs an answer in this mode, before any grant.
  bool NeedsAsking(const std::string& tool, const util::Json& args) const;

  // Lets the call run (no error) or refuses it: the error's message is the
  // tool result the model reads; kind kCancelled when the run was stopped
  // while waiting. Reports "permission_asked" before waiting and
  // "permission_answered" after.
  Error Check(RunEvents& events, const CallToApprove& call, const std::stop_token& stop);

 private:
  std::string Preview(const std::string& tool, const std::string& arguments,
                      const util::Json& args) const;

  config::ApprovalMode mode_;
  Approver* approver_;
  SessionGrants own_grants_;
  SessionGrants* grants_;
  std::set<std::string> skill_tools_;
  std::set<std::string> read_only_tools_;
  std::string work_dir_;
  const sandbox::Policy* sandbox_;
};

}  // namespace zumi::agent
