// Providers, keys, models and the fixed agent, skill and workspace answers,
// over real HTTP.
#include "server/provider_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server_fixture.h"

namespace zumi::server {
namespace {

// Keys of 8 characters or fewer mask to a bare ellipsis. Longer ones keep the first 3 and last 4
// characters, so "123456789" becomes "123…6789"; an empty key stays empty.
TEST(MaskKey, NeverShowsAKeyInTheClear) {
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "…"},
      {"12345678", "…"},
      {"123456789", "123…6789"},
      {"sk-proj-abcdefghijklmnop", "sk-…mnop"},
      {"ñáéíóúüçà", "ñáé…úüçà"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(MaskKey(c.key), c.want) << c.key;
}

// FlattenModels walks each provider's "models" object and skips providers that are not objects,
// lack "models" or have a non-object "models" (beta's array). It also skips model entries that are
// not objects ("bad": 5).
TEST(FlattenModels, FillsIdsSkipsNonObjectsAndSorts) {
  auto listing = util::ParseJson(R"({
    "zeta": {"models": {"b": {"id": "b", "x": 1}, "a": {"id": ""}}},
    "alpha": {"models": {"k2": {"name": "no id"}, "k1": {"id": "m9"}, "bad": 5}},
    "beta": {"models": []},
    "gamma": 7,
    "delta": {"name": "no models"}
  })")
                     .value;
  // An absent or empty id takes the entry's key (k2, a), and a given id is kept (k1 becomes m9).
  // Each entry gains providerId, and the list sorts by providerId, then id.
  const util::Json got = FlattenModels(listing);
  const util::Json want = util::ParseJson(R"([
    {"id": "k2", "name": "no id", "providerId": "alpha"},
    {"id": "m9", "providerId": "alpha"},
    {"id": "a", "providerId": "zeta"},
    {"id": "b", "providerId": "zeta", "x": 1}
  ])")
                              .value;
  EXPECT_EQ(got, want);
  // A null input yields an empty array, not null.
  EXPECT_EQ(FlattenModels(util::Json()), util::Json::array());
}

class ProviderApiTest : public ServerTest {
 protected:
  // An empty string writes no providers.json, so the server starts with none.
  void StartWith(const std::string& providers_json) {
    if (!providers_json.empty()) dir_.WriteFile("home/providers.json", providers_json);
    StartServer();
  }

  // Returns null when no provider has the id.
  util::Json ProviderEntry(const std::string& id) {
    const util::Json list = JsonBody(Do("GET", "/api/providers"))["data"];
    for (const auto& p : list) {
      if (p.value("id", "") == id) return p;
    }
    return nullptr;
  }
};

TEST_F(ProviderApiTest, ProvidersShowMaskedKeysAndConnection) {
  // "short" has 5 characters and masks to "…", yet still counts as connected.
  StartWith(R"({"apiKeys":{"openai":"sk-secret-value-1234","google":"short"}})");
  auto r = Do("GET", "/api/providers");
  ASSERT_EQ(r.status, 200);
  // The full stored key must not appear anywhere in the body.
  EXPECT_EQ(r.body.find("sk-secret-value-1234"), std::string::npos) << r.body;
  auto list = JsonBody(r)["data"];
  std::map<std::string, util::Json> by_id;
  for (const auto& p : list) by_id[p.value("id", "")] = p;
  // The catalog's two providers and the built-ins it lacked.
  EXPECT_EQ(by_id.size(), 4u);
  EXPECT_EQ(
      by_id["opencode"],
      util::ParseJson(
          R"({"apiKey":"","connected":true,"id":"opencode","keyState":"none","name":"OpenCode"})")
          .value);
  EXPECT_EQ(by_id["openai"],
            util::ParseJson(R"({"apiKey":"sk-…1234","connected":true,"id":"openai",)"
                            R"("keyState":"stored","name":"OpenAI"})")
                .value);
  EXPECT_EQ(by_id["google"].value("apiKey", "?"), "…");
  EXPECT_TRUE(by_id["google"].value("connected", false));
  EXPECT_EQ(by_id["anthropic"].value("apiKey", "?"), "");
  EXPECT_FALSE(by_id["anthropic"].value("connected", true));
  // Member order is sorted.
  EXPECT_EQ(r.body.rfind("{\"data\":[{\"apiKey\":", 0), 0u) << r.body;
}

TEST_F(ProviderApiTest, KeySetThroughTheApiIsSavedAndUsedByTheNextRun) {
  StartWith("");
  EXPECT_FALSE(ProviderEntry("openai").value("connected", true));
  // The unknown member "x" is ignored rather than refused.
  auto r = Do("POST", "/api/provider/apikey",
              R"({"provider":"openai","apiKey":"sk-new-key-5678","x":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ProviderEntry("openai"),
            util::ParseJson(R"({"apiKey":"sk-…5678","connected":true,"id":"openai",)"
                            R"("keyState":"stored","name":"OpenAI"})")
                .value);

  // Saved in the clear to providers.json, readable by the owner only.
  auto saved = util::ParseJson(dir_.ReadFile("home/providers.json")).value;
  EXPECT_EQ(saved["apiKeys"]["openai"], "sk-new-key-5678");
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/providers.json").c_str(), &st), 0);
  // Only the permission bits are compared: 0600, read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next run of an openai session sends it.
  model_server_.Enqueue(testing::ChatTextReply({"ok"}));
  // A session pinned to an openai model shows the saved key reaches the model request as a Bearer
  // token.
  auto s = server_->store().Create("zumi-cli", session::ModelRef{"gpt-x", "openai", ""}, "");
  ASSERT_TRUE(s);
  ASSERT_EQ(Prompt(s->id, "hola").status, 200);
  ASSERT_TRUE(model_server_.WaitForRequests(1));
  EXPECT_EQ(model_server_.Requests()[0].Header("Authorization"), "Bearer sk-new-key-5678");
}

TEST_F(ProviderApiTest, KeyRouteBodies) {
  StartWith("");
  struct Case {
    const char* method;
    std::string body;
    int status;
    const char* answer;
  };
  // A non-string provider or apiKey, an empty, malformed or non-object body all give the same
  // "invalid JSON". Methods other than POST get 405, and "{}" is accepted.
  const Case cases[] = {
      {"POST", R"({"provider":5})", 400, "invalid JSON\n"},
      {"POST", R"({"provider":"a","apiKey":[]})", 400, "invalid JSON\n"},
      {"POST", "", 400, "invalid JSON\n"},
      {"POST", "{", 400, "invalid JSON\n"},
      {"POST", "[]", 400, "invalid JSON\n"},
      {"GET", "", 405, "method not allowed\n"},
      {"PUT", R"({"provider":"a","apiKey":"b"})", 405, "method not allowed\n"},
      {"POST", "{}", 200, "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, "/api/provider/apikey", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body;
  }
  // {} stored an empty key under an empty provider id; nothing else was.
  auto saved = util::ParseJson(dir_.ReadFile("home/providers.json")).value;
  // "{}" stored an empty key under an empty provider id, as the comment above says.
  EXPECT_EQ(saved["apiKeys"], (util::Json{{"", ""}}));
}

// "Probar": one GET of the provider's model list with the key; the verdict
// shows in the provider list until the key changes.
TEST_F(ProviderApiTest, KeyTestAsksTheProviderOnce) {
  StartWith(R"({"apiKeys":{"openai":"sk-good-key-0001"}})");
  // The responder answers 200 only for the good key and 401 for any other Authorization.
  model_server_.SetResponder([](const testing::RecordedRequest& r) {
    const bool good = r.Header("Authorization") == "Bearer sk-good-key-0001";
    return std::optional(testing::ScriptedReply::Whole(
        good ? 200 : 401, good ? R"({"data":[]})" : R"({"error":{"message":"bad key"}})"));
  });
  auto test = [&](const std::string& body) {
    auto r = Do("POST", "/api/provider/apikey/test", body);
    EXPECT_EQ(r.status, 200) << body << r.body;
    return JsonBody(r);
  };
  EXPECT_EQ(ProviderEntry("openai").value("keyState", ""), "stored");

  // Testing the stored key makes exactly one GET /v1/models. The verdict is remembered as keyState
  // "verified" plus a keyCheck with the status.
  const util::Json stored = test(R"({"provider":"openai"})");
  EXPECT_EQ(stored.value("result", ""), "verified");
  EXPECT_EQ(stored.value("status", 0), 200);
  ASSERT_EQ(model_server_.RequestCount(), 1u);
  const auto request = model_server_.Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/models");
  EXPECT_EQ(ProviderEntry("openai").value("keyState", ""), "verified");
  EXPECT_EQ(ProviderEntry("openai")["keyCheck"].value("status", 0), 200);

  // A key given in the body is tested without being stored or remembered.
  const util::Json other = test(R"({"provider":"openai","apiKey":"x"})");
  EXPECT_EQ(other.value("result", ""), "rejected");
  EXPECT_EQ(other.value("status", 0), 401);
  EXPECT_EQ(ProviderEntry("openai").value("keyState", ""), "verified");

  // A new key is only stored again; tested, it is rejected.
  ASSERT_EQ(Do("POST", "/api/provider/apikey", R"({"provider":"openai","apiKey":"sk-bad"})").status,
            200);
  EXPECT_EQ(ProviderEntry("openai").value("keyState", ""), "stored");
  EXPECT_FALSE(ProviderEntry("openai").contains("keyCheck"));
  EXPECT_EQ(test(R"({"provider":"openai"})").value("result", ""), "rejected");
  EXPECT_EQ(ProviderEntry("openai").value("keyState", ""), "rejected");

  struct Case {
    const char* method;
    std::string body;
    int status;
  };
  // An unknown provider gives 404. A known provider with no key gives 400, as does malformed JSON,
  // and GET gives 405.
  const Case refused[] = {
      {"POST", R"({"provider":"nadie"})", 404},
      {"POST", R"({"provider":"anthropic"})", 400},  // no key to test
      {"POST", "{", 400},
      {"GET", "", 405},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Do(c.method, "/api/provider/apikey/test", c.body).status, c.status) << c.body;
  }
}

TEST_F(ProviderApiTest, KeysCanBeDeleted) {
  StartWith(R"({"apiKeys":{"openai":"sk-secret-value-1234","google":"g-secret-value-99"}})");
  // The provider may come in the body or in the query; with neither the answer is 400.
  auto r = Do("DELETE", "/api/provider/apikey", R"({"provider":"openai"})");
  EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(Do("DELETE", "/api/provider/apikey?provider=google").status, 200);
  EXPECT_EQ(Do("DELETE", "/api/provider/apikey").status, 400);
  for (const char* id : {"openai", "google"}) {
    const util::Json entry = ProviderEntry(id);
    EXPECT_EQ(entry.value("keyState", ""), "none") << id;
    EXPECT_EQ(entry.value("apiKey", "?"), "") << id;
    EXPECT_FALSE(entry.value("connected", true)) << id;
  }
  const std::string saved = dir_.ReadFile("home/providers.json");
  // Neither secret survives in the saved file.
  EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
}

TEST_F(ProviderApiTest, ModelsAreFlattenedSortedAndCarryVariants) {
  // A model without an id of its own, two providers, configured variants.
  WriteCatalog(R"({
    "zed": {"id":"zed","name":"Zed","api":"http://127.0.0.1:1","env":[],"models":{
      "m-b": {"id":"m-b","name":"B"}, "m-a": {"id":"","name":"A"}}},
    "opencode": {"id":"opencode","name":"OpenCode","api":"http://127.0.0.1:1","env":[],"models":{
      "deepseek-v4-flash-free": {"id":"deepseek-v4-flash-free","name":"DeepSeek"},
      "custom-free": {"id":"custom-free","name":"Custom"}}}
  })");
  StartWith(R"({"modelVariants":{"zed":{"m-b":{"fast":{"temperature":0.2}}}}})");
  auto r = Do("GET", "/api/model");
  ASSERT_EQ(r.status, 200);
  auto list = JsonBody(r)["data"];
  std::vector<std::string> order;
  for (const auto& m : list) order.push_back(m.value("providerId", "") + "/" + m.value("id", ""));
  auto pos = [&](const std::string& key) {
    return std::find(order.begin(), order.end(), key) - order.begin();
  };
  // Entries sort by providerId, then id, so opencode comes before zed and custom-free before
  // deepseek-v4-flash-free.
  EXPECT_LT(pos("opencode/custom-free"), pos("opencode/deepseek-v4-flash-free"));
  EXPECT_LT(pos("opencode/deepseek-v4-flash-free"), pos("zed/m-a"));
  EXPECT_LT(pos("zed/m-a"), pos("zed/m-b"));
  EXPECT_EQ(pos("zed/m-b"), static_cast<long>(order.size()) - 1);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  // Looks entries up by their position in `order`, which follows the list.
  auto find = [&](const std::string& key) -> const util::Json& {
    return list[static_cast<size_t>(pos(key))];
  };
  // The default variants apply to the free model; configured ones win.
  std::vector<std::string> variants;
  for (const auto& v : find("opencode/deepseek-v4-flash-free")["variants"]) {
    variants.push_back(v.value("id", ""));
  }
  // The free model gets the default variants, sorted by id.
  EXPECT_EQ(variants, (std::vector<std::string>{"high", "low", "max", "medium"}));
  // A configured variant replaces the defaults. Its name becomes id and label, and its settings
  // are merged into the entry.
  EXPECT_EQ(find("zed/m-b")["variants"],
            util::ParseJson(R"([{"id":"fast","label":"fast","temperature":0.2}])").value);
  EXPECT_EQ(find("zed/m-a").value("name", ""), "A");
  // Members are sorted in every entry.
  EXPECT_NE(r.body.find("\"name\":\"A\",\"outputMax\""), std::string::npos) << r.body;
  // Any method answers.
  EXPECT_EQ(Do("DELETE", "/api/model").body, r.body);
}

TEST_F(ProviderApiTest, FixedAnswers) {
  StartWith("");
  const std::string agents =
      R"([{"description":"Agente de ingeniería por defecto","id":"zumi","name":"ZUMI"},)"
      R"({"description":"Agente de propósito general","id":"general","name":"General"}])";
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  // /api/agent/{one segment} answers GET and DELETE and refuses other methods, while an empty or
  // deeper segment gives 404. /api/workspace/ and anything under it answers DELETE only.
  const Case cases[] = {
      {"GET", "/api/agent/list", 200, "{\"data\":" + agents + "}"},
      {"POST", "/api/agent/list", 200, "{\"data\":" + agents + "}"},
      {"GET", "/api/agent", 200, agents},
      {"POST", "/api/agent", 200, R"({"id":"custom","status":"created"})"},
      {"DELETE", "/api/agent", 405, "method not allowed"},
      {"GET", "/api/agent/abc", 200, R"({"id":"abc","name":"abc","skills":[]})"},
      {"DELETE", "/api/agent/abc", 200, R"({"status":"deleted"})"},
      {"PATCH", "/api/agent/abc", 405, "method not allowed"},
      {"GET", "/api/agent/abc/def", 404, "not found"},
      {"DELETE", "/api/agent/abc/", 404, "not found"},
      {"GET", "/api/agent/", 404, "not found"},
      {"PATCH", "/api/agent/", 404, "not found"},
      {"GET", "/api/agent/zumi", 200, R"({"id":"zumi","name":"zumi","skills":[]})"},
      {"GET", "/api/agent/zumi/skill", 200, R"({"data":[]})"},
      {"PUT", "/api/agent/zumi/skill", 200, R"({"data":[]})"},
      {"GET", "/api/skill", 200, R"({"data":[]})"},
      {"POST", "/api/skill", 405, "method not allowed"},
      {"PUT", "/api/workspace", 200, R"({"status":"ok"})"},
      {"POST", "/api/workspace", 405, "method not allowed"},
      {"GET", "/api/workspace/list", 200, R"({"data":[]})"},
      {"DELETE", "/api/workspace/list", 200, R"({"data":[]})"},
      {"POST", "/api/workspace/add", 200, R"({"status":"ok"})"},
      {"GET", "/api/workspace/add", 405, "method not allowed"},
      {"DELETE", "/api/workspace/", 200, R"({"status":"deleted"})"},
      {"DELETE", "/api/workspace/w1/x", 200, R"({"status":"deleted"})"},
      {"GET", "/api/workspace/w1", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    // Non-GET cases that succeed send "{}"; every other case sends an empty body.
    auto r = Do(c.method, c.path, c.status == 200 && std::string(c.method) != "GET" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body + "\n") << c.method << " " << c.path;
  }
  auto ws = Do("GET", "/api/workspace");
  // The workspace is the home folder, named "Home".
  EXPECT_EQ(ws.body, util::EncodeJson(util::Json{{"id", home_}, {"name", "Home"}}) + "\n");
}

}  // namespace
}  // namespace zumi::server
