// A conversation at the terminal: every message continues one session, so
// the model sees what was said before (within the history budget), until
// "/nuevo" starts another or "/sesiones" takes up an earlier one. Lines that
// start with a command's name (cli/slash_commands.h) are answered here and
// never sent. Texts are Spanish, on standard output.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.h"
#include "cli/details.h"
#include "cli/line_reader.h"
#include "cli/prompt_run.h"
#include "session/model_ref.h"
#include "session/session.h"
#include "util/error.h"

namespace zumi::cli {

// How a conversation ended: back to the menu ("/volver", the end of the
// input) or out of the program ("/salir"; the caller says goodbye).
enum class ConversationEnd { kBackToMenu, kQuit };

class Conversation {
 public:
  // Opens the home folder and checks the model the options ask for. With
  // options.session_id the conversation starts on that session (kNotFound,
  // "no existe la sesión <id>", when there is none), with continue_session
  // on the folder's latest one; otherwise its first message starts a new
  // session. A session taken up keeps its model unless the options chose one.
  static Result<std::unique_ptr<Conversation>> Open(const PromptRunOptions& options);

  // Shows the header (which session, which model), then answers the lines
  // of `reader` until the user leaves or the input ends.
  ConversationEnd Run(InputLines& reader);

  // What the commands do.
  void Show(std::string_view text);  // writes `text` as it is
  void StartNew();                   // the next message starts a new session
  // Numbers the folder's recent sessions (title from the first message, age,
  // size); a number typed as the next line takes that session up.
  void ListSessions();
  void Compact();   // summarises this session's history now
  void ShowCost();  // tokens and cost of this session so far
  void ChooseModel(std::string_view argument);  // "/modelo [NAME]"
  void SetKey(std::string_view argument);       // "/clave [PROVIDER]"
  void ShowLastTool();      // the last tool's whole output, in a pager
  void ShowLastThinking();  // the last answer's reasoning, in a pager

  // "  Sesión nueva · <model>" or "  Sesión <id> «<title>» · <model>", and a
  // hint to the help, within the terminal's width: the title is cut, and on
  // a narrow terminal the model goes to a second line.
  std::string HeaderLine() const;

 private:
  Conversation(std::unique_ptr<app::Startup> app, PromptRunOptions options);

  // Sends `text` as the session's next message and shows the answer.
  void Send(const std::string& text);
  // Continues `session` from now on, on its model unless the options chose.
  void TakeUp(const session::Session& session);
  // Takes up the session numbered `number` in the last list; false when the
  // number names none.
  bool Resume(size_t number);

  std::unique_ptr<app::Startup> app_;
  PromptRunOptions options_;
  session::ModelRef model_;    // the model of the next run
  bool model_chosen_ = false;  // the options named one
  std::string session_id_;     // "" until the first message of a new session
  std::string title_;          // the session's first words, for the header
  // The sessions the last "/sesiones" numbered, until the next line.
  std::vector<std::string> listed_;
  // What the last run left for "/detalles" and "/razonamiento".
  RunRecall recall_;
};

// Opens a conversation and runs it; an error opening it is shown
// ("  ❌ <cause>") and ends it as kBackToMenu, with `opened` false.
ConversationEnd RunConversation(InputLines& reader, const PromptRunOptions& options,
                                bool* opened = nullptr);

// The title a list shows for a session whose first message is `text`: its
// first line, cut to `columns` with "…", or "(sin mensajes)".
std::string SessionTitle(std::string_view text, size_t columns);

// How long ago `then` was at `now` (both Unix ms): "ahora", "hace 5 min",
// "hace 3 h", "hace 2 d".
std::string Age(int64_t now, int64_t then);

}  // namespace zumi::cli
