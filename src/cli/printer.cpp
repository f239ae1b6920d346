/*
 * Turns agent run events into printable text and writes it as the run goes. EventView appends the
 * output of each event to a string and keeps the state a terminal needs between events: the
 * thinking indicator's timing, a Markdown line not yet ended, the reasoning collected so far, and
 * the tool calls shown and waiting for a result, keyed by call id. CLIPrinter owns one EventView
 * behind a mutex and flushes after each event. On a terminal its own thread ticks every 100 ms to
 * follow the width and redraw the indicator. After the first failed write, all later output is
 * dropped.
 */
#include "cli/printer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agent/events.h"
#include "cli/approval_prompt.h"
#include "cli/tool_preview.h"
#include "util/json.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

// Error texts are shown up to this many lines; the rest is in the session.
constexpr size_t kErrorLines = 6;
// Five spaces, the columns "  ❌ " takes, so continuation lines line up under the first line's
// text.
constexpr const char* kErrorIndent = "     ";

// The indicator shows only once thinking has lasted this long.
constexpr std::chrono::milliseconds kIndicatorDelay{400};

// A permission request's diff is shown up to this many lines.
constexpr size_t kPreviewLines = 200;

// The first lines of `text` (trimmed at the end), each after `first` for the
// first line and `indent` for the others, each ending in a line break.
std::string IndentedLines(const std::string& text, const std::string& first,
                          const std::string& indent, bool visible) {
  std::string_view rest = text;
  // Trailing line breaks and spaces go, so no empty lines end the block; text that is only these
  // yields "".
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) {
    rest.remove_suffix(1);
  }
  std::string out;
  for (size_t n = 0; !rest.empty(); ++n) {
    // After six lines a single "…" line stands for the rest: a ten-line error prints six lines and
    // "…".
    if (n == kErrorLines) {
      out += indent + "…\n";
      break;
    }
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A CRLF line loses its CR as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += n == 0 ? first : indent;
    // On a terminal the line goes through AppendVisible; the plain form copies it as is.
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

// The "toolCall" object of a tool event's data; null when there is none.
util::Json ToolCallOf(const util::Json& data) {
  // A missing "toolCall" member also gives null, as the default of value().
  return data.is_object() ? data.value("toolCall", util::Json()) : util::Json();
}

// Writes and flushes `text`; the cause when that failed.
Error WriteAll(std::FILE* to, const std::string& text) {
  if (text.empty()) return {};
  // Cleared so that a failure which sets no errno is reported as EIO, not as some earlier cause.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), to) == text.size();
  // The flush is attempted even when fwrite wrote short; either failing makes the write fail.
  if (std::fflush(to) == 0 && written) return {};
  const int cause = errno != 0 ? errno : EIO;
  // A full disk or an exceeded quota becomes kNoSpace; any other cause becomes kIO.
  return Error(cause == ENOSPC || cause == EDQUOT ? ErrorKind::kNoSpace : ErrorKind::kIO,
               std::string("write standard output: ") + std::strerror(cause));
}

}  // namespace

std::string MainArgument(const std::string& tool, const std::string& arguments) {
  auto parsed = util::ParseJson(arguments);
  // Arguments that do not parse, or are not an object, give no main argument.
  if (parsed.err || !parsed.value.is_object()) return "";
  const util::Json& args = parsed.value;
  const char* key = nullptr;
  if (tool == "bash") key = "command";
  if (tool == "read" || tool == "write" || tool == "edit") key = "filePath";
  if (tool == "glob" || tool == "grep") key = "pattern";
  if (tool == "code_rag") key = "query";
  std::string value;
  // When the tool's own key is absent or empty, or the tool is not listed, the first string member
  // as items() yields it is used, skipping "sessionId". For example, grep with
  // {"pattern":"","path":"src"} gives "src".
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
  // Only on a terminal. Calling it while already thinking keeps the first start time.
  if (!style_.terminal || thinking_) return;
  thinking_ = true;
  thinking_since_ = std::chrono::steady_clock::now();
  // -1 matches no second, so the first Tick past the delay always draws.
  shown_seconds_ = -1;
}

void EventView::ClearIndicator(std::string& out) {
  if (!indicator_shown_) return;
  // Carriage return and erase to the line's end: the indicator's line is reused by what follows.
  out += "\r\x1b[K";
  indicator_shown_ = false;
  shown_seconds_ = -1;
}

void EventView::StopThinking(std::string& out) {
  ClearIndicator(out);
  thinking_ = false;
}

void EventView::Tick(std::chrono::steady_clock::time_point now, std::string& out) {
  // Not while a rendered line is open, since the indicator would overwrite it on the same line.
  if (!thinking_ || line_open_) return;
  // Quick answers (a direct call, a fast first token) never flash it.
  if (now - thinking_since_ < kIndicatorDelay) return;
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(now - thinking_since_).count());
  // Redrawn only when the whole seconds change. With 100 ms ticks, "0s" is drawn at 400 ms, then
  // nothing until "1s" at 1000 ms.
  if (seconds == shown_seconds_) return;
  shown_seconds_ = seconds;
  out += "\r\x1b[K";
  if (style_.color) out += "\x1b[2m";
  out += "  💭 Pensando… " + std::to_string(seconds) + "s";
  if (style_.color) out += "\x1b[0m";
  indicator_shown_ = true;
}

void EventView::EndTextLine(std::string& out) {
  // The renderer's held text is written before the line break closes it.
  markdown_.Flush(out);
  if (line_open_) out += '\n';
  line_open_ = false;
}

void EventView::PrintTextDelta(const std::string& delta, std::string& out) {
  // Plain form: the delta as it came, with no Markdown and no indicator.
  if (!style_.terminal) {
    out += delta;
    return;
  }
  if (delta.empty()) return;
  StopThinking(out);
  EndReasoning(out);
  markdown_.Feed(delta, out);
  // Whether the renderer still holds a partial line; this gates both Tick and the restart of
  // thinking.
  line_open_ = markdown_.HasPartialLine();
}

void EventView::PrintToolCalled(const util::Json& call, std::string& out) {
  const std::string name = util::StringMember(call, "name");
  if (!style_.terminal) {
    out += "\n  🔧 " + name + "\n";
    return;
  }
  StopThinking(out);
  // Indicator erased, open text line ended, and reasoning summary shown, in this order, so the
  // marker starts on a fresh line.
  EndTextLine(out);
  EndReasoning(out);
  std::string label = name;
  const std::string argument = MainArgument(name, util::StringMember(call, "arguments"));
  if (!argument.empty()) label += " " + argument;
  // operator[] creates or overwrites the entry, so a repeated id replaces the earlier call.
  ShownCall& shown = calls_[util::StringMember(call, "id")];
  shown = ShownCall{name, label, "", std::nullopt};
  if (name == "write" || name == "edit") {
    // The file as it is before the call, to show what the call changed. A
    // file that does not exist yet is empty.
    auto args = util::ParseJson(util::StringMember(call, "arguments"));
    shown.path = args.err ? "" : util::StringMember(args.value, "filePath");
    struct stat st {};
    if (!shown.path.empty()) {
      // A missing file counts as empty, so a created file diffs from nothing; otherwise its
      // content is whatever ReadForDiff returns.
      shown.before = ::stat(shown.path.c_str(), &st) != 0 && errno == ENOENT
                         ? std::optional<std::string>("")
                         : ReadForDiff(shown.path);
    }
  }
  // "  🔧 " takes five columns; one more stays free at the end.
  label = CutToColumns(Visible(label), style_.width > 7 ? style_.width - 6 : 1);
  out += "\n  🔧 ";
  // Only the tool name is bold, and only when an argument follows it in what is left after the
  // cut.
  if (style_.color && label.size() > name.size()) {
    out += "\x1b[1m" + label.substr(0, name.size()) + "\x1b[22m" + label.substr(name.size());
  } else {
    out += label;
  }
  out += "\n";
}

void EventView::SetWidth(size_t width) {
  // A width of 0 or an unchanged width leaves the view and the renderer as they are.
  if (width == 0 || width == style_.width) return;
  style_.width = width;
  markdown_.SetWidth(width);
}

void EventView::EndReasoning(std::string& out) {
  if (!reasoning_open_) return;
  reasoning_open_ = false;
  // Whole seconds, truncated.
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::steady_clock::now() - reasoning_since_)
                                             .count());
  // The recall gets this reasoning and its duration before reasoning_ is cleared.
  if (recall_ != nullptr) {
    recall_->reasoning = reasoning_;
    recall_->reasoning_seconds = seconds;
  }
  reasoning_.clear();
  ClearIndicator(out);
  if (style_.color) out += "\x1b[2m";
  out += "  💭 razonó " + std::to_string(seconds) + " s";
  if (style_.color) out += "\x1b[0m";
  out += "\n";
}

void EventView::Remember(const std::string& name, const std::string& label,
                         const std::string& output) {
  if (recall_ == nullptr) return;
  recall_->tool = name;
  recall_->tool_label = label;
  recall_->tool_output = output;
}

void EventView::PrintToolResult(const util::Json& call, std::string& out) {
  out += "  ✅\n";
  const std::string result = util::StringMember(call, "result");
  // A direct call prints its full output with no preview and no recall, and does not restart
  // thinking, since no model answer follows.
  if (util::StringMember(call, "id") == "direct") {
    out += style_.terminal ? Visible(result) : result;
    if (!result.empty() && result.back() != '\n') out += "\n";
    return;
  }
  if (style_.terminal) {
    const auto found = calls_.find(util::StringMember(call, "id"));
    ShownCall shown;
    if (found != calls_.end()) {
      // Moved out and erased, so calls_ holds only calls still running.
      shown = std::move(found->second);
      calls_.erase(found);
    }
    std::optional<std::string> after;
    // Only write/edit calls with a path have a `before`. When both contents read, a diff is shown;
    // a read call, for instance, gets the output preview.
    if (shown.before) after = ReadForDiff(shown.path);
    if (after) {
      out += DiffPreview(*shown.before, *after, style_.width, style_.color);
    } else {
      out += OutputPreview(result, style_.width, style_.color);
    }
    // A call missing from calls_ (never shown, or shown without an id) falls back to the event's
    // own name.
    Remember(shown.name.empty() ? util::StringMember(call, "name") : shown.name,
             shown.label.empty() ? util::StringMember(call, "name") : shown.label, result);
  }
  // After a tool result the model is being waited on again.
  StartThinking();
}

void EventView::PrintToolFailed(const util::Json& call, std::string& out) {
  const bool term = style_.terminal;
  const bool direct = util::StringMember(call, "id") == "direct";
  const std::string error = util::StringMember(call, "error");
  // An integer "exitCode" means the command ran and ended with that status.
  const auto code = call.is_object() ? call.find("exitCode") : call.end();
  if (code != call.end() && code->is_number_integer()) {
    // A command that ran: its status, and what it printed, as a success
    // shows it.
    out += "  ❌ salida " + std::to_string(code->get<int64_t>()) + "\n";
    if (direct) {
      out += term ? Visible(error) : error;
      if (!error.empty() && error.back() != '\n') out += "\n";
    } else if (term) {
      out += OutputPreview(error, style_.width, style_.color);
    }
  } else if (call.is_object() && call.value("interrupted", false)) {
    out += "  ❌ interrumpida\n";
  } else {
    out += IndentedLines(error, "  ❌ ", kErrorIndent, term);
  }
  // Direct calls stop here: no recall, no thinking indicator.
  if (direct) return;
  if (term) {
    const auto found = calls_.find(util::StringMember(call, "id"));
    const std::string name = util::StringMember(call, "name");
    Remember(name, found != calls_.end() ? found->second.label : name, error);
    if (found != calls_.end()) calls_.erase(found);
  }
  StartThinking();
}

void EventView::PrintRetry(const util::Json& data, std::string& out) {
  StopThinking(out);
  EndTextLine(out);
  out += "  ";
  if (style_.color) out += "\x1b[33m";
  out += RetryLine(util::StringMember(data, "reason"), util::StringMember(data, "status"),
                   util::StringMember(data, "delayMs"), util::StringMember(data, "attempt"),
                   util::StringMember(data, "attempts"));
  if (style_.color) out += "\x1b[0m";
  out += "\n";
  StartThinking();
}

void EventView::PrintError(const util::Json& data, std::string& out) {
  const bool term = style_.terminal;
  const std::string message = util::StringMember(data, "message");
  if (term) {
    StopThinking(out);
    EndTextLine(out);
    EndReasoning(out);
    // An empty sentence means no known cause, which falls through to the generic form below.
    const std::string sentence = FailureSentence(util::StringMember(data, "reason"),
                                                 util::StringMember(data, "status"), provider_);
    if (!sentence.empty()) {
      // The cause and what to do; the raw detail below, on one dim line.
      out += "\n  ❌ " + Visible(sentence) + "\n";
      std::string detail(util::TrimSpace(message));
      for (char& c : detail) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      }
      // The same room as a tool marker's label, so the detail stays on one terminal line.
      const size_t room = style_.width > 7 ? style_.width - 6 : 1;
      out += kErrorIndent;
      if (style_.color) out += "\x1b[2m";
      out += CutToColumns(Visible(detail), room);
      if (style_.color) out += "\x1b[0m";
      out += "\n";
      return;
    }
  }
  // The plain form, or a failure whose cause is not known.
  out += "\n  ❌ Error\n";
  out += IndentedLines(message, kErrorIndent, kErrorIndent, term);
}

void EventView::PrintPermission(const util::Json& data, std::string& out) {
  const bool term = style_.terminal;
  StopThinking(out);
  EndTextLine(out);
  const std::string tool = util::StringMember(data, "tool");
  const std::string preview = util::StringMember(data, "preview");
  out += "  🔐 " +
         (term ? Visible(util::StringMember(data, "reason")) : util::StringMember(data, "reason")) +
         "\n";
  auto paint = [&](const char* sgr, std::string_view line) {
    out += "    ";
    if (style_.color && sgr != nullptr) out += sgr;
    if (term) {
      AppendVisible(line, out);
    } else {
      out.append(line);
    }
    if (style_.color && sgr != nullptr) out += "\x1b[0m";
    out += "\n";
  };
  const std::vector<std::string> lines = util::Split(preview, "\n");
  size_t shown = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Split leaves an empty last element after a final line break; it is not a line to show.
    if (i + 1 == lines.size() && line.empty()) break;  // the final line break
    if (shown++ == kPreviewLines) {
      out += "    … (" + std::to_string(lines.size() - i) + " líneas más)\n";
      break;
    }
    if (tool == "bash") {
      // The command is bold: "$ " before its first line and two spaces before the others.
      paint("\x1b[1m", (i == 0 ? "$ " : "  ") + line);
    } else if (tool == "write" || tool == "edit") {
      // Headers are tested before single signs, so "+++" and "---" turn bold rather than green or
      // red; hunk lines are cyan.
      const char* sgr = line.starts_with("+++") || line.starts_with("---") ? "\x1b[1m"
                        : line.starts_with("@@")                           ? "\x1b[36m"
                        : line.starts_with("+")                            ? "\x1b[32m"
                        : line.starts_with("-")                            ? "\x1b[31m"
                                                                           : nullptr;
      paint(sgr, line);
    } else {
      paint(nullptr, line);
    }
  }
  // No line break: the answer typed by the user ends the line.
  out += kPermissionQuestion;
}

void EventView::Print(const agent::RunEvent& event, std::string& out) {
  const std::string_view type = event.type;
  const util::Json& data = event.data;
  const bool term = style_.terminal;
  if (type == agent::kEventTextDelta) {
    // A delta that is missing or not a string prints nothing.
    if (!data.is_object()) return;
    auto delta = data.find("delta");
    if (delta != data.end() && delta->is_string()) {
      PrintTextDelta(delta->get_ref<const std::string&>(), out);
    }
  } else if (type == agent::kEventReasoningDelta) {
    // Reasoning text is collected only on a terminal; its start time is kept for the "razonó"
    // line.
    if (term) {
      if (!reasoning_open_) {
        reasoning_open_ = true;
        reasoning_.clear();
        reasoning_since_ = std::chrono::steady_clock::now();
      }
      reasoning_ += util::StringMember(data, "delta");
    }
    // StartThinking does nothing off a terminal; here it is also skipped while a text line is
    // open.
    if (!line_open_) StartThinking();
  } else if (type == agent::kEventStepStarted) {
    if (!line_open_) StartThinking();
  } else if (type == agent::kEventTextEnded) {
    if (term) {
      StopThinking(out);
      EndReasoning(out);
      // The renderer is ended, not just flushed, since the answer's text is complete.
      markdown_.End(out);
      line_open_ = false;
    }
    // Every form gets the line break.
    out += "\n";
  } else if (type == agent::kEventToolCalled) {
    PrintToolCalled(ToolCallOf(data), out);
  } else if (type == agent::kEventToolResult) {
    PrintToolResult(ToolCallOf(data), out);
  } else if (type == agent::kEventToolFailed) {
    PrintToolFailed(ToolCallOf(data), out);
  } else if (type == agent::kEventRetry) {
    // Retries show nothing in the plain form.
    if (term) PrintRetry(data, out);
  } else if (type == agent::kEventToolProgress) {
    // "  ⏳ 2/5 Paso 2": how far a long tool call has got.
    std::string line = "  ⏳ ";
    if (data.contains("progress") && data["progress"].is_number()) {
      line += util::FormatJsonNumber(data["progress"].get<double>());
    }
    if (data.contains("total") && data["total"].is_number()) {
      line += "/" + util::FormatJsonNumber(data["total"].get<double>());
    }
    const std::string message = util::StringMember(data, "message");
    if (!message.empty()) line += " " + message;
    out += (term ? Visible(line) : line) + "\n";
  } else if (type == agent::kEventError) {
    PrintError(data, out);
  } else if (type == agent::kEventInterruptRequested) {
    // The plain form has no interruption marker.
    if (!term) return;
    StopThinking(out);
    EndTextLine(out);
    out += "\n  ⏹ Interrumpido\n";
  } else if (type == agent::kEventHistoryCompacted) {
    if (term) {
      StopThinking(out);
      EndTextLine(out);
    }
    out += "  📚 Historial resumido: " + util::StringMember(data, "messages") + " mensajes\n";
    // The model is waited on again after the summary.
    if (term) StartThinking();
  } else if (type == agent::kEventStepEnded) {
    if (term) StopThinking(out);
  } else if (type == agent::kEventPermissionAsked) {
    PrintPermission(data, out);
  }
}

void PrintCLIEvent(const agent::RunEvent& event, std::FILE* out) {
  // A fresh default EventView is built for each event, so nothing carries between calls; the plain
  // form keeps no state.
  EventView view;
  std::string text;
  view.Print(event, text);
  WriteAll(out, text);
}

CLIPrinter::CLIPrinter(std::FILE* out, TerminalStyle style, std::FILE* err,
                       std::function<void()> on_failure)
    : out_(out), err_(err), style_(style), on_failure_(std::move(on_failure)), view_(style) {
  // The resize watch and the ticker thread exist only on a terminal.
  if (style_.terminal) {
    resize_.emplace(fileno(out_), style_.width);
    // Started in the body, after every member the thread uses is constructed.
    ticker_ = std::thread([this] { TickLoop(); });
  }
}

void CLIPrinter::FollowWidthLocked() {
  // resize_ is set only on a terminal; SetWidth ignores 0 and unchanged widths.
  if (resize_) view_.SetWidth(resize_->Columns());
}

CLIPrinter::~CLIPrinter() { Finish(); }

void CLIPrinter::TickLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (
      !finish_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return finishing_; })) {
    FollowWidthLocked();
    view_.Tick(std::chrono::steady_clock::now(), text_);
    FlushLocked();
  }
}

void CLIPrinter::FlushLocked() {
  // After a failure the text is discarded, so it does not pile up.
  if (write_error_) {
    text_.clear();
    return;
  }
  write_error_ = WriteAll(out_, text_);
  text_.clear();
  // Called at most once, since every later flush sees write_error_ already set. mu_ is held during
  // the call, so the callback must not call back into this printer.
  if (write_error_ && on_failure_) on_failure_();
}

void CLIPrinter::OnEvent(const agent::RunEvent& event) {
  std::lock_guard<std::mutex> lock(mu_);
  // Events after a failed write are dropped without rendering.
  if (write_error_) return;
  FollowWidthLocked();
  view_.Print(event, text_);
  FlushLocked();
}

void CLIPrinter::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (write_error_) return;
  text_ += text;
  FlushLocked();
}

void CLIPrinter::Log(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  // The indicator is erased and the pending output written first, so the log line on err_ appears
  // after what the run printed before it.
  view_.ClearIndicator(text_);
  FlushLocked();  // what came before the log line first
  WriteAll(err_, (style_.terminal ? Visible(line) : std::string(line)) + "\n");
}

void CLIPrinter::SetProvider(ProviderPlace provider) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.SetProvider(std::move(provider));
}

void CLIPrinter::SetRecall(RunRecall* recall) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.SetRecall(recall);
}

void CLIPrinter::SetWidth(size_t width) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.SetWidth(width);
}

void CLIPrinter::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call, such as the destructor's after an explicit Finish, returns at once.
    if (finishing_) return;
    finishing_ = true;
    view_.ClearIndicator(text_);
    FlushLocked();
  }
  // Notified after the lock is released; join waits for the ticker's loop to see finishing_ and
  // exit.
  finish_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

Error CLIPrinter::write_error() const {
  // A copy taken under the lock, since the ticker's flushes may set write_error_ concurrently.
  std::lock_guard<std::mutex> lock(mu_);
  return write_error_;
}

}  // namespace zumi::cli
