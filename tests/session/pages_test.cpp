// Pages of sessions and messages, the word search of messages, and the
// space the store gives back: over a real database file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace zumi::session {
namespace {

class PagesTest : public StoreTest {
 protected:
  // Sessions with updated_at values that tie in pairs, so that pages must
  // break ties inside a millisecond; the ids in the list's order (newest first).
  std::vector<std::string> MakeSessions(int n) {
    for (int i = 0; i < n; ++i) {
      const Session s = MustCreate();
      Sql("UPDATE sessions SET updated_at = " + std::to_string(1000 + i / 2) + " WHERE id = '" +
          s.id + "'");
    }
    return Column("SELECT id FROM sessions ORDER BY updated_at DESC, rowid DESC");
  }

  // Every session that page after page of `limit` lists.
  std::vector<std::string> Walk(SessionPageQuery query) {
    std::vector<std::string> out;
    for (int pages = 0; pages < 1000; ++pages) {
      auto page = store_->ListPage(query);
      EXPECT_FALSE(page.err) << page.err.message;
      if (page.err) break;
      EXPECT_LE(page.value.sessions.size(), query.limit);
      for (const auto& s : page.value.sessions) out.push_back(s.id);
      if (page.value.next_cursor.empty()) break;
      query.cursor = page.value.next_cursor;
    }
    return out;
  }

  std::vector<std::string> Found(const std::string& text) {
    SessionPageQuery query;
    query.text = text;
    std::vector<std::string> ids = Walk(query);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The file's vacuum mode. Read after a count, which reads the file's
  // header: the mode alone may be what this connection saw last.
  std::string AutoVacuum() {
    One("PRAGMA page_count");
    return One("PRAGMA auto_vacuum");
  }

  int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(PagesTest, CursorWalkListsEverySessionOnceInOrder) {
  const std::vector<std::string> want = MakeSessions(23);
  // Page sizes that divide the list, do not, take it at once, or one by one.
  for (size_t limit : {1u, 5u, 23u, 50u}) {
    SessionPageQuery query;
    query.limit = limit;
    EXPECT_EQ(Walk(query), want) << "limit " << limit;
  }
  // The last page says there is no next one, also when it is full.
  SessionPageQuery exact;
  exact.limit = 23;
  auto page = store_->ListPage(exact);
  ASSERT_FALSE(page.err);
  EXPECT_EQ(page.value.next_cursor, "");
}

// A page's sessions are whole: the same fields as a session read alone.
TEST_F(PagesTest, PageRowsAreTheStoredSessions) {
  const std::vector<std::string> ids = MakeSessions(3);
  ASSERT_FALSE(store_->SetApproval(ids[1], "ask"));
  SessionPageQuery query;
  auto page = store_->ListPage(query);
  ASSERT_FALSE(page.err);
  ASSERT_EQ(page.value.sessions.size(), 3u);
  for (const Session& listed : page.value.sessions) {
    auto alone = store_->Get(listed.id);
    ASSERT_FALSE(alone.err);
    EXPECT_EQ(listed.approval, alone.value.approval) << listed.id;
    EXPECT_EQ(listed.updated_at, alone.value.updated_at) << listed.id;
    EXPECT_EQ(listed.title, alone.value.title) << listed.id;
  }
}

TEST_F(PagesTest, PagesSkipForksUnlessAskedAndSurviveADeletedCursorRow) {
  const Session a = MustCreate();
  auto fork = store_->Fork(a.id);
  ASSERT_FALSE(fork.err) << fork.err.message;
  const Session b = MustCreate();
  SessionPageQuery query;
  query.limit = 1;
  EXPECT_EQ(Walk(query), (std::vector<std::string>{b.id, a.id}));
  query.roots_only = false;
  EXPECT_EQ(Walk(query).size(), 3u);

  // The cursor is a place in the order, not a row: deleting the session it
  // came from does not lose the rest.
  SessionPageQuery first;
  first.limit = 1;
  auto page = store_->ListPage(first);
  ASSERT_FALSE(page.err);
  ASSERT_FALSE(store_->Delete(b.id));
  first.cursor = page.value.next_cursor;
  auto rest = store_->ListPage(first);
  ASSERT_FALSE(rest.err);
  ASSERT_EQ(rest.value.sessions.size(), 1u);
  EXPECT_EQ(rest.value.sessions[0].id, a.id);
}

TEST_F(PagesTest, ForeignCursorsAreRefused) {
  for (const char* cursor :
       {"abc", "12", "12.", ".5", "-1.2", "1.2.3", "1.x", "99999999999999999999.1"}) {
    SessionPageQuery query;
    query.cursor = cursor;
    auto page = store_->ListPage(query);
    EXPECT_EQ(page.err.kind, ErrorKind::kInvalidArgument) << cursor;
    EXPECT_NE(page.err.message.find("invalid cursor"), std::string::npos) << page.err.message;
  }
}

TEST_F(PagesTest, SearchFindsByTitleAndByMessageWords) {
  const Session weather = MustCreate();
  const Session recipe = MustCreate();
  const Session titled = MustCreate();
  ASSERT_FALSE(store_->AddMessage(weather.id, "user", "¿Qué tiempo hace en Canción del Mar?").err);
  ASSERT_FALSE(store_->AddMessage(recipe.id, "assistant", "Receta: tortilla de patatas").err);
  ASSERT_TRUE(store_->UpdateSession(titled.id, "Plan 100% listo", "").value);

  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tortilla", {recipe.id}},     {"TORTILLA patatas", {recipe.id}},  // every word, any case
      {"tortilla tiempo", {}},        // words of two sessions: none has both
      {"cancion", {weather.id}},      // accents do not count
      {"tort", {recipe.id}},          // a word being typed
      {"100%", {titled.id}},          // the title, its % taken literally
      {"\"tortilla\" OR NEAR(", {}},  // query syntax is only text
      {"plan", {titled.id}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Found(c.text), want) << c.text;
  }
}

TEST_F(PagesTest, SearchIndexFollowsAddsAndDeletes) {
  const Session a = MustCreate();
  const Session b = MustCreate();
  ASSERT_FALSE(store_->AddMessage(a.id, "user", "zanahoria").err);
  ASSERT_FALSE(store_
                   ->AddMessageWithMetadata(b.id, {.role = "assistant", .content = "otra zanahoria"})
                   .err);
  ASSERT_FALSE(store_
                   ->AddToolResultWithState(
                       b.id, {.tool_call_id = "call_1", .tool_name = "read", .result = "pepino"})
                   .err);
  std::vector<std::string> both{a.id, b.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(Found("zanahoria"), both);
  EXPECT_EQ(Found("pepino"), std::vector<std::string>{b.id});

  // Deleting a session deletes its messages, and their words with them.
  ASSERT_FALSE(store_->Delete(a.id));
  EXPECT_EQ(Found("zanahoria"), std::vector<std::string>{b.id});
  Sql("DELETE FROM messages WHERE session_id = '" + b.id + "'");
  EXPECT_EQ(Found("zanahoria"), std::vector<std::string>{});
  Sql("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(PagesTest, OlderFilesGetTheSearchIndexOfTheirMessages) {
  const Session s = MustCreate();
  ASSERT_FALSE(store_->AddMessage(s.id, "user", "berenjena").err);
  // A file from before the index: the index and its triggers gone.
  Sql("DROP TABLE messages_fts; DROP TRIGGER IF EXISTS messages_fts_insert; "
      "DROP TRIGGER IF EXISTS messages_fts_delete; DROP TRIGGER IF EXISTS messages_fts_update");
  store_.reset();
  ASSERT_FALSE(db_->Close());
  auto reopened = db::NewDatabase(dir_.Join("data/zumi.db"));
  ASSERT_FALSE(reopened.err) << reopened.err.message;
  db_ = reopened.value;
  store_ = std::make_unique<SQLiteSessionStore>(db_);
  EXPECT_EQ(Found("berenjena"), std::vector<std::string>{s.id});
}

TEST_F(PagesTest, MessagePagesWalkBackFromTheNewest) {
  const Session s = MustCreate();
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    auto m = store_->AddMessage(s.id, "user", "m" + std::to_string(i));
    ASSERT_FALSE(m.err);
    ids.push_back(m.value.id);
  }
  // Two of them in one millisecond: storing order decides.
  Sql("UPDATE messages SET created_at = 5 WHERE id IN ('" + ids[2] + "','" + ids[3] + "')");
  Sql("UPDATE messages SET created_at = 1 WHERE id IN ('" + ids[0] + "','" + ids[1] + "')");

  std::vector<std::vector<std::string>> pages;
  std::string before;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = store_->GetMessagePage(s.id, 3, before);
    ASSERT_FALSE(page.err) << page.err.message;
    std::vector<std::string> got;
    for (const auto& m : page.value.messages) got.push_back(m.id);
    pages.push_back(got);
    if (page.value.next_cursor.empty()) break;
    EXPECT_EQ(page.value.next_cursor, got.front()) << "the cursor is the oldest of the page";
    before = page.value.next_cursor;
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{
                       {ids[4], ids[5], ids[6]}, {ids[1], ids[2], ids[3]}, {ids[0]}}));

  auto unknown = store_->GetMessagePage(s.id, 3, "msg_nothere");
  EXPECT_EQ(unknown.err.kind, ErrorKind::kInvalidArgument);
  const Session other = MustCreate();
  auto elsewhere = store_->GetMessagePage(other.id, 3, ids[3]);
  EXPECT_EQ(elsewhere.err.kind, ErrorKind::kInvalidArgument)
      << "a message of another session is no cursor here";
  auto empty = store_->GetMessagePage(other.id, 3, "");
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.messages.empty());
  EXPECT_EQ(empty.value.next_cursor, "");
}

// "Only what is new since message X": the same order (time, then storing
// order within a millisecond), walked forwards.
TEST_F(PagesTest, MessagesAfterWalkForwardFromAMessage) {
  const Session s = MustCreate();
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    auto m = store_->AddMessage(s.id, "user", "m" + std::to_string(i));
    ASSERT_FALSE(m.err);
    ids.push_back(m.value.id);
  }
  Sql("UPDATE messages SET created_at = 5 WHERE id IN ('" + ids[2] + "','" + ids[3] + "')");
  Sql("UPDATE messages SET created_at = 1 WHERE id IN ('" + ids[0] + "','" + ids[1] + "')");

  std::vector<std::vector<std::string>> pages;
  std::string after = ids[0];
  for (int guard = 0; guard < 10; ++guard) {
    auto page = store_->GetMessagesAfter(s.id, 3, after);
    ASSERT_FALSE(page.err) << page.err.message;
    std::vector<std::string> got;
    for (const auto& m : page.value.messages) got.push_back(m.id);
    pages.push_back(got);
    if (page.value.next_cursor.empty()) break;
    EXPECT_EQ(page.value.next_cursor, got.back()) << "the cursor is the newest of the page";
    after = page.value.next_cursor;
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{ids[1], ids[2], ids[3]},
                                                          {ids[4], ids[5], ids[6]}}));
  auto newest = store_->GetMessagesAfter(s.id, 3, ids[6]);
  ASSERT_FALSE(newest.err);
  EXPECT_TRUE(newest.value.messages.empty());
  EXPECT_EQ(newest.value.next_cursor, "");
  EXPECT_EQ(store_->GetMessagesAfter(s.id, 3, "msg_nothere").err.kind, ErrorKind::kInvalidArgument);
  const Session other = MustCreate();
  EXPECT_EQ(store_->GetMessagesAfter(other.id, 3, ids[2]).err.kind, ErrorKind::kInvalidArgument);
}

TEST_F(PagesTest, ArchivedFilterSplitsTheList) {
  const Session active = MustCreate();
  const Session archived = MustCreate();
  ASSERT_FALSE(store_->Archive(archived.id));
  struct Case {
    ArchivedFilter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {{ArchivedFilter::kAll, {archived.id, active.id}},
                        {ArchivedFilter::kOnly, {archived.id}},
                        {ArchivedFilter::kExclude, {active.id}}};
  for (const auto& c : cases) {
    SessionPageQuery query;
    query.archived = c.filter;
    auto page = store_->ListPage(query);
    ASSERT_FALSE(page.err) << page.err.message;
    std::vector<std::string> got;
    for (const auto& session : page.value.sessions) got.push_back(session.id);
    EXPECT_EQ(got, c.want) << static_cast<int>(c.filter);
  }
}

TEST_F(PagesTest, DeletedSessionsGiveTheirSpaceBack) {
  const std::string big(64 * 1024, 'x');
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const Session s = MustCreate();
    ids.push_back(s.id);
    ASSERT_FALSE(store_->AddMessage(s.id, "assistant", big + std::to_string(i)).err);
  }
  const int64_t pages_before = std::stoll(One("PRAGMA page_count"));
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(store_->Delete(ids[i]));
  EXPECT_EQ(One("PRAGMA freelist_count"), "0");
  EXPECT_LT(std::stoll(One("PRAGMA page_count")), pages_before / 2);
}

TEST_F(PagesTest, OlderFilesSwitchToReclaimingOnceMuchIsFree) {
  // A file made before incremental vacuum: no automatic vacuum at all.
  store_.reset();
  ASSERT_FALSE(db_->Close());
  Sql("PRAGMA auto_vacuum=NONE; VACUUM");
  auto reopened = db::NewDatabase(dir_.Join("data/zumi.db"));
  ASSERT_FALSE(reopened.err) << reopened.err.message;
  db_ = reopened.value;
  store_ = std::make_unique<SQLiteSessionStore>(db_);
  ASSERT_EQ(AutoVacuum(), "0");
  const std::string big(64 * 1024, 'y');
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const Session s = MustCreate();
    ids.push_back(s.id);
    ASSERT_FALSE(store_->AddMessage(s.id, "assistant", big + " palabra" + std::to_string(i)).err);
  }
  const int64_t pages_before = std::stoll(One("PRAGMA page_count"));
  // A few deletes free too little to be worth rewriting the file.
  ASSERT_FALSE(store_->Delete(ids[0]));
  EXPECT_EQ(AutoVacuum(), "0");
  EXPECT_NE(One("PRAGMA freelist_count"), "0");
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(store_->Delete(ids[i]));
  EXPECT_EQ(AutoVacuum(), "2") << "switched to incremental vacuum";
  EXPECT_LT(std::stoll(One("PRAGMA page_count")), pages_before / 2);
  // The rows may have been renumbered: the word index still finds them.
  EXPECT_EQ(Found("palabra35"), std::vector<std::string>{ids[35]});
  Sql("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(PagesTest, LargeCommitLeavesNoLargeJournal) {
  const Session s = MustCreate();
  const std::string wal = dir_.Join("data/zumi.db-wal");
  ASSERT_FALSE(store_->AddMessage(s.id, "assistant", std::string(8 << 20, 'z')).err);
  EXPECT_LE(FileSize(wal), 4 << 20) << "journal after one 8 MB answer";
  // Small commits keep the journal as it is (no checkpoint on every write).
  ASSERT_FALSE(store_->AddMessage(s.id, "user", "hola").err);
  EXPECT_GT(FileSize(wal), 0);
}

}  // namespace
}  // namespace zumi::session
