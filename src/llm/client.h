// The model client as the engine sees it: one streamed chat-completions call
// turned into a queue of uniform chunks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/queue.h"
#include "llm/types.h"
#include "util/context.h"
#include "util/error.h"

namespace zumi::llm {

inline constexpr size_t kChunkQueueSize = 256;

// The longest wait before a new attempt that a server's Retry-After may ask
// for; a longer one is cut to it.
inline constexpr std::chrono::milliseconds kMaxRetryAfter{60'000};

using ChunkQueue = BoundedQueue<LLMChunk>;

// One chat-completions call: where it goes and what it asks. Callers name the
// members they set ({.api_base = …, .model = …, .messages = …}).
struct ModelCall {
  std::string api_base{};
  std::string api_key{};  // "": no Authorization header
  std::string model{};
  std::vector<ChatMessage> messages{};
  std::vector<ToolDefinition> tools{};
  std::optional<double> temperature{};  // none: left out of the request
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends `call` to its `api_base` + "/chat/completions".
  //
  // An error result means nothing was sent and no queue exists:
  // "marshaling request: <cause>" or "creating request: <cause>". Otherwise the queue
  // comes back at once, before the request is sent, and one reading task fills
  // it: "text", "reasoning", whole "tool_call" chunks and "done", or one final
  // "error" chunk for anything that goes wrong later. The queue always closes
  // in the end. Cancelling `ctx` (from any thread) ends the exchange at any
  // stage with an "error" chunk; the task never cancels `ctx` itself. After
  // cancelling, the caller may stop reading: the task then drops what does
  // not fit and still finishes.
  virtual Result<std::shared_ptr<ChunkQueue>> CallWithToolsContext(const util::Context& ctx,
                                                                   const ModelCall& call) = 0;

  // CallWithToolsContext with a context nobody cancels.
  virtual Result<std::shared_ptr<ChunkQueue>> CallWithTools(const ModelCall& call);
};

}  // namespace zumi::llm
