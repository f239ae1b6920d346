/*
 * End-to-end tests of one-shot runs of the built binary against a scripted model server. Each test
 * queues replies on server_, runs the binary with Run, then checks standard output, exit status,
 * the requests the server recorded, and the sessions and messages stored in the home folder.
 * Queued replies are consumed in order, one per model request, so a tool-call reply is queued
 * before the text reply that follows it. Direct "!" calls and failures found before sending are
 * checked by the request count staying at zero.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "e2e_fixture.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;
using testing::ChatToolCallReply;
using testing::SseScript;

// The first reply asks for bash with its arguments in pieces; the run executes the command in the
// work folder and sends its output in a second request, whose reply text must be printed with its
// < and & untouched.
TEST_F(ZumiE2E, PlainRunStreamsTextAndToolMarkers) {
  // Like real providers: reasoning, split tool-call arguments, comment lines.
  server_.Enqueue(SseScript()
                      .Raw(": keep-alive\n\n")
                      .Reasoning("miro ")
                      .ToolCall(0, "call_1", "bash", R"({"command":"cat notas.txt"})", 3)
                      .Finish("tool_calls")
                      .Done()
                      .Reply());
  server_.Enqueue(
      SseScript().Text("Leí ").Text("<uno> & más").Finish("stop").Usage(10, 3).Done().Reply());
  auto r = Run({"lee", "las", "notas"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind(…, 0) == 0 is a starts-with test: tool marker, success mark, reply text, then the
  // closing ✨ line.
  EXPECT_EQ(r.out.rfind("\n  🔧 bash\n  ✅\nLeí <uno> & más\n\n  ✨ ", 0), 0u) << r.out;
  // The latency line must be last, as in "  ✨ 12.3ms" followed by a blank line.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  ✨ [0-9.]+(ms|s)\n\n$"))) << r.out;

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  // With no key configured the request carries "Bearer public"; ConfiguredKeyIsSent shows a key
  // from providers.json taking its place.
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer public");
  auto body = util::ParseJson(requests[0].body).value;
  EXPECT_EQ(body["model"], "deepseek-v4-flash-free");
  // The words given as three arguments reach the model joined by spaces in one user message.
  EXPECT_EQ(body["messages"][1], (util::Json{{"role", "user"}, {"content", "lee las notas"}}));
  EXPECT_EQ(body["tools"].size(), 7u);

  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].agent, "zumi-cli");
  ASSERT_TRUE(sessions[0].model.has_value());
  EXPECT_EQ(sessions[0].model->id, "deepseek-v4-flash-free");
  auto msgs = Messages(sessions[0].id);
  // Four stored messages: the user's, the assistant's with reasoning and the tool call, the tool
  // result, and the final answer.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].reasoning, "miro ");
  EXPECT_EQ(msgs[1].tool_calls[0].state, "completed");
  EXPECT_EQ(msgs[2].content, "[Tool bash (call_1)]\n[Output from bash (call call_1)]\nuno");
  EXPECT_EQ(msgs[3].content, "Leí <uno> & más");
}

// -q prints only the answer and one newline, without the closing latency line.
TEST_F(ZumiE2E, QuietLeavesOutTheClosingLine) {
  server_.Enqueue(ChatTextReply({"hola"}));
  auto r = Run({"-q", "saluda"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hola\n");
}

// A failed run says why, after its marker, and ends with status 1 in both
// output forms.
TEST_F(ZumiE2E, FailedRunShowsItsErrorAndStatus) {
  // The error body has blank lines and spaces around it; the expected message shows it trimmed.
  server_.Enqueue(testing::ScriptedReply::Whole(401, "\n  {\"error\":\"bad key\"}  \n"));
  // A refused key: the provider and how to give it a key, then the detail.
  const std::string refused =
      "Provider 'opencode' refused the API key: run: zumi keys set opencode (API error 401: "
      "{\"error\":\"bad key\"})";
  auto r = Run({"-q", "hola"});
  EXPECT_EQ(r.exit_code, 1);
  // Plain form: a blank line, the ❌ marker, the message indented by five spaces, then a blank
  // line; the same message is stored.
  EXPECT_EQ(r.out, "\n  ❌ Error\n     " + refused + "\n\n");
  auto msgs = Messages(Sessions()[0].id);
  EXPECT_EQ(msgs.back().content, refused);

  server_.Enqueue(testing::ScriptedReply::Whole(401, "{\"error\":\"bad key\"}"));
  auto json = Run({"--json", "hola"});
  EXPECT_EQ(json.exit_code, 1);
  auto parsed = util::ParseJson(json.out).value;
  EXPECT_EQ(parsed["error"], refused);
  // In JSON a failure fills both "error" and "response" with the same message.
  EXPECT_EQ(parsed["response"], refused);

  // Success keeps status 0 and "error" null.
  server_.Enqueue(ChatTextReply({"bien"}));
  auto ok = Run({"--json", "hola"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_TRUE(util::ParseJson(ok.out).value["error"].is_null()) << ok.out;
}

TEST_F(ZumiE2E, JsonOutput) {
  server_.Enqueue(ChatTextReply({"a < b ", "& c > d"}));
  auto r = Run({"--json", "compara"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // The whole output must be one object with keys in this order; group 1 is the latency and group
  // 3 the raw response.
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex(
          R"re(\{"error":null,"latency":"([0-9.]+(ms|s))","model":"deepseek-v4-flash-free","provider":"opencode","response":"(.*)"\}\n)re")))
      << r.out;
  EXPECT_EQ(m[3].str(), R"(a \u003c b \u0026 c \u003e d)");
}

// A final reply without any text is an error that names its cause, never an
// empty success.
TEST_F(ZumiE2E, JsonEmptyFinalReplyIsAnError) {
  // After a tool call, a reply that only finishes with "stop" gives no text, and the run fails
  // with exit status 1.
  server_.Enqueue(ChatToolCallReply("c1", "read", R"({"filePath":"notas.txt"})"));
  server_.Enqueue(SseScript().Finish("stop").Done().Reply());
  auto r = Run({"--json", "lee"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto parsed = util::ParseJson(r.out).value;
  EXPECT_EQ(parsed["error"], "Stream error: empty response from model (finish_reason: stop)")
      << r.out;
}

TEST_F(ZumiE2E, JsonResponseCarriesTheKeyError) {
  // Provider aaa lists the model and needs AAA_KEY, which is unset; the run stops before any
  // request, so port 9 is never contacted.
  WriteCatalog(
      R"({"aaa":{"name":"A","api":"http://127.0.0.1:9","env":["AAA_KEY"],"models":{"deepseek-v4-flash-free":{}}},
                  "opencode":{"name":"OpenCode","api":"http://127.0.0.1:9","env":[],"models":{}}})");
  auto r = Run({"--json", "hola"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto parsed = util::ParseJson(r.out).value;
  const std::string want = "Provider 'aaa' needs an API key: set AAA_KEY or run: zumi keys set aaa";
  EXPECT_EQ(parsed["response"], want);
  EXPECT_EQ(parsed["error"], want);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// A file where the data folder should be makes creating the database folder fail.
TEST_F(ZumiE2E, DatabaseFailure) {
  dir_.WriteFile("home/.zumi/data", "not a folder");
  auto json = Run({"--json", "hola"});
  EXPECT_EQ(json.exit_code, 1);
  // This failure's JSON lists "response" before "error", with response null.
  EXPECT_EQ(json.out, "{\"response\":null,\"error\":\"create db dir: mkdir " + Zumi() +
                          "/data: not a directory\"}");
  auto plain = Run({"hola"});
  EXPECT_EQ(plain.exit_code, 1);
  // In plain form nothing goes to standard output; the one error line goes to standard error.
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "  ❌ create db dir: mkdir " + Zumi() + "/data: not a directory\n");
}

// libcurl is opened on first use: a broken one found first on the library
// path fails the request with the loader's reason, and nothing else.
TEST_F(ZumiE2E, UnusableLibcurlFailsTheRequestWithTheReason) {
  dir_.WriteFile("badlib/libcurl.so.4", "not a shared library");
  // The fake libcurl.so.4 comes first on the library path, so loading it fails on the first
  // request.
  auto r = Run({"-q", "hola"}, "", {{"LD_LIBRARY_PATH", dir_.Join("badlib")}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.rfind("\n  ❌ Error\n     LLM call failed: API call failed: Post \"", 0), 0u)
      << r.out;
  EXPECT_EQ(server_.RequestCount(), 0u);
  // The failure is still stored as the session's last message, naming the broken library's path.
  const std::string stored = Messages(Sessions()[0].id).back().content;
  EXPECT_EQ(stored.rfind("LLM call failed: API call failed: Post \"", 0), 0u) << stored;
  EXPECT_NE(stored.find(dir_.Join("badlib/libcurl.so.4")), std::string::npos) << stored;
}

TEST_F(ZumiE2E, EmptyConfigurationWhenProvidersJsonIsMissing) {
  server_.Enqueue(ChatTextReply({"ok"}));
  server_.Enqueue(ChatTextReply({"ok"}));
  ASSERT_EQ(Run({"-q", "uno"}).exit_code, 0);
  ASSERT_EQ(Run({"-q", "dos"}).exit_code, 0);
  // With no providers.json each run uses an empty configuration written to _empty_keys.json:
  // exactly this 85-byte object.
  std::string empty = dir_.ReadFile("home/.zumi/_empty_keys.json");
  EXPECT_EQ(
      empty,
      R"({"version":1,"apiKeys":{},"modelVariants":{},"agents":{},"skills":{},"mcpServers":{}})");
  EXPECT_EQ(empty.size(), 85u);
  struct stat st {};
  // stat failing shows providers.json was never created.
  EXPECT_NE(stat((Zumi() + "/providers.json").c_str(), &st), 0);

  // Two runs, two sessions, each with its own user message.
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    auto msgs = Messages(s.id);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].role, "user");
  }
}

TEST_F(ZumiE2E, ConfiguredKeyIsSent) {
  dir_.WriteFile("home/.zumi/providers.json", R"({"apiKeys":{"opencode":"sk-mine"}})");
  server_.Enqueue(ChatTextReply({"ok"}));
  ASSERT_EQ(Run({"-q", "hola"}).exit_code, 0);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer sk-mine");
}

// A direct call shows the tool's output (or its error) without asking the
// model: plain after its marker, in JSON as "response".
TEST_F(ZumiE2E, DirectToolCallShowsItsResult) {
  // A direct read needs no model: the output starts with the marker and ends with the file's only
  // line, "uno"; "\nuno\n\n" is the last 6 bytes.
  auto r = Run({"-q", "!read", "notas.txt"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("\n  🔧 read\n  ✅\nFile: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "\nuno\n\n") << r.out;

  auto listing = Run({"-q", "!bash", "ls"});
  ASSERT_EQ(listing.exit_code, 0);
  EXPECT_EQ(listing.out, "\n  🔧 bash\n  ✅\nnotas.txt\n\n");

  // The shell removes the single quotes, so the response is the bare <hola>.
  auto json = Run({"--json", "!bash", "echo", "'<hola>'"});
  ASSERT_EQ(json.exit_code, 0);
  auto parsed = util::ParseJson(json.out).value;
  EXPECT_EQ(parsed["response"], "<hola>");
  EXPECT_TRUE(parsed["error"].is_null());

  auto missing = Run({"-q", "!read", "nada.txt"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out.rfind("\n  🔧 read\n  ❌ ", 0), 0u) << missing.out;
  EXPECT_NE(missing.out.find("nada.txt"), std::string::npos) << missing.out;
  auto missing_json = Run({"--json", "!read", "nada.txt"});
  EXPECT_EQ(missing_json.exit_code, 1);
  auto failed = util::ParseJson(missing_json.out).value;
  EXPECT_NE(failed["error"].get<std::string>().find("nada.txt"), std::string::npos);
  // A failed direct call puts its error in "error" and leaves "response" as an empty string, not
  // null.
  EXPECT_EQ(failed["response"], "");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// A failed call shows ❌ under its marker, with the tool's error or the
// command's status, and no log line; the model gets the output all the same.
TEST_F(ZumiE2E, FailedCallsShowTheirFailure) {
  server_.Enqueue(ChatToolCallReply("c1", "read", R"({"filePath":"nada.txt"})"));
  server_.Enqueue(ChatToolCallReply("c2", "bash", R"({"command":"ls /noexiste; exit 3"})"));
  server_.Enqueue(ChatTextReply({"no está"}));
  // Output and errors into one pipe, in the order written.
  auto r = Run({"-q", "lee"}, "", {}, /*merge_streams=*/true);
  // Failing tool calls do not fail the run: the model still answers, so the status is 0.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const size_t read_marker = r.out.find("\n  🔧 read\n  ❌ read: ");
  ASSERT_NE(read_marker, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nada.txt", read_marker), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  🔧 bash\n  ❌ salida 3\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[WARN]"), std::string::npos) << r.out;
  ASSERT_EQ(server_.RequestCount(), 3u);
  // The third request carries the failed command's output and its exit status to the model.
  const std::string last = server_.Requests()[2].body;
  EXPECT_NE(last.find("/noexiste"), std::string::npos) << last;
  EXPECT_NE(last.find("Exit code: exit status 3"), std::string::npos) << last;
}

// Only "!" makes a direct call: a request that starts with a tool's name goes
// to the model.
TEST_F(ZumiE2E, RequestsStartingWithAToolNameReachTheModel) {
  server_.Enqueue(ChatTextReply({"Óxido en el verso"}));
  // One argument starting with "write" is still sent to the model as a prompt.
  auto r = Run({"-q", "write a haiku about rust"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Óxido en el verso"), std::string::npos) << r.out;
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A single argument after "!" is split into the tool name and its command.
  auto hi = Run({"-q", "!bash echo hi"});
  ASSERT_EQ(hi.exit_code, 0);
  EXPECT_EQ(hi.out, "\n  🔧 bash\n  ✅\nhi\n\n");
  // A direct command that fails fails the run, its output shown.
  auto failed = Run({"-q", "!bash ls /noexiste; exit 3"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out.rfind("\n  🔧 bash\n  ❌ salida 3\nSTDERR:\nls: ", 0), 0u) << failed.out;
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// A direct code search answers from the index it builds in the home folder.
TEST_F(ZumiE2E, DirectCodeSearchBuildsItsIndexInTheHomeFolder) {
  dir_.WriteFile("work/src/saver.cpp",
                 "bool SaveSessionRecord(const Session& s) {\n  return true;\n}\n");
  // The work folder holds notas.txt and src/saver.cpp, so the first search indexes 2 files.
  auto r = Run({"-q", "!code_rag", "¿cómo", "se", "guarda", "una", "sesión?"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(
      r.out.rfind("\n  🔧 code_rag\n  ✅\nFound 1 chunk(s) for '¿cómo se guarda una sesión?':\n\n"
                  "src/saver.cpp:1-3\n```cpp\nbool SaveSessionRecord(",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("First search in this folder: the code index was built (2 files)."),
            std::string::npos)
      << r.out;
  std::error_code ec;
  size_t index_files = 0;
  // The error_code form does not throw if the index folder is missing; the count then stays 0 and
  // the check below fails.
  for (const auto& e : std::filesystem::directory_iterator(Zumi() + "/data/code_index", ec)) {
    index_files += e.path().extension() == ".db" ? 1 : 0;
  }
  EXPECT_EQ(index_files, 1u);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zumi::e2e
