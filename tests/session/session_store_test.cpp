// Session records: create, read, list, update, archive, delete.
#include <chrono>

#include "store_fixture.h"
#include "util/clock.h"

namespace zumi::session {
namespace {

// The creation time must fall between two clock reads taken around Create, and updated_at starts
// equal to it. The title is "New session - " plus the local RFC 3339 form of that same
// millisecond.
TEST_F(StoreTest, CreateStoresAndReturnsTheSession) {
  const int64_t before = util::NowMillis();
  Session s = MustCreate(ModelRef{"deepseek-v4-flash-free", "", ""}, "ws_1");
  const int64_t after = util::NowMillis();

  EXPECT_TRUE(Shaped(s.id, "ses_" + std::string(24, 'h'))) << s.id;
  EXPECT_GE(s.created_at, before);
  EXPECT_LE(s.created_at, after);
  EXPECT_EQ(s.updated_at, s.created_at);
  // Rebuilding the time point from the stored milliseconds lets the title be checked against the
  // same formatting of the same instant.
  const std::chrono::system_clock::time_point made{std::chrono::milliseconds(s.created_at)};
  EXPECT_EQ(s.title, "New session - " + util::LocalRFC3339(made));
  const std::string stamp = "New session - 9999-99-99T99:99:99";
  // This checks the layout of the title apart from LocalRFC3339 itself. The stamp must take one of
  // two shapes: one ending in Z, one ending in a numeric offset.
  EXPECT_TRUE(Shaped(s.title, stamp + "Z") || Shaped(s.title, stamp + "+99:99")) << s.title;
  EXPECT_EQ(s.agent, "zumi-cli");
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.parent_id, "");
  EXPECT_EQ(s.workspace_id, "ws_1");

  // The joined columns show the raw stored text. parent_id is empty, and the model is JSON that
  // keeps the empty providerId and has no variant key.
  EXPECT_EQ(
      Column("SELECT parent_id || '|' || workspace_id || '|' || model || '|' || status "
             "FROM sessions"),
      std::vector<std::string>{R"(|ws_1|{"id":"deepseek-v4-flash-free","providerId":""}|active)"});
  auto got = store_->Get(s.id);
  ASSERT_TRUE(got.err.message.empty());
  EXPECT_EQ(*got, s);
}

// A session without a model stores empty text, not JSON null, and its JSON form has no "model" key
// at all.
TEST_F(StoreTest, ModelIsStoredAsJsonOrEmpty) {
  Session none = MustCreate();
  Session variant = MustCreate(ModelRef{"m", "p", "high"});
  EXPECT_EQ(One("SELECT model FROM sessions WHERE id = '" + none.id + "'"), "");
  EXPECT_EQ(One("SELECT model FROM sessions WHERE id = '" + variant.id + "'"),
            R"({"id":"m","providerId":"p","variant":"high"})");

  auto got = store_->Get(none.id);
  ASSERT_TRUE(got.err.message.empty());
  EXPECT_FALSE(got->model.has_value());
  EXPECT_EQ(util::EncodeJson(ToJson(*got)).find("\"model\""), std::string::npos);
  EXPECT_EQ(store_->Get(variant.id)->model, (ModelRef{"m", "p", "high"}));
}

// For each bad model text (not JSON, an array, JSON null, a bare string, a numeric id), Get still
// succeeds with no model. A NULL agent reads back as "". The empty log shows that none of these is
// logged.
TEST_F(StoreTest, UnreadableModelTextGivesNoModel) {
  testing::LogCapture log;
  Session s = MustCreate(ModelRef{"m", "", ""});
  for (const char* text : {"not json", "[1]", "null", "\"m\"", "{\"id\":7}"}) {
    Sql("UPDATE sessions SET model = '" + std::string(text) + "', agent = NULL");
    auto got = store_->Get(s.id);
    ASSERT_TRUE(got.err.message.empty()) << text;
    EXPECT_FALSE(got->model.has_value()) << text;
    EXPECT_EQ(got->agent, "") << text;
    EXPECT_EQ(got->title, s.title);
  }
  EXPECT_TRUE(log.Lines().empty());
}

// An unknown id and an empty id both come back as errors, and neither writes a log line.
TEST_F(StoreTest, GetOfUnknownIdIsNone) {
  testing::LogCapture log;
  EXPECT_FALSE(store_->Get("ses_missing").err.message.empty());
  EXPECT_FALSE(store_->Get("").err.message.empty());
  EXPECT_TRUE(log.Lines().empty());
}

// The fork has the newest updated_at (99) but is no root, so it never appears. The hand-inserted
// row with a NULL parent_id counts as a root. The order is newest first: b 30, ses_nullparent 25,
// c 20, a 10.
TEST_F(StoreTest, ListRootsFiltersAndOrders) {
  Session a = MustCreate(), b = MustCreate(), c = MustCreate();
  ASSERT_FALSE(store_->Archive(b.id));
  auto fork = store_->Fork(a.id);
  ASSERT_TRUE(fork.err.message.empty());
  Sql("INSERT INTO sessions (id, parent_id, title, created_at, updated_at) "
      "VALUES ('ses_nullparent', NULL, 'old', 1, 25)");
  Sql("UPDATE sessions SET updated_at = 10 WHERE id = '" + a.id + "'");
  Sql("UPDATE sessions SET updated_at = 30 WHERE id = '" + b.id + "'");
  Sql("UPDATE sessions SET updated_at = 20 WHERE id = '" + c.id + "'");
  Sql("UPDATE sessions SET updated_at = 99 WHERE id = '" + fork->id + "'");

  auto ids = [](const std::vector<Session>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {b.id, "ses_nullparent", c.id, a.id}},
      {"archived", {b.id}},
      {"active", {"ses_nullparent", c.id, a.id}},
      {"deleted", {}},
  };
  // The "deleted" filter finds nothing, since Delete removes the row rather than marking its
  // status.
  for (const auto& k : cases) EXPECT_EQ(ids(store_->ListRoots(k.filter).value), k.want) << k.filter;
  EXPECT_EQ(store_->ListRoots("").value[0], *store_->Get(b.id));
}

// An empty title or status leaves that field as it is. The cases run in order, so the third case
// keeps "Renamed" from the second. updated_at is reset to 1 before each call and must be bumped
// every time.
TEST_F(StoreTest, UpdateSessionChangesOnlyWhatIsGiven) {
  Session s = MustCreate();
  struct Case {
    std::string title, status;
    std::string want_title, want_status;
  };
  const Case cases[] = {
      {"", "", s.title, "active"},
      {"Renamed", "", "Renamed", "active"},
      {"", "paused", "Renamed", "paused"},
      {"Both", "active", "Both", "active"},
  };
  for (const auto& c : cases) {
    Sql("UPDATE sessions SET updated_at = 1");
    auto r = store_->UpdateSession(s.id, c.title, c.status);
    EXPECT_FALSE(r.err) << r.err.message;
    EXPECT_TRUE(r.value);
    auto got = store_->Get(s.id);
    EXPECT_EQ(got->title, c.want_title);
    EXPECT_EQ(got->status, c.want_status);
    EXPECT_GT(got->updated_at, 1);
  }
  // Updating an unknown id is no error, only a false result.
  auto missing = store_->UpdateSession("ses_missing", "x", "");
  EXPECT_FALSE(missing.err);
  EXPECT_FALSE(missing.value);
}

TEST_F(StoreTest, ArchiveAndDelete) {
  Session s = MustCreate();
  ASSERT_TRUE(store_->AddMessage(s.id, "user", "hola").err.message.empty());
  auto fork = store_->Fork(s.id);
  ASSERT_TRUE(fork.err.message.empty());

  // Setting updated_at to 1 makes Archive's bump of the time visible.
  Sql("UPDATE sessions SET updated_at = 1");
  EXPECT_FALSE(store_->Archive(s.id));
  EXPECT_EQ(store_->Get(s.id)->status, "archived");
  EXPECT_GT(store_->Get(s.id)->updated_at, 1);
  // Archiving or deleting an unknown id returns no error.
  EXPECT_FALSE(store_->Archive("ses_missing"));
  EXPECT_FALSE(store_->Delete("ses_missing"));

  // Delete removes the session's own messages. The fork made earlier keeps its copied message and
  // still names the deleted id as parent. The fork is not a root, so ListRoots comes back empty.
  EXPECT_FALSE(store_->Delete(s.id));
  EXPECT_FALSE(store_->Get(s.id).err.message.empty());
  EXPECT_EQ(One("SELECT count(*) FROM messages WHERE session_id = '" + s.id + "'"), "0");
  // The fork keeps its messages and the deleted id as parent, and is listed nowhere.
  auto kept = store_->Get(fork->id);
  ASSERT_TRUE(kept.err.message.empty());
  EXPECT_EQ(kept->parent_id, s.id);
  EXPECT_EQ(store_->GetMessages(fork->id).value.size(), 1u);
  EXPECT_TRUE(store_->ListRoots("").value.empty());
}

// With both tables dropped, every operation fails with kIO and a message naming the step before
// SQLite's own text. Once an empty sessions table exists again, a lookup that finds nothing
// becomes kNotFound instead.
TEST_F(StoreTest, SessionFailuresSayTheirCause) {
  Session s = MustCreate();
  Sql("DROP TABLE messages; DROP TABLE sessions");
  const std::string why = "no such table: sessions";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"create", store_->Create("zumi-cli", std::nullopt, "").err, "create session: " + why},
      {"get", store_->Get(s.id).err, "read session: " + why},
      {"list", store_->ListRoots("").err, "list sessions: " + why},
      {"latest", store_->LatestRoot("zumi-cli", "").err, "find the latest session: " + why},
      {"update", store_->UpdateSession(s.id, "t", "").err, "update session: " + why},
      {"model", store_->SetModel(s.id, ModelRef{"m", "", ""}), "set model: " + why},
      {"archive", store_->Archive(s.id), "archive session: " + why},
      {"delete", store_->Delete(s.id), "delete session: " + why},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.message, c.want) << c.name;
    EXPECT_EQ(c.err.kind, ErrorKind::kIO) << c.name;
  }
  // Missing is not failing.
  Sql("CREATE TABLE sessions (id TEXT, title TEXT, agent TEXT, model TEXT, status TEXT, "
      "parent_id TEXT, workspace_id TEXT, created_at INTEGER, updated_at INTEGER, approval TEXT)");
  EXPECT_EQ(store_->Get(s.id).err.kind, ErrorKind::kNotFound);
  EXPECT_EQ(store_->Get(s.id).err.message, "session not found: " + s.id);
  EXPECT_EQ(store_->LatestRoot("zumi-cli", "").err.kind, ErrorKind::kNotFound);
}

// The view adds a row whose updated_at is abs(INT64_MIN), which SQLite rejects with "integer
// overflow" only when the row is read. The failure therefore comes from stepping through rows, and
// ListRoots must report it with its "list sessions" prefix.
TEST_F(StoreTest, ListRootsFailsWhenReadingRowsFails) {
  MustCreate();
  // A row whose sort key cannot be computed makes the row iteration fail. (A
  // view has no rowid of its own: it names one.)
  Sql("ALTER TABLE sessions RENAME TO real_sessions");
  Sql("CREATE VIEW sessions AS SELECT id, parent_id, workspace_id, title, agent, model, status, "
      "created_at, updated_at, approval, rowid AS rowid FROM real_sessions UNION ALL SELECT "
      "'ses_bad', '', '', 't', '', '', 'active', 1, abs(-9223372036854775807 - 1), '', 0");
  EXPECT_EQ(store_->ListRoots("").err.message, "list sessions: integer overflow");
}

}  // namespace
}  // namespace zumi::session
