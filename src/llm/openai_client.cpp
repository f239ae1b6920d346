#include "llm/openai_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "llm/connection_pool.h"
#include "llm/stream.h"
#include "util/libcurl.h"
#include "util/strings.h"

namespace zumi::llm {
namespace {

using Clock = std::chrono::steady_clock;

// After "[DONE]" the rest of the body (normally just the end of the chunked
// framing) is read for this long so the connection can be reused; a server
// that keeps the body open longer loses the connection instead of making the
// caller wait.
constexpr std::chrono::milliseconds kDrainAfterEnd{250};
constexpr std::chrono::milliseconds kMaxPollWait{1000};
constexpr char kCancelled[] = "context canceled";
constexpr char kHeaderTimeout[] = "timeout awaiting response headers";
constexpr std::string_view kRetryAfter = "retry-after:";

long Seconds(std::chrono::milliseconds d, long minimum) {
  return std::max(minimum, static_cast<long>((d.count() + 999) / 1000));
}

// Wakes the reading task's poll from whatever thread cancels the call. The
// task detaches it before its multi handle goes back to the pool, so a late
// cancellation never touches a handle another call is using.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};

  void Fire() {
    cancelled = true;
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

struct CallSpec {
  std::string url;
  std::string origin;
  std::string body;
  std::string api_key;
  std::string api_base;
  // The same request without "stream_options", for a server that refuses it;
  // empty when `body` has none.
  std::string body_without_usage;
};

// The state of one exchange, touched only by its reading task.
struct Exchange {
  explicit Exchange(std::shared_ptr<ChunkQueue> q)
      : queue(std::move(q)), decoder([this](LLMChunk c) {
          batch.push_back(std::move(c));
          return true;
        }) {}

  // Hands the chunks decoded from one read to the reader at once, which costs
  // one wake-up per read instead of one per chunk.
  void Flush() {
    if (batch.empty()) return;
    const size_t n = batch.size();
    if (queue->SendBatch(batch) < n) reader_gone = true;
  }
  // The stream is over for this task: ended, failed, or nobody reads.
  bool over() const { return decoder.over() || reader_gone; }

  CURL* easy = nullptr;
  std::shared_ptr<ChunkQueue> queue;
  StreamDecoder decoder;
  std::vector<LLMChunk> batch;
  bool reader_gone = false;  // a cancelled caller stopped reading
  long status = 0;
  bool headers_done = false;
  std::chrono::milliseconds retry_after{0};  // from the final reply's Retry-After
  std::string error_body;                    // the body of a reply whose status is not 200
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// What libcurl's result says about the cause of a failed exchange.
ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kTransport;
  }
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    ex->retry_after = std::chrono::milliseconds(0);  // a new reply (after a 1xx) starts
  } else if (line.size() > kRetryAfter.size() &&
             util::ToLowerAscii(line.substr(0, kRetryAfter.size())) == kRetryAfter) {
    ex->retry_after = RetryAfter(util::TrimSpace(line.substr(kRetryAfter.size())),
                                 std::chrono::system_clock::now());
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // informational replies (1xx) precede the real one
      ex->status = code;
      ex->headers_done = true;
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->status != 200) {
    ex->error_body.append(data, len);
  } else if (!ex->over()) {
    ex->decoder.Feed(std::string_view(data, len));
    ex->Flush();
  }
  return len;
}

}  // namespace

struct OpenAILLMClient::Shared {
  explicit Shared(ClientSettings s)
      : settings(s), pool(s.max_idle_connections, s.idle_connection_timeout) {}

  // Sets up libcurl and the TLS-session share, once, before the first reading
  // task starts: a client that never sends a request never touches libcurl.
  void Prepare();

  void Run(const CallSpec& spec, const std::shared_ptr<ChunkQueue>& queue,
           const util::Context& ctx);

  const ClientSettings settings;
  // TLS sessions are shared by all transports so that a new connection to a
  // known host resumes its session. Declared before the pool, which must close
  // its handles before the share goes.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::once_flag prepared;
  std::unique_ptr<CURLSH, void (*)(CURLSH*)> share{nullptr,
                                                   [](CURLSH* s) { curl_share_cleanup(s); }};
  ConnectionPool pool;

  // API bases whose servers refused "stream_options": later requests leave
  // it out.
  bool RefusesStreamOptions(const std::string& api_base) {
    std::lock_guard<std::mutex> lock(refusing_mu);
    return refusing.count(api_base) > 0;
  }
  void RememberRefusal(const std::string& api_base) {
    std::lock_guard<std::mutex> lock(refusing_mu);
    refusing.insert(api_base);
  }

 private:
  std::mutex refusing_mu;
  std::set<std::string> refusing;

  void Configure(CURL* easy, Exchange& ex, const CallSpec& spec, curl_slist* headers) const;
  // Runs the transfer to its end; returns the libcurl result, or nothing when
  // the task itself ended it (`why` then says why, empty for a drained end).
  std::optional<CURLcode> Drive(Transport& t, Exchange& ex, Waker& waker, const CallSpec& spec,
                                Error& why) const;
};

namespace {

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<OpenAILLMClient::Shared*>(user)->locks[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<OpenAILLMClient::Shared*>(user)->locks[data].unlock();
}

void InitCurlOnce() {
  static const bool initialized = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialized;
}

}  // namespace

void OpenAILLMClient::Shared::Prepare() {
  std::call_once(prepared, [this] {
    InitCurlOnce();
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, ShareLock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, ShareUnlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  });
}

void OpenAILLMClient::Shared::Configure(CURL* easy, Exchange& ex, const CallSpec& spec,
                                        curl_slist* headers) const {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, spec.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy disables proxies, the environment's variables included.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, settings.connect_timeout.count())));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, settings.overall_timeout.count())));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, Seconds(settings.keep_alive, 1));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, Seconds(settings.keep_alive, 1));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, Seconds(settings.idle_connection_timeout, 1));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
}

std::optional<CURLcode> OpenAILLMClient::Shared::Drive(Transport& t, Exchange& ex, Waker& waker,
                                                       const CallSpec& spec, Error& why) const {
  std::optional<Clock::time_point> sent_at;    // the request was fully written
  std::optional<Clock::time_point> drain_end;  // the stream is over; reading the rest
  for (;;) {
    if (waker.cancelled) {
      why = Error(ErrorKind::kCancelled, kCancelled);
      return std::nullopt;
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(t.multi, &running); mc != CURLM_OK) {
      why = Error(ErrorKind::kTransport, curl_multi_strerror(mc));
      return std::nullopt;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) return msg->data.result;
    }
    if (waker.cancelled) {
      why = Error(ErrorKind::kCancelled, kCancelled);
      return std::nullopt;
    }

    const auto now = Clock::now();
    std::chrono::milliseconds wait = kMaxPollWait;
    if (!ex.headers_done) {
      if (!sent_at) {
        curl_off_t sent = 0;
        curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (sent >= static_cast<curl_off_t>(spec.body.size())) sent_at = now;
      }
      if (sent_at) {
        const auto deadline = *sent_at + settings.response_header_timeout;
        if (now >= deadline) {
          why = Error(ErrorKind::kTimeout, kHeaderTimeout);
          return std::nullopt;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
    }
    if (ex.over() && ex.status == 200) {
      if (!drain_end) drain_end = now + kDrainAfterEnd;
      if (now >= *drain_end) return std::nullopt;  // `why` stays empty: nothing to report
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*drain_end - now));
    }
    curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())),
                    nullptr);
  }
}

void OpenAILLMClient::Shared::Run(const CallSpec& spec, const std::shared_ptr<ChunkQueue>& queue,
                                  const util::Context& ctx) {
  const std::string before_response = "API call failed: Post \"" + spec.url + "\": ";
  std::unique_ptr<Transport> t = pool.Take(spec.origin);
  if (!t) {
    const std::string why = util::LibcurlError();
    queue->Send(
        LLMChunk::Err(before_response + (why.empty() ? "cannot allocate a connection" : why)));
    queue->Close();
    return;
  }

  Exchange ex(queue);
  ex.easy = t->easy;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string auth = "Authorization: Bearer " + spec.api_key;
  if (!spec.api_key.empty()) headers = curl_slist_append(headers, auth.c_str());
  // libcurl would add these on its own; the request carries no other header.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  Configure(t->easy, ex, spec, headers);

  auto waker = std::make_shared<Waker>();
  waker->multi = t->multi;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (ctx) {
    on_cancel.emplace(ctx->token(), [waker, queue] {
      waker->Fire();
      queue->StopWaiting();
    });
  }

  Error why;
  std::optional<CURLcode> result;
  if (CURLMcode mc = curl_multi_add_handle(t->multi, t->easy); mc != CURLM_OK) {
    why = Error(ErrorKind::kTransport, curl_multi_strerror(mc));
  } else {
    result = Drive(*t, ex, *waker, spec, why);
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(t->multi, t->easy);
  }
  waker->Detach();
  on_cancel.reset();
  if (result && *result != CURLE_OK) {
    why = Error(KindOf(*result), ex.error_buffer[0] != '\0'
                                     ? std::string(ex.error_buffer.data())
                                     : std::string(curl_easy_strerror(*result)));
  }
  // The idle handle must not point into this call's frame.
  curl_easy_reset(t->easy);
  curl_slist_free_all(headers);
  pool.Put(std::move(t));

  if (ex.headers_done && ex.status == 400 && !spec.body_without_usage.empty() &&
      ex.error_body.find("stream_options") != std::string::npos) {
    // The server does not know "stream_options": the same request once more
    // without it, and never again to this server.
    RememberRefusal(spec.api_base);
    CallSpec again = spec;
    again.body = std::move(again.body_without_usage);
    again.body_without_usage.clear();
    Run(again, queue, ctx);
    return;
  }
  if (ex.headers_done && ex.status != 200) {
    // A broken error body still tells more than the read error.
    Error failure =
        Error::Status(static_cast<int>(ex.status), "API error " + std::to_string(ex.status) + ": " +
                                                       std::string(util::TrimSpace(ex.error_body)));
    failure.retry_after = ex.retry_after;
    queue->Send(LLMChunk::Err(std::move(failure)));
  } else if (ex.over()) {
    // The stream already ended ("[DONE]", an error payload, or a reader
    // that went away); what happened to the rest of the body does not matter.
  } else if (!why) {
    ex.decoder.EndOfBody();
    ex.Flush();
  } else if (ex.headers_done) {
    queue->Send(LLMChunk::Err(Wrap("Stream error", why)));
  } else {
    why.message = before_response + why.message;
    queue->Send(LLMChunk::Err(std::move(why)));
  }
  queue->Close();
}

OpenAILLMClient::OpenAILLMClient(ClientSettings settings)
    : shared_(std::make_shared<Shared>(settings)) {}

OpenAILLMClient::~OpenAILLMClient() = default;

std::chrono::milliseconds RetryAfter(std::string_view value,
                                     std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  if (value.empty()) return milliseconds(0);
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 6) return kMaxRetryAfter;
    return std::min(kMaxRetryAfter, milliseconds(std::stoll(std::string(value)) * 1000));
  }
  // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return milliseconds(0);
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return milliseconds(0);
  return std::min(kMaxRetryAfter, std::chrono::ceil<milliseconds>(at - now));
}

std::string ChatCompletionsURL(const std::string& api_base) {
  size_t end = api_base.size();
  while (end > 0 && api_base[end - 1] == '/') --end;
  return api_base.substr(0, end) + "/chat/completions";
}

Result<std::shared_ptr<ChunkQueue>> OpenAILLMClient::CallWithToolsContext(const util::Context& ctx,
                                                                          const ModelCall& call) {
  using R = Result<std::shared_ptr<ChunkQueue>>;
  auto queue = std::make_shared<ChunkQueue>(kChunkQueueSize);
  const std::string& api_base = call.api_base;

  ChatRequest request;
  request.model = call.model;
  request.messages = call.messages;
  request.temperature = call.temperature;
  request.stream = true;
  request.tools = call.tools;

  CallSpec spec;
  spec.url = ChatCompletionsURL(api_base);
  spec.api_key = call.api_key;
  spec.api_base = api_base;
  Result<std::string> body = EncodeChatRequest(request);
  if (body.err) {
    queue->Close();
    return R::Fail(Wrap("marshaling request", body.err));
  }
  if (!shared_->RefusesStreamOptions(api_base)) {
    request.include_usage = true;
    spec.body_without_usage = std::move(body.value);
    body = EncodeChatRequest(request);
    if (body.err) {
      queue->Close();
      return R::Fail(Wrap("marshaling request", body.err));
    }
  }
  spec.body = std::move(body.value);

  // Without libcurl nothing can be sent; say why rather than fail later
  // with a borrowed error.
  if (Error err = util::LoadLibcurl()) {
    queue->Close();
    return R::Fail("API call failed: Post \"" + spec.url + "\": " + err.message);
  }
  shared_->Prepare();

  // The URL must parse before anything is sent; its origin picks the pooled
  // connection.
  CURLU* url = curl_url();
  if (!url) {
    queue->Close();
    return R::Fail("creating request: out of memory");
  }
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, spec.url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  if (rc == CURLUE_OK) spec.origin = std::string(scheme) + "://" + host + ":" + port;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) {
    queue->Close();
    return R::Fail(Wrap("creating request", Error(curl_url_strerror(rc))));
  }

  std::shared_ptr<Shared> shared = shared_;
  try {
    std::thread([shared, spec = std::move(spec), queue, ctx] {
      shared->Run(spec, queue, ctx);
    }).detach();
  } catch (const std::system_error& e) {
    queue->Send(LLMChunk::Err("API call failed: " + std::string(e.what())));
    queue->Close();
  }
  return {queue, {}};
}

}  // namespace zumi::llm
