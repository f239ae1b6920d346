#include "cli/printer.h"

#include <unistd.h>

#include "util/json.h"
#include "util/json_reader.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

// A log line travels in the printer's queue as an event of this type.
constexpr const char* kLogLineType = "cli_log_line";

// Error texts are shown up to this many lines; the rest is in the session.
constexpr size_t kErrorLines = 6;
constexpr const char* kErrorIndent = "     ";

constexpr std::chrono::milliseconds kIndicatorDelay{400};

// The first lines of `text` (trimmed at the end), each after `first` for the
// first line and `indent` for the others, each ending in a line break.
std::string IndentedLines(const std::string& text, const std::string& first,
                          const std::string& indent, bool visible) {
  std::string_view rest = text;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) {
    rest.remove_suffix(1);
  }
  std::string out;
  for (size_t n = 0; !rest.empty(); ++n) {
    if (n == kErrorLines) {
      out += indent + "…\n";
      break;
    }
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += n == 0 ? first : indent;
    if (visible) {
      AppendVisible(line, out);
    } else {
      out.append(line);
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// The text of a delta event, read straight from the bus's encoding
// ({"type":"session_next_text_delta","data":{"delta":"…",…}}) without a full
// parse: an answer streams as tens of thousands of them. False when the
// event is not in that form; the caller then parses it.
bool FastTextDelta(std::string_view encoded, std::string& delta) {
  constexpr std::string_view kPrefix = R"({"type":"session_next_text_delta","data":{"delta":)";
  if (!encoded.starts_with(kPrefix)) return false;
  util::JsonReader reader(encoded.substr(kPrefix.size()), {.strict_utf8 = true});
  return reader.ReadString(delta);
}

// The "toolCall" object of a tool event's data; null when there is none.
util::Json ToolCallOf(const util::Json& data) {
  return data.is_object() ? data.value("toolCall", util::Json()) : util::Json();
}

void WriteAll(std::FILE* to, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

std::string MainArgument(const std::string& tool, const std::string& arguments) {
  auto parsed = util::ParseJson(arguments);
  if (parsed.err || !parsed.value.is_object()) return "";
  const util::Json& args = parsed.value;
  const char* key = nullptr;
  if (tool == "bash") key = "command";
  if (tool == "read" || tool == "write" || tool == "edit") key = "filePath";
  if (tool == "glob" || tool == "grep") key = "pattern";
  if (tool == "code_rag") key = "query";
  std::string value;
  if (key != nullptr) value = util::StringMember(args, key);
  if (value.empty()) {
    for (const auto& [name, member] : args.items()) {
      if (member.is_string() && name != "sessionId") {
        value = member.get<std::string>();
        break;
      }
    }
  }
  // One line: line breaks and tabs read as spaces.
  for (char& c : value) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return std::string(util::TrimSpace(value));
}

EventView::EventView(TerminalStyle style) : style_(style), markdown_(style.color, style.width) {}

void EventView::StartThinking() {
  if (!style_.terminal || thinking_) return;
  thinking_ = true;
  thinking_since_ = std::chrono::steady_clock::now();
  shown_seconds_ = -1;
}

void EventView::ClearIndicator(std::string& out) {
  if (!indicator_shown_) return;
  out += "\r\x1b[K";
  indicator_shown_ = false;
  shown_seconds_ = -1;
}

void EventView::StopThinking(std::string& out) {
  ClearIndicator(out);
  thinking_ = false;
}

void EventView::Tick(std::chrono::steady_clock::time_point now, std::string& out) {
  if (!thinking_ || line_open_) return;
  // Quick answers (a direct call, a fast first token) never flash it.
  if (now - thinking_since_ < kIndicatorDelay) return;
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(now - thinking_since_).count());
  if (seconds == shown_seconds_) return;
  shown_seconds_ = seconds;
  out += "\r\x1b[K";
  if (style_.color) out += "\x1b[2m";
  out += "  💭 Pensando… " + std::to_string(seconds) + "s";
  if (style_.color) out += "\x1b[0m";
  indicator_shown_ = true;
}

void EventView::EndTextLine(std::string& out) {
  markdown_.Flush(out);
  if (line_open_) out += '\n';
  line_open_ = false;
}

void EventView::PrintTextDelta(const std::string& delta, std::string& out) {
  if (!style_.terminal) {
    out += delta;
    return;
  }
  if (delta.empty()) return;
  StopThinking(out);
  markdown_.Feed(delta, out);
  line_open_ = markdown_.HasPartialLine();
}

void EventView::PrintToolCalled(const util::Json& call, std::string& out) {
  const std::string name = util::StringMember(call, "name");
  if (!style_.terminal) {
    out += "\n  🔧 " + name + "\n";
    return;
  }
  StopThinking(out);
  EndTextLine(out);
  std::string label = name;
  const std::string argument = MainArgument(name, util::StringMember(call, "arguments"));
  if (!argument.empty()) label += " " + argument;
  // "  🔧 " takes five columns; one more stays free at the end.
  label = CutToColumns(Visible(label), style_.width > 7 ? style_.width - 6 : 1);
  out += "\n  🔧 ";
  if (style_.color && label.size() > name.size()) {
    out += "\x1b[1m" + label.substr(0, name.size()) + "\x1b[22m" + label.substr(name.size());
  } else {
    out += label;
  }
  out += "\n";
}

void EventView::Print(const std::string& encoded, std::string& out, std::string& log) {
  if (FastTextDelta(encoded, delta_)) {
    PrintTextDelta(delta_, out);
    return;
  }
  auto parsed = util::ParseJson(encoded);
  if (parsed.err || !parsed.value.is_object()) return;
  const std::string type = util::StringMember(parsed.value, "type");
  const util::Json data = parsed.value.value("data", util::Json());
  const bool term = style_.terminal;
  if (type == kLogLineType) {
    ClearIndicator(out);
    const std::string line = util::StringMember(data, "line");
    log += (term ? Visible(line) : line) + "\n";
    return;
  }
  if (type == "session_next_text_delta") {
    PrintTextDelta(util::StringMember(data, "delta"), out);
  } else if (type == "session_next_reasoning_delta" || type == "session_next_step_started") {
    if (!line_open_) StartThinking();
  } else if (type == "session_next_text_ended") {
    if (term) {
      StopThinking(out);
      markdown_.End(out);
      line_open_ = false;
    }
    out += "\n";
  } else if (type == "session_next_tool_called") {
    PrintToolCalled(ToolCallOf(data), out);
  } else if (type == "session_next_tool_result") {
    const util::Json call = ToolCallOf(data);
    out += "  ✅\n";
    if (util::StringMember(call, "id") == "direct") {
      const std::string result = util::StringMember(call, "result");
      out += term ? Visible(result) : result;
      if (!result.empty() && result.back() != '\n') out += "\n";
    } else {
      StartThinking();
    }
  } else if (type == "session_next_tool_failed") {
    const util::Json call = ToolCallOf(data);
    const bool direct = util::StringMember(call, "id") == "direct";
    const std::string error = util::StringMember(call, "error");
    const auto code = call.is_object() ? call.find("exitCode") : call.end();
    if (code != call.end() && code->is_number_integer()) {
      // A command that ran: its status, and for a direct call what it
      // printed, as a success shows it.
      out += "  ❌ salida " + std::to_string(code->get<int64_t>()) + "\n";
      if (direct) {
        out += term ? Visible(error) : error;
        if (!error.empty() && error.back() != '\n') out += "\n";
      }
    } else if (call.is_object() && call.value("interrupted", false)) {
      out += "  ❌ interrumpida\n";
    } else {
      out += IndentedLines(error, "  ❌ ", kErrorIndent, term);
    }
    if (!direct) StartThinking();
  } else if (type == "session_next_error") {
    if (term) {
      StopThinking(out);
      EndTextLine(out);
    }
    out += "\n  ❌ Error\n";
    out += IndentedLines(util::StringMember(data, "message"), kErrorIndent, kErrorIndent, term);
  } else if (type == "session_next_interrupt_requested") {
    if (!term) return;
    StopThinking(out);
    EndTextLine(out);
    out += "\n  ⏹ Interrumpido\n";
  } else if (type == "session_next_step_ended") {
    if (term) StopThinking(out);
  }
}

void PrintCLIEvent(const std::string& encoded, std::FILE* out) {
  EventView view;
  std::string text, log;
  view.Print(encoded, text, log);
  WriteAll(out, text);
}

CLIPrinter::CLIPrinter(sse::EventBus& bus, std::FILE* out, TerminalStyle style, std::FILE* err)
    : bus_(bus), subscription_(bus.Subscribe()) {
  thread_ = std::thread([this, out, err, style, events = subscription_.events] {
    EventView view(style);
    std::string text, log;
    const auto tick =
        style.terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(50);
    while (true) {
      auto event = events->PopFor(tick);
      if (event && !event->empty()) {
        view.Print(*event, text, log);
      } else if (finishing_) {
        view.ClearIndicator(text);
        WriteAll(out, text);
        return;  // everything queued before Finish was printed
      }
      view.Tick(std::chrono::steady_clock::now(), text);
      if (!log.empty()) {
        WriteAll(out, text);  // what came before the log line first
        text.clear();
        WriteAll(err, log);
        log.clear();
      }
      WriteAll(out, text);
      text.clear();
    }
  });
}

CLIPrinter::~CLIPrinter() { Finish(); }

void CLIPrinter::Log(std::string_view line) {
  util::Json event = {{"type", kLogLineType}, {"data", {{"line", line}}}};
  subscription_.events->PushFor(sse::EncodedEvent::Make(util::EncodeJson(event)),
                                std::chrono::milliseconds(100));
}

void CLIPrinter::Finish() {
  if (!thread_.joinable()) return;
  finishing_ = true;
  // An empty event wakes the thread at once, after everything queued.
  subscription_.events->PushFor(sse::EncodedEvent::Make(""), std::chrono::milliseconds(100));
  thread_.join();
  bus_.Unsubscribe(subscription_.id);
}

}  // namespace zumi::cli
