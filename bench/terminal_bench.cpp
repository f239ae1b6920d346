// The terminal printer's cost for a long answer: 1 MB of Markdown streamed as
// small text deltas, each one a run event, rendered for a colour terminal
// (visible escapes, Markdown, thinking indicator checks). The figure to watch is the CPU time of
// one whole answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/events.h"
#include "cli/markdown.h"
#include "cli/printer.h"
#include "util/json.h"

namespace {

// About 1 MB of a typical answer: prose with emphasis and inline code,
// headings, lists and fenced code, cut into deltas of 4 to 40 bytes.
std::vector<std::string> AnswerDeltas() {
  const std::string block =
      "## Cambios propuestos\n"
      "El archivo `src/main.cpp` llama a **`Run`** dos veces; la segunda *sobra* y además "
      "deja el [registro](https://example.com/log) abierto.\n"
      "- primero, quitar la llamada repetida\n"
      "- después, cerrar el registro al salir\n"
      "1. compilar\n"
      "```cpp\n"
      "int main(int argc, char** argv) {\n"
      "  return zumi::cli::Main({argv, argv + argc});\n"
      "}\n"
      "```\n"
      "> Nota: el cambio no toca la interfaz pública.\n\n";
  std::string text;
  while (text.size() < (1u << 20)) text += block;
  std::vector<std::string> deltas;
  size_t i = 0, n = 4;
  while (i < text.size()) {
    // Whole UTF-8 sequences, as the engine's deltas are.
    size_t len = std::min(n, text.size() - i);
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
      ++len;
    deltas.push_back(text.substr(i, len));
    i += len;
    n = n >= 40 ? 4 : n + 3;
  }
  return deltas;
}

std::vector<zumi::util::Json> DeltaEvents() {
  std::vector<zumi::util::Json> events;
  for (const auto& d : AnswerDeltas()) {
    events.push_back(zumi::util::Json{{"delta", d}, {"sessionId", "ses_0123456789abcdef01234567"}});
  }
  return events;
}

void BM_RenderStreamedAnswer(benchmark::State& state) {
  const auto events = DeltaEvents();
  size_t bytes = 0;
  for (const auto& d : AnswerDeltas()) bytes += d.size();
  zumi::cli::TerminalStyle style{true, true, 100};
  for (auto _ : state) {
    zumi::cli::EventView view(style);
    std::string out;
    out.reserve(2 * bytes);
    for (const auto& e : events) {
      view.Print({zumi::agent::kEventTextDelta, e}, out);
      view.Tick(std::chrono::steady_clock::now(), out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["deltas"] = static_cast<double>(events.size());
}
BENCHMARK(BM_RenderStreamedAnswer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The Markdown renderer alone, on the same deltas.
void BM_MarkdownOnly(benchmark::State& state) {
  const auto deltas = AnswerDeltas();
  for (auto _ : state) {
    zumi::cli::MarkdownRenderer markdown(true, 100);
    std::string out;
    for (const auto& d : deltas) markdown.Feed(d, out);
    markdown.End(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MarkdownOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
