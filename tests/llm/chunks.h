// Helpers shared by the model-client tests: chunks as short strings, and a
// reader that drains a reply queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "llm/client.h"
#include "llm/openai_client.h"

namespace zumi::llm {

// "text:…", "reasoning:…", "tool_call:id|name|arguments", "error:…", "done",
// "usage:input/output/reasoning/cached".
inline std::string Describe(const LLMChunk& c) {
  if (c.type == kChunkText) return "text:" + c.text;
  if (c.type == kChunkReasoning) return "reasoning:" + c.reasoning;
  if (c.type == kChunkToolCall) {
    if (!c.tool_call) return "tool_call:<missing>";
    EXPECT_EQ(c.tool_call->type, "function");
    return "tool_call:" + c.tool_call->id + "|" + c.tool_call->function.name + "|" +
           c.tool_call->function.arguments;
  }
  if (c.type == kChunkError) return "error:" + c.error.message;
  if (c.type == kChunkUsage && c.usage) {
    return "usage:" + std::to_string(c.usage->input) + "/" + std::to_string(c.usage->output) + "/" +
           std::to_string(c.usage->reasoning) + "/" + std::to_string(c.usage->cache_read_input);
  }
  return c.type;
}

// Every chunk until the queue closes; a test failure when it stays open
// longer than `limit`.
inline std::vector<std::string> Drain(ChunkQueue& q,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "queue still open after " << limit.count() << " ms";
      return out;
    }
    std::optional<LLMChunk> c = q.ReceiveFor(left);
    if (c) {
      out.push_back(Describe(*c));
    } else if (q.closed() && q.size() == 0) {
      return out;
    }
  }
}

// The last chunk of a reply (normally its error), read until the queue closes.
inline LLMChunk LastChunk(ChunkQueue& q) {
  LLMChunk last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<LLMChunk> c = q.ReceiveFor(std::chrono::milliseconds(100));
    if (c) {
      last = std::move(*c);
    } else if (q.closed() && q.size() == 0) {
      return last;
    }
  }
  ADD_FAILURE() << "queue still open";
  return last;
}

// Short time-outs so that a test that goes wrong fails fast.
inline ClientSettings TestSettings() {
  ClientSettings s;
  s.connect_timeout = std::chrono::seconds(10);
  s.response_header_timeout = std::chrono::seconds(20);
  s.overall_timeout = std::chrono::seconds(60);
  return s;
}

inline std::vector<ChatMessage> OneUserMessage(const std::string& text = "hola") {
  return {ChatMessage{"user", text, "", {}, ""}};
}

}  // namespace zumi::llm
