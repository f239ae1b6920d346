/*
 * Carries MCP messages over HTTP with libcurl. Each outgoing message becomes one POST through
 * Exchange, whose callbacks read the answer either as one whole JSON body or line by line as an
 * event stream, and pass every message to Deliver, which marks the Stream answered when the
 * awaited response goes by. Send posts each request on a thread of its own (Post); that thread
 * resumes a broken stream with GET and Last-Event-ID, and otherwise makes up an error response.
 * After notifications/initialized, one Listen thread keeps a GET stream open. The session id,
 * protocol version, thread list and listening flag are shared under mu_; Close sets closing_,
 * wakes Pause, joins the threads and then sends a DELETE.
 */
#include "mcp/http_transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <cstring>

#include "mcp/json_rpc.h"
#include "util/libcurl.h"
#include "util/log.h"
#include "util/settings.h"

namespace zumi::mcp {

using util::Json;

namespace {

// The wait before resuming or reopening a stream when the server sent no "retry" field; Listen
// also multiplies it by its count of failures.
constexpr long kDefaultRetryMs = 1000;
// Caps how many GET resumes Post makes for one request before it answers the request with an
// error.
constexpr int kMaxResumes = 10;

// What one exchange's callbacks share.
struct Exchange {
  HttpTransport* transport = nullptr;
  CURL* handle = nullptr;
  // The Stream belongs to the caller of Exchange and outlives the transfer, so a resumed GET
  // continues from its last_id and retry_ms.
  HttpTransport::Stream* stream = nullptr;
  std::function<void(const Json&)> deliver;
  // Points at the transport's closing_ flag, which OnProgress polls so that Close can abort a
  // transfer in progress.
  const std::atomic<bool>* closing = nullptr;
  std::string body;  // a JSON answer, read whole
  // Told of the answer's "Mcp-Session-Id" as soon as its headers arrive
  // (before its body is delivered); may be empty.
  std::function<void(const std::string&)> on_session_id;
  // Set by OnBody from the Content-Type on the first body chunk.
  int kind = 0;  // 0: not known yet, 1: JSON, 2: event stream
  // A resumed stream carries nothing else for this request once it is
  // answered: the transfer ends there.
  bool end_when_answered = false;
};

// Matches the header name without regard to case and requires a colon right after it, so
// "mcp-session-idx: 1" does not match; line.size() > n keeps line[n] in range.
bool HeaderIs(std::string_view line, const char* name) {
  const size_t n = std::strlen(name);
  return line.size() > n && strncasecmp(line.data(), name, n) == 0 && line[n] == ':';
}

// Called only after HeaderIs matched, so the substr start is in range; for example
// "Mcp-Session-Id:  abc\r\n" yields "abc".
std::string HeaderValue(std::string_view line, const char* name) {
  std::string_view v = line.substr(std::strlen(name) + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  return std::string(v);
}

// curl calls this once for each header line, status line included, and returning the full length
// lets the transfer go on; the session id is taken here, before any body callback runs.
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(ptr, size * nmemb);
  if (HeaderIs(line, "mcp-session-id") && x->on_session_id) {
    x->on_session_id(HeaderValue(line, "mcp-session-id"));
  }
  return size * nmemb;
}

// One line of an event stream.
void OnEventLine(Exchange& x, std::string_view line) {
  HttpTransport::Stream& s = *x.stream;
  // A blank line ends an event: its joined data lines are parsed as one message and delivered.
  // Data that is not JSON is dropped without a log, and an event with no data lines delivers
  // nothing.
  if (line.empty()) {
    if (!s.data.empty()) {
      auto parsed = util::ParseJson(s.data);
      s.data.clear();
      if (!parsed.err) x.deliver(parsed.value);
    }
    return;
  }
  if (line[0] == ':') return;  // a comment
  // A line without a colon is a field name with an empty value; one space after the colon is
  // stripped, as the server-sent events format requires.
  const size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "data") {
    // The data lines of one event are joined with newlines, so "data: {" followed by "data: }"
    // becomes "{\n}".
    if (!s.data.empty()) s.data += '\n';
    s.data += value;
  } else if (field == "id") {
    // Kept so that a resume can send it as Last-Event-ID.
    s.last_id = std::string(value);
  } else if (field == "retry") {
    long ms = 0;
    // The retry value counts only when it is all digits: "1500" sets 1500 ms, while "15x" or an
    // empty value leaves retry_ms unchanged.
    bool digits = !value.empty();
    for (char c : value) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) ms = ms * 10 + (c - '0');
    }
    if (digits) s.retry_ms = ms;
  }
}

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  // The headers are complete by the first body chunk. Anything other than text/event-stream,
  // including a missing Content-Type, is read as JSON.
  if (x->kind == 0) {
    char* type = nullptr;
    curl_easy_getinfo(x->handle, CURLINFO_CONTENT_TYPE, &type);
    x->kind = type != nullptr && strncasecmp(type, "text/event-stream", 17) == 0 ? 2 : 1;
  }
  // A JSON body is buffered whole here and parsed by Exchange once the transfer has ended.
  if (x->kind == 1) {
    x->body.append(ptr, n);
    return n;
  }
  // Chunks can split lines, so bytes go into the stream's buffer and only complete lines are
  // handled. A trailing CR is stripped so CRLF endings work, and the unfinished tail stays
  // buffered for the next chunk.
  std::string& buffer = x->stream->buffer;
  buffer.append(ptr, n);
  size_t start = 0;
  for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(buffer.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    OnEventLine(*x, line);
  }
  buffer.erase(0, start);
  // Returning fewer bytes than were received makes curl stop with CURLE_WRITE_ERROR, which
  // Exchange then treats as a normal end.
  if (x->end_when_answered && x->stream->answered) return 0;  // ends the transfer
  return n;
}

// Called repeatedly during the transfer because NOPROGRESS is turned off below, so even a stream
// on which the server sends nothing notices Close.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->closing->load() ? 1 : 0;  // non-zero aborts the transfer
}

// curl uses the list until the transfer ends, so the caller frees it with curl_slist_free_all
// after cleanup.
curl_slist* Headers(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  return list;
}

}  // namespace

HttpTransport::HttpTransport(HttpEndpoint endpoint, std::string log_tag)
    : endpoint_(std::move(endpoint)), log_tag_(std::move(log_tag)) {}

// Closing here joins every worker thread before the members those threads use are destroyed.
HttpTransport::~HttpTransport() { Close(); }

// Stores the handlers that Post, Deliver and Fail call; curl_global_init runs once per process,
// however many transports start.
Error HttpTransport::Start(MessageHandler on_message, ClosedHandler on_closed) {
  if (Error err = util::LoadLibcurl()) {
    return Error(ErrorKind::kTransport, "cannot make HTTP requests: " + err.message);
  }
  static std::once_flag init_once;
  std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
  return {};
}

void HttpTransport::SetProtocolVersion(const std::string& version) {
  // Taken because Exchange reads the version on worker threads.
  std::lock_guard<std::mutex> lock(mu_);
  protocol_version_ = version;
}

long HttpTransport::Exchange(const std::string& method, const std::string& body,
                             const std::string& last_event_id, Stream& stream, Error& error,
                             const Json& request_id, bool take_session_id) {
  // Each exchange uses a fresh easy handle, so concurrent Post and Listen threads share no curl
  // state.
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    error = Error(ErrorKind::kTransport, "cannot start an HTTP request");
    return 0;
  }
  std::vector<std::string> lines;
  {
    // Copied under the lock because another thread's initialize answer may be setting the session
    // id at the same time.
    std::lock_guard<std::mutex> lock(mu_);
    if (!session_id_.empty()) lines.push_back("Mcp-Session-Id: " + session_id_);
    if (!protocol_version_.empty()) lines.push_back("MCP-Protocol-Version: " + protocol_version_);
  }
  // A POST accepts either a JSON answer or an event stream, while a GET accepts only a stream.
  if (method == "POST") {
    lines.push_back("Content-Type: application/json");
    lines.push_back("Accept: application/json, text/event-stream");
  } else if (method == "GET") {
    lines.push_back("Accept: text/event-stream");
  }
  if (!last_event_id.empty()) lines.push_back("Last-Event-ID: " + last_event_id);
  for (const auto& [name, value] : endpoint_.headers) lines.push_back(name + ": " + value);
  curl_slist* headers = Headers(lines);

  ::zumi::mcp::Exchange x;
  x.transport = this;
  x.handle = h;
  x.stream = &stream;
  x.closing = &closing_;
  // Only Post's initialize request passes true, so no later answer replaces the session id.
  if (take_session_id) {
    x.on_session_id = [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu_);
      session_id_ = id;
    };
  }
  // A GET that carries a request id resumes that request's stream, and it stops once the response
  // arrives instead of staying open.
  x.end_when_answered = method == "GET" && !request_id.is_null();
  x.deliver = [this, &stream, request_id](const Json& m) { Deliver(m, stream, request_id); };
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string agent = "zumi/" + std::string(settings::kVersion);
  curl_easy_setopt(h, CURLOPT_URL, endpoint_.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Limits the URL to http and https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // There is a connect timeout but no overall timeout, so a stream can stay open indefinitely;
  // Close ends it through OnProgress.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Keeps curl from using signals, as transfers run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  // The write error caused by OnBody's stop after the answer is not reported, and no failure is
  // reported once closing has begun.
  const bool ended_here = rc == CURLE_WRITE_ERROR && x.end_when_answered && stream.answered;
  if (rc != CURLE_OK && !ended_here && !closing_.load()) {
    error = Error(ErrorKind::kTransport, method + " " + endpoint_.url + ": " +
                                             (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  // Only a 2xx JSON body is parsed. A JSON array is a batch whose elements are delivered in order;
  // other bodies are ignored, and the caller judges the status.
  if (x.kind == 1 && status >= 200 && status < 300 && !x.body.empty()) {
    auto parsed = util::ParseJson(x.body);
    if (parsed.err) {
      util::LogLine(log_tag_ + " skipped an answer that is not JSON: " + x.body.substr(0, 200));
    } else if (parsed.value.is_array()) {
      for (const auto& m : parsed.value) Deliver(m, stream, request_id);
    } else {
      Deliver(parsed.value, stream, request_id);
    }
  }
  return status;
}

// Marks the stream answered when the message is the response to request_id, before handing the
// message on; notifications and server requests pass through without marking it.
void HttpTransport::Deliver(const Json& message, Stream& stream, const Json& request_id) {
  if (!request_id.is_null() && KindOf(message) == MessageKind::kResponse &&
      message["id"] == request_id) {
    stream.answered = true;
  }
  on_message_(message);
}

// Requests return at once and are posted on a new thread kept in threads_ for Close to join.
// Notifications and responses block here until the server answers, and a status outside 2xx
// becomes an error.
Error HttpTransport::Send(const Json& message) {
  if (closing_.load()) return Error(ErrorKind::kConnection, "the MCP session is closed");
  if (KindOf(message) == MessageKind::kRequest) {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, message] { Post(message); });
    return {};
  }
  Stream stream;
  Error error;
  const long status = Exchange("POST", util::EncodeJson(message), "", stream, error, Json(), false);
  if (error) return error;
  if (status < 200 || status >= 300) {
    return Error::Status(static_cast<int>(status),
                         "POST " + endpoint_.url + ": HTTP " + std::to_string(status));
  }
  // The initialized notification is what starts the GET listener, and listening_ keeps it to one
  // Listen thread per transport.
  if (util::StringMember(message, "method") == "notifications/initialized") {
    std::lock_guard<std::mutex> lock(mu_);
    if (!listening_) {
      listening_ = true;
      threads_.emplace_back([this] { Listen(); });
    }
  }
  return {};
}

// Runs on a thread of its own for each request, and only an initialize request takes the session
// id from the answer.
void HttpTransport::Post(Json message) {
  const Json id = message["id"];
  const bool initialize = util::StringMember(message, "method") == "initialize";
  Stream stream;
  Error error;
  long status = Exchange("POST", util::EncodeJson(message), "", stream, error, id, initialize);
  // An event stream that ended before the answer: resumed where it broke.
  for (int resumes = 0; !error && !closing_.load() && status >= 200 && status < 300 &&
                        !stream.answered && !stream.last_id.empty() && resumes < kMaxResumes;
       ++resumes) {
    // For example, a 200 stream that ended after an event with id "5" but no response is resumed
    // with Last-Event-ID "5". The server's retry value is used when it sent one, and Pause
    // returning false means Close came during the wait.
    if (!Pause(stream.retry_ms >= 0 ? stream.retry_ms : kDefaultRetryMs)) return;
    // Partial lines and event data left from the broken stream are dropped so they do not merge
    // with the resumed stream.
    stream.buffer.clear();
    stream.data.clear();
    status = Exchange("GET", "", stream.last_id, stream, error, id, false);
  }
  if (closing_.load() || stream.answered) return;
  // A 404 while holding a session means the session is gone, so the whole transport fails; a 404
  // without a session only fails this request.
  if (status == 404) {
    bool had_session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      had_session = !session_id_.empty();
    }
    // The server forgot the session: this connection is over.
    if (had_session) {
      Fail(Error(ErrorKind::kConnection, "the server ended the MCP session"));
      return;
    }
  }
  // A transport error is reported first, then a bad status (status 500 gives "POST <url>: HTTP
  // 500"), and otherwise the stream ended without the response.
  std::string why = error ? error.message
                    : status < 200 || status >= 300
                        ? "POST " + endpoint_.url + ": HTTP " + std::to_string(status)
                        : "the server ended its answer without the response";
  // The request gets its answer at once rather than at its time-out.
  on_message_(MakeErrorResponse(id, kInternalError, why));
}

// Keeps the GET stream open, reopening it with the last event id after each end, until Close, a
// 405 or five failures in a row.
void HttpTransport::Listen() {
  Stream stream;
  int failures = 0;
  while (!closing_.load()) {
    Error error;
    const long status = Exchange("GET", "", stream.last_id, stream, error, Json(), false);
    if (closing_.load()) return;
    if (status == 405) return;  // the server offers no stream of its own
    if (error || status < 200 || status >= 300) {
      // One success resets the count, so only five consecutive failures stop the listener.
      if (++failures >= 5) return;
    } else {
      failures = 0;
    }
    stream.buffer.clear();
    stream.data.clear();
    // Without a server retry value the wait grows with failures: 1 s after a success, then 2, 3, 4
    // and 5 s after one to four failures in a row.
    if (!Pause(stream.retry_ms >= 0 ? stream.retry_ms
                                    : kDefaultRetryMs * failures + kDefaultRetryMs)) {
      return;
    }
  }
}

// Waiting on cv_ under mu_ lets Close's notify_all cut the wait short. Returns false when closing_
// was set and true when the full time passed.
bool HttpTransport::Pause(long ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closing_.load(); });
}

// Reports the loss at most once, and not at all once Close has begun; on_closed_ is called outside
// the lock.
void HttpTransport::Fail(const Error& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_ || closing_.load()) return;
    failed_ = true;
  }
  on_closed_(why);
}

void HttpTransport::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // exchange lets only the first call go on. Setting the flag and notifying under mu_ means a
    // Pause cannot miss it between its check and its wait.
    if (closing_.exchange(true)) return;
    cv_.notify_all();
  }
  // The threads are swapped out under the lock and joined without it, because they take mu_
  // themselves.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::string session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    session = session_id_;
  }
  // No DELETE is sent without a session, or when Start never stored a handler.
  if (session.empty() || on_message_ == nullptr) return;
  // Ends the session at the server; its answer does not matter.
  CURL* h = curl_easy_init();
  if (h == nullptr) return;
  std::vector<std::string> lines = {"Mcp-Session-Id: " + session};
  for (const auto& [name, value] : endpoint_.headers) lines.push_back(name + ": " + value);
  curl_slist* headers = Headers(lines);
  curl_easy_setopt(h, CURLOPT_URL, endpoint_.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The short overall timeout keeps Close from hanging on a server that does not answer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}

}  // namespace zumi::mcp
