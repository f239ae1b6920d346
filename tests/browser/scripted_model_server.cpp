// A chat-completions server for the browser tests and benchmarks: it prints
// its address ("http://127.0.0.1:PORT") on standard output and answers each
// request by the first word of the conversation's last user message, until
// it is killed or its standard input closes.
//
//   eco <words>        the words back, one streamed fragment per word
//   lento              a slow reply: a fragment every 100 ms for a minute
//   herramienta <cmd>  a bash tool call running <cmd>; then "Hecho."
//   escribe <f> <text> a write tool call putting <text> in file <f>; then "Hecho."
//   fallo              HTTP 400 with an error message
//   xss                a reply holding an image with onerror and a script
//   razona <words>     reasoning fragments, then the words
//   markdown           a reply with a heading, a list and a code block
//   rafaga <n>         <n> fragments "f<i> " (for the benchmarks)
//   grande <n>         <n> fragments of 10,000 characters (a large answer)
// Anything else gets "Respuesta a: <message>".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/scripted_server.h"
#include "util/json.h"

namespace {

using zumi::testing::RecordedRequest;
using zumi::testing::ScriptedReply;
using zumi::testing::SseScript;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

ScriptedReply Answer(const RecordedRequest& request) {
  auto parsed = zumi::util::ParseJson(request.body);
  if (parsed.err || !parsed.value.contains("messages")) {
    return ScriptedReply::Whole(400, R"({"error":{"message":"bad request"}})");
  }
  const auto& messages = parsed.value["messages"];
  std::string last_user;
  bool after_tool = false;
  for (const auto& m : messages) {
    const std::string role = m.value("role", "");
    if (role == "user" && m.contains("content") && m["content"].is_string()) {
      last_user = m["content"].get<std::string>();
      after_tool = false;
    }
    if (role == "tool") after_tool = true;
  }
  SseScript script;
  if (after_tool) return script.Text("Hecho.").Finish("stop").Done().Reply();

  const std::vector<std::string> words = Words(last_user);
  const std::string command = words.empty() ? "" : words[0];
  const std::string rest =
      last_user.size() > command.size() ? last_user.substr(command.size() + 1) : "";
  if (command == "eco") {
    for (size_t i = 1; i < words.size(); ++i) {
      script.Delay(std::chrono::milliseconds(30)).Text((i > 1 ? " " : "") + words[i]);
    }
  } else if (command == "lento") {
    script.Text("Empiezo");
    for (int i = 0; i < 600; ++i) script.Delay(std::chrono::milliseconds(100)).Text(" ·");
  } else if (command == "herramienta") {
    script.Text("Voy a ejecutarlo.");
    script.ToolCall(0, "call_1", "bash",
                    zumi::util::EncodeJson(zumi::util::Json{{"command", rest}}));
    return script.Finish("tool_calls").Done().Reply();
  } else if (command == "escribe" && words.size() > 1) {
    const std::string file = words[1];
    const std::string text = rest.size() > file.size() ? rest.substr(file.size() + 1) : "";
    script.ToolCall(0, "call_1", "write",
                    zumi::util::EncodeJson(zumi::util::Json{{"filePath", file}, {"content", text + "\n"}}));
    return script.Finish("tool_calls").Done().Reply();
  } else if (command == "edita" && words.size() > 1) {
    // "edita <file> <old text> => <new text>"
    const std::string file = words[1];
    const std::string change = rest.size() > file.size() ? rest.substr(file.size() + 1) : "";
    const size_t arrow = change.find(" => ");
    const std::string before = arrow == std::string::npos ? change : change.substr(0, arrow);
    const std::string after = arrow == std::string::npos ? "" : change.substr(arrow + 4);
    script.ToolCall(0, "call_1", "edit",
                    zumi::util::EncodeJson(zumi::util::Json{
                        {"filePath", file}, {"oldString", before}, {"newString", after}}));
    return script.Finish("tool_calls").Done().Reply();
  } else if (command == "pausa") {
    script.Delay(std::chrono::milliseconds(1500)).Text("Ya está.");
  } else if (command == "clave") {
    return ScriptedReply::Whole(401, R"({"error":{"message":"invalid api key"}})");
  } else if (command == "fallo") {
    return ScriptedReply::Whole(400,
                                R"({"error":{"message":"modelo de prueba: petición rechazada"}})");
  } else if (command == "xss") {
    script.Text("Mira: <img src=x onerror=\"window.__pwned='img'\"> y ");
    script.Text("<script>window.__pwned='script'</script> fin.");
  } else if (command == "razona") {
    script.Reasoning("Pienso ").Reasoning("en ello.");
    script.Text(rest);
  } else if (command == "markdown") {
    script.Text("## Plan\n\n1. Leer `main.cpp`\n2. Cambiar la función\n\n");
    script.Text("```cpp\nint main() {\n  return 0;  // listo\n}\n```\n\nUna **tabla**:\n\n");
    script.Text("| archivo | líneas |\n|---|---|\n| a.cpp | 10 |\n");
  } else if (command == "rafaga") {
    const int n = words.size() > 1 ? std::stoi(words[1]) : 1000;
    for (int i = 0; i < n; ++i) script.Text("f" + std::to_string(i) + " ");
  } else if (command == "grande") {
    const int n = words.size() > 1 ? std::stoi(words[1]) : 100;
    const std::string line = std::string(9999, 'g') + "\n";
    for (int i = 0; i < n; ++i) script.Text(line);
  } else {
    script.Text("Respuesta a: " + last_user);
  }
  return script.Finish("stop").Done().Reply();
}

}  // namespace

int main() {
  zumi::testing::ScriptedServer server;
  server.SetResponder([](const RecordedRequest& r) { return std::optional(Answer(r)); });
  std::printf("%s\n", server.BaseUrl().c_str());
  std::fflush(stdout);
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
