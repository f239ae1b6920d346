#include "cli/line_editor.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/interrupt.h"

namespace zumi::cli {
namespace {

constexpr const char* kLibrary = "libedit.so.2";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr const char* kBracketedPasteOn = "\x1b[?2004h";
constexpr const char* kBracketedPasteOff = "\x1b[?2004l";

// The entry points used, looked up in the opened library.
struct Libedit {
  EditLine* (*el_init)(const char*, FILE*, FILE*, FILE*);
  void (*el_end)(EditLine*);
  const char* (*el_gets)(EditLine*, int*);
  int (*el_set)(EditLine*, int, ...);
  int (*el_get)(EditLine*, int, ...);
  int (*el_insertstr)(EditLine*, const char*);
  void (*el_push)(EditLine*, const char*);
  const LineInfo* (*el_line)(EditLine*);
  History* (*history_init)();
  void (*history_end)(History*);
  int (*history)(History*, HistEvent*, int, ...);

  bool Load() {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    return Sym(lib, el_init, "el_init") && Sym(lib, el_end, "el_end") &&
           Sym(lib, el_gets, "el_gets") && Sym(lib, el_set, "el_set") &&
           Sym(lib, el_get, "el_get") && Sym(lib, el_insertstr, "el_insertstr") &&
           Sym(lib, el_push, "el_push") && Sym(lib, el_line, "el_line") &&
           Sym(lib, history_init, "history_init") && Sym(lib, history_end, "history_end") &&
           Sym(lib, history, "history");
  }

  template <class F>
  static bool Sym(void* lib, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
  }
};

// libedit measures the prompt and the line by the locale's character set;
// the terminal speaks UTF-8 in practice.
void UseUtf8Characters() {
  const char* set = std::setlocale(LC_CTYPE, "");
  if (set == nullptr || std::strcmp(set, "C") == 0 || std::strcmp(set, "POSIX") == 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

void WriteOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

struct LineEditor::Impl {
  Libedit lib{};
  EditLine* el = nullptr;
  History* history = nullptr;
  std::string history_path;
  std::string prompt;  // what Prompt shows
  termios saved{};     // the terminal as it was before editing
  bool have_saved = false;
  InterruptWatch* interrupts = nullptr;
  bool quit = false;  // Ctrl+C asked to end the program
  std::vector<std::string> completions;  // what Tab completes
};

namespace {

// The one editor of the process (the terminal is one); set while open.
LineEditor::Impl* g_editor = nullptr;

char* Prompt(EditLine*) {
  static char empty[] = "";
  return g_editor ? g_editor->prompt.data() : empty;
}

// Bound to the start of a bracketed paste: reads the pasted bytes up to the
// end marker and inserts them as they are, line breaks included.
unsigned char OnPaste(EditLine* el, int) {
  LineEditor::Impl* self = g_editor;
  if (self == nullptr) return CC_ERROR;
  std::string text, after;
  char buf[4096];
  while (true) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;  // the end marker never came
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    const size_t end = text.find(kPasteEnd);
    if (end != std::string::npos) {
      after = text.substr(end + kPasteEnd.size());  // typed after the paste
      text.resize(end);
      break;
    }
    if (text.size() > LineEditor::kMaxLine + kPasteEnd.size()) break;
  }
  for (char& c : text) {
    if (c == '\r') c = '\n';  // terminals paste line breaks as returns
  }
  self->lib.el_insertstr(el, text.c_str());
  if (!after.empty()) self->lib.el_push(el, after.c_str());
  return CC_REFRESH;
}

constexpr const char* kSecondPressHint = "\n  Pulsa Ctrl+C otra vez para salir\n";

// Bound to Ctrl+C while editing (the terminal then sends it as a key, not
// as a signal): right after an interrupted run, or the second time on an
// empty line within the window, it ends the program; the first time on an
// empty line it says how to leave, so that one press too many after an
// answer does not end the session; otherwise it clears the line.
unsigned char OnCtrlC(EditLine* el, int) {
  LineEditor::Impl* self = g_editor;
  if (self == nullptr) return CC_ERROR;
  InterruptWatch* interrupts = self->interrupts;
  if (interrupts != nullptr && interrupts->SecondPressNow()) {
    self->quit = true;
    return CC_EOF;
  }
  const LineInfo* line = self->lib.el_line(el);
  const bool empty = line == nullptr || line->buffer == line->lastchar;
  if (!empty) {
    self->lib.el_push(el, "\x15");  // Ctrl+U: kill the whole line
    return CC_NORM;
  }
  if (interrupts == nullptr || interrupts->SecondPromptPress()) {
    self->quit = true;
    return CC_EOF;
  }
  WriteOut(kSecondPressHint);
  return CC_REDISPLAY;
}

// Bound to Ctrl+D: the end of the input on an empty line, without the "^D"
// libedit's own binding writes there; else it deletes the character under
// the cursor.
unsigned char OnCtrlD(EditLine* el, int) {
  LineEditor::Impl* self = g_editor;
  if (self == nullptr) return CC_ERROR;
  const LineInfo* line = self->lib.el_line(el);
  if (line == nullptr || line->buffer == line->lastchar) return CC_EOF;
  self->lib.el_push(el, "\x1b[3~");  // Delete
  return CC_NORM;
}

// Bound to Tab: completes the line's first word from the editor's words, or
// lists the candidates when they share no more letters.
unsigned char OnTab(EditLine* el, int) {
  LineEditor::Impl* self = g_editor;
  if (self == nullptr) return CC_ERROR;
  const LineInfo* line = self->lib.el_line(el);
  if (line == nullptr) return CC_ERROR;
  const std::string_view before(line->buffer, static_cast<size_t>(line->cursor - line->buffer));
  const Completion completion = CompleteFirstWord(before, self->completions);
  if (!completion.insert.empty()) {
    self->lib.el_insertstr(el, completion.insert.c_str());
    return CC_REFRESH;
  }
  if (completion.candidates.empty()) return CC_REFRESH_BEEP;
  std::string list = "\n ";
  for (const std::string& c : completion.candidates) list += " " + c;
  WriteOut(list + "\n");
  return CC_REDISPLAY;
}

}  // namespace

Completion CompleteFirstWord(std::string_view before, const std::vector<std::string>& words) {
  Completion out;
  if (before.empty() || before.find_first_of(" \t\n") != std::string_view::npos) return out;
  for (const std::string& w : words) {
    if (w.starts_with(before)) out.candidates.push_back(w);
  }
  if (out.candidates.empty()) return out;
  if (out.candidates.size() == 1) {
    out.insert = out.candidates[0].substr(before.size()) + " ";
    out.candidates.clear();
    return out;
  }
  std::string shared = out.candidates[0];
  for (const std::string& c : out.candidates) {
    size_t n = 0;
    while (n < shared.size() && n < c.size() && shared[n] == c[n]) ++n;
    shared.resize(n);
  }
  out.insert = shared.substr(before.size());
  return out;
}

std::unique_ptr<LineEditor> LineEditor::Open(const std::string& history_path,
                                             InterruptWatch* interrupts,
                                             std::vector<std::string> completions) {
  auto impl = std::make_unique<Impl>();
  if (!impl->lib.Load()) return nullptr;
  UseUtf8Characters();
  impl->el = impl->lib.el_init("zumi", stdin, stdout, stderr);
  if (impl->el == nullptr) return nullptr;
  impl->history = impl->lib.history_init();
  impl->history_path = history_path;
  impl->interrupts = interrupts;
  impl->completions = std::move(completions);
  HistEvent ev;
  impl->lib.history(impl->history, &ev, H_SETSIZE, kHistorySize);
  impl->lib.history(impl->history, &ev, H_SETUNIQUE, 1);
  impl->lib.history(impl->history, &ev, H_LOAD, history_path.c_str());

  EditLine* el = impl->el;
  Libedit& lib = impl->lib;
  lib.el_set(el, EL_EDITOR, "emacs");
  lib.el_set(el, EL_PROMPT, &Prompt);
  lib.el_set(el, EL_HIST, lib.history, impl->history);
  lib.el_set(el, EL_ADDFN, "zumi-paste", "insert a bracketed paste", &OnPaste);
  lib.el_set(el, EL_ADDFN, "zumi-ctrl-c", "clear the line, or end on an empty one", &OnCtrlC);
  lib.el_set(el, EL_ADDFN, "zumi-complete", "complete the first word", &OnTab);
  lib.el_set(el, EL_ADDFN, "zumi-ctrl-d", "end the input on an empty line", &OnCtrlD);
  // While a line is edited Ctrl+C is a key of the editor's, not a signal.
  lib.el_set(el, EL_SETTY, "-d", "-isig", nullptr);
  const char* const bindings[][2] = {
      {"\\e[200~", "zumi-paste"},
      {"^R", "em-inc-search-prev"},
      {"\\e[H", "ed-move-to-beg"},
      {"\\e[F", "ed-move-to-end"},
      {"\\eOH", "ed-move-to-beg"},
      {"\\eOF", "ed-move-to-end"},
      {"\\e[1~", "ed-move-to-beg"},
      {"\\e[4~", "ed-move-to-end"},
      {"\\e[7~", "ed-move-to-beg"},
      {"\\e[8~", "ed-move-to-end"},
      {"\\e[1;5C", "em-next-word"},
      {"\\e[1;5D", "ed-prev-word"},
      {"\\e[1;3C", "em-next-word"},
      {"\\e[1;3D", "ed-prev-word"},
      {"\\e[3~", "ed-delete-next-char"},
      {"\\e[3;5~", "em-delete-next-word"},
      {"^W", "ed-delete-prev-word"},
      {"^U", "em-kill-line"},
      {"^C", "zumi-ctrl-c"},
      {"^I", "zumi-complete"},
      {"^D", "zumi-ctrl-d"},
  };
  for (const auto& b : bindings) lib.el_set(el, EL_BIND, b[0], b[1], nullptr);
  if (tcgetattr(STDIN_FILENO, &impl->saved) == 0) impl->have_saved = true;
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(impl)));
}

LineEditor::LineEditor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  g_editor = impl_.get();
  if (impl_->interrupts != nullptr) {
    // Ctrl+C as a signal at the prompt (before the editor holds the
    // terminal) follows the same rule as the key. Leaving gives the
    // terminal back first, so that the shell finds it as it left it.
    Impl* self = impl_.get();
    impl_->interrupts->SetPromptHandler([self] {
      if (!self->interrupts->SecondPromptPress()) {
        WriteOut(kSecondPressHint);
        return;
      }
      WriteOut(kBracketedPasteOff);
      if (self->have_saved) tcsetattr(STDIN_FILENO, TCSANOW, &self->saved);
      WriteOut("\n");
      std::_Exit(130);
    });
  }
}

LineEditor::~LineEditor() {
  if (impl_->interrupts != nullptr) impl_->interrupts->SetPromptHandler(nullptr);
  impl_->lib.el_end(impl_->el);
  impl_->lib.history_end(impl_->history);
  g_editor = nullptr;
}

bool LineEditor::ReadLine(std::string_view prompt, std::string& line) {
  return Read(prompt, line, /*remember=*/true);
}

bool LineEditor::ReadChoice(std::string_view prompt, std::string& line) {
  return Read(prompt, line, /*remember=*/false);
}

bool LineEditor::Read(std::string_view prompt, std::string& line, bool remember) {
  Impl& s = *impl_;
  while (true) {
    s.prompt.assign(prompt);
    WriteOut(kBracketedPasteOn);
    int count = 0;
    const char* got = s.lib.el_gets(s.el, &count);
    WriteOut(kBracketedPasteOff);
    if (s.quit) {
      WriteOut("\n");
      std::_Exit(130);
    }
    if (got == nullptr || count <= 0) {
      WriteOut("\n");  // the shell's prompt starts on a line of its own
      return false;
    }
    if (s.interrupts != nullptr) s.interrupts->ForgetPromptPress();
    line.assign(got, static_cast<size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > kMaxLine) {
      WriteOut("  ❌ Mensaje demasiado largo (más de 64 KiB); no se envió.\n");
      continue;
    }
    if (remember && line.find_first_not_of(" \t\n") != std::string::npos) {
      HistEvent ev;
      s.lib.history(s.history, &ev, H_ENTER, line.c_str());
      // Created private before libedit writes it; bounded by H_SETSIZE.
      const int fd = ::open(s.history_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
      }
      s.lib.history(s.history, &ev, H_SAVE, s.history_path.c_str());
    }
    return true;
  }
}

}  // namespace zumi::cli
