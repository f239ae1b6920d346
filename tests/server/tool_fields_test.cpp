// The tool fields derived from stored tool results: every form the engine
// stores a result in, and results whose call is unknown.
#include "server/tool_fields.h"

#include <gtest/gtest.h>

namespace zumi::server {
namespace {

// Builds a stored tool message answering call c1, created at `at`; the default of 2000 is the
// endedAt every case below expects.
session::Message Result(const std::string& content, int64_t at = 2000) {
  session::Message m;
  m.id = "msg_r";
  m.role = "tool";
  m.tool_call_id = "c1";
  m.content = content;
  m.created_at = at;
  return m;
}

session::StoredToolCall Call(const std::string& name, const std::string& arguments,
                             const std::string& state) {
  // The call always has id c1 so it pairs with Result's message.
  return {"c1", "function", {name, arguments}, state};
}

// Each case is one stored text form; the expected output keeps only the tool's own text, dropping
// the "[Tool …]" header, the "[Output from …]" or "Error executing … :" framing and a trailing
// "\n\n---\n\n" separator.
TEST(ToolFields, EveryStoredFormLosesItsFraming) {
  struct Case {
    const char* name;
    std::string content;
    session::StoredToolCall call;
    const char* status;
    std::string output;
    // -1 means the result must carry no exitCode key at all.
    int exit_code;  // -1: none
  };
  // In the first case "total 0\n\n\n---\n\n" loses its trailing "\n\n---\n\n" and leaves "total
  // 0\n"; a separator in the middle, as in the third case, stays.
  const Case cases[] = {
      {"output, more calls after it",
       "[Tool bash (c1)]\n[Output from bash (call c1)]\ntotal 0\n\n\n---\n\n",
       Call("bash", R"({"command":"ls -la"})", "completed"), "completed", "total 0\n", -1},
      {"output, last of its reply", "[Tool read (c1)]\n[Output from read (call c1)]\n1\tuno",
       Call("read", R"({"filePath":"a"})", "completed"), "completed", "1\tuno", -1},
      {"a separator inside the output stays",
       "[Tool bash (c1)]\n[Output from bash (call c1)]\na\n---\nb", Call("bash", "{}", "completed"),
       "completed", "a\n---\nb", -1},
      {"command that failed",
       "[Tool bash (c1)]\nError executing bash (call c1): mal\n\n\nExit code: exit status 3",
       Call("bash", R"({"command":"exit 3"})", "failed"), "failed",
       "mal\n\n\nExit code: exit status 3", 3},
      {"failed with a sandbox note after the status",
       "[Tool bash (c1)]\nError executing bash (call c1): \n\nExit code: exit status 127\n\n"
       "note",
       Call("bash", "{}", "failed"), "failed", "\n\nExit code: exit status 127\n\nnote", 127},
      {"interrupted",
       "[Tool bash (c1)]\nError executing bash (call c1): command interrupted by user; output "
       "so far:\nuno",
       Call("bash", "{}", "failed"), "interrupted",
       "command interrupted by user; output so far:\nuno", -1},
      {"arguments that are no JSON",
       "[Tool write (c1)]\nError: invalid arguments JSON: unexpected end",
       Call("write", "{no", "failed"), "failed", "Error: invalid arguments JSON: unexpected end",
       -1},
      {"refused by the user", "[Tool edit (c1)]\nEl usuario no lo permitió",
       Call("edit", R"({"filePath":"a","oldString":"x","newString":"y"})", "failed"), "failed",
       "El usuario no lo permitió", -1},
      {"a failed tool that is not a command keeps no exit status",
       "[Tool edit (c1)]\nError executing edit (call c1): Exit code: exit status 9",
       Call("edit", "{}", "failed"), "failed", "Exit code: exit status 9", -1},
  };
  for (const auto& c : cases) {
    // startedAt is the 1500 passed in, endedAt the message's 2000, and durationMs their
    // difference, 500.
    const util::OrderedJson got = ToolFields(Result(c.content), &c.call, 1500);
    EXPECT_EQ(got["callId"], "c1") << c.name;
    EXPECT_EQ(got["name"], c.call.function.name) << c.name;
    // Status comes from the text, not only from the call's state: the interrupted case has a
    // failed call but reports "interrupted".
    EXPECT_EQ(got["status"], c.status) << c.name;
    EXPECT_EQ(got["output"], c.output) << c.name;
    EXPECT_EQ(got["arguments"], ArgumentsObject(c.call.function.arguments)) << c.name;
    if (c.exit_code >= 0) {
      // An exit code is read from "Exit code: exit status N" only for bash; the same text under
      // edit yields none.
      EXPECT_EQ(got.value("exitCode", -1), c.exit_code) << c.name;
    } else {
      EXPECT_FALSE(got.contains("exitCode")) << c.name;
    }
    EXPECT_EQ(got["startedAt"], 1500) << c.name;
    EXPECT_EQ(got["endedAt"], 2000) << c.name;
    EXPECT_EQ(got["durationMs"], 500) << c.name;
  }
}

// With no call passed, the name comes from the "[Tool …]" header, the status from the error
// framing, arguments are null and durationMs is 0.
TEST(ToolFields, WithoutItsCallTheStoredTextStillTells) {
  struct Case {
    std::string content;
    const char* name;
    const char* status;
    const char* output;
  };
  const Case cases[] = {
      {"[Tool bash (c1)]\n[Output from bash (call c1)]\nhola\n\n---\n\n", "bash", "completed",
       "hola"},
      {"[Tool bash (c1)]\nError executing bash (call c1): x", "bash", "failed", "x"},
      // A direct call's result is stored bare.
      {"[Tool read (direct)]\n1\tuno", "read", "completed", "1\tuno"},
      {"[Tool read (direct)]\nError: no such file", "read", "failed", "Error: no such file"},
      {"texto suelto", "", "completed", "texto suelto"},
  };
  for (const auto& c : cases) {
    const util::OrderedJson got = ToolFields(Result(c.content), nullptr, 0);
    EXPECT_EQ(got["name"], c.name) << c.content;
    EXPECT_EQ(got["status"], c.status) << c.content;
    EXPECT_EQ(got["output"], c.output) << c.content;
    EXPECT_TRUE(got["arguments"].is_null());
    EXPECT_EQ(got["durationMs"], 0) << "no start known";
  }
}

TEST(ToolFields, ArgumentsOnlyAsAnObject) {
  // Only a JSON object is accepted, and its key order is kept as written, "b" before "a".
  EXPECT_EQ(ArgumentsObject(R"({"b":1,"a":"x"})").dump(), R"({"b":1,"a":"x"})");
  // Empty text, an array, a string, truncated JSON and null all give null.
  for (const char* text : {"", "[1]", "\"s\"", "{", "null"}) {
    EXPECT_TRUE(ArgumentsObject(text).is_null()) << text;
  }
}

// Results are paired with the newest call of their id before them (models
// reuse ids across replies), and each starts where the step before it ended.
TEST(ToolFields, MessagesPairResultsWithTheirCalls) {
  // Every assistant built here makes one bash call with the same id c1, so pairing depends on
  // position, not on the id alone.
  auto assistant = [](const std::string& id, int64_t at, const std::string& command) {
    session::Message m;
    m.id = id;
    m.role = "assistant";
    m.created_at = at;
    m.tool_calls = {
        {"c1", "function", {"bash", R"({"command":")" + command + R"("})"}, "completed"}};
    return m;
  };
  // earlier holds messages before the listed ones, so the first result can still find the call
  // from msg_a.
  const std::vector<session::Message> earlier = {assistant("msg_a", 100, "uno")};
  const std::vector<session::Message> messages = {
      Result("[Tool bash (c1)]\n[Output from bash (call c1)]\n1", 130),
      assistant("msg_b", 200, "dos"),
      Result("[Tool bash (c1)]\n[Output from bash (call c1)]\n2", 260),
  };
  // The list has one entry per message; only tool results get a "tool" object.
  const util::OrderedJson list = MessagesWithToolFields(messages, earlier);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[1].contains("tool"));
  EXPECT_EQ(list[0]["tool"]["arguments"]["command"], "uno");
  // The first result starts at msg_a's 100.
  EXPECT_EQ(list[0]["tool"]["startedAt"], 100);
  EXPECT_EQ(list[2]["tool"]["arguments"]["command"], "dos");
  // The second result pairs with msg_b's newer call, command "dos", and lasts 260 - 200 = 60.
  EXPECT_EQ(list[2]["tool"]["durationMs"], 60);
  // The stored form is all there too.
  EXPECT_EQ(list[2]["content"], messages[2].content);
}

}  // namespace
}  // namespace zumi::server
