// What the client puts on the wire, checked at the receiving server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chunks.h"
#include "support/scripted_server.h"
#include "util/json.h"

namespace zumi::llm {
namespace {

using testing::ChatTextReply;
using testing::RecordedRequest;
using testing::ScriptedServer;

using Chunks = std::vector<std::string>;

// Fixture that owns one scripted server and one client per test. Send is the usual way in, and the
// server keeps every request a test makes, so a later Send in the same test finds the earlier
// requests still recorded.
class RequestTest : public ::testing::Test {
 protected:
  // Makes one call and returns the request the server received.
  RecordedRequest Send(const std::string& base, const std::string& key,
                       const std::vector<ChatMessage>& messages,
                       const std::vector<ToolDefinition>& tools,
                       std::optional<double> temperature) {
    // The reply is queued before the call because the server answers from its queue. With nothing
    // queued it answers 500 "scripted server: no reply queued", as the server's own test shows,
    // and the expected "text:ok" chunk would never come.
    server_.Enqueue(ChatTextReply({"ok"}));
    // Only the model is fixed here; base, key, messages, tools and temperature come from the
    // caller. Passing an unset temperature or an empty tools list is how tests check that those
    // keys are left out.
    auto res = client_.CallWithToolsContext(util::NewContext(), {.api_base = base,
                                                                 .api_key = key,
                                                                 .model = "deepseek-v4-flash-free",
                                                                 .messages = messages,
                                                                 .tools = tools,
                                                                 .temperature = temperature});
    EXPECT_FALSE(res.err) << res.err.message;
    // On a call error an empty RecordedRequest comes back, so the caller's checks fail on empty
    // fields instead of reading a reply that never came.
    if (res.err) return {};
    // Draining the stream down to its one expected chunk shows that this call consumed the queued
    // reply.
    EXPECT_EQ(Drain(*res.value), std::vector<std::string>{"text:ok"});
    const auto requests = server_.Requests();
    // The last recorded request belongs to this call, since earlier Send calls in the test are
    // still in the record; an empty record is returned when none arrived.
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  ScriptedServer server_;
  // Declared after server_, so it is built after the server and destroyed before it.
  OpenAILLMClient client_{TestSettings()};
};

// Lists an object's top-level keys in iteration order. For a tree from ParseOrderedJson that is
// the order the keys had in the body, which lets tests check field order and not only field
// values.
std::vector<std::string> Keys(const util::OrderedJson& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(RequestTest, BodyCarriesEveryFieldInOrder) {
  // Null content on an assistant turn that carries a tool call; the expected text shows it written
  // as "content":null rather than left out.
  ChatMessage assistant{"assistant", nullptr, "", {}, ""};
  assistant.tool_calls.push_back({"call_1", "function", {"read", R"({"path":"a<b>&c"})"}});
  const std::vector<ChatMessage> messages = {
      {"system", "Eres zumi.", "", {}, ""},
      {"user", "lee a", "", {}, ""},
      assistant,
      {"tool", "contenido", "call_1", {}, ""},
  };
  ToolDefinition read;
  read.function.name = "read";
  read.function.description = "Lee un archivo";
  // "path" is added before "mode", yet the expected tools text lists "mode" first, so properties
  // come out in key order. An empty enum is left out, and so is an empty description, as the
  // written "mode" shows.
  read.function.parameters.properties["path"] = {"string", "ruta", {}};
  read.function.parameters.properties["mode"] = {"string", "", {"text", "hex"}};
  read.function.parameters.required = {"path"};
  // A tool with nothing set but its name and an empty description. The expected text keeps the
  // empty description and gives the tool an object schema with empty properties and no "required".
  ToolDefinition noargs;
  noargs.function.name = "pwd";
  noargs.function.description = "";

  const RecordedRequest req = Send(server_.BaseUrl(), "sk-1", messages, {read, noargs}, 0.7);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/chat/completions");
  auto body = util::ParseOrderedJson(req.body);
  ASSERT_FALSE(body.err) << req.body;
  // Top-level keys must come in exactly this order: temperature sits between messages and stream,
  // and tools comes last.
  EXPECT_EQ(Keys(body.value), (std::vector<std::string>{"model", "messages", "temperature",
                                                        "stream", "stream_options", "tools"}));
  EXPECT_EQ(util::EncodeJson(body.value["stream_options"]), R"({"include_usage":true})");
  EXPECT_EQ(body.value["model"], "deepseek-v4-flash-free");
  EXPECT_EQ(body.value["temperature"], 0.7);
  EXPECT_EQ(body.value["stream"], true);
  // System and user turns carry only role and content, with their empty third field left out. Only
  // the tool turn gets "tool_call_id".
  EXPECT_EQ(util::EncodeJson(body.value["messages"]),
            R"([{"role":"system","content":"Eres zumi."},)"
            R"({"role":"user","content":"lee a"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"read","arguments":"{\"path\":\"a\u003cb\u003e\u0026c\"}"}}]},)"
            R"({"role":"tool","content":"contenido","tool_call_id":"call_1"}])");
  EXPECT_EQ(util::EncodeJson(body.value["tools"]),
            R"([{"type":"function","function":{"name":"read","description":"Lee un archivo",)"
            R"("parameters":{"type":"object","properties":{"mode":{"type":"string",)"
            R"("enum":["text","hex"]},"path":{"type":"string","description":"ruta"}},)"
            R"("required":["path"]}}},)"
            R"({"type":"function","function":{"name":"pwd","description":"",)"
            R"("parameters":{"type":"object","properties":{}}}}])");
  // The raw text is the system's own writer's: no spaces, escaped <>&.
  EXPECT_EQ(req.body.find(": "), std::string::npos);
  EXPECT_NE(req.body.find(R"(\u003cb\u003e)"), std::string::npos);
}

// The body is written straight from the records; it must be the text of the
// request's tree, whatever the request holds.
TEST(RequestBody, WrittenAsTheTreeEncodes) {
  // An assistant turn with null content and a non-empty last field holding < and >, checked
  // against the tree encoding like every other value here.
  ChatMessage calls{"assistant", nullptr, "", {}, "pensé <algo>"};
  // The second call has an empty id, so an empty string inside a tool call also goes through the
  // direct writer.
  calls.tool_calls = {{"call_1", "function", {"read", R"({"path":"a"})"}},
                      {"", "function", {"bash", "{}"}}};
  // Content is an object with "b" added before "a", plus a mixed array of integer, fraction,
  // string, null and bool. The direct writer must match the tree's member order and its number
  // forms.
  ChatMessage object_content{"user", util::Json::object(), "", {}, ""};
  object_content.content["b"] = util::Json::array({1, 2.5, "x", nullptr, true});
  object_content.content["a"] = "primero";
  ToolDefinition read;
  read.function.name = "read";
  read.function.description = "Lee \"un\" archivo";
  read.function.parameters.properties["path"] = {"string", "ruta", {}};
  read.function.parameters.required = {"path"};

  ChatRequest bare;
  bare.model = "m";
  ChatRequest full;
  full.model = "deepseek-v4-flash-free";
  // The user text mixes a newline, quotes and the byte 0xFF, which is not valid UTF-8 on its own.
  // Whatever the tree's writer does with it, the direct writer must do the same.
  full.messages = {{"system", "Eres zumi.", "", {}, ""},
                   {"user", "línea\n\"dos\" \xff", "", {}, ""},
                   calls,
                   {"tool", "contenido", "call_1", {}, ""},
                   object_content};
  full.temperature = 0.7;
  full.stream = true;
  full.include_usage = true;
  // A default-built ToolDefinition with no name and no parameters.
  full.tools = {read, ToolDefinition{}};
  // Each variant changes one or two things. One has a temperature of 1e-7, whose written form must
  // match too, and usage off. The other drops the stream flag, the temperature and the tools.
  ChatRequest small_temperature = full;
  small_temperature.temperature = 1e-7;
  small_temperature.include_usage = false;
  ChatRequest no_stream = full;
  no_stream.stream = false;
  no_stream.temperature.reset();
  no_stream.tools.clear();

  // bare holds only a model, so the loop also covers empty lists and unset fields.
  for (const ChatRequest& request : {bare, full, small_temperature, no_stream}) {
    auto body = EncodeChatRequest(request);
    ASSERT_FALSE(body.err) << body.err.message;
    // The direct writer's output must equal EncodeJson of the ToJson tree, byte for byte.
    EXPECT_EQ(body.value, util::EncodeJson(ToJson(request)));
  }

  // Numbers JSON cannot carry are refused, the first in the body's order.
  ChatRequest bad_content = full;
  // Two bad numbers: -Inf in the last message and NaN as temperature. The error names -Inf because
  // messages are written before temperature, as the key order checked above shows.
  bad_content.messages.back().content["c"] = -std::numeric_limits<double>::infinity();
  bad_content.temperature = std::nan("");
  auto refused = EncodeChatRequest(bad_content);
  EXPECT_EQ(refused.err.message, "json: unsupported value: -Inf");
}

// An empty key and no tools or temperature; the body then keeps only the four fixed keys.
TEST_F(RequestTest, AbsentTemperatureAndNoToolsLeaveTheirKeysOut) {
  const RecordedRequest req = Send(server_.BaseUrl(), "", OneUserMessage(), {}, std::nullopt);
  auto body = util::ParseOrderedJson(req.body);
  ASSERT_FALSE(body.err);
  EXPECT_EQ(Keys(body.value),
            (std::vector<std::string>{"model", "messages", "stream", "stream_options"}));
}

TEST_F(RequestTest, AServerThatRefusesStreamOptionsIsAskedAgainWithoutThem) {
  // A fresh local client is used rather than client_, so what it keeps between calls starts from
  // nothing and only these calls can change it.
  OpenAILLMClient client(TestSettings());
  // The first reply refuses stream_options by name. The two text replies serve the retry and the
  // following call.
  server_.Enqueue(testing::ScriptedReply::Whole(
      400, R"({"error":{"message":"Unrecognized request argument supplied: stream_options"}})"));
  server_.Enqueue(testing::ChatTextReply({"uno"}));
  server_.Enqueue(testing::ChatTextReply({"dos"}));
  // The first call uses up the 400 and "uno", and the second gets "dos" directly, so both calls
  // succeed with one chunk each.
  for (const char* want : {"text:uno", "text:dos"}) {
    auto res = client.CallWithToolsContext(
        util::NewContext(),
        {.api_base = server_.BaseUrl(), .model = "m", .messages = OneUserMessage()});
    ASSERT_FALSE(res.err);
    EXPECT_EQ(Drain(*res.value), (Chunks{want}));
  }
  auto requests = server_.Requests();
  // Three requests: the refused one carrying stream_options, its retry without it, and the second
  // call, which leaves the option out from the start.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find("stream_options"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("stream_options"), std::string::npos);
  EXPECT_EQ(requests[2].body.find("stream_options"), std::string::npos) << "remembered";
  // Another 400 is reported as it is.
  server_.Enqueue(testing::ScriptedReply::Whole(400, "bad model"));
  // A 400 whose text does not name stream_options is not retried. The call still returns a stream,
  // and the error arrives as a chunk built from the status and the body.
  auto res = client.CallWithToolsContext(
      util::NewContext(),
      {.api_base = server_.BaseUrl(), .model = "m", .messages = OneUserMessage()});
  EXPECT_EQ(Drain(*res.value), (Chunks{"error:API error 400: bad model"}));
}

TEST_F(RequestTest, HeadersAreContentTypeAndAuthorizationOnlyWithAKey) {
  const RecordedRequest with_key = Send(server_.BaseUrl(), "sk-secret", OneUserMessage(), {}, {});
  EXPECT_EQ(with_key.Header("Content-Type"), "application/json");
  EXPECT_EQ(with_key.Header("Authorization"), "Bearer sk-secret");
  // None of these headers may be sent; on a failure the header's name is printed.
  for (const char* absent :
       {"Accept", "Expect", "User-Agent", "Accept-Encoding", "Proxy-Connection"}) {
    EXPECT_FALSE(with_key.HasHeader(absent)) << absent;
  }
  // A Content-Length equal to the body size shows that the body is sent with a fixed length, not
  // chunked framing.
  EXPECT_EQ(with_key.Header("Content-Length"), std::to_string(with_key.body.size()));

  // With an empty key the Authorization header is left out entirely, not sent empty.
  const RecordedRequest without_key = Send(server_.BaseUrl(), "", OneUserMessage(), {}, {});
  EXPECT_FALSE(without_key.HasHeader("Authorization"));
  EXPECT_EQ(without_key.Header("Content-Type"), "application/json");
}

TEST_F(RequestTest, TrailingSlashesOfTheBaseAreRemoved) {
  struct Case {
    std::string suffix;
    const char* want_path;
  };
  // Each suffix loses every trailing slash before "/chat/completions" is added. So "/zen/v1///"
  // gives "/zen/v1/chat/completions", and an empty or "/" suffix gives plain "/chat/completions".
  const Case cases[] = {
      {"", "/chat/completions"},         {"/", "/chat/completions"},
      {"/v1", "/v1/chat/completions"},   {"/v1/", "/v1/chat/completions"},
      {"/v1//", "/v1/chat/completions"}, {"/zen/v1///", "/zen/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Send(server_.BaseUrl() + c.suffix, "", OneUserMessage(), {}, {}).target, c.want_path)
        << c.suffix;
  }
  // The same rule applies to ChatCompletionsURL called directly, on a full URL ending in a double
  // slash.
  EXPECT_EQ(ChatCompletionsURL("https://api.openai.com/v1//"),
            "https://api.openai.com/v1/chat/completions");
}

TEST_F(RequestTest, RequestsThatCannotBeBuiltAreRefusedBeforeSending) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string base;
    std::optional<double> temperature;
    util::Json content;
    const char* want;
  };
  // Two cases fail while encoding the body: NaN temperature and -Inf in the content. Three fail
  // while building the request: a space in the host, port 99999 (above the 65535 that TCP ports
  // allow), and an empty base.
  const Case cases[] = {
      {server_.BaseUrl(), nan, "hola", "marshaling request: json: unsupported value: NaN"},
      {server_.BaseUrl(),
       {},
       util::Json::array({1.0, -inf}),
       "marshaling request: json: unsupported value: -Inf"},
      {"http://exa mple.com/v1", {}, "hola", "creating request: "},
      {"http://127.0.0.1:99999/v1", {}, "hola", "creating request: "},
      {"", {}, "hola", "creating request: "},
  };
  for (const auto& c : cases) {
    auto res = client_.CallWithToolsContext(
        util::NewContext(), {.api_base = c.base,
                             .model = "m",
                             .messages = {ChatMessage{"user", c.content, "", {}, ""}},
                             .temperature = c.temperature});
    ASSERT_TRUE(res.err) << c.base;
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the expected prefix.
    EXPECT_EQ(res.err.message.rfind(c.want, 0), 0u) << res.err.message;
    // The message must be longer than the bare "creating request: " prefix, so some cause follows
    // it.
    EXPECT_GT(res.err.message.size(), std::string("creating request: ").size())
        << "the cause is named";
    EXPECT_EQ(res.value, nullptr);
  }
  // None of the five requests reached the server.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zumi::llm
