/*
 * Asks the run's model to summarise older messages, together with any earlier summary, and returns
 * its answer. Line renders each message as one labelled line and cuts long content with Head.
 * SummaryInput puts the earlier summary first, then the newest lines that fit max_bytes, oldest
 * first. WriteSummary sends kInstruction as the system message and that input as the user's, then
 * collects the streamed text.
 */
#include "agent/summary.h"

namespace zumi::agent {
namespace {

constexpr const char* kInstruction =
    "Eres el encargado de resumir una conversación entre un usuario y un agente de "
    "programación para que el agente pueda continuarla sin ella. Escribe un resumen "
    "breve en el idioma de la conversación con: lo que el usuario pidió y decidió, lo que "
    "se hizo (archivos leídos o cambiados, órdenes ejecutadas y su resultado), el estado "
    "actual y lo que queda pendiente. Conserva nombres de archivos, rutas, errores y "
    "valores exactos. Si hay un resumen anterior, intégralo. Responde solo con el resumen.";

// Per message: enough to keep what matters of a long tool result.
constexpr size_t kMessageBytes = 3000;

// `text` cut to its first `limit` bytes on a character boundary, "…" after.
std::string Head(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

std::string Line(const session::Message& m) {
  if (m.role == "user") return "Usuario: " + Head(m.content, kMessageBytes);
  if (m.role == "tool") return "Resultado: " + Head(m.content, kMessageBytes);
  // Other roles yield "", which SummaryInput skips.
  if (m.role != "assistant") return "";
  std::string out;
  if (!m.content.empty()) out = "Asistente: " + Head(m.content, kMessageBytes);
  for (const auto& call : m.tool_calls) {
    if (!out.empty()) out += '\n';
    out += "Herramienta: " + call.function.name + " " + Head(call.function.arguments, 500);
  }
  return out;
}

}  // namespace

std::string SummaryInput(const std::string& previous, const std::vector<session::Message>& messages,
                         size_t max_bytes) {
  std::string head;
  if (!previous.empty()) head = "Resumen anterior:\n" + previous + "\n\n";
  head += "Mensajes nuevos:\n";
  // The newest lines that fit, walking back from the newest.
  std::vector<std::string> lines;
  size_t used = head.size();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string line = Line(*it);
    if (line.empty()) continue;
    // Break, not continue: the kept lines are always an unbroken newest stretch, even when an
    // older, shorter line would fit.
    if (used + line.size() + 1 > max_bytes) break;
    used += line.size() + 1;
    lines.push_back(std::move(line));
  }
  // A head longer than max_bytes is cut here; used then started above max_bytes, so no line was
  // kept.
  std::string out = head.size() > max_bytes ? Head(head, max_bytes) : head;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

Result<std::string> WriteSummary(const SummaryModel& model, const util::Context& ctx,
                                 const std::string& previous,
                                 const std::vector<session::Message>& messages, size_t max_bytes) {
  using R = Result<std::string>;
  llm::ModelCall request{.api_base = model.api_base,
                         .api_key = model.api_key,
                         .model = model.model_id,
                         .messages = std::vector<llm::ChatMessage>(2)};
  request.messages[0].role = "system";
  request.messages[0].content = kInstruction;
  request.messages[1].role = "user";
  request.messages[1].content = SummaryInput(previous, messages, max_bytes);
  auto queue = model.client->CallWithToolsContext(ctx, request);
  if (queue.err) return R::Fail(Wrap("summary request", queue.err));
  std::string text;
  Error failed;
  while (auto chunk = queue.value->Receive()) {
    if (chunk->type == llm::kChunkText) {
      text += chunk->text;
    } else if (chunk->type == llm::kChunkError && !failed) {
      failed = chunk->error;
      queue.value->StopWaiting();
    }
  }
  if (failed) return R::Fail(Wrap("summary request", failed));
  // A reply of only whitespace counts as no summary.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return R::Fail(Error("summary request: the model wrote nothing"));
  }
  return {Head(text, kMaxSummaryBytes), {}};
}

}  // namespace zumi::agent
