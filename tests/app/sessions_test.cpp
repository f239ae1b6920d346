/*
 * Tests the session helpers over one Startup: trimming and refusing prompts, submitting a prompt
 * to a session, continuing the work folder's latest session, and checking a model against the
 * built-in catalog. SetUp opens a Startup whose home lies inside the temp folder and whose work
 * folder is the temp folder itself. Contents reads a session's message texts back from the store
 * so each test can check what was stored.
 */
#include "app/sessions.h"

#include <gtest/gtest.h>

#include "app/defaults.h"
#include "support/temp_dir.h"

namespace zumi::app {
namespace {

// A home folder with the built-in catalog (the endpoint is never reached)
// and a work folder of its own.
class SessionsTest : public ::testing::Test {
 protected:
  // The endpoint is not expected to answer, so the built-in catalog is the one in use.
  void SetUp() override {
    StartupOptions o;
    o.home = dir_.Join("home");
    o.catalog_endpoint = "http://127.0.0.1:1";
    o.work_dir = dir_.path();
    auto opened = Startup::Open(std::move(o));
    ASSERT_FALSE(opened.err) << opened.err.message;
    app_ = std::move(opened.value);
  }

  std::vector<std::string> Contents(const std::string& session_id) {
    std::vector<std::string> out;
    // Any error of GetMessages is ignored, so a session that does not exist reads as no messages.
    for (const auto& m : app_->store().GetMessages(session_id).value) out.push_back(m.content);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Startup> app_;
};

TEST(PromptText, TrimmedAndNeverEmpty) {
  struct Case {
    std::string text;
    std::string want;  // "": refused
  };
  const Case cases[] = {
      {"hola", "hola"},
      {"  hola mundo \n", "hola mundo"},
      {"\t!bash ls -la  \r\n", "!bash ls -la"},
      {"", ""},
      {" \t\r\n ", ""},
  };
  // An empty want marks a refused case: whitespace alone counts as empty and must fail with
  // kInvalidArgument; otherwise spaces, tabs, CR and LF are cut from both ends while inner spaces
  // stay.
  for (const auto& c : cases) {
    auto got = PromptText(c.text);
    if (c.want.empty()) {
      EXPECT_EQ(got.err.kind, ErrorKind::kInvalidArgument) << c.text;
      EXPECT_EQ(got.err.message, "prompt is required");
    } else {
      EXPECT_FALSE(got.err) << got.err.message;
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST_F(SessionsTest, SubmitStoresTheTrimmedPromptOfAnExistingSession) {
  auto created = CreateSession(*app_, session::ModelRef{"gpt-4o", "openai", ""});
  ASSERT_FALSE(created.err) << created.err.message;
  // A created session carries the default agent id.
  EXPECT_EQ(created.value.agent, kAgentId);

  // Submitting leaves the session's model unchanged and stores the trimmed text.
  auto submitted = SubmitPrompt(*app_, created.value.id, "  hola \n");
  ASSERT_FALSE(submitted.err) << submitted.err.message;
  EXPECT_EQ(ModelOf(submitted.value), (session::ModelRef{"gpt-4o", "openai", ""}));
  EXPECT_EQ(Contents(created.value.id), std::vector<std::string>{"hola"});

  // A blank prompt and an unknown session both fail and store nothing: the existing session still
  // holds only "hola".
  auto empty = SubmitPrompt(*app_, created.value.id, "   ");
  EXPECT_EQ(empty.err.kind, ErrorKind::kInvalidArgument);
  auto missing = SubmitPrompt(*app_, "ses_missing", "hola");
  EXPECT_EQ(missing.err.kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.err.message, "session not found");
  EXPECT_TRUE(Contents("ses_missing").empty());
  EXPECT_EQ(Contents(created.value.id), std::vector<std::string>{"hola"});
}

TEST_F(SessionsTest, ContinuingTakesTheWorkFolderLatestSession) {
  const session::ModelRef model{kDefaultModel, "", ""};
  // Nothing to continue yet: a new session of the folder.
  auto first = SessionForWorkFolder(*app_, model, true);
  ASSERT_FALSE(first.err) << first.err.message;
  EXPECT_FALSE(first.value.workspace_id.empty());
  // Sessions of no folder are never continued.
  ASSERT_FALSE(CreateSession(*app_, model).err);

  // Continuing returns the folder's session, not the folderless one made after it.
  auto again = SessionForWorkFolder(*app_, model, true);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value.id, first.value.id);
  // Passing false always makes a new session, yet in the same workspace.
  auto fresh = SessionForWorkFolder(*app_, model, false);
  ASSERT_FALSE(fresh.err);
  EXPECT_NE(fresh.value.id, first.value.id);
  EXPECT_EQ(fresh.value.workspace_id, first.value.workspace_id);
}

TEST_F(SessionsTest, ModelIsCheckedAgainstTheCatalog) {
  // An empty reference falls back to kDefaultModel, and the third field, here "high", is kept as
  // given.
  EXPECT_EQ(CheckModel(*app_, {}).value, (session::ModelRef{kDefaultModel, "", ""}));
  EXPECT_EQ(CheckModel(*app_, {"gpt-4o", "", "high"}).value,
            (session::ModelRef{"gpt-4o", "", "high"}));
  // Without a provider, an unknown model is kNotFound and the message lists close names.
  auto unknown = CheckModel(*app_, {"gpt4o", "", ""});
  EXPECT_EQ(unknown.err.kind, ErrorKind::kNotFound);
  EXPECT_EQ(unknown.err.message, "Unknown model \"gpt4o\". Close names: gpt-4o, gpt-4o-mini.");

  auto created = CreateSession(*app_, session::ModelRef{kDefaultModel, "", ""});
  ASSERT_FALSE(created.err);
  const std::string id = created.value.id;
  // Setting a session's model with a provider named is refused as kInvalidArgument instead, with a
  // message that names the provider; the session keeps its old model.
  Error refused = SetSessionModel(*app_, id, {"gpt4o", "openai", ""});
  EXPECT_EQ(refused.kind, ErrorKind::kInvalidArgument);
  EXPECT_EQ(refused.message,
            "Provider \"openai\" has no model \"gpt4o\". Close names: gpt-4o, "
            "gpt-4o-mini.");
  EXPECT_EQ(ModelOf(app_->store().Get(id).value), (session::ModelRef{kDefaultModel, "", ""}));

  // SetSessionModel returns an Error that is false on success, and all three fields of the model
  // are stored.
  ASSERT_FALSE(SetSessionModel(*app_, id, {"claude-haiku-3", "anthropic", "low"}));
  EXPECT_EQ(ModelOf(app_->store().Get(id).value),
            (session::ModelRef{"claude-haiku-3", "anthropic", "low"}));
}

}  // namespace
}  // namespace zumi::app
