// The session routes over real HTTP: answers, errors and what they store.
#include <gtest/gtest.h>

#include <set>

#include "server_fixture.h"
#include "util/clock.h"

namespace zumi::server {
namespace {

using testing::ChatTextReply;

// Each test gets a server already started over the fixture's private home folder, so the tests
// only create sessions and call routes over HTTP.
class SessionApiTest : public ServerTest {
 protected:
  // ServerTest::SetUp must come first: it sets home_ and writes the catalog cache that the server
  // reads on start. Starting before it would leave the server without the two scripted providers.
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }

  // Reads a session through the HTTP route rather than the store, so comparisons see exactly what
  // a client sees. JsonBody flags a body that is not JSON as a test failure.
  util::Json GetSession(const std::string& id) { return JsonBody(Do("GET", "/api/session/" + id)); }
};

// With no sessions stored, the list must still be a JSON object with an empty data array and a
// null cursor, checked byte for byte including the trailing newline.
TEST_F(SessionApiTest, EmptyListIsAnEmptyArray) {
  auto r = Do("GET", "/api/session");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":[],\"nextCursor\":null}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

// The POST body is ignored, so a body that is not JSON still creates a session. The new session
// takes the catalog's default model with an empty provider id.
TEST_F(SessionApiTest, CreateReadAndList) {
  auto created = Do("POST", "/api/session", "ignored body");
  ASSERT_EQ(created.status, 200);
  const util::Json s = JsonBody(created)["data"];
  const std::string id = s.value("id", "");
  EXPECT_EQ(id.rfind("ses_", 0), 0u) << id;
  EXPECT_EQ(s.value("agent", ""), "zumi-cli");
  EXPECT_EQ(s["model"], (util::Json{{"id", "deepseek-v4-flash-free"}, {"providerId", ""}}));
  EXPECT_EQ(s.value("status", ""), "active");
  EXPECT_EQ(s.value("title", "").rfind("New session - ", 0), 0u);
  EXPECT_FALSE(s.contains("workspaceId"));

  // The record keeps its declared member order on the wire.
  auto got = Do("GET", "/api/session/" + id);
  ASSERT_EQ(got.status, 200);
  // Compares the wire bytes with the store's own record encoded by the same encoder, so any
  // reordering or extra field added by the handler shows. The prefix check pins id as the first
  // member and title as the second.
  auto stored = server_->store().Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(got.body, util::EncodeJson(session::ToJson(*stored)) + "\n");
  EXPECT_EQ(got.body.rfind("{\"id\":\"" + id + "\",\"title\":", 0), 0u) << got.body;

  const std::string second = CreateSession();
  auto list = JsonBody(Do("GET", "/api/session"))["data"];
  ASSERT_EQ(list.size(), 2u);
  // The order of two sessions created back to back is not what this test checks, so the ids are
  // compared as a set.
  std::set<std::string> ids{list[0].value("id", ""), list[1].value("id", "")};
  EXPECT_EQ(ids, (std::set<std::string>{id, second}));
}

// Archived roots stay in the default list. Only forks, the sessions with a parent, are left out
// unless include=forks is given.
TEST_F(SessionApiTest, ListShowsRootsOfEveryStatusButNotForks) {
  const std::string a = CreateSession();
  const std::string b = CreateSession();
  ASSERT_EQ(Do("POST", "/api/session/" + b + "/archive").status, 200);
  auto fork = JsonBody(Do("POST", "/api/session/" + a + "/fork"))["data"];
  ASSERT_TRUE(fork.is_object());
  auto list = JsonBody(Do("GET", "/api/session"))["data"];
  std::set<std::string> ids;
  for (const auto& s : list) ids.insert(s.value("id", ""));
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));

  // With the forks: every session, the fork (the newest) first.
  auto all = JsonBody(Do("GET", "/api/session?include=forks"))["data"];
  // Three sessions: a, b (archived) and the fork of a. The fork was made last and so leads,
  // carrying a as its parentId.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].value("id", ""), fork.value("id", ""));
  EXPECT_EQ(all[0].value("parentId", ""), a);
}

// Each case pairs a request on an id that no session has with the exact status and body expected.
// Reads and prompts answer 404, while patch, delete, archive, fork, message and run answer 200
// with a neutral body.
TEST_F(SessionApiTest, MissingSessionAnswers) {
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  };
  // Shaped like a created id, with the "ses_" prefix that CreateReadAndList checks, yet never
  // created in this test's fresh home.
  const std::string missing = "ses_000000000000000000000000";
  const Case cases[] = {
      {"GET", "/api/session/" + missing, 404, "session not found\n"},
      {"GET", "/api/session/" + missing + "/other", 404, "session not found\n"},
      {"PATCH", "/api/session/" + missing, 200, "{\"status\":\"ok\"}\n"},
      {"DELETE", "/api/session/" + missing, 200, "{\"status\":\"deleted\"}\n"},
      {"POST", "/api/session/" + missing + "/archive", 200, "{\"status\":\"archived\"}\n"},
      {"POST", "/api/session/" + missing + "/fork", 200, "{\"data\":null}\n"},
      {"GET", "/api/session/" + missing + "/message", 200,
       "{\"data\":null,\"nextCursor\":null,\"run\":null}\n"},
      {"GET", "/api/session/" + missing + "/run", 200, "{\"data\":null}\n"},
      {"POST", "/api/session/" + missing + "/prompt", 404, "session not found\n"},
      {"GET", "/api/session/", 400, "missing session id\n"},
      {"POST", "/api/session/", 400, "missing session id\n"},
  };
  // Prompt cases go through Prompt so they carry a well-formed body; the answer can then only come
  // from the missing session, not from a bad body.
  for (const auto& c : cases) {
    auto r = c.target.ends_with("/prompt") ? Prompt(missing, "hola") : Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // Error answers are plain text with nosniff, unlike the JSON bodies of the 200 answers.
    if (c.status >= 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.target;
    }
  }
  // An empty id in the middle of the path is unclean: the router redirects
  // it before any handler sees it.
  auto r = Do("POST", "/api/session//archive");
  // The redirect's Location is the same path with the doubled slash collapsed into one.
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/session/archive");
  // Nothing was created, stored or started by any of it.
  EXPECT_EQ(Do("GET", "/api/session").body, "{\"data\":[],\"nextCursor\":null}\n");
  // The list, the store and the scripted model server together show that no case had side effects,
  // not even the ones answered 200.
  EXPECT_TRUE(server_->store().GetMessages(missing).value.empty());
  EXPECT_EQ(model_server_.RequestCount(), 0u);
}

// Each method and path pair below matches a session route but not that method, so each must answer
// 405.
TEST_F(SessionApiTest, MethodsNotHandled) {
  const std::string id = CreateSession();
  struct Case {
    const char* method;
    std::string target;
  };
  const Case cases[] = {
      {"PUT", "/api/session"},
      {"DELETE", "/api/session"},
      {"PUT", "/api/session/" + id},
      {"POST", "/api/session/" + id},
      {"HEAD", "/api/session/" + id},
      {"get", "/api/session/" + id},  // methods are compared exactly
      {"GET", "/api/session/" + id + "/archive"},
      {"DELETE", "/api/session/" + id + "/fork"},
      {"POST", "/api/session/" + id + "/message"},
      {"GET", "/api/session/" + id + "/prompt"},
  };
  // Every case runs against a real session, so a 405 cannot be a not-found answer in disguise.
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    // A HEAD answer carries no body, so only its status is checked.
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, "method not allowed\n") << c.method << " " << c.target;
    }
  }
  // None of them changed the session.
  auto s = server_->store().Get(id);
  ASSERT_TRUE(s);
  // The set includes GET on /archive. The session staying active shows the 405 came before any
  // action ran.
  EXPECT_EQ(s->status, "active");
}

// Unknown trailing segments fall back to the session itself: GET on /anything returns the session
// and PATCH on /x/y renames it. After a known action such as archive, extra segments are ignored.
TEST_F(SessionApiTest, AnyOtherSubPathActsOnTheSessionItself) {
  const std::string id = CreateSession();
  EXPECT_EQ(Do("GET", "/api/session/" + id + "/anything").body,
            Do("GET", "/api/session/" + id).body);
  EXPECT_EQ(Do("PATCH", "/api/session/" + id + "/x/y", R"({"title":"t"})").status, 200);
  EXPECT_EQ(GetSession(id).value("title", ""), "t");
  // Segments after a known action are ignored.
  EXPECT_EQ(Do("POST", "/api/session/" + id + "/archive/extra").body,
            "{\"status\":\"archived\"}\n");
  EXPECT_EQ(GetSession(id).value("status", ""), "archived");
}

// Every body in the loop is malformed or has no string title. PATCH still answers ok, and the
// whole record is compared to show nothing changed, not even updatedAt.
TEST_F(SessionApiTest, PatchChangesOnlyAStringTitle) {
  const std::string id = CreateSession();
  const util::Json before = GetSession(id);
  const std::string title = before.value("title", "");

  for (const char* body : {R"({"title":5})", "not json", "", R"(["title"])", R"({"status":"x"})"}) {
    auto r = Do("PATCH", "/api/session/" + id, body);
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n") << body;
    EXPECT_EQ(GetSession(id), before) << body;
  }

  // An empty title keeps the title but moves the update time.
  const int64_t then = before.value("updatedAt", int64_t{0});
  ASSERT_TRUE(Eventually([&] { return util::NowMillis() > then; }));
  EXPECT_EQ(Do("PATCH", "/api/session/" + id, R"({"title":""})").status, 200);
  util::Json after = GetSession(id);
  EXPECT_EQ(after.value("title", ""), title);
  EXPECT_GT(after.value("updatedAt", int64_t{0}), then);

  // The title arrives with JSON unicode escapes, is stored decoded as "Plan <1>", and is escaped
  // again on the way out, as the next check shows. The extra member "x" is ignored.
  EXPECT_EQ(Do("PATCH", "/api/session/" + id, R"({"title":"Plan \u003c1\u003e","x":[1]})").status,
            200);
  EXPECT_EQ(GetSession(id).value("title", ""), "Plan <1>");
  EXPECT_NE(Do("GET", "/api/session/" + id).body.find("Plan \\u003c1\\u003e"), std::string::npos);
}

// The cases run in order on one session, so each want is the model after all earlier patches. The
// two invalid bodies leave the gpt-x/openai/high choice from the first case in place.
TEST_F(SessionApiTest, PatchChoosesTheModel) {
  const std::string id = CreateSession();
  const auto before = GetSession(id);
  struct Case {
    std::string body;
    util::Json want;  // the session's "model" afterwards
  };
  const util::Json chosen = {{"id", "gpt-x"}, {"providerId", "openai"}, {"variant", "high"}};
  // The last case has no variant, and the whole model object is replaced, so "high" does not carry
  // over.
  const std::vector<Case> cases = {
      {R"({"model":{"id":"gpt-x","providerId":"openai","variant":"high"}})", chosen},
      {R"({"model":{"id":"","providerId":"openai"}})", chosen},  // no id: ignored
      {R"({"model":"gpt"})", chosen},                            // not an object: ignored
      {R"({"model":{"id":"deepseek-v4-flash-free","providerId":"opencode"}})",
       {{"id", "deepseek-v4-flash-free"}, {"providerId", "opencode"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do("PATCH", "/api/session/" + id, c.body).body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(GetSession(id)["model"], c.want) << c.body;
  }
  // None of the model patches touched the title.
  EXPECT_EQ(GetSession(id).value("title", ""), before.value("title", ""));
}

// The sidebar's archive section: archive, list apart, bring back.
TEST_F(SessionApiTest, ArchiveAndUnarchiveThroughPatchAndTheListFilter) {
  // Two sessions, with old created after kept. The ids lambda returns a filtered list's ids in the
  // server's order.
  const std::string kept = CreateSession();
  const std::string old = CreateSession();
  auto ids = [&](const std::string& query) {
    auto r = Do("GET", "/api/session" + query);
    EXPECT_EQ(r.status, 200) << query << r.body;
    std::vector<std::string> out;
    const util::Json body = JsonBody(r);
    for (const auto& s : body["data"]) out.push_back(s.value("id", ""));
    return out;
  };
  EXPECT_EQ(Do("PATCH", "/api/session/" + old, R"({"archived":true})").body,
            "{\"status\":\"ok\"}\n");
  EXPECT_EQ(GetSession(old).value("status", ""), "archived");
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // old was created and patched last, so it leads wherever both appear. An absent filter acts like
  // archived=include.
  const Case archived[] = {{"", {old, kept}},
                           {"?archived=include", {old, kept}},
                           {"?archived=only", {old}},
                           {"?archived=exclude", {kept}}};
  for (const auto& c : archived) EXPECT_EQ(ids(c.query), c.want) << c.query;
  // An unknown filter value is rejected with 400 rather than treated as include.
  EXPECT_EQ(Do("GET", "/api/session?archived=yes").status, 400);

  EXPECT_EQ(Do("PATCH", "/api/session/" + old, R"({"archived":false})").status, 200);
  EXPECT_EQ(GetSession(old).value("status", ""), "active");
  EXPECT_TRUE(ids("?archived=only").empty());
  // A plain PATCH on a missing id answers 200, as MissingSessionAnswers shows. A PATCH with
  // "archived" on an unknown id answers 404.
  EXPECT_EQ(Do("PATCH", "/api/session/ses_none", R"({"archived":false})").status, 404);
  // Renaming leaves the archive state alone.
  ASSERT_EQ(Do("POST", "/api/session/" + old + "/archive").status, 200);
  EXPECT_EQ(Do("PATCH", "/api/session/" + old, R"({"title":"Viejo"})").status, 200);
  EXPECT_EQ(GetSession(old).value("status", ""), "archived");
  EXPECT_EQ(GetSession(old).value("title", ""), "Viejo");
  // Search and the filter together.
  EXPECT_EQ(ids("?archived=only&q=Viejo"), std::vector<std::string>{old});
  EXPECT_TRUE(ids("?archived=exclude&q=Viejo").empty());
}

// Deleting removes the stored messages as well as the record, and leaves the list empty again.
TEST_F(SessionApiTest, DeleteRemovesSessionAndMessages) {
  const std::string id = CreateSession();
  server_->store().AddMessage(id, "user", "hola");
  EXPECT_EQ(Do("DELETE", "/api/session/" + id).body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(Do("GET", "/api/session/" + id).status, 404);
  EXPECT_TRUE(server_->store().GetMessages(id).value.empty());
  EXPECT_EQ(Do("GET", "/api/session").body, "{\"data\":[],\"nextCursor\":null}\n");
}

// With no body, the fork copies every message in order and takes "<parent title> (fork)" as its
// title.
TEST_F(SessionApiTest, ForkCopiesMessages) {
  const std::string id = CreateSession();
  server_->store().AddMessage(id, "user", "hola");
  server_->store().AddMessage(id, "assistant", "qué tal");
  auto fork = JsonBody(Do("POST", "/api/session/" + id + "/fork"))["data"];
  ASSERT_TRUE(fork.is_object());
  EXPECT_EQ(fork.value("parentId", ""), id);
  EXPECT_EQ(fork.value("title", ""), GetSession(id).value("title", "") + " (fork)");
  auto messages = JsonBody(Do("GET", "/api/session/" + fork.value("id", "") + "/message"))["data"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].value("content", ""), "hola");
  EXPECT_EQ(messages[1].value("role", ""), "assistant");
}

// A given title is kept as sent, non-ASCII included. A title of only spaces counts as none and
// gets the usual suffix.
TEST_F(SessionApiTest, ForkTakesTheCallersTitle) {
  const std::string id = CreateSession();
  server_->store().AddMessage(id, "user", "hola");
  auto fork = JsonBody(
      Do("POST", "/api/session/" + id + "/fork", R"j({"title":"Hola (bifurcación)"})j"))["data"];
  ASSERT_TRUE(fork.is_object());
  EXPECT_EQ(fork.value("title", ""), "Hola (bifurcación)");
  EXPECT_EQ(GetSession(fork.value("id", "")).value("title", ""), "Hola (bifurcación)");
  EXPECT_EQ(fork.value("parentId", ""), id);
  // A blank title is no choice: the usual one.
  auto blank = JsonBody(Do("POST", "/api/session/" + id + "/fork", R"({"title":"  "})"))["data"];
  EXPECT_EQ(blank.value("title", ""), GetSession(id).value("title", "") + " (fork)");
}

// Stores user, assistant with one tool call, that call's result, assistant text, then user: five
// messages. The tool result's id is not kept in ids, so ids[2] is "leído" and ids[3] is "otra".
TEST_F(SessionApiTest, ForkThroughAMessage) {
  const std::string id = CreateSession();
  auto& store = server_->store();
  session::StoredToolCall call{"c1", "function", {"read", "{}"}, "completed"};
  std::vector<std::string> ids;
  ids.push_back(store.AddMessage(id, "user", "lee").value.id);
  ids.push_back(
      store.AddMessageWithMetadata(id, {.role = "assistant", .tool_calls = {call}}).value.id);
  store.AddToolResultWithState(id, {.assistant_message_id = ids[1],
                                    .tool_call_id = "c1",
                                    .tool_name = "read",
                                    .result = "contenido",
                                    .state = "completed"});
  ids.push_back(store.AddMessage(id, "assistant", "leído").value.id);
  ids.push_back(store.AddMessage(id, "user", "otra").value.id);

  // Flattens a fork's stored messages to "role:content" so each case compares the history in
  // order. The tool result reads back as "[Tool read (c1)]\ncontenido".
  auto contents_of = [&](const util::Json& fork) {
    std::vector<std::string> out;
    for (const auto& m : store.GetMessages(fork.value("id", "")).value)
      out.push_back(m.role + ":" + m.content);
    return out;
  };
  struct Case {
    std::string through;
    std::vector<std::string> want;
  };
  // Forking through a message keeps the history up to and including it. Through ids[1] the fork
  // keeps three messages, because the tool result answering its call comes along. Through ids[3]
  // it keeps all five.
  const std::vector<Case> cases = {
      {ids[0], {"user:lee"}},
      // A message with tool calls keeps the results that answer it.
      {ids[1], {"user:lee", "assistant:", "tool:[Tool read (c1)]\ncontenido"}},
      {ids[3],
       {"user:lee", "assistant:", "tool:[Tool read (c1)]\ncontenido", "assistant:leído",
        "user:otra"}},
  };
  for (const auto& c : cases) {
    auto fork = JsonBody(Do("POST", "/api/session/" + id + "/fork",
                            util::EncodeJson(util::Json{{"messageId", c.through}})))["data"];
    ASSERT_TRUE(fork.is_object()) << c.through;
    EXPECT_EQ(fork.value("parentId", ""), id);
    EXPECT_EQ(contents_of(fork), c.want) << c.through;
  }
  // An id that is not one of the session's messages forks nothing.
  const size_t sessions_before = JsonBody(Do("GET", "/api/session"))["data"].size();
  EXPECT_EQ(Do("POST", "/api/session/" + id + "/fork", R"({"messageId":"msg_none"})").body,
            "{\"data\":null}\n");
  EXPECT_EQ(JsonBody(Do("GET", "/api/session"))["data"].size(), sessions_before);
  // A body without a message id (or not JSON) forks everything.
  auto whole = JsonBody(Do("POST", "/api/session/" + id + "/fork", "no json"))["data"];
  EXPECT_EQ(contents_of(whole).size(), 5u);
}

TEST_F(SessionApiTest, CancelStopsARunningPromptAndRunListsIt) {
  // One text piece, then 200 dots 50 ms apart: about ten seconds of streaming, long enough for the
  // cancel to land mid-reply.
  testing::SseScript script;
  script.Text("empieza");
  for (int i = 0; i < 200; ++i) script.Delay(std::chrono::milliseconds(50)).Text(".");
  model_server_.Enqueue(script.Finish("stop").Done().Reply());
  const std::string id = CreateSession();
  EXPECT_EQ(Do("GET", "/api/run").body, "{\"data\":[],\"waiting\":[]}\n");
  // Subscribing and waiting for one bus subscriber before prompting ensures the stream misses none
  // of the run's events.
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));
  ASSERT_EQ(Prompt(id, "escribe mucho").status, 200);
  // Cancelled once the reply is streaming.
  stream.ReadUntil(
      [](const util::Json& e) { return e.value("type", "") == "session_next_text_delta"; });
  // While the reply streams, /api/run lists this session's id, and waiting stays empty.
  EXPECT_EQ(Do("GET", "/api/run").body, "{\"data\":[\"" + id + "\"],\"waiting\":[]}\n");
  EXPECT_EQ(Do("GET", "/api/session/" + id + "/cancel").status, 405);
  EXPECT_EQ(Do("POST", "/api/session/" + id + "/cancel").body, "{\"status\":\"ok\"}\n");
  // StepEndedOf ignores other sessions' events. The step must end with status "interrupted".
  auto events = stream.ReadUntil(StepEndedOf(id));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"].value("status", ""), "interrupted");
  // The run can leave /api/run after the step-ended event is sent, so the list is polled rather
  // than read once.
  ASSERT_TRUE(Eventually(
      [&] { return Do("GET", "/api/run").body == "{\"data\":[],\"waiting\":[]}\n"; }));
  auto messages = server_->store().GetMessages(id).value;
  // The prompt plus a partial assistant message marked interrupted. A full reply would be 207
  // characters ("empieza" plus 200 dots), so under 100 shows the stream stopped early.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].interrupted);
  EXPECT_LT(messages[1].content.size(), 100u);
  // Cancelling a session with nothing going, or one that does not exist, is harmless.
  EXPECT_EQ(Do("POST", "/api/session/" + id + "/cancel").status, 200);
  EXPECT_EQ(Do("POST", "/api/session/ses_none/cancel").status, 200);
  EXPECT_EQ(Do("POST", "/api/run").status, 405);
}

// A session with no messages answers data null, not an empty array.
TEST_F(SessionApiTest, MessagesInCreationOrderAsStoredRecords) {
  const std::string id = CreateSession();
  EXPECT_EQ(Do("GET", "/api/session/" + id + "/message").body,
            "{\"data\":null,\"nextCursor\":null,\"run\":null}\n");
  server_->store().AddMessage(id, "user", "uno");
  server_->store().AddMessage(id, "assistant", "dos & <tres>");
  auto r = Do("GET", "/api/session/" + id + "/message");
  ASSERT_EQ(r.status, 200);
  util::OrderedJson want = util::OrderedJson::array();
  for (const auto& m : server_->store().GetMessages(id).value) want.push_back(session::ToJson(m));
  EXPECT_EQ(r.body, "{\"data\":" + util::EncodeJson(want) + ",\"nextCursor\":null,\"run\":null}\n");
  EXPECT_NE(r.body.find("dos \\u0026 \\u003ctres\\u003e"), std::string::npos);
}

// Two kinds of error: a body that is not JSON, has trailing text or gives prompt or text the wrong
// type is "invalid JSON"; well-formed JSON without non-blank text is "prompt is required". NBSP
// and the ideographic space count as blank.
TEST_F(SessionApiTest, PromptBodyErrors) {
  const std::string id = CreateSession();
  struct Case {
    std::string body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"prompt":{"text":"   "}})", 400, "prompt is required"},
      {R"({"prompt":{"text":" \t\n\u00a0\u3000"}})", 400, "prompt is required"},
      {R"({"text":"hola"})", 400, "prompt is required"},
      {R"({"prompt":null})", 400, "prompt is required"},
      {"null", 400, "prompt is required"},
      {"hola", 400, "invalid JSON"},
      {"", 400, "invalid JSON"},
      {R"({"prompt":"hola"})", 400, "invalid JSON"},
      {R"({"prompt":{"text":5}})", 400, "invalid JSON"},
      {R"([1])", 400, "invalid JSON"},
      {R"({"prompt":{"text":"hola"}} x)", 400, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/session/" + id + "/prompt", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, std::string(c.message) + "\n") << c.body;
  }
  // No case stored a message or reached the model.
  EXPECT_TRUE(server_->store().GetMessages(id).value.empty());
  EXPECT_EQ(model_server_.RequestCount(), 0u);
}

TEST_F(SessionApiTest, PromptIsAcceptedBeforeItsRunEnds) {
  // The model never answers: the run is still waiting when the answer comes.
  model_server_.Enqueue(testing::ScriptedReply::Silent());
  const std::string id = CreateSession();
  auto r = Do("POST", "/api/session/" + id + "/prompt",
              R"({"prompt":{"text":"  hola\n","extra":1},"other":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"accepted\"}\n");
  // Waiting for the model's request ensures the run has started before the store is read. The
  // stored text is trimmed, and the keyless default provider sends "Bearer public".
  ASSERT_TRUE(model_server_.WaitForRequests(1));
  auto messages = server_->store().GetMessages(id).value;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].content, "hola");  // trimmed
  auto body = util::ParseJson(model_server_.Requests()[0].body).value;
  EXPECT_EQ(body.value("model", ""), "deepseek-v4-flash-free");
  EXPECT_EQ(model_server_.Requests()[0].Header("Authorization"), "Bearer public");
  // Stop (in TearDown) cancels the waiting run.
}

TEST_F(SessionApiTest, PromptRunsWithTheSessionsModel) {
  model_server_.Enqueue(ChatTextReply({"de gpt"}));
  // The session is created directly in the store with gpt-x on openai. The key is set through the
  // apikey route before prompting, and the request carries it as the bearer token.
  auto created = server_->store().Create("zumi-cli", session::ModelRef{"gpt-x", "openai", ""}, "");
  ASSERT_TRUE(created);
  ASSERT_EQ(
      Do("POST", "/api/provider/apikey", R"({"provider":"openai","apiKey":"sk-openai-1"})").status,
      200);
  ASSERT_EQ(Prompt(created->id, "hola").status, 200);
  // Two stored messages, the prompt and the reply, mark that the run has finished.
  ASSERT_TRUE(Eventually([&] { return server_->store().GetMessages(created->id).value.size() == 2; }));
  auto requests = model_server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(util::ParseJson(requests[0].body).value.value("model", ""), "gpt-x");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-openai-1");
  EXPECT_EQ(server_->store().GetMessages(created->id).value[1].content, "de gpt");
}

TEST_F(SessionApiTest, PromptWithoutAModelIdUsesTheDefaultModel) {
  model_server_.Enqueue(ChatTextReply({"ok"}));
  // A model reference with an empty id falls back to the default model, despite the openai
  // provider and the "high" variant. The request then carries no temperature.
  auto created = server_->store().Create("otro", session::ModelRef{"", "openai", "high"}, "");
  ASSERT_TRUE(created);
  ASSERT_EQ(Prompt(created->id, "hola").status, 200);
  ASSERT_TRUE(Eventually([&] { return server_->store().GetMessages(created->id).value.size() == 2; }));
  auto body = util::ParseJson(model_server_.Requests()[0].body).value;
  EXPECT_EQ(body.value("model", ""), "deepseek-v4-flash-free");
  EXPECT_FALSE(body.contains("temperature"));
}

TEST_F(SessionApiTest, CompactSummarisesOnDemand) {
  const std::string id = CreateSession();
  // Seeds seven messages: three user/assistant pairs with provider metadata, then one last user
  // message. Compact reports 6 of them.
  for (int i = 0; i < 3; ++i) {
    server_->store().AddMessage(id, "user", "pregunta " + std::to_string(i));
    server_->store().AddMessageWithMetadata(
        id, {.role = "assistant",
             .content = "respuesta " + std::to_string(i),
             .provider_meta = session::ProviderMetadata{"opencode", "m", 0}});
  }
  server_->store().AddMessage(id, "user", "la última");
  // The one queued reply becomes the stored summary text.
  model_server_.Enqueue(ChatTextReply({"RESUMEN"}));
  EventStream stream(port_);
  ASSERT_TRUE(WaitForSubscribers(1));

  auto done = Do("POST", "/api/session/" + id + "/compact");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "{\"status\":\"compacted\",\"messages\":6}\n");
  auto shown = stream.ReadUntil(
      [](const util::Json& e) { return e.value("type", "") == "session_history_compacted"; });
  ASSERT_FALSE(shown.empty());
  // The event carries the count as the string "6", unlike the number in the HTTP answer.
  EXPECT_EQ(shown.back()["data"]["messages"], "6");
  auto stored = server_->store().LatestCompaction(id);
  ASSERT_TRUE(stored.value.has_value());
  EXPECT_EQ(stored.value->summary, "RESUMEN");

  EXPECT_EQ(Do("POST", "/api/session/ses_none/compact").status, 404);
  EXPECT_EQ(Do("GET", "/api/session/" + id + "/compact").status, 405);
  // While a run holds the session.
  model_server_.Enqueue(testing::ScriptedReply::Silent());
  ASSERT_EQ(Prompt(id, "otra").status, 200);
  ASSERT_TRUE(model_server_.WaitForRequests(2));
  EXPECT_EQ(Do("POST", "/api/session/" + id + "/compact").status, 409);
}

}  // namespace
}  // namespace zumi::server
