/*
 * Decides whether a tool call may run, asking the user through an Approver when the approval mode
 * is kAsk. Check drives the flow: NeedsAsking lets read-only tools and read-only bash commands
 * through, and SessionGrants::Covers lets through calls that an earlier "session" answer allowed.
 * Any other call becomes a PermissionRequest with a reason and a Preview, goes to the approver,
 * and has its question and answer reported through RunEvents. A "session" answer is recorded by
 * Grant under the same keys that Covers checks, which GrantKeys derives. The grants are either
 * shared between gates or owned by this gate alone.
 */
#include "agent/approval.h"

#include <sys/stat.h>

#include "agent/events.h"
#include "tools/read_only_command.h"
#include "util/file.h"
#include "util/line_diff.h"

namespace zumi::agent {
namespace {

bool ReadOnlyTool(const std::string& tool) {
  return tool == "read" || tool == "glob" || tool == "grep" || tool == "code_rag";
}

// An absent field, a field that is not a string, and args that are not an object all yield "", so
// callers cannot tell them apart from an empty string.
std::string StringArg(const util::Json& args, const char* name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// What "session" allows for one call: the tool, or bash's command names.
std::optional<std::vector<std::string>> GrantKeys(const std::string& tool, const util::Json& args) {
  // If CommandNames gives {"ls", "rm"}, the keys are "bash:ls" and "bash:rm". When the names
  // cannot be told, nullopt makes Covers answer false and Grant grant nothing.
  if (tool != "bash") return std::vector<std::string>{tool};
  auto names = tools::CommandNames(StringArg(args, "command"));
  if (!names) return std::nullopt;
  for (auto& n : *names) n = "bash:" + n;
  return names;
}

// Larger files are previewed as the edit alone.
constexpr off_t kMaxPreviewedFile = 4 << 20;

// The regular file at `path` as it is now; none when there is none or it is
// too large to compare (a device, a fifo, a folder are never read).
std::optional<std::string> CurrentContent(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so the type and size checked are those of the target; 4 << 20 is 4 MiB.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPreviewedFile) {
    return std::nullopt;
  }
  auto read = util::ReadFile(path);
  // A failed read counts as no file, so the preview falls back to the new-file diff or the bare
  // edit.
  if (read.err) return std::nullopt;
  return read.value;
}

}  // namespace

util::Json ToJson(const PermissionRequest& r) {
  return util::Json{{"sessionId", r.session_id}, {"callId", r.call_id}, {"tool", r.tool},
                    {"arguments", r.arguments},  {"reason", r.reason},  {"preview", r.preview}};
}

std::optional<Answer> ParseAnswer(std::string_view name) {
  if (name == "once") return Answer::kOnce;
  if (name == "session") return Answer::kSession;
  if (name == "deny") return Answer::kDeny;
  return std::nullopt;
}

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kOnce:
      return "once";
    case Answer::kSession:
      return "session";
    case Answer::kDeny:
      return "deny";
  }
  // Reached only for a value outside the three enumerators, which is then named as a refusal.
  return "deny";
}

bool SessionGrants::Covers(const std::string& session_id, const std::string& tool,
                           const util::Json& args) const {
  // The keys are worked out before the lock is taken, since parsing the command needs no shared
  // state.
  auto keys = GrantKeys(tool, args);
  if (!keys) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto granted = granted_.find(session_id);
  if (granted == granted_.end()) return false;
  for (const auto& key : *keys) {
    // Every key must already be granted, so a bash command with one allowed name and one new name
    // still asks.
    if (granted->second.count(key) == 0) return false;
  }
  return true;
}

bool SessionGrants::Grant(const std::string& session_id, const std::string& tool,
                          const util::Json& args) {
  auto keys = GrantKeys(tool, args);
  if (!keys) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates the session's set on its first grant, and the set ignores keys that are
  // already in it.
  granted_[session_id].insert(keys->begin(), keys->end());
  return true;
}

std::string DeniedResult(const std::string& message) {
  if (message.empty()) return "El usuario no lo permitió";
  return "El usuario no lo permitió: " + message;
}

std::string ReasonFor(const std::string& tool) {
  if (tool == "bash") return "Ejecutar un comando";
  if (tool == "write") return "Escribir un archivo";
  if (tool == "edit") return "Editar un archivo";
  return "Usar la herramienta " + tool;
}

ApprovalGate::ApprovalGate(ApprovalSettings settings)
    : mode_(settings.mode),
      approver_(settings.approver),
      grants_(settings.grants != nullptr ? settings.grants : &own_grants_),
      skill_tools_(std::move(settings.skill_tools)),
      work_dir_(std::move(settings.work_dir)),
      sandbox_(settings.sandbox) {}

bool ApprovalGate::NeedsAsking(const std::string& tool, const util::Json& args) const {
  // In every mode other than kAsk, no call is asked about.
  if (mode_ != config::ApprovalMode::kAsk) return false;
  // Skill tools are checked before the read-only sets, so a skill tool asks even when it is also
  // listed as read-only.
  if (skill_tools_.count(tool) > 0) return true;
  if (ReadOnlyTool(tool) || read_only_tools_.count(tool) > 0) return false;
  // A missing command reaches IsReadOnlyCommand as "".
  if (tool == "bash") return !tools::IsReadOnlyCommand(StringArg(args, "command"));
  return true;
}

std::string ApprovalGate::Preview(const std::string& tool, const std::string& arguments,
                                  const util::Json& args) const {
  if (tool == "bash") return StringArg(args, "command");
  if (tool != "write" && tool != "edit") return arguments;
  const std::string name = StringArg(args, "filePath");
  std::string path = name;
  // With work_dir "/w", "src/a.cc" becomes "/w/src/a.cc"; the diff headers keep the name as the
  // model wrote it.
  if (!path.empty() && path[0] != '/') path = work_dir_ + "/" + path;
  // Only a file of the work folder is read for the preview: the question
  // goes to every web client, and the path is the model's choice.
  const std::string real = sandbox::RealLocation(path);
  const bool readable = sandbox::SameOrBelow(real, sandbox::RealLocation(work_dir_)) &&
                        !(sandbox_ != nullptr && sandbox::Hides(*sandbox_, real));
  const std::optional<std::string> current =
      readable ? CurrentContent(path) : std::optional<std::string>();
  // With no readable file, before is empty, so a write shows all of its content as added, under a
  // /dev/null header.
  const std::string before = current.value_or("");
  std::string after;
  if (tool == "write") {
    after = StringArg(args, "content");
  } else {
    const std::string from = StringArg(args, "oldString"), to = StringArg(args, "newString");
    const bool all = args.is_object() && args.value("replaceAll", false) == true;
    // An empty oldString is never searched, because it would match at position 0.
    const size_t first = from.empty() ? std::string::npos : before.find(from);
    if (first == std::string::npos) {
      // Not in the file (or no file): the edit itself, without context.
      return util::UnifiedDiff(from, to, "a/" + name, "b/" + name);
    }
    after = before;
    // With replaceAll, the search resumes after the inserted text, so the new text is not replaced
    // again: "a" to "aa" on "a a" gives "aa aa". Without replaceAll, only the first match is
    // replaced.
    for (size_t at = first; at != std::string::npos;
         at = all ? after.find(from, at + to.size()) : std::string::npos) {
      after.replace(at, from.size(), to);
    }
  }
  return util::UnifiedDiff(before, after, current ? "a/" + name : "/dev/null", "b/" + name);
}

Error ApprovalGate::Check(RunEvents& events, const CallToApprove& call,
                          const std::stop_token& stop) {
  const std::string& call_id = call.id;
  const std::string& tool = call.tool;
  const std::string& arguments = call.arguments;
  const util::Json& args = call.args;
  const std::string& session_id = events.session_id();
  // Calls that need no answer, or that a grant covers, pass without any event.
  if (!NeedsAsking(tool, args) || grants_->Covers(session_id, tool, args)) return {};
  if (approver_ == nullptr) return Error(ErrorKind::kInvalidArgument, kNobodyToAsk);
  PermissionRequest request{session_id, call_id,         tool,
                            arguments,  ReasonFor(tool), Preview(tool, arguments, args)};
  Decision decision = approver_->Ask(
      request, [&events, &request] { events.PermissionAsked(request); }, stop);
  // The stop is checked before the decision is used, so whatever Ask returns after a cancel is
  // discarded and reported as "cancelled".
  if (stop.stop_requested()) {
    events.PermissionAnswered(call_id, "cancelled");
    return Error(ErrorKind::kCancelled, "interrupted while waiting for the user's answer");
  }
  events.PermissionAnswered(call_id, AnswerName(decision.answer));
  if (decision.answer == Answer::kDeny) {
    return Error(ErrorKind::kInvalidArgument, DeniedResult(decision.message));
  }
  // A false result from Grant is ignored: the call still runs this once.
  if (decision.answer == Answer::kSession) grants_->Grant(session_id, tool, args);
  return {};
}

}  // namespace zumi::agent
