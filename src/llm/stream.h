// Turns the body of a streamed chat-completions reply (server-sent events)
// into chunks, assembling tool calls from their deltas. No I/O: the HTTP layer
// feeds it bytes as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "llm/types.h"

namespace zumi::llm {

class StreamDecoder {
 public:
  // A line may hold one chunk of a reply; none needs to be larger than this,
  // and a line without an end must not grow memory without bound.
  static constexpr size_t kMaxLineBytes = size_t{32} << 20;

  // Receives each chunk in order; returns false when the reader is gone, which
  // ends the stream.
  using Sink = std::function<bool(LLMChunk)>;

  explicit StreamDecoder(Sink sink);

  // Feeds the next bytes of the body, in any split. A line ends at "\n"; a
  // line longer than kMaxLineBytes ends the stream with the error "stream
  // line exceeds 32 MB" (nothing of it is decoded). Returns false once the
  // stream is over: "[DONE]", an error payload ("API error: M" was sent), an
  // over-long line, or a refused chunk. Bytes fed after that are ignored.
  bool Feed(std::string_view bytes);

  // The body ended without a read error: a last piece without "\n" is
  // dropped, and pending tool calls are handed on unless calls were already
  // handed on in this reply. Does nothing once the stream is over.
  void EndOfBody();

  bool over() const { return over_; }

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  void ProcessLine(std::string_view line);
  void LineTooLong();
  void ProcessPayload(std::string_view payload);
  bool Send(LLMChunk chunk);
  // Sends every pending call, in index order; false when the sink refused.
  bool HandOnPending();

  Sink sink_;
  std::string partial_;  // bytes of a line not yet ended by "\n"
  bool over_ = false;
  bool handed_on_ = false;  // calls go out at most once per reply
  std::map<int64_t, PendingCall> pending_;
  // Deltas without an index join this key; a delta whose id differs from the
  // call there starts a fresh call under a new key past every real index.
  int64_t unindexed_key_ = 0;
  int64_t next_unindexed_key_ = int64_t{1} << 40;
};

}  // namespace zumi::llm
