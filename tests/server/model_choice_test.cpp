// The model of a session as the page chooses it: checked against the catalog
// with the command line's rule and words.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace zumi::server {
namespace {

class ModelChoiceTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    StartServer();
  }

  util::Json ModelOf(const std::string& id) {
    return JsonBody(Do("GET", "/api/session/" + id))["model"];
  }
};

TEST_F(ModelChoiceTest, ModelTheCatalogDoesNotOfferIsRefusedWithCloseNames) {
  const std::string id = CreateSession();
  const util::Json before = ModelOf(id);
  struct Case {
    std::string body;
    std::string want;  // the answer's text
  };
  const Case cases[] = {
      {R"({"model":{"id":"gpt-y"}})", "Unknown model \"gpt-y\". Close names: gpt-x.\n"},
      {R"({"model":{"id":"gpt-y","providerId":"openai"}})",
       "Provider \"openai\" has no model \"gpt-y\". Close names: gpt-x.\n"},
      {R"({"model":{"id":"gpt-x","providerId":"openia"}})",
       "Unknown provider \"openia\". Close names: openai.\n"},
      // Refused before anything changes: the title stays too.
      {R"({"title":"nuevo","model":{"id":"zzzzzzzz"}})", "Unknown model \"zzzzzzzz\".\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("PATCH", "/api/session/" + id, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(ModelOf(id), before) << c.body;
  }
  EXPECT_NE(JsonBody(Do("GET", "/api/session/" + id)).value("title", ""), "nuevo");
}

TEST_F(ModelChoiceTest, ModelListingNamesTheDefaultModel) {
  auto r = Do("GET", "/api/model");
  ASSERT_EQ(r.status, 200);
  const util::Json body = JsonBody(r);
  EXPECT_EQ(body["default"],
            (util::Json{{"id", "deepseek-v4-flash-free"}, {"providerId", "opencode"}}));
  // The default is one of the listed models, and new sessions start on it.
  bool listed = false;
  for (const auto& m : body["data"]) {
    listed |=
        m.value("id", "") == "deepseek-v4-flash-free" && m.value("providerId", "") == "opencode";
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(ModelOf(CreateSession())["id"], body["default"]["id"]);
}

}  // namespace
}  // namespace zumi::server
