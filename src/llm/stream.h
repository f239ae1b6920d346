// Turns the body of a chat-completions reply into chunks: a server-sent-events
// stream (the normal form), or one whole JSON reply from a server that does
// not stream. Assembles tool calls from their deltas. No I/O: the HTTP layer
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
  // line exceeds 32 MB" (nothing of it is decoded); "data:" takes one
  // optional space. Returns false once the stream is over: "[DONE]", an error
  // payload ("API error: M" was sent), an over-long line, or a refused chunk.
  // Bytes fed after that are ignored. A body whose first non-blank line
  // starts with "{" is kept whole and read at its end.
  bool Feed(std::string_view bytes);

  // The body ended without a read error: a last piece without "\n" is
  // dropped (unless the body is one whole JSON reply), and pending tool calls
  // are handed on unless calls were already handed on in this reply. Does
  // nothing once the stream is over.
  //
  // A reply that gave no text, no reasoning and no tool call ends with an
  // error instead of an empty success: "empty response from model
  // (finish_reason: R)" (or without the parenthesis when no reason came), or
  // "unrecognised stream format (first line: L)" when no chat-completions
  // payload was seen at all.
  void EndOfBody();

  bool over() const { return over_; }

 private:
  struct PendingCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  enum class Format { kUnknown, kEvents, kWhole };

  void ProcessLine(std::string_view line);
  void LineTooLong();
  void ProcessPayload(std::string_view payload);
  void ProcessWhole();
  // The end of the reply: pending calls go out, then the empty-reply check.
  void Finish();
  bool Send(LLMChunk chunk);
  // Sends every pending call, in index order, with a generated id where it
  // has none; false when the sink refused.
  bool HandOnPending();
  bool SendCall(ToolCallData call);
  // Sends the non-empty ones of a reply's text and reasoning, in that order;
  // false when the sink refused.
  bool SendTextAndReasoning(std::string text, std::string reasoning);
  std::string EmptyReplyText() const;

  Sink sink_;
  std::string partial_;  // bytes of a line not yet ended by "\n"
  bool over_ = false;
  bool handed_on_ = false;  // calls go out at most once per reply
  std::map<int64_t, PendingCall> pending_;
  // Deltas without an index join this key; a delta that plainly starts
  // another call (a different id, or a name after complete arguments) moves
  // it to a new key past every real index.
  int64_t unindexed_key_ = 0;
  int64_t next_unindexed_key_ = int64_t{1} << 40;

  Format format_ = Format::kUnknown;
  std::string whole_;          // Format::kWhole: the body so far
  std::string first_line_;     // the first non-blank line, for the error text
  bool produced_ = false;      // text, reasoning or a tool call went out
  bool recognised_ = false;    // a chat-completions payload or "[DONE]" came
  std::string finish_reason_;  // the last non-empty one
};

}  // namespace zumi::llm
