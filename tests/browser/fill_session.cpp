// Makes a session of many stored messages for the page's benchmarks:
//   zumi_fill_session <home>/.zumi/data/zumi.db <messages>
// prints the new session's id. Turns cycle through a question, a Markdown
// answer with a code block, and a tool call with its result.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/database.h"
#include "session/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database> <messages>\n", argv[0]);
    return 2;
  }
  auto opened = zumi::db::NewDatabase(argv[1]);
  if (opened.err) {
    std::fprintf(stderr, "%s\n", opened.err.message.c_str());
    return 1;
  }
  zumi::session::SQLiteSessionStore store(opened.value);
  auto session =
      store.Create("zumi-cli", zumi::session::ModelRef{"deepseek-v4-flash-free", "", ""}, "");
  if (!session) return 1;
  store.UpdateSession(session->id, "Sesión larga de prueba", "");
  // std::atoi yields 0 for a count that is not a number, so the loop stores nothing and only the
  // empty session is created and printed.
  const int n = std::atoi(argv[2]);
  // i counts stored messages and is advanced after each one inside the body, so each break stops a
  // turn partway and exactly n messages are stored; with n = 5 the order is question, tool call,
  // tool result, answer, question.
  for (int i = 0; i < n;) {
    const std::string k = std::to_string(i);
    store.AddMessage(session->id, "user", "Pregunta " + k + ": ¿qué hace la función `f" + k + "`?");
    if (++i >= n) break;
    // Turns whose question is stored at i ≡ 0 mod 6 use the tool: that turn takes four messages
    // and the next, plain turn takes two, so the pattern repeats every six messages.
    if (i % 6 == 1) {
      zumi::session::StoredToolCall call{
          "call_" + k, "function", {"read", R"({"path":"src/f.cpp"})"}, "completed"};
      auto m =
          store.AddMessageWithMetadata(session->id, {.role = "assistant", .tool_calls = {call}});
      if (++i >= n) break;
      // The result is tied to the assistant message holding the call; if that message was not
      // stored, its id is left empty.
      store.AddToolResultWithState(session->id, {.assistant_message_id = m ? m->id : "",
                                                 .tool_call_id = "call_" + k,
                                                 .tool_name = "read",
                                                 .result = "int f() {\n  return " + k + ";\n}\n",
                                                 .state = "completed"});
      if (++i >= n) break;
    }
    store.AddMessage(session->id, "assistant",
                     "La función **f" + k +
                         "** devuelve un número.\n\n- uno\n- dos\n\n```cpp\nint f" + k +
                         "() { return " + k + "; }\n```\n");
    ++i;
  }
  std::printf("%s\n", session->id.c_str());
  opened.value->Close();
  return 0;
}
