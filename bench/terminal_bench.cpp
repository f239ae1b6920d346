// The terminal printer's cost for a long answer: 1 MB of Markdown streamed as
// small text deltas, each one a run event, rendered for a colour terminal
// (visible escapes, Markdown, thinking indicator checks). The figure to watch is the CPU time of
// one whole answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/events.h"
#include "cli/highlight.h"
#include "cli/markdown.h"
#include "cli/printer.h"
#include "cli/tool_preview.h"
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

// The code highlighter alone: 1 MB of source per language, line by line,
// as a fenced block's lines reach it.
std::string SourceOf(zumi::cli::CodeLanguage language) {
  using zumi::cli::CodeLanguage;
  switch (language) {
    case CodeLanguage::kC:
      return "static int Count(const char* s) { /* bytes */\n"
             "  int n = 0; while (*s++) ++n; // walk\n"
             "  return n > 0x10 ? n : -1;\n}\n";
    case CodeLanguage::kPython:
      return "def count(items, limit=10):\n"
             "    \"\"\"How many.\"\"\"\n"
             "    return len([i for i in items if i < limit])  # small\n";
    case CodeLanguage::kJavaScript:
      return "export async function load(url) {\n"
             "  const r = await fetch(`${url}/x`, { method: 'GET' }); // go\n"
             "  return r.status === 200 ? r.json() : null;\n}\n";
    case CodeLanguage::kShell:
      return "for f in *.txt; do\n  echo \"$f\" | wc -l  # lines\ndone\n";
    case CodeLanguage::kJson:
      return "{\"name\": \"zumi\", \"port\": 8080, \"debug\": false, \"tags\": [\"a\", \"b\"]}\n";
    default:
      return "fn main() { let x: u32 = 42; println!(\"{}\", x); } // rust\n";
  }
}

void BM_Highlight(benchmark::State& state) {
  const auto language = static_cast<zumi::cli::CodeLanguage>(state.range(0));
  std::string text;
  while (text.size() < (1u << 20)) text += SourceOf(language);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
  }
  for (auto _ : state) {
    zumi::cli::HighlightState highlight;
    std::string out;
    out.reserve(2 * text.size());
    for (auto line : lines) zumi::cli::HighlightLine(language, line, highlight, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Highlight)
    ->Arg(static_cast<int>(zumi::cli::CodeLanguage::kC))
    ->Arg(static_cast<int>(zumi::cli::CodeLanguage::kPython))
    ->Arg(static_cast<int>(zumi::cli::CodeLanguage::kJavaScript))
    ->Arg(static_cast<int>(zumi::cli::CodeLanguage::kShell))
    ->Arg(static_cast<int>(zumi::cli::CodeLanguage::kJson))
    ->Arg(static_cast<int>(zumi::cli::CodeLanguage::kRust))
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// What a file change costs to show: the diff of a 4 MB file (the largest
// one read) with one line changed in its middle.
void BM_DiffPreviewOfABigFile(benchmark::State& state) {
  std::string before;
  for (int i = 0; before.size() < zumi::cli::kMaxDiffedFileBytes - 64; ++i) {
    before += "línea " + std::to_string(i) + " de un archivo grande\n";
  }
  std::string after = before;
  after.replace(after.size() / 2, 5, "LÍNEA");
  for (auto _ : state) {
    benchmark::DoNotOptimize(zumi::cli::DiffPreview(before, after, 100, true));
  }
}
BENCHMARK(BM_DiffPreviewOfABigFile)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
