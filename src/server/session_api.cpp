#include "server/session_api.h"

#include <string>
#include <vector>

#include "app/defaults.h"
#include "app/sessions.h"
#include "server/responses.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace zumi::server {
namespace {

using util::Json;
using util::OrderedJson;

constexpr std::string_view kSessionPrefix = "/api/session/";

void MethodNotAllowed(Response& response) { WriteError(response, 405, "method not allowed"); }

OrderedJson Status(const char* status) { return OrderedJson{{"status", status}}; }

void SessionList(Services& services, const Request& request, Response& response) {
  if (request.method == "GET") {
    OrderedJson list = OrderedJson::array();
    // "?include=forks" lists the forks too, which the page shows beside
    // their sources.
    const bool forks = request.query == "include=forks";
    auto sessions =
        forks ? services.opened.store().ListAll("") : services.opened.store().ListRoots("");
    if (sessions.err) return WriteFailure(response, sessions.err);
    for (const auto& s : sessions.value) list.push_back(session::ToJson(s));
    WriteJSON(response, DataOf(std::move(list)));
  } else if (request.method == "POST") {
    auto created =
        app::CreateSession(services.opened, session::ModelRef{app::kDefaultModel, "", ""});
    if (created.err) return WriteFailure(response, created.err);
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
  if (Error err =
          runs.Start(id, app::ModelOf(submitted.value), services.opened.keys()->Snapshot())) {
    return WriteError(response, 500, err.message);
  }
  WriteJSON(response, Status("accepted"));
}

void Messages(Services& services, const std::string& id, const Request& request,
              Response& response) {
  if (request.method != "GET") return MethodNotAllowed(response);
  auto messages = services.opened.store().GetMessages(id);
  if (messages.err) return WriteFailure(response, messages.err);
  if (messages.value.empty()) return WriteJSON(response, DataOf(nullptr));
  OrderedJson list = OrderedJson::array();
  for (const auto& m : messages.value) list.push_back(session::ToJson(m));
  WriteJSON(response, DataOf(std::move(list)));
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
      // {"model": {"id", "providerId", "variant"}} chooses the model of later
      // runs; a model without an id is ignored, one the catalog does not
      // offer refused (before the title changes) with its close names.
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
      auto title = parsed.value.find("title");
      if (title != parsed.value.end() && title->is_string()) {
        auto updated = services.opened.store().UpdateSession(id, title->get<std::string>(), "");
        if (updated.err) return WriteFailure(response, updated.err);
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
    // An optional {"messageId": …} forks the conversation up to that message.
    std::string through;
    auto parsed = util::ReadJsonDocument(request.body, {.strict_utf8 = true});
    if (!parsed.err && parsed.value.is_object()) {
      auto member = parsed.value.find("messageId");
      if (member != parsed.value.end() && member->is_string()) {
        through = member->get<std::string>();
      }
    }
    auto forked = through.empty() ? services.opened.store().Fork(id)
                                  : services.opened.store().Fork(id, through);
    // A source or message that does not exist forks nothing: {"data":null}.
    if (forked.err.kind == ErrorKind::kNotFound) return WriteJSON(response, DataOf(nullptr));
    if (forked.err) return WriteFailure(response, forked.err);
    return WriteJSON(response, DataOf(session::ToJson(forked.value)));
  }
  if (action == "cancel") {
    if (request.method != "POST") return MethodNotAllowed(response);
    runs.Cancel(id);
    return WriteJSON(response, Status("ok"));
  }
  if (action == "message") return Messages(services, id, request, response);
  if (action == "prompt") return Prompt(services, runs, id, request, response);
  SessionItself(services, id, request, response);
}

}  // namespace

void ServeEventStream(sse::EventBus& bus, Response& response, Stream& stream,
                      std::chrono::milliseconds ping_interval) {
  response.status = 200;
  response.SetHeader("Content-Type", "text/event-stream");
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Connection", "keep-alive");
  stream.TakeOver();

  auto subscription = bus.Subscribe();
  struct Unsubscribe {
    sse::EventBus& bus;
    const std::string& id;
    ~Unsubscribe() { bus.Unsubscribe(id); }
  } unsubscribe{bus, subscription.id};

  sse::EventQueue& queue = *subscription.events;
  // Closed by the bus (a stalled client) or at hang-up; either way the
  // stream ends, and a write blocked on a client that stopped reading must
  // fail now rather than whenever the client wakes up.
  queue.SetCloseHook([&stream] { stream.Shutdown(); });
  struct ClearHook {
    sse::EventQueue& queue;
    ~ClearHook() { queue.SetCloseHook(nullptr); }
  } clear_hook{queue};
  auto hang_up_watch = stream.WatchHangUp([&queue] { queue.Close(); });

  // Subscribed first, so that a client that saw the greeting misses no event
  // published after it.
  if (!stream.Write(ResponseHead(response) + ": connected\n\n")) return;
  std::string out;
  while (!queue.closed()) {
    sse::EncodedEvent event = queue.PopFor(ping_interval);
    if (!event) {
      if (queue.closed()) return;
      if (!stream.Write(": ping\n\n")) return;
      continue;
    }
    out.clear();
    out += "data: ";
    out += *event;
    out += "\n\n";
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
    WriteJSON(resp, DataOf(std::move(list)));
  });
  router.Handle("/api/event", [&services](const Request&, Response& resp, Stream& stream) {
    ServeEventStream(services.opened.bus(), resp, stream, services.event_ping_interval);
  });
}

}  // namespace zumi::server
