// The chat-completions client over HTTP (libcurl).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "llm/client.h"

namespace zumi::llm {

// Connection settings; the defaults are the ones every front end uses. Tests
// pass short time-outs. The client always connects directly (no proxy, the
// environment's proxy variables are ignored), speaks HTTP/1.1 and verifies
// TLS certificates and host names.
struct ClientSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds keep_alive{30'000};  // TCP keep-alive idle time and interval
  // From the end of sending the request to the end of the response headers.
  std::chrono::milliseconds response_header_timeout{30'000};
  int max_idle_connections = 10;  // kept for reuse across calls and threads
  std::chrono::milliseconds idle_connection_timeout{90'000};
  // The whole exchange, the streamed body included.
  std::chrono::milliseconds overall_timeout{300'000};
};

// Thread-safe: any number of calls from any threads may run at once; each
// call has one reading thread of its own. Idle connections are shared by all
// calls. The client may be destroyed while calls still run; they finish on
// their own.
class OpenAILLMClient : public Client {
 public:
  explicit OpenAILLMClient(ClientSettings settings = {});
  ~OpenAILLMClient() override;
  OpenAILLMClient(const OpenAILLMClient&) = delete;
  OpenAILLMClient& operator=(const OpenAILLMClient&) = delete;

  // The body asks for usage ("stream_options": {"include_usage": true});
  // a server that answers 400 naming "stream_options" gets the same request
  // once more without it, and requests to that API base leave it out for the
  // life of the client.
  // Request headers: "Content-Type: application/json" and, with a non-empty
  // key, "Authorization: Bearer <key>"; nothing else of the client's own.
  // Error chunks carry their kind: kHttpStatus with the status (and the
  // Retry-After wait), kConnection for a refused, reset or cut connection,
  // kTimeout, kCancelled, kTransport for other network failures.
  // Error texts of the chunks: "API call failed: Post \"<url>\": <cause>"
  // before a response (cause "context canceled" on cancellation, "timeout
  // awaiting response headers" for a silent server), "API error <status>:
  // <trimmed body>", "Stream error: <cause>" while reading, and "API error:
  // <message>" for an error object inside the stream.
  Result<std::shared_ptr<ChunkQueue>> CallWithToolsContext(const util::Context& ctx,
                                                           const ModelCall& call) override;

  struct Shared;  // connection pool and settings, outlives the client while calls run

 private:
  std::shared_ptr<Shared> shared_;
};

// The wait a Retry-After value asks for at `now`: delay seconds or an HTTP
// date, capped at kMaxRetryAfter; zero when it cannot be read or lies in the
// past.
std::chrono::milliseconds RetryAfter(std::string_view value,
                                     std::chrono::system_clock::time_point now);

// The request URL: `api_base` without its trailing "/" characters, followed
// by "/chat/completions".
std::string ChatCompletionsURL(const std::string& api_base);

}  // namespace zumi::llm
