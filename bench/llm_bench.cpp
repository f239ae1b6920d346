// Chunk throughput of the model client reading a streamed reply from a
// loopback server, usage reading on (the request asks for it and the stream
// ends with a usage report). Goal: at least 200,000 small text chunks per
// second, so that the client never limits a stream.
//
// References measured in the same run: the decoder alone on the same body
// (no HTTP, no queue), and the same body fetched by plain libcurl and thrown
// away (the transport alone).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "llm/openai_client.h"
#include "llm/stream.h"
#include "support/scripted_server.h"

namespace {

using zumi::llm::LLMChunk;
using zumi::testing::Piece;
using zumi::testing::ScriptedReply;
using zumi::testing::ScriptedServer;
using zumi::testing::SseScript;

constexpr int kChunks = 20000;

// kChunks one-word text events as a provider sends them, written in pieces of
// about 16 KiB.
std::vector<Piece> StreamPieces() {
  std::vector<Piece> pieces;
  std::string piece;
  for (int i = 0; i < kChunks; ++i) {
    piece += SseScript().Text(i % 7 == 0 ? " palabra" : "tok").Body();
    if (piece.size() >= 16 * 1024) {
      pieces.push_back({std::move(piece)});
      piece.clear();
    }
  }
  // The usage report that follows the last choice when usage is asked for.
  piece += SseScript().Finish("stop").Usage(120, kChunks).Done().Body();
  pieces.push_back({std::move(piece)});
  return pieces;
}

std::string StreamBody() {
  std::string body;
  for (const auto& p : StreamPieces()) body += p.data;
  return body;
}

void BM_ClientStream(benchmark::State& state) {
  ScriptedServer server;
  server.SetDefaultReply(ScriptedReply::Stream(StreamPieces()));
  zumi::llm::OpenAILLMClient client;
  const std::vector<zumi::llm::ChatMessage> messages = {{"user", "hola", "", {}, ""}};
  int64_t chunks = 0;
  for (auto _ : state) {
    auto res = client.CallWithToolsContext(
        zumi::util::NewContext(),
        {.api_base = server.BaseUrl(), .api_key = "k", .model = "m", .messages = messages});
    if (res.err) {
      state.SkipWithError(res.err.message.c_str());
      break;
    }
    int got = 0;
    bool usage = false;
    while (auto c = res.value->Receive()) {
      if (c->type == zumi::llm::kChunkUsage) {
        usage = c->usage && c->usage->output == kChunks;
        continue;
      }
      if (c->type != zumi::llm::kChunkText) {
        state.SkipWithError(("unexpected chunk: " + c->error.message).c_str());
        break;
      }
      ++got;
    }
    if (got != kChunks || !usage) {
      state.SkipWithError("chunks were lost");
      break;
    }
    chunks += got;
  }
  state.SetItemsProcessed(chunks);
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
// Wall-clock rate, and the rate per second of CPU spent by the whole process
// (reading thread, caller and loopback server together), which a busy
// machine disturbs less.
BENCHMARK(BM_ClientStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientStream)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_DecoderOnly(benchmark::State& state) {
  const std::string body = StreamBody();
  int64_t chunks = 0;
  for (auto _ : state) {
    zumi::llm::StreamDecoder decoder([&](LLMChunk c) {
      benchmark::DoNotOptimize(c);
      ++chunks;
      return true;
    });
    for (size_t pos = 0; pos < body.size(); pos += 16 * 1024) {
      decoder.Feed(std::string_view(body).substr(pos, 16 * 1024));
    }
    decoder.EndOfBody();
  }
  state.SetItemsProcessed(chunks);
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecoderOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

size_t Discard(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

void BM_TransportOnly(benchmark::State& state) {
  ScriptedServer server;
  server.SetDefaultReply(ScriptedReply::Stream(StreamPieces()));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, (server.BaseUrl() + "/chat/completions").c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  size_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  int64_t chunks = 0;
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("transfer failed");
      break;
    }
    chunks += kChunks;
  }
  curl_easy_cleanup(h);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
