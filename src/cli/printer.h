// The live printer of a plain one-shot run: streamed text, tool markers and
// an error marker on standard output, as the run reports them.
//
// Piped or redirected, the output is the fixed plain form. On an interactive
// terminal the printer adds what a person watching needs: the tool's main
// argument in its marker, a thinking indicator, rendered Markdown, an
// interruption marker, and text that cannot steer the terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/run_observer.h"
#include "cli/details.h"
#include "cli/failure_text.h"
#include "cli/markdown.h"
#include "cli/terminal.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::cli {

// The events' terminal form, and the little state the terminal form needs
// between events. Not thread-safe: one printer owns it.
class EventView {
 public:
  explicit EventView(TerminalStyle style = {});

  // Appends the output for one event:
  //   text delta     the delta (terminal: Markdown, a line at a time)
  //   text ended     a line break
  //   tool called    "\n  🔧 <tool>\n" (terminal: "<tool> <main argument>",
  //                  cut to the width)
  //   tool result    "  ✅\n"; a direct call's output follows it
  //                  (terminal: else a preview, cli/tool_preview.h: the
  //                  diff of the file for write and edit, else the output)
  //   tool failed    "  ❌ salida <N>\n" for a command that ended with
  //                  status N (a direct call's output follows it; terminal:
  //                  else a preview of it), "  ❌ interrumpida\n" for a
  //                  stopped one, else "  ❌ <error>\n" (its first lines,
  //                  indented)
  //   retry          terminal only: "  ⏳ <cause>; reintento en N s (a/n)\n"
  //                  (cli/failure_text.h)
  //   error          "\n  ❌ Error\n" and the first lines of the error text,
  //                  indented; terminal: a provider's failure with a known
  //                  cause as "\n  ❌ <sentence>\n" and the raw text on one
  //                  dim line
  //   reasoning      terminal: the thinking indicator; once the answer or a
  //                  tool call follows, one dim line "  💭 razonó N s\n"
  //   interrupted    terminal only: "\n  ⏹ Interrumpido\n"
  //   permission     "  🔐 <reason>\n", the preview indented (bash: "$ "
  //   asked          before the command; write/edit: the diff, coloured on
  //                  a colour terminal), then the question
  //                  kPermissionQuestion (cli/approval_prompt.h), without a
  //                  line break: the user's answer ends the line
  // Nothing for other events, or for data that is not what they carry.
  void Print(const agent::RunEvent& event, std::string& out);

  // Time passes: the thinking indicator's seconds (terminal only).
  void Tick(std::chrono::steady_clock::time_point now, std::string& out);

  // Erases the thinking indicator, if shown (before other output).
  void ClearIndicator(std::string& out);

  // The terminal's columns from now on (after a resize).
  void SetWidth(size_t width);
  // The provider the run talks to, named in a failure's sentence.
  void SetProvider(ProviderPlace provider) { provider_ = std::move(provider); }
  // Where the last tool's output and the reasoning are kept for a later
  // look (terminal only); none by default. The reasoning kept is this
  // run's: what an earlier run left is dropped.
  void SetRecall(RunRecall* recall) {
    recall_ = recall;
    if (recall_ != nullptr) recall_->reasoning.clear();
  }

 private:
  // A tool call shown and not yet finished.
  struct ShownCall {
    std::string name;
    std::string label;                  // name and main argument
    std::string path;                   // write/edit: the file
    std::optional<std::string> before;  // write/edit: the file before the call
  };

  void PrintToolResult(const util::Json& call, std::string& out);
  void PrintToolFailed(const util::Json& call, std::string& out);
  void PrintRetry(const util::Json& data, std::string& out);
  void PrintError(const util::Json& data, std::string& out);
  // The reasoning's closing line, once, when it is over.
  void EndReasoning(std::string& out);
  void Remember(const std::string& name, const std::string& label, const std::string& output);
  void PrintTextDelta(const std::string& delta, std::string& out);
  void PrintToolCalled(const util::Json& call, std::string& out);
  void PrintPermission(const util::Json& data, std::string& out);
  void StartThinking();
  void StopThinking(std::string& out);
  void EndTextLine(std::string& out);

  TerminalStyle style_;
  MarkdownRenderer markdown_;
  bool thinking_ = false;  // waiting for the model's text
  bool indicator_shown_ = false;
  std::chrono::steady_clock::time_point thinking_since_;
  long shown_seconds_ = -1;
  bool line_open_ = false;  // rendered text without its line break yet
  ProviderPlace provider_;
  RunRecall* recall_ = nullptr;
  std::map<std::string, ShownCall> calls_;  // by call id
  std::string reasoning_;                   // of the current answer
  std::chrono::steady_clock::time_point reasoning_since_;
  bool reasoning_open_ = false;  // reasoning arrived, its closing line not yet shown
};

// The plain form of one event (an EventView without a terminal), written
// and flushed.
void PrintCLIEvent(const agent::RunEvent& event, std::FILE* out);

// The main argument of a tool call for its marker: the command of bash, the
// path of read/write/edit, the pattern of glob/grep, the query of code_rag,
// else the first text argument; "" when none. `arguments` is the call's
// JSON text.
std::string MainArgument(const std::string& tool, const std::string& arguments);

// The observer of a run shown live: each event is written and flushed
// before the run goes on, so the run keeps the pace of whoever reads the
// output, and nothing is lost. On a terminal a thread of its own keeps the
// thinking indicator's seconds up to date, and the width follows the
// terminal's when it is resized.
//
// When writing the output fails (a closed pipe, a full disk), `on_failure`
// is called once (it should cancel the run and must not block); later
// output is dropped, and write_error() says why.
class CLIPrinter : public agent::RunObserver {
 public:
  CLIPrinter(std::FILE* out = stdout, TerminalStyle style = {}, std::FILE* err = stderr,
             std::function<void()> on_failure = {});
  ~CLIPrinter() override;  // Finish()
  CLIPrinter(const CLIPrinter&) = delete;
  CLIPrinter& operator=(const CLIPrinter&) = delete;

  void OnEvent(const agent::RunEvent& event) override;

  // Writes `text` as is, after the output so far (a question to the user).
  void Write(std::string_view text);

  // Writes a log line to `err`, after the output so far, so that a warning
  // about a tool call appears after the call's marker.
  void Log(std::string_view line);

  // See EventView::SetProvider and EventView::SetRecall; before the run.
  void SetProvider(ProviderPlace provider);
  void SetRecall(RunRecall* recall);

  // The terminal was resized: `width` columns from now on.
  void SetWidth(size_t width);

  // Erases the thinking indicator and ends the indicator's thread. Called
  // once the run has returned.
  void Finish();

  // "write standard output: <cause>" (kind kNoSpace for a full disk, kIO
  // otherwise) once a write failed; empty until then.
  Error write_error() const;

 private:
  // Takes the terminal's width as it is now. Called with mu_ held.
  void FollowWidthLocked();
  // Writes `text_` to the output; on the first failure records it and
  // calls on_failure_. Called with mu_ held.
  void FlushLocked();
  void TickLoop();

  std::FILE* out_;
  std::FILE* err_;
  TerminalStyle style_;
  std::function<void()> on_failure_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable finish_cv_;
  EventView view_;
  std::string text_;  // output not yet written
  Error write_error_;
  bool finishing_ = false;
  std::optional<ResizeWatch> resize_;  // terminal only
  std::thread ticker_;  // terminal only; last: starts once the members above exist
};

}  // namespace zumi::cli
