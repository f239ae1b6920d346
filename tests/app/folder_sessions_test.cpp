/*
 * Tests that sessions are grouped by the work folder a Startup was opened in: listing a folder's
 * recent sessions, finding one by id, and summing token usage over a session's answers. The
 * fixture opens one Startup per folder over a shared home, so sessions of both folders sit in one
 * store and only the folder filter separates them. NewSession adds a user message and an assistant
 * reply for each text, so a session's message count is twice its number of texts.
 */
#include "app/folder_sessions.h"

#include <gtest/gtest.h>

#include "app/sessions.h"
#include "support/temp_dir.h"

namespace zumi::app {
namespace {

// A home folder shared by two work folders, each with its own Startup, as
// two terminals in two folders would have.
class FolderSessionsTest : public ::testing::Test {
 protected:
  // Writing a placeholder file makes the folder exist before Open takes it as the work folder;
  // every Startup opened here uses the same home, so all of them share one store.
  std::unique_ptr<Startup> OpenIn(const std::string& folder) {
    dir_.WriteFile(folder + "/.keep", "");
    StartupOptions o;
    o.home = dir_.Join("home");
    o.catalog_endpoint = "http://127.0.0.1:1";
    o.work_dir = dir_.Join(folder);
    auto opened = Startup::Open(std::move(o));
    EXPECT_FALSE(opened.err) << opened.err.message;
    return std::move(opened.value);
  }

  std::string NewSession(Startup& app, const std::vector<std::string>& user_messages) {
    // Passing false never continues an older session, so each call makes a new session of this
    // Startup's work folder.
    auto created = SessionForWorkFolder(app, session::ModelRef{"m", "", ""}, false);
    EXPECT_FALSE(created.err) << created.err.message;
    for (const auto& text : user_messages) {
      app.store().AddMessage(created.value.id, "user", text);
      app.store().AddMessage(created.value.id, "assistant", "vale");
    }
    return created.value.id;
  }

  testing::TempDir dir_;
};

TEST_F(FolderSessionsTest, RecentSessionsAreThisFoldersNewestFirst) {
  auto here = OpenIn("aqui");
  const std::string empty = NewSession(*here, {});
  const std::string older = NewSession(*here, {"la primera", "la segunda"});
  {
    auto there = OpenIn("alla");
    NewSession(*there, {"de otra carpeta"});
  }
  const std::string newer = NewSession(*here, {"la nueva"});

  auto recent = RecentSessionsOfFolder(*here, 10);
  ASSERT_FALSE(recent.err) << recent.err.message;
  ASSERT_EQ(recent.value.size(), 3u);
  EXPECT_EQ(recent.value[0].session.id, newer);
  EXPECT_EQ(recent.value[0].first_message, "la nueva");
  // One text gives one user message and one reply, so 2.
  EXPECT_EQ(recent.value[0].messages, 2u);
  EXPECT_EQ(recent.value[1].session.id, older);
  EXPECT_EQ(recent.value[1].first_message, "la primera");
  // Two texts give two pairs, so 4.
  EXPECT_EQ(recent.value[1].messages, 4u);
  EXPECT_EQ(recent.value[2].session.id, empty);
  // A session with no messages has an empty first message and a count of 0, and it still appears
  // in the list.
  EXPECT_EQ(recent.value[2].first_message, "");
  EXPECT_EQ(recent.value[2].messages, 0u);

  // A limit of 1 keeps only the newest session.
  auto limited = RecentSessionsOfFolder(*here, 1);
  ASSERT_EQ(limited.value.size(), 1u);
  EXPECT_EQ(limited.value[0].session.id, newer);
}

TEST_F(FolderSessionsTest, FindSessionNamesTheMissingOne) {
  auto app = OpenIn("aqui");
  const std::string id = NewSession(*app, {"hola"});
  EXPECT_EQ(FindSession(*app, id).value.id, id);
  auto missing = FindSession(*app, "ses_falta");
  EXPECT_EQ(missing.err.kind, ErrorKind::kNotFound);
  // The not-found message names the id that was asked for.
  EXPECT_EQ(missing.err.message, "no existe la sesión ses_falta");
}

TEST_F(FolderSessionsTest, UsageAddsUpTheAnswers) {
  auto app = OpenIn("aqui");
  const std::string id = NewSession(*app, {"hola"});
  // Each answer records usage with the given input, output and cost, and a reasoning count of 5,
  // which sums to 15 over three answers.
  auto answer = [&](int64_t in, int64_t out, std::optional<double> cost) {
    session::NewMessage m;
    m.role = "assistant";
    m.content = "vale";
    m.token_usage = session::TokenUsage{in, out, 5, 0, 0, cost};
    ASSERT_FALSE(app->store().AddMessageWithMetadata(id, m).err);
  };

  auto none = SessionUsage(*app, id);  // answers without usage count nothing
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.value, session::TokenUsage{});

  answer(100, 20, std::nullopt);
  auto unknown = SessionUsage(*app, id);
  EXPECT_EQ(unknown.value.input, 100);
  EXPECT_EQ(unknown.value.output, 20);
  EXPECT_FALSE(unknown.value.cost.has_value());  // no price known yet

  // Totals: input 100+1000+10 = 1110, output 20+200+2 = 222, and cost 0.25+0.5 = 0.75, since the
  // earlier answer with no cost adds nothing once priced answers exist.
  answer(1000, 200, 0.25);
  answer(10, 2, 0.5);
  auto summed = SessionUsage(*app, id);
  EXPECT_EQ(summed.value.input, 1110);
  EXPECT_EQ(summed.value.output, 222);
  EXPECT_EQ(summed.value.reasoning, 15);
  ASSERT_TRUE(summed.value.cost.has_value());
  EXPECT_DOUBLE_EQ(*summed.value.cost, 0.75);
}

}  // namespace
}  // namespace zumi::app
