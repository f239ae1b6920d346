#include "server/session_api.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "agent/approval.h"
#include "app/defaults.h"
#include "app/sessions.h"
#include "config/approval.h"
#include "server/event_ids.h"
#include "server/query.h"
#include "server/responses.h"
#include "server/tool_fields.h"
#include "session/session_writer.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace zumi::server {
namespace {

using util::Json;
using util::OrderedJson;

constexpr std::string_view kSessionPrefix = "/api/session/";

void MethodNotAllowed(Response& response) { WriteError(response, 405, "method not allowed"); }

OrderedJson Status(const char* status) { return OrderedJson{{"status", status}}; }

// The "limit" parameter of `query`: `fallback` when absent, none when it is
// not a whole number from 1 to `max`.
std::optional<size_t> PageLimit(std::string_view query, size_t fallback, size_t max) {
  auto text = QueryParam(query, "limit");
  if (!text) return fallback;
  if (text->empty() || text->size() > 6) return std::nullopt;
  size_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

void WriteBadLimit(Response& response, size_t max) {
  WriteError(response, 400, "invalid limit: a whole number from 1 to " + std::to_string(max));
}

// {"data": page, "nextCursor": cursor or null}: callers that read "data"
// alone see the first page, as before.
OrderedJson PageOf(OrderedJson data, const std::string& next_cursor) {
  OrderedJson out = DataOf(std::move(data));
  out["nextCursor"] = next_cursor.empty() ? OrderedJson(nullptr) : OrderedJson(next_cursor);
  return out;
}

// GET "/api/session": a page of the sessions, newest first. "limit" (1 to
// kMaxSessionPage, kSessionPage by default), "before" (the "nextCursor" of
// the previous page), "q" (words of the title or of a message),
// "include=forks" (forks too, which the page shows beside their sources) and
// "archived" ("only" the archived ones, "exclude" them; both by default).
void SessionPageList(Services& services, const Request& request, Response& response) {
  session::SessionPageQuery query;
  query.roots_only = QueryParam(request.query, "include") != "forks";
  const std::string archived = QueryParam(request.query, "archived").value_or("");
  if (archived == "only") {
    query.archived = session::ArchivedFilter::kOnly;
  } else if (archived == "exclude") {
    query.archived = session::ArchivedFilter::kExclude;
  } else if (!archived.empty() && archived != "include") {
    return WriteError(response, 400, "archived must be one of: only, exclude, include");
  }
  auto limit = PageLimit(request.query, kSessionPage, kMaxSessionPage);
  if (!limit) return WriteBadLimit(response, kMaxSessionPage);
  query.limit = *limit;
  query.cursor = QueryParam(request.query, "before").value_or("");
  query.text = std::string(util::TrimSpace(QueryParam(request.query, "q").value_or("")));
  auto page = services.opened.store().ListPage(query);
  if (page.err.kind == ErrorKind::kInvalidArgument) {
    return WriteError(response, 400, page.err.message);
  }
  if (page.err) return WriteFailure(response, page.err);
  // Written straight from the rows: the list is the page's most frequent
  // request. The same text as PageOf over the sessions' ToJson.
  std::string body;
  body.reserve(64 + page.value.sessions.size() * 256);
  body += "{\"data\":[";
  for (size_t i = 0; i < page.value.sessions.size(); ++i) {
    if (i > 0) body += ',';
    session::AppendJson(body, page.value.sessions[i]);
  }
  body += "],\"nextCursor\":";
  if (page.value.next_cursor.empty()) {
    body += "null";
  } else {
    util::AppendJsonString(body, page.value.next_cursor);
  }
  body += '}';
  WriteJSONText(response, std::move(body));
}

// The "approval" member of a request body: none when absent or null, an
// error naming the three modes when it is anything but one of them.
Result<std::optional<config::ApprovalMode>> ApprovalMember(const Json& body) {
  using R = Result<std::optional<config::ApprovalMode>>;
  if (!body.is_object()) return {};
  auto member = body.find("approval");
  if (member == body.end() || member->is_null()) return {};
  const auto mode =
      member->is_string() ? config::ParseApprovalMode(member->get<std::string>()) : std::nullopt;
  if (!mode) {
    return R::Fail(Error(ErrorKind::kInvalidArgument,
                         std::string("approval must be one of: ") + config::kApprovalModeNames));
  }
  return {mode, {}};
}

// The approval mode of a session's runs: its own, else providers.json's,
// else auto (an API client that chose nothing). A misspelt file means ask.
config::ApprovalMode SessionApproval(Services& services, const session::Session& session) {
  if (auto own = config::ParseApprovalMode(session.approval)) return *own;
  const std::string& configured = services.opened.keys()->approval();
  if (configured.empty()) return config::ApprovalMode::kAuto;
  return config::ParseApprovalMode(configured).value_or(config::ApprovalMode::kAsk);
}

void SessionList(Services& services, const Request& request, Response& response) {
  if (request.method == "GET") {
    SessionPageList(services, request, response);
  } else if (request.method == "POST") {
    // An optional {"approval": "ask"|"auto"|"full"} sets the session's mode.
    auto parsed = util::ReadJsonDocument(request.body, {.strict_utf8 = true});
    auto approval = ApprovalMember(parsed.err ? Json() : parsed.value);
    if (approval.err) return WriteError(response, 400, approval.err.message);
    auto created =
        app::CreateSession(services.opened, session::ModelRef{app::kDefaultModel, "", ""});
    if (created.err) return WriteFailure(response, created.err);
    if (approval.value) {
      created.value.approval = config::ApprovalModeName(*approval.value);
      if (Error err =
              services.opened.store().SetApproval(created.value.id, created.value.approval)) {
        return WriteFailure(response, err);
      }
    }
    WriteJSON(response, DataOf(session::ToJson(created.value)));
  } else {
    MethodNotAllowed(response);
  }
}

// The prompt text of {"prompt":{"text":…}}; none when the body does not
// decode into that shape (missing or null members read as empty).
std::optional<std::string> PromptText(const std::string& body) {
  auto parsed = util::ReadJsonDocument(body, {.strict_utf8 = true});
  if (parsed.err) return std::nullopt;
  const Json& doc = parsed.value;
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return std::nullopt;
  auto prompt = doc.find("prompt");
  if (prompt == doc.end() || prompt->is_null()) return std::string();
  if (!prompt->is_object()) return std::nullopt;
  auto text = prompt->find("text");
  if (text == prompt->end() || text->is_null()) return std::string();
  if (!text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

void Prompt(Services& services, PromptRuns& runs, const std::string& id, const Request& request,
            Response& response) {
  if (request.method != "POST") return MethodNotAllowed(response);
  auto text = PromptText(request.body);
  if (!text) return WriteError(response, 400, "invalid JSON");
  auto submitted = app::SubmitPrompt(services.opened, id, *text);
  if (submitted.err.kind == ErrorKind::kInvalidArgument) {
    return WriteError(response, 400, submitted.err.message);
  }
  if (submitted.err) return WriteFailure(response, submitted.err);
  const config::ApprovalMode approval = SessionApproval(services, submitted.value);
  // The prompt just stored is the session's newest message: the run's
  // snapshot (and a second tab) show it at once.
  std::optional<session::Message> prompt;
  auto newest = services.opened.store().GetMessagePage(id, 1, "");
  if (!newest.err && !newest.value.messages.empty() && newest.value.messages[0].role == "user") {
    prompt = std::move(newest.value.messages[0]);
  }
  if (Error err = runs.Start(id, app::ModelOf(submitted.value), services.opened.keys()->Snapshot(),
                             approval, prompt)) {
    return WriteError(response, 500, err.message);
  }
  WriteJSON(response, Status("accepted"));
}

// POST …/compact: the session's model summarises its history now. 409 while
// a run holds the session.
void Compact(Services& services, const std::string& id, const Request& request,
             Response& response) {
  if (request.method != "POST") return MethodNotAllowed(response);
  auto found = services.opened.store().Get(id);
  if (found.err.kind == ErrorKind::kNotFound) return WriteError(response, 404, "session not found");
  if (found.err) return WriteFailure(response, found.err);
  session::ModelRef model{app::kDefaultModel, "", ""};
  if (found.value.model && !found.value.model->id.empty()) model = *found.value.model;
  agent::RunRequest run = services.opened.NewRunRequest(id, model);
  run.api_keys = services.opened.RunKeys(services.opened.keys()->Snapshot(), model);
  agent::BusPublisher publisher(services.opened.bus());
  const agent::CompactOutcome outcome = agent::CompactHistory(run, publisher);
  using Status = agent::CompactOutcome::Status;
  switch (outcome.status) {
    case Status::kDone:
      return WriteJSON(response,
                       OrderedJson{{"status", "compacted"}, {"messages", outcome.messages}});
    case Status::kBusy:
      return WriteError(response, 409, "session is busy");
    case Status::kNotFound:
      return WriteError(response, 404, "session not found");
    case Status::kFailed:
      return WriteFailure(response, outcome.error);
  }
}

// Whether a tool result of `messages` answers a call that no assistant
// message among them made.
bool LacksCalls(const std::vector<session::Message>& messages) {
  std::vector<std::string> calls;
  for (const auto& m : messages) {
    for (const auto& call : m.tool_calls) calls.push_back(call.id);
    if (m.role == "tool" && std::find(calls.begin(), calls.end(), m.tool_call_id) == calls.end()) {
      return true;
    }
  }
  return false;
}

// GET /api/session/{id}/message: the newest messages, oldest first; "limit"
// (1 to kMaxMessagePage, kMessagePage by default) and "before" (the
// "nextCursor" of the previous page: the id of its oldest message) reach
// older ones; "after" (a message id) gives only the messages stored after
// it, with "more": true when "limit" cut them short. A page without
// messages is null. A page never starts with tool results: it reaches back
// to the assistant message that made the calls. Tool results carry their
// "tool" fields (server/tool_fields.h); the newest page (neither cursor)
// carries "run", the snapshot of the session's going run or null.
void Messages(Services& services, PromptRuns& runs, const std::string& id, const Request& request,
              Response& response) {
  if (request.method != "GET") return MethodNotAllowed(response);
  auto limit = PageLimit(request.query, kMessagePage, kMaxMessagePage);
  if (!limit) return WriteBadLimit(response, kMaxMessagePage);
  const std::string before = QueryParam(request.query, "before").value_or("");
  const std::string after = QueryParam(request.query, "after").value_or("");
  if (!before.empty() && !after.empty()) {
    return WriteError(response, 400, "before and after cannot be used together");
  }
  session::SQLiteSessionStore& store = services.opened.store();
  auto page = after.empty() ? store.GetMessagePage(id, *limit, before)
                            : store.GetMessagesAfter(id, *limit, after);
  if (page.err.kind == ErrorKind::kInvalidArgument) {
    return WriteError(response, 400, page.err.message);
  }
  if (page.err) return WriteFailure(response, page.err);
  std::vector<session::Message>& messages = page.value.messages;
  std::vector<session::Message> earlier;
  if (after.empty()) {
    constexpr size_t kReachBack = 16;
    while (!messages.empty() && messages.front().role == "tool" &&
           !page.value.next_cursor.empty()) {
      auto older = store.GetMessagePage(id, kReachBack, page.value.next_cursor);
      if (older.err) return WriteFailure(response, older.err);
      std::vector<session::Message>& read = older.value.messages;
      // From the newest message that is not a result on: the calls' message.
      size_t from = 0;
      for (size_t i = read.size(); i > 0; --i) {
        if (read[i - 1].role != "tool") {
          from = i - 1;
          break;
        }
      }
      messages.insert(messages.begin(), std::make_move_iterator(read.begin() + from),
                      std::make_move_iterator(read.end()));
      page.value.next_cursor = from > 0 ? messages.front().id : older.value.next_cursor;
    }
  } else if (!messages.empty() && LacksCalls(messages)) {
    auto older = store.GetMessagePage(id, kMessagePage, messages.front().id);
    if (older.err) return WriteFailure(response, older.err);
    earlier = std::move(older.value.messages);
  }
  OrderedJson out;
  if (after.empty()) {
    out =
        PageOf(messages.empty() ? OrderedJson(nullptr) : MessagesWithToolFields(messages, earlier),
               page.value.next_cursor);
  } else {
    out = PageOf(
        messages.empty() ? OrderedJson(nullptr) : MessagesWithToolFields(messages, earlier), "");
    out["more"] = !page.value.next_cursor.empty();
  }
  if (before.empty() && after.empty()) out["run"] = runs.snapshots().Snapshot(id);
  WriteJSON(response, out);
}

// GET /api/session/{id}/run: {"data": the snapshot of the session's going
// run, or null}.
void RunSnapshot(PromptRuns& runs, const std::string& id, const Request& request,
                 Response& response) {
  if (request.method != "GET") return MethodNotAllowed(response);
  WriteJSON(response, DataOf(runs.snapshots().Snapshot(id)));
}

void SessionItself(Services& services, const std::string& id, const Request& request,
                   Response& response) {
  if (request.method == "GET") {
    auto found = services.opened.store().Get(id);
    if (found.err.kind == ErrorKind::kNotFound) {
      return WriteError(response, 404, "session not found");
    }
    if (found.err) return WriteFailure(response, found.err);
    WriteJSON(response, session::ToJson(found.value));
  } else if (request.method == "PATCH") {
    auto parsed = util::ReadJsonDocument(request.body, {.strict_utf8 = true});
    if (!parsed.err && parsed.value.is_object()) {
      // {"approval": …} sets the mode of later runs; {"model": {"id",
      // "providerId", "variant"}} chooses their model (one without an id is
      // ignored, one the catalog does not offer refused with its close
      // names). Both are checked before anything changes, so that a refused
      // body changes nothing.
      auto approval = ApprovalMember(parsed.value);
      if (approval.err) return WriteError(response, 400, approval.err.message);
      auto model = parsed.value.find("model");
      if (model != parsed.value.end()) {
        auto ref = session::ModelRefFromJson(*model);
        if (!ref.err && !ref.value.id.empty()) {
          Error err = app::SetSessionModel(services.opened, id, ref.value);
          if (err.kind == ErrorKind::kInvalidArgument) {
            return WriteError(response, 400, err.message);
          }
          if (err) return WriteFailure(response, err);
        }
      }
      if (approval.value) {
        if (Error err = services.opened.store().SetApproval(
                id, config::ApprovalModeName(*approval.value))) {
          return WriteFailure(response, err);
        }
      }
      auto title = parsed.value.find("title");
      if (title != parsed.value.end() && title->is_string()) {
        auto updated = services.opened.store().UpdateSession(id, title->get<std::string>(), "");
        if (updated.err) return WriteFailure(response, updated.err);
      }
      // {"archived": true|false} archives the session or brings it back.
      auto archived = parsed.value.find("archived");
      if (archived != parsed.value.end() && archived->is_boolean()) {
        auto updated = services.opened.store().UpdateSession(
            id, "", archived->get<bool>() ? session::kStatusArchived : session::kStatusActive);
        if (updated.err) return WriteFailure(response, updated.err);
        if (!updated.value) return WriteError(response, 404, "session not found");
      }
    }
    WriteJSON(response, Status("ok"));
  } else if (request.method == "DELETE") {
    if (Error err = services.opened.store().Delete(id)) return WriteFailure(response, err);
    WriteJSON(response, Status("deleted"));
  } else {
    MethodNotAllowed(response);
  }
}

// {"decision": "once"|"session"|"deny", "message": "…"} for the call
// `call_id` that waits in session `id`.
void AnswerPermission(PromptRuns& runs, const std::string& id, const std::string& call_id,
                      const Request& request, Response& response) {
  auto parsed = util::ReadJsonDocument(request.body, {.strict_utf8 = true});
  if (parsed.err || !parsed.value.is_object()) return WriteError(response, 400, "invalid JSON");
  const Json& body = parsed.value;
  auto decision = body.find("decision");
  std::optional<agent::Answer> answer;
  if (decision != body.end() && decision->is_string()) {
    answer = agent::ParseAnswer(decision->get<std::string>());
  }
  if (!answer) return WriteError(response, 400, "decision must be one of: once, session, deny");
  std::string message;
  if (auto m = body.find("message"); m != body.end() && !m->is_null()) {
    if (!m->is_string()) return WriteError(response, 400, "message must be a string");
    message = m->get<std::string>();
  }
  switch (runs.permissions().Answer(id, call_id, {*answer, std::move(message)})) {
    case PendingPermissions::Outcome::kAnswered:
      return WriteJSON(response, Status("answered"));
    case PendingPermissions::Outcome::kUnknown:
      return WriteError(response, 404, "no permission request waits for this call");
    case PendingPermissions::Outcome::kAlreadyAnswered:
      return WriteError(response, 409, "permission request already answered");
  }
}

void SessionTree(Services& services, PromptRuns& runs, const Request& request, Response& response) {
  const auto segments =
      util::Split(std::string_view(request.path).substr(kSessionPrefix.size()), "/");
  const std::string& id = segments[0];
  if (id.empty()) return WriteError(response, 400, "missing session id");
  const std::string action = segments.size() > 1 ? segments[1] : "";
  if (action == "archive") {
    if (request.method != "POST") return MethodNotAllowed(response);
    if (Error err = services.opened.store().Archive(id)) return WriteFailure(response, err);
    return WriteJSON(response, Status("archived"));
  }
  if (action == "fork") {
    if (request.method != "POST") return MethodNotAllowed(response);
    // An optional {"messageId": …} forks the conversation up to that message;
    // an optional {"title": …} names the fork (else "<source title> (fork)").
    std::string through, title;
    auto parsed = util::ReadJsonDocument(request.body, {.strict_utf8 = true});
    if (!parsed.err && parsed.value.is_object()) {
      for (auto [name, out] : {std::pair{"messageId", &through}, std::pair{"title", &title}}) {
        auto member = parsed.value.find(name);
        if (member != parsed.value.end() && member->is_string()) *out = member->get<std::string>();
      }
    }
    auto forked = through.empty() ? services.opened.store().Fork(id)
                                  : services.opened.store().Fork(id, through);
    // A source or message that does not exist forks nothing: {"data":null}.
    if (forked.err.kind == ErrorKind::kNotFound) return WriteJSON(response, DataOf(nullptr));
    if (forked.err) return WriteFailure(response, forked.err);
    if (!util::TrimSpace(title).empty()) {
      auto named = services.opened.store().UpdateSession(forked.value.id, title, "");
      if (named.err) return WriteFailure(response, named.err);
      auto reread = services.opened.store().Get(forked.value.id);
      if (reread.err) return WriteFailure(response, reread.err);
      forked.value = std::move(reread.value);
    }
    return WriteJSON(response, DataOf(session::ToJson(forked.value)));
  }
  if (action == "cancel") {
    if (request.method != "POST") return MethodNotAllowed(response);
    runs.Cancel(id);
    return WriteJSON(response, Status("ok"));
  }
  if (action == "permission") {
    if (request.method != "POST") return MethodNotAllowed(response);
    const std::string call_id = segments.size() > 2 ? segments[2] : "";
    if (call_id.empty() || segments.size() > 3) return WriteError(response, 404, "not found");
    return AnswerPermission(runs, id, call_id, request, response);
  }
  if (action == "message") return Messages(services, runs, id, request, response);
  if (action == "run") return RunSnapshot(runs, id, request, response);
  if (action == "prompt") return Prompt(services, runs, id, request, response);
  if (action == "compact") return Compact(services, id, request, response);
  SessionItself(services, id, request, response);
}

}  // namespace

namespace {

// "id: <id>\ndata: <json>\n\n", appended to `out`.
void AppendFrame(std::string& out, const bus::EventBus& bus, const bus::EncodedEvent& event) {
  out += "id: ";
  out += EventId(bus, event.seq());
  out += "\ndata: ";
  out += *event;
  out += "\n\n";
}

}  // namespace

void ServeEventStream(bus::EventBus& bus, const Request& request, Response& response,
                      Stream& stream, std::chrono::milliseconds ping_interval) {
  response.status = 200;
  response.SetHeader("Content-Type", "text/event-stream");
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Connection", "keep-alive");
  stream.TakeOver();

  // Where the client stopped: the header a browser sends when it reconnects,
  // else the "after" parameter of a page that read a run snapshot.
  std::string resume_from = request.Header("Last-Event-ID");
  if (resume_from.empty()) resume_from = QueryParam(request.query, "after").value_or("");
  bus::EventBus::Resumed resumed;
  std::string greeting = ": connected\n\n";
  if (resume_from.empty()) {
    resumed.subscription = bus.Subscribe();
  } else {
    // An id from elsewhere is later than every number of this bus: a gap.
    const auto seq = EventSeq(bus, resume_from);
    resumed = bus.SubscribeAfter(seq.value_or(std::numeric_limits<uint64_t>::max()));
    if (resumed.gap) {
      // The client cannot know what it missed: it reloads what it shows,
      // then follows the live events, which come after this frame's id.
      resumed.missed.clear();
      greeting += "id: " + EventId(bus, resumed.last) + "\ndata: " +
                  bus::EncodeEvent(kEventStreamReset, util::Json{{"lastEventId", resume_from}}) +
                  "\n\n";
    }
  }
  auto& subscription = resumed.subscription;
  struct Unsubscribe {
    bus::EventBus& bus;
    const std::string& id;
    ~Unsubscribe() { bus.Unsubscribe(id); }
  } unsubscribe{bus, subscription.id};

  bus::EventQueue& queue = *subscription.events;
  // Closed by the bus (a stalled client) or at hang-up; either way the
  // stream ends, and a write blocked on a client that stopped reading must
  // fail now rather than whenever the client wakes up.
  queue.SetCloseHook([&stream] { stream.Shutdown(); });
  struct ClearHook {
    bus::EventQueue& queue;
    ~ClearHook() { queue.SetCloseHook(nullptr); }
  } clear_hook{queue};
  auto hang_up_watch = stream.WatchHangUp([&queue] { queue.Close(); });

  // Subscribed first, so that a client that saw the greeting misses no event
  // published after it.
  std::string out = ResponseHead(response) + greeting;
  for (const auto& event : resumed.missed) AppendFrame(out, bus, event);
  resumed.missed.clear();
  if (!stream.Write(out)) return;
  while (!queue.closed()) {
    bus::EncodedEvent event = queue.PopFor(ping_interval);
    if (!event) {
      if (queue.closed()) return;
      if (!stream.Write(": ping\n\n")) return;
      continue;
    }
    out.clear();
    AppendFrame(out, bus, event);
    if (!stream.Write(out)) return;
  }
}

void InstallSessionRoutes(Router& router, Services& services, PromptRuns& runs) {
  router.Handle("/api/session", [&services](const Request& req, Response& resp, Stream&) {
    SessionList(services, req, resp);
  });
  router.Handle(std::string(kSessionPrefix),
                [&services, &runs](const Request& req, Response& resp, Stream&) {
                  SessionTree(services, runs, req, resp);
                });
  router.Handle("/api/run", [&runs](const Request& req, Response& resp, Stream&) {
    if (req.method != "GET") return MethodNotAllowed(resp);
    OrderedJson list = OrderedJson::array();
    for (const auto& id : runs.RunningSessions()) list.push_back(id);
    // The runs that wait for a user's answer, with what they ask.
    OrderedJson waiting = OrderedJson::array();
    for (const auto& r : runs.permissions().Waiting()) {
      waiting.push_back(OrderedJson{{"sessionId", r.session_id},
                                    {"callId", r.call_id},
                                    {"tool", r.tool},
                                    {"arguments", r.arguments},
                                    {"reason", r.reason},
                                    {"preview", r.preview}});
    }
    OrderedJson out = DataOf(std::move(list));
    out["waiting"] = std::move(waiting);
    WriteJSON(resp, out);
  });
  router.Handle("/api/event", [&services](const Request& req, Response& resp, Stream& stream) {
    ServeEventStream(services.opened.bus(), req, resp, stream, services.event_ping_interval);
  });
}

}  // namespace zumi::server
