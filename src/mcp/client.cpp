/*
 * Runs one MCP session over a transport by matching JSON-RPC responses to waiting callers. Request
 * registers a Pending entry under mu_ with a fresh id, sends, and sleeps on cv_; OnMessage, called
 * from the transport, fills that entry and wakes it, and OnClosed or Close fail every entry still
 * waiting. Requests from the server are answered on threads of their own, kept in answering_ and
 * joined by Close. Initialize must run first, since it starts the transport with its callbacks.
 */
#include "mcp/client.h"

#include "mcp/json_rpc.h"
#include "util/log.h"

namespace zumi::mcp {

using util::Json;

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

Client::~Client() { Close(); }

bool Client::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Result<ServerInfo> Client::Initialize() {
  using R = Result<ServerInfo>;
  // Both callbacks capture this; the destructor's Close shuts the transport so they are not left
  // pointing at a destroyed client.
  Error started = transport_->Start([this](Json message) { OnMessage(std::move(message)); },
                                    [this](const Error& why) { OnClosed(why); });
  if (started) return R::Fail(started);
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  Json params = {
      {"protocolVersion", kProtocolVersions[0]},
      {"capabilities", {{"elicitation", {{"form", Json::object()}}}}},
      {"clientInfo", {{"name", "zumi"}, {"version", options_.client_version}}},
  };
  RequestOptions request;
  request.timeout = options_.initialize_timeout;
  auto answer = Request("initialize", std::move(params), request);
  if (answer.err) return R::Fail(Wrap("initialize", answer.err));
  ServerInfo info;
  info.protocol_version = util::StringMember(answer.value, "protocolVersion");
  // The server may answer with an older version than the one asked for; any entry of
  // kProtocolVersions is accepted, so "2025-06-18" passes while an empty or unlisted version fails
  // the session.
  bool known = false;
  for (const char* v : kProtocolVersions) known = known || info.protocol_version == v;
  if (!known) {
    return R::Fail(
        Error(ErrorKind::kInvalidArgument, "initialize: the server speaks protocol version \"" +
                                               info.protocol_version + "\", which zumi does not"));
  }
  if (answer.value.contains("serverInfo")) {
    info.name = util::StringMember(answer.value["serverInfo"], "name");
    info.version = util::StringMember(answer.value["serverInfo"], "version");
  }
  info.instructions = util::StringMember(answer.value, "instructions");
  // The transport learns the agreed version before notifications/initialized is sent through it.
  transport_->SetProtocolVersion(info.protocol_version);
  if (Error e = Notify("notifications/initialized", nullptr)) return R::Fail(e);
  return {info, {}};
}

Result<std::vector<RemoteTool>> Client::ListTools() {
  using R = Result<std::vector<RemoteTool>>;
  std::vector<RemoteTool> tools;
  std::string cursor;
  RequestOptions request;
  request.timeout = options_.list_timeout;
  // A server that hands out the same cursor again would page forever.
  for (int page = 0; page < 1000; ++page) {
    // The first page sends an empty params object; later pages pass the cursor the previous page
    // returned, and an empty nextCursor ends the loop.
    Json params = cursor.empty() ? Json::object() : Json{{"cursor", cursor}};
    auto answer = Request("tools/list", std::move(params), request);
    if (answer.err) return R::Fail(Wrap("tools/list", answer.err));
    if (answer.value.contains("tools") && answer.value["tools"].is_array()) {
      for (const auto& t : answer.value["tools"]) {
        RemoteTool tool;
        tool.name = util::StringMember(t, "name");
        tool.description = util::StringMember(t, "description");
        if (t.is_object() && t.contains("inputSchema")) tool.input_schema = t["inputSchema"];
        if (t.is_object() && t.contains("annotations") && t["annotations"].is_object()) {
          const Json& a = t["annotations"];
          // read_only is true only for a boolean true; a missing hint, the string "true" or any
          // other kind leaves it false.
          tool.read_only = a.contains("readOnlyHint") && a["readOnlyHint"].is_boolean() &&
                           a["readOnlyHint"].get<bool>();
        }
        tools.push_back(std::move(tool));
      }
    }
    cursor = util::StringMember(answer.value, "nextCursor");
    if (cursor.empty()) return {tools, {}};
  }
  return R::Fail(Error("tools/list: too many pages"));
}

Result<Json> Client::CallTool(const std::string& name, const Json& arguments,
                              const RequestOptions& options) {
  // Arguments that are not an object, null for one, are sent as an empty object.
  Json params = {{"name", name}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
  return Request("tools/call", std::move(params), options);
}

Result<Json> Client::Request(const std::string& method, Json params,
                             const RequestOptions& options) {
  using R = Result<Json>;
  // Held by this call as well as by pending_, so erasing the map entry below does not free what
  // the call still reads.
  auto pending = std::make_shared<Pending>();
  pending->on_progress = options.on_progress;
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return R::Fail(close_reason_);
    // The id is taken and the entry registered before sending, so a response that comes back at
    // once already finds its waiter. Ids start at 1 and only grow.
    id = next_id_++;
    pending_[id] = pending;
  }
  if (options.on_progress) {
    if (!params.is_object()) params = Json::object();
    // The request's own id doubles as its progress token, which is how OnMessage finds the
    // callback for a progress notification; non-object params are replaced by an object to hold
    // _meta.
    params["_meta"]["progressToken"] = id;
  }
  if (Error e = transport_->Send(MakeRequest(id, method, std::move(params)))) {
    std::lock_guard<std::mutex> lock(mu_);
    // The send failed, so the entry is removed and nothing waits for an answer.
    pending_.erase(id);
    return R::Fail(e);
  }
  // The stop callback only wakes the waiter; the waiter decides. Made
  // before the lock is taken: it runs at once when the stop came already.
  std::stop_callback wake(options.stop, [this] {
    // Taking mu_ before notifying keeps the wake-up from landing between the waiter's check of the
    // predicate and its sleep, where it would be lost.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  const bool answered = cv_.wait_for(
      lock, options.timeout, [&] { return pending->done || options.stop.stop_requested(); });
  // The entry is removed however the wait ended, so OnMessage drops a response that comes later.
  pending_.erase(id);
  // A result wins over a stop or time-out that arrived at the same moment.
  if (pending->done) {
    if (pending->error) return R::Fail(pending->error);
    return {pending->result, {}};
  }
  lock.unlock();
  const bool cancelled = answered;  // woken by the stop, not by the clock
  const std::string reason = cancelled ? "the user interrupted the run" : "timed out";
  // Sent without holding mu_; its send error is ignored, and the failure returned does not depend
  // on it.
  Notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
  if (cancelled) return R::Fail(Error(ErrorKind::kCancelled, method + " was interrupted"));
  // The time-out is given in seconds: 60000 ms prints as 60 s, 1500 ms as 1.5 s.
  return R::Fail(Error(ErrorKind::kTimeout, fmt::format("{} timed out after {:g} s", method,
                                                        options.timeout.count() / 1000.0)));
}

Error Client::Notify(const std::string& method, Json params) {
  return transport_->Send(MakeNotification(method, std::move(params)));
}

// Responses complete a Pending, notifications are dispatched by method, requests are handed to a
// new thread, and anything else is logged.
void Client::OnMessage(Json message) {
  switch (KindOf(message)) {
    case MessageKind::kResponse: {
      const Json& id = message["id"];
      // Ids this client sends are integers, so any other id cannot belong to a pending request.
      if (!id.is_number_integer()) return;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(id.get<int64_t>());
      if (it == pending_.end()) return;  // answered after its time-out
      Pending& p = *it->second;
      // An error member wins over a result.
      if (message.contains("error")) {
        p.error = ResponseError(message["error"]);
      } else {
        p.result = message["result"];
      }
      p.done = true;
      cv_.notify_all();
      return;
    }
    case MessageKind::kNotification: {
      const std::string method = message["method"].get<std::string>();
      const Json params = message.contains("params") ? message["params"] : Json::object();
      if (method == "notifications/tools/list_changed") {
        if (options_.on_tools_changed) options_.on_tools_changed();
      } else if (method == "notifications/progress") {
        if (!params.is_object() || !params.contains("progressToken")) return;
        const Json& token = params["progressToken"];
        if (!token.is_number_integer()) return;
        // The callback is copied under mu_ and called after the lock is released, so a callback
        // that calls back into the client, closed() for one, does not block on mu_.
        std::function<void(const Progress&)> report;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = pending_.find(token.get<int64_t>());
          if (it != pending_.end()) report = it->second->on_progress;
        }
        if (!report) return;
        Progress progress;
        // Progress and total are read only when numeric; a missing total stays absent rather than
        // becoming zero.
        if (params.contains("progress") && params["progress"].is_number()) {
          progress.progress = params["progress"].get<double>();
        }
        if (params.contains("total") && params["total"].is_number()) {
          progress.total = params["total"].get<double>();
        }
        progress.message = util::StringMember(params, "message");
        report(progress);
      } else if (method == "notifications/message") {
        const Json data = params.is_object() && params.contains("data") ? params["data"] : Json();
        // String data is logged as is, anything else as compact JSON.
        util::LogLine("[MCP " + options_.server_name + "] " +
                      (data.is_string() ? data.get<std::string>() : util::EncodeJson(data)));
      }
      return;
    }
    case MessageKind::kRequest: {
      std::lock_guard<std::mutex> lock(mu_);
      // Once the session is closed a server request is dropped unanswered; since Close sets
      // closed_ under mu_ before taking the thread list, every thread started here is among those
      // it joins.
      if (closed_) return;
      // The answer may wait for the person: never on the transport's thread.
      answering_.emplace_back(
          [this, message = std::move(message)]() mutable { AnswerRequest(std::move(message)); });
      return;
    }
    case MessageKind::kInvalid:
      util::LogLine("[MCP " + options_.server_name +
                    "] skipped a message that is not JSON-RPC: " + util::EncodeJson(message));
      return;
  }
}

void Client::AnswerRequest(Json request) {
  const Json id = request["id"];
  const std::string method = request["method"].get<std::string>();
  const Json params = request.contains("params") ? request["params"] : Json::object();
  Json response;
  if (method == "ping") {
    response = MakeResult(id, Json::object());
  } else if (method == "elicitation/create") {
    const std::string mode = util::StringMember(params, "mode");
    // An absent mode counts as form; any other mode is refused with invalid params.
    if (!mode.empty() && mode != "form") {
      response = MakeErrorResponse(id, kInvalidParams, "unsupported elicitation mode: " + mode);
    } else {
      ElicitRequest question;
      question.server = options_.server_name;
      question.message = util::StringMember(params, "message");
      if (params.is_object() && params.contains("requestedSchema")) {
        question.schema = params["requestedSchema"];
      }
      // With no elicitor the default answer, decline, is sent; content goes out only on accept.
      ElicitAnswer answer = options_.elicit ? options_.elicit(question) : ElicitAnswer{};
      Json result = {{"action", answer.action}};
      if (answer.action == "accept")
        result["content"] = ApplyDefaults(question.schema, answer.content);
      response = MakeResult(id, std::move(result));
    }
  } else {
    response = MakeErrorResponse(id, kMethodNotFound, "Method not found: " + method);
  }
  // The send result is not checked; nothing waits on this answer.
  transport_->Send(response);
}

void Client::OnClosed(const Error& why) {
  std::function<void(const Error&)> report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first of OnClosed and Close takes effect, so on_closed runs at most once and not at
    // all after Close.
    if (closed_) return;
    closed_ = true;
    close_reason_ = why;
    for (auto& [id, p] : pending_) {
      p->error = why;
      p->done = true;
    }
    cv_.notify_all();
    report = options_.on_closed;
  }
  // Reported after the lock is released so on_closed may call back into the client.
  if (report) report(why);
}

// Can run twice, as from the destructor after an explicit Close: the later call finds closed_ set,
// keeps the first close reason and finds an empty thread list, since the first call swapped it
// out.
void Client::Close() {
  std::vector<std::thread> answering;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      closed_ = true;
      close_reason_ = Error(ErrorKind::kConnection, "the MCP session is closed");
      for (auto& [id, p] : pending_) {
        p->error = close_reason_;
        p->done = true;
      }
      cv_.notify_all();
    }
  }
  transport_->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    answering.swap(answering_);
  }
  // Each join waits for an answer still in progress, including one blocked while the elicitor
  // waits for the person.
  for (auto& t : answering) t.join();
}

// Present keys are never overwritten, even when null. With properties {"a": {"default": 1}, "b":
// {"default": 2}} and content {"b": 5} the result is {"a": 1, "b": 5}; content that is not an
// object starts as {}.
Json ApplyDefaults(const Json& schema, Json content) {
  if (!content.is_object()) content = Json::object();
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) {
    return content;
  }
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
    if (content.contains(it.key())) continue;
    if (it.value().is_object() && it.value().contains("default")) {
      content[it.key()] = it.value()["default"];
    }
  }
  return content;
}

}  // namespace zumi::mcp
