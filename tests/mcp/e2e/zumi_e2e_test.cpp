// One-shot runs of the built binary with MCP servers in providers.json: a
// scripted model calls the servers' tools and reads their results.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "mcp/mcp_servers.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;
using testing::ChatToolCallReply;
using util::Json;

// Fixture for one-shot runs with MCP servers: it writes the providers.json under the test home
// before a run and digs tool results back out of the chat requests that the scripted model server
// recorded.
class ZumiMcp : public ZumiE2E {
 protected:
  // Replaces the whole file with version 1, an empty apiKeys object and exactly the given
  // mcpServers map, so the run sees only the servers a test names; it must be called before Run.
  void Configure(const Json& servers) {
    Json doc = {{"version", 1}, {"apiKeys", Json::object()}, {"mcpServers", servers}};
    dir_.WriteFile("home/.zumi/providers.json", util::EncodeJson(doc));
  }

  static Json Entry(const mcp::ServerConfig& s) {
    // Only command and args are written; no other field of the ServerConfig reaches the file.
    return {{"command", s.command}, {"args", s.args}};
  }

  // The result the model read for `call_id` in a request body: the tool
  // message's text after its two heading lines ("[Tool …]", "[Output from …]").
  static std::string ToolAnswer(const std::string& body, const std::string& call_id) {
    const Json request = Json::parse(body);
    for (const auto& m : request["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) {
        const std::string text = m["content"].get<std::string>();
        const size_t first = text.find('\n');
        // When the text holds fewer than two newlines, npos carries through and the whole text is
        // returned; "[Tool x]\n[Output from y]\nEcho: hola" gives "Echo: hola".
        const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
        return second == std::string::npos ? text : text.substr(second + 1);
      }
    }
    // No tool message with that id yields an empty string, so a missing answer fails as an
    // inequality in the caller instead of throwing.
    return "";
  }
};

TEST_F(ZumiMcp, TheModelCallsTheServersToolsAndReadsTheirResults) {
  // The filesystem server gets work_ as its allowed folder, which the c5 read below stays inside.
  Configure({{"everything", Entry(testing::EverythingServer(""))},
             {"files", Entry(testing::FilesystemServer("", work_))}});
  // Each queued reply answers one chat request in order: five tool calls, then the closing text,
  // so the binary must make six requests.
  server_.Enqueue(ChatToolCallReply("c1", "mcp__everything__echo", R"({"message":"hola"})"));
  server_.Enqueue(ChatToolCallReply("c2", "mcp__everything__get-sum", R"({"a":2,"b":40})"));
  server_.Enqueue(ChatToolCallReply("c3", "mcp__everything__trigger-long-running-operation",
                                    R"({"duration":1,"steps":2})"));
  server_.Enqueue(ChatToolCallReply("c4", "mcp__everything__get-tiny-image", "{}"));
  server_.Enqueue(ChatToolCallReply("c5", "mcp__files__read_text_file",
                                    R"({"path":")" + work_ + R"(/notas.txt"})"));
  server_.Enqueue(ChatTextReply({"listo"}));
  auto r = Run({"usa", "las", "herramientas"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // The first request already offers the servers' tools, with their schemas.
  const Json first = Json::parse(requests[0].body);
  Json echo;
  for (const auto& t : first["tools"]) {
    if (t["function"]["name"] == "mcp__everything__echo") echo = t["function"];
  }
  ASSERT_TRUE(echo.is_object()) << requests[0].body;
  EXPECT_EQ(echo["description"], "Echoes back the input string");
  EXPECT_EQ(echo["parameters"]["properties"]["message"]["type"], "string");

  // A tool's result reaches the model in the request after its call, so c1's answer sits in
  // requests[1], c2's in requests[2], and so on.
  EXPECT_EQ(ToolAnswer(requests[1].body, "c1"), "Echo: hola");
  // Only the sum 42 (2 + 40) is pinned, not the wording around it.
  EXPECT_NE(ToolAnswer(requests[2].body, "c2").find("42"), std::string::npos);
  EXPECT_EQ(ToolAnswer(requests[3].body, "c3"),
            "Long running operation completed. Duration: 1 seconds, Steps: 2.");
  // The image reaches the model as a description with its MIME type, not as its data.
  EXPECT_NE(ToolAnswer(requests[4].body, "c4").find("[image: image/png, "), std::string::npos);
  EXPECT_EQ(ToolAnswer(requests[5].body, "c5"), "uno\n");

  EXPECT_NE(r.out.find("  🔧 mcp__everything__echo"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ⏳ 1/2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ⏳ 2/2"), std::string::npos) << r.out;
}

TEST_F(ZumiMcp, ARunGoesOnWithoutTheToolsOfAServerThatCannotStart) {
  // A command that does not exist, so the server can never start.
  Configure({{"broken", {{"command", "/nonexistent/server"}, {"args", Json::array()}}}});
  server_.Enqueue(ChatTextReply({"hola"}));
  auto r = Run({"--verbose", "saluda"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The start failure is reported on standard error with the server's name in brackets, yet the
  // run still exits 0.
  EXPECT_NE(r.err.find("[MCP broken] starting /nonexistent/server: no such file or directory"),
            std::string::npos)
      << r.err;
  const Json first = Json::parse(server_.Requests().at(0).body);
  // Seven tools in the first request means no tool of the broken server was added.
  EXPECT_EQ(first["tools"].size(), 7u);  // the built-ins only
}

TEST_F(ZumiMcp, InAskModeOnlyToolsTheServerMarksReadOnlyRunUnasked) {
  const std::string fake = std::string(ZUMI_SOURCE_DIR) + "/tests/mcp/fake_server.py";
  Configure({{"fake", {{"command", "/usr/bin/python3"}, {"args", {fake, "normal"}}}}});
  // In the fake server's normal mode echo carries a read-only hint and slow has no annotations, so
  // only slow needs approval.
  server_.Enqueue(ChatToolCallReply("c1", "mcp__fake__echo", R"({"message":"sin preguntar"})"));
  server_.Enqueue(ChatToolCallReply("c2", "mcp__fake__slow", "{}"));
  server_.Enqueue(ChatTextReply({"fin"}));
  // Piped: nobody can answer, so what would ask is refused.
  auto r = Run({"--approval", "ask", "prueba"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ToolAnswer(requests[1].body, "c1"), "sin preguntar");
  // slow was refused because no one can answer the question on a pipe; the refusal text is what
  // the model reads as its result.
  EXPECT_NE(ToolAnswer(requests[2].body, "c2").find("no hay nadie que pueda responder"),
            std::string::npos)
      << requests[2].body;
}

TEST_F(ZumiMcp, ServersAreAddedListedAndRemovedKeepingTheRestOfTheFile) {
  // Keys unrelated to MCP are seeded so the mcp subcommands can be checked to preserve them.
  dir_.WriteFile("home/.zumi/providers.json",
                 R"({"version":1,"apiKeys":{"openai":"sk-1"},"approval":"ask"})");
  const std::string fake = std::string(ZUMI_SOURCE_DIR) + "/tests/mcp/fake_server.py";
  // Everything after "--" becomes the command and its arguments.
  auto added = Run({"mcp", "add", "fake", "--", "/usr/bin/python3", fake, "normal"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.out, "  ✅ Servidor MCP fake añadido\n");
  // Nothing listens on port 9 of the loopback: the server cannot be reached.
  ASSERT_EQ(Run({"mcp", "add", "remote", "--url", "http://127.0.0.1:9/mcp"}).exit_code, 0);

  const Json doc = Json::parse(dir_.ReadFile("home/.zumi/providers.json"));
  EXPECT_EQ(doc["apiKeys"]["openai"], "sk-1");
  EXPECT_EQ(doc["approval"], "ask");
  // A stdio server is stored as command plus args only.
  EXPECT_EQ(doc["mcpServers"]["fake"],
            Json::parse(R"({"command":"/usr/bin/python3","args":[")" + fake + R"(","normal"]})"));
  // An http server is stored as its url only.
  EXPECT_EQ(doc["mcpServers"]["remote"], Json::parse(R"({"url":"http://127.0.0.1:9/mcp"})"));

  auto listed = Run({"mcp", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Each list line is name, transport, state and tool count; the unreachable remote server shows
  // restarting with no tools, followed by more text.
  EXPECT_NE(listed.out.find("  fake  stdio  ready  2 herramientas\n"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  remote  http  restarting  0 herramientas  "), std::string::npos)
      << listed.out;

  ASSERT_EQ(Run({"mcp", "rm", "remote"}).exit_code, 0);
  // Removing the same name twice fails with exit status 1 and a message naming it.
  auto missing = Run({"mcp", "rm", "remote"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "  ❌ No hay un servidor MCP llamado remote\n");
  const Json after = Json::parse(dir_.ReadFile("home/.zumi/providers.json"));
  EXPECT_FALSE(after["mcpServers"].contains("remote"));
  EXPECT_TRUE(after["mcpServers"].contains("fake"));
}

// Bare mcp, add with neither a command nor a url, add with both, rm without a name, list with an
// extra word and an unknown subcommand are each expected to exit 2 with the usage text.
TEST_F(ZumiMcp, McpWordsThatMeanNothingAreRefused) {
  struct Case {
    std::vector<std::string> words;
  } cases[] = {
      {{"mcp"}},
      {{"mcp", "add", "x"}},
      {{"mcp", "add", "x", "--url", "http://a", "--", "cmd"}},
      {{"mcp", "rm"}},
      {{"mcp", "list", "extra"}},
      {{"mcp", "frobnicate"}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.words);
    // The word count streamed on failure tells which case broke.
    EXPECT_EQ(r.exit_code, 2) << c.words.size();
    EXPECT_NE(r.err.find("uso: zumi mcp list"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zumi::e2e
