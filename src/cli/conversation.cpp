/*
 * Runs one terminal conversation: Open finds the home folder, checks the model and may take up a
 * session, and Run then reads lines until the user leaves or the input ends. A plain line goes to
 * Send, which creates the session on the first message. A line naming a command goes to the
 * command table, which calls back into the public methods here. The numbers that ListSessions
 * writes stay valid only for the very next line, which Run either turns into a Resume or discards.
 * HeaderLine is redrawn whenever the session changes, from session_id_, title_ and model_.
 */
#include "cli/conversation.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "app/folder_sessions.h"
#include "app/sessions.h"
#include "cli/box.h"
#include "cli/interrupt.h"
#include "cli/slash_commands.h"
#include "cli/slash_key.h"
#include "cli/slash_model.h"
#include "cli/terminal.h"
#include "util/clock.h"
#include "util/strings.h"

namespace zumi::cli {
namespace {

// Sessions "/sesiones" lists.
constexpr size_t kListedSessions = 10;
// Columns of a title in the list, at most and at least (on one line with
// its age and size).
constexpr size_t kTitleColumns = 40;
constexpr size_t kShortestTitle = 16;
// The header keeps the whole first line and cuts it to the terminal.
constexpr size_t kWholeTitle = 200;

// Flushes at once so each piece shows before the next prompt or before a run writes its own
// output.
void Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A whole number from 1 up, written with digits only; 0 otherwise.
size_t ChoiceNumber(std::string_view text) {
  // More than four characters gives 0, which also keeps n far from overflowing. So "12" gives 12,
  // while "1a", "" and "00003" give 0, and so does "0" itself, which callers treat as no number.
  if (text.empty() || text.size() > 4) return 0;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace

// Trims the text, keeps only its first line and adds " …" when more lines follow, then makes it
// visible and cuts it to `columns`. For example, "hola\nmundo" gives "hola …".
std::string SessionTitle(std::string_view text, size_t columns) {
  text = util::TrimSpace(text);
  if (text.empty()) return "(sin mensajes)";
  const size_t line_end = text.find('\n');
  std::string first(util::TrimSpace(text.substr(0, line_end)));
  if (line_end != std::string_view::npos) first += " …";
  return CutToColumns(Visible(first), columns);
}

// Integer division truncates: a gap of 5,400,000 ms is 90 minutes and gives "hace 1 h", and 59,999
// ms gives "ahora". A `then` later than `now` also gives "ahora".
std::string Age(int64_t now, int64_t then) {
  const int64_t minutes = (now - then) / 60000;
  if (minutes < 1) return "ahora";
  if (minutes < 60) return "hace " + std::to_string(minutes) + " min";
  if (minutes < 24 * 60) return "hace " + std::to_string(minutes / 60) + " h";
  return "hace " + std::to_string(minutes / (24 * 60)) + " d";
}

Conversation::Conversation(std::unique_ptr<app::Startup> app, PromptRunOptions options)
    : app_(std::move(app)), options_(std::move(options)) {
  // Runs write what /detalles and /razonamiento show into this object's own recall_. Open keeps
  // the object behind a unique_ptr, so the address stays put.
  options_.recall = &recall_;
}

Result<std::unique_ptr<Conversation>> Conversation::Open(const PromptRunOptions& options) {
  using R = Result<std::unique_ptr<Conversation>>;
  auto opened = OpenHome(options);
  if (opened.err) return R::Fail(opened.err);
  // Plain new, because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<Conversation> c(new Conversation(std::move(opened.value), options));
  app::Startup& app = *c->app_;
  auto model = app::CheckModel(app, session::ModelRef{options.model, options.provider, ""});
  if (model.err) return R::Fail(model.err);
  c->model_ = model.value;
  // Naming either a model or a provider counts as a choice, so TakeUp then keeps model_ instead of
  // the session's own model.
  c->model_chosen_ = !options.model.empty() || !options.provider.empty();

  std::optional<session::Session> start;
  // An explicit session id wins over continue_session. Continuing in a folder with no sessions
  // starts a new one.
  if (!options.session_id.empty()) {
    auto found = app::FindSession(app, options.session_id);
    if (found.err) return R::Fail(found.err);
    start = found.value;
  } else if (options.continue_session) {
    auto latest = app::RecentSessionsOfFolder(app, 1);
    if (latest.err) return R::Fail(latest.err);
    if (!latest.value.empty()) start = latest.value[0].session;
  }
  if (start) c->TakeUp(*start);
  return {std::move(c), {}};
}

std::string Conversation::HeaderLine() const {
  // Each width below 20 is treated as 20, and one column is kept free: width 80 gives 79, and
  // width 10 gives 19.
  const size_t usable = std::max<size_t>(options_.style.width, 20) - 1;
  const std::string session = session_id_.empty() ? "Sesión nueva" : "Sesión " + session_id_;
  const std::string rest = model_.id + " · /ayuda: órdenes";
  // The title takes what the line leaves; a narrow terminal gets two lines.
  auto with_title = [&](size_t room) {
    if (title_.empty()) return session;
    // The title needs three columns for " «" and "»" and at least kShortestTitle more; with less
    // room the title is left out.
    if (room < kShortestTitle + 3) return session;
    return session + " «" + CutToColumns(title_, room - 3) + "»";
  };
  // Two leading spaces, the session, " · " and the rest. One line is used only when a shortest
  // title still fits after these.
  const size_t fixed = 2 + Columns(session) + 3 + Columns(rest);
  if (fixed + (title_.empty() ? 0 : kShortestTitle + 3) <= usable) {
    return "  " + with_title(usable - fixed) + " · " + rest + "\n";
  }
  // The two-line form puts the session and title first and the rest, indented, second. std::min
  // keeps the subtraction from wrapping when the session alone is wider than the line.
  return "  " + with_title(usable - std::min(usable, 2 + Columns(session))) + "\n  " +
         CutToColumns(rest, usable - 2) + "\n";
}

void Conversation::Show(std::string_view text) { Write(text); }

void Conversation::StartNew() {
  // With no id, the next Send creates a new session.
  session_id_.clear();
  title_.clear();
  Write(HeaderLine());
}

void Conversation::ListSessions() {
  auto recent = app::RecentSessionsOfFolder(*app_, kListedSessions);
  if (recent.err) {
    Write("  ❌ " + recent.err.message + "\n");
    return;
  }
  if (recent.value.empty()) {
    Write("  No hay sesiones en esta carpeta.\n");
    return;
  }
  const int64_t now = util::NowMillis();
  std::string out = "  Sesiones recientes de esta carpeta:\n";
  // Cleared only once the query has succeeded; Run clears it after any line anyway.
  listed_.clear();
  const size_t usable = std::max<size_t>(options_.style.width, 20) - 1;
  constexpr size_t kIndent = 6;  // "  10. "
  for (const app::SessionOverview& s : recent.value) {
    listed_.push_back(s.session.id);
    const std::string number = std::to_string(listed_.size());
    const std::string about = Age(now, s.session.updated_at) + " · " + std::to_string(s.messages) +
                              " mensajes" + (s.session.id == session_id_ ? " · actual" : "");
    // Numbers below 10 get one extra space so that all titles start in the same column.
    out += "  " + std::string(number.size() < 2 ? 1 : 0, ' ') + number + ". ";
    // The title and the rest on one line when the title keeps a fair part
    // of it; else the rest on a line of its own.
    const size_t room = usable - std::min(usable, kIndent + 2 + Columns(about));
    if (room >= kShortestTitle) {
      const std::string title = SessionTitle(s.first_message, std::min(room, kTitleColumns));
      // Pads each title to the same width plus two spaces, so the ages line up. For example, room
      // 30 and a 12-column title give 20 spaces.
      out += title + std::string(std::min(room, kTitleColumns) - Columns(title) + 2, ' ') + about +
             "\n";
    } else {
      out += SessionTitle(s.first_message, usable - kIndent) + "\n" + std::string(kIndent, ' ') +
             CutToColumns(about, usable - kIndent) + "\n";
    }
  }
  out += "  Escribe su número para retomarla.\n";
  Write(out);
}

void Conversation::TakeUp(const session::Session& session) {
  session_id_ = session.id;
  if (!model_chosen_) model_ = app::ModelOf(session);
  title_.clear();
  // The title comes from the first message whose role is "user"; with none, the title stays empty.
  auto messages = app_->store().GetMessages(session.id);
  if (messages.err) return;  // the header goes without the title
  for (const session::Message& m : messages.value) {
    if (m.role == "user") {
      title_ = SessionTitle(m.content, kWholeTitle);
      return;
    }
  }
}

bool Conversation::Resume(size_t number) {
  // The numbers start at 1; 0 or any number past the list names nothing.
  if (number == 0 || number > listed_.size()) return false;
  const std::string id = listed_[number - 1];
  auto found = app::FindSession(*app_, id);
  // Still true, since the number did name a listed session; the error is already shown.
  if (found.err) {
    Write("  ❌ " + found.err.message + "\n");
    return true;
  }
  TakeUp(found.value);
  Write(HeaderLine());
  return true;
}

void Conversation::Compact() {
  if (session_id_.empty()) {
    Write("  Nada que resumir\n");
    return;
  }
  // Ctrl+C stops the summary as it stops a run.
  if (options_.interrupts) {
    // The callback cancels the run on this session; EndRun must follow the summary so later Ctrl+C
    // presses do not reach it.
    options_.interrupts->BeginRun([this] { app::CancelRun(*app_, session_id_); });
  }
  CompactSession(*app_, session_id_, model_);
  if (options_.interrupts) options_.interrupts->EndRun();
}

void Conversation::ChooseModel(std::string_view argument) {
  std::ostringstream out;
  // Marked as chosen only when the command succeeds, so that a later TakeUp keeps this model.
  if (ModelSlashCommand(argument, *app_, model_, out)) model_chosen_ = true;
  Show(out.str());
}

void Conversation::SetKey(std::string_view argument) {
  std::ostringstream out;
  // The key is read from standard input.
  KeySlashCommand(argument, *app_, model_, STDIN_FILENO, out);
  Show(out.str());
}

void Conversation::ShowLastTool() { ShowLastToolOutput(recall_, options_.style); }

void Conversation::ShowLastThinking() { ShowReasoning(recall_, options_.style); }

void Conversation::ShowCost() {
  session::TokenUsage usage;
  // Before the first message there is no session, so the usage shown stays at its default.
  if (!session_id_.empty()) {
    auto summed = app::SessionUsage(*app_, session_id_);
    if (summed.err) {
      Write("  ❌ " + summed.err.message + "\n");
      return;
    }
    usage = summed.value;
  }
  // When usage.cost tests false, the cost is reported as unknown.
  Write("  Esta sesión" + UsageSuffix(&usage) + (usage.cost ? "" : " · coste desconocido") + "\n");
}

void Conversation::Send(const std::string& text) {
  // The session is created lazily. When creation fails, the id stays empty and the next message
  // tries again.
  if (session_id_.empty()) {
    auto created = app::SessionForWorkFolder(*app_, model_, /*continue_last=*/false);
    if (created.err) {
      Write("  ❌ Error al crear sesión: " + created.err.message + "\n");
      return;
    }
    session_id_ = created.value.id;
    // The title comes straight from this first message, with no need to read the store.
    title_ = SessionTitle(text, kWholeTitle);
  }
  RunPromptOnSession(*app_, session_id_, model_, text, PromptOutput::kPlain, options_);
  Write("\n  ──────────────────────────────────────\n  Escribe otro mensaje o /volver\n");
}

ConversationEnd Conversation::Run(InputLines& reader) {
  std::string box = "\n";
  for (const auto& line : Box({"     Nueva conversación", "  Escribe tu mensaje.",
                               "  /volver  → menú principal", "  /salir   → terminar"},
                              false, {})) {
    box += line + "\n";
  }
  Write(box);
  Write(HeaderLine() + "\n");
  std::string line;
  while (true) {
    // The end of input is handled like /volver.
    if (!reader.ReadLine("  📝 ", line)) return ConversationEnd::kBackToMenu;
    const std::string text(util::TrimSpace(line));
    if (text.empty()) continue;
    // A number right after the list takes that session up.
    if (!listed_.empty()) {
      const size_t number = ChoiceNumber(text);
      if (number > 0) {
        if (!Resume(number)) {
          Write("  No hay sesión " + text + " en la lista (1–" + std::to_string(listed_.size()) +
                ").\n");
        }
        // Cleared even after a bad number, so a second number typed later is sent as a message.
        listed_.clear();
        continue;
      }
      listed_.clear();
    }
    if (!IsSlashCommand(text)) {
      Send(text);
      continue;
    }
    std::string_view argument;
    const SlashCommand* command = FindSlashCommand(text, argument);
    if (command == nullptr) {
      // Only the first word, up to a space, tab or line break, is echoed back.
      const std::string word = text.substr(0, text.find_first_of(" \t\n"));
      Write("  Orden desconocida: " + Visible(word) + " (no se envió)\n" + SlashHelp());
      continue;
    }
    switch (command->run(*this, argument)) {
      case AfterCommand::kStay:
        break;
      case AfterCommand::kBackToMenu:
        return ConversationEnd::kBackToMenu;
      case AfterCommand::kQuit:
        return ConversationEnd::kQuit;
    }
  }
}

ConversationEnd RunConversation(InputLines& reader, const PromptRunOptions& options, bool* opened) {
  auto conversation = Conversation::Open(options);
  // Reports whether Open succeeded, independently of what Run later returns.
  if (opened != nullptr) *opened = !conversation.err;
  if (conversation.err) {
    Write("  ❌ " + conversation.err.message + "\n");
    return ConversationEnd::kBackToMenu;
  }
  return conversation.value->Run(reader);
}

}  // namespace zumi::cli
