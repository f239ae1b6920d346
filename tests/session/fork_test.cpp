// Forks: a child session with copies of the source's messages.
#include "store_fixture.h"

namespace zumi::session {
namespace {

// Builds a source holding one message of each kind (plain user, assistant with reasoning, two
// calls, usage, provider metadata and latency, a completed tool result, an interrupted reply) and
// checks that the fork is a new child session whose copies keep only the conversation fields.
TEST_F(StoreTest, ForkCopiesTheConversation) {
  Session src = MustCreate(ModelRef{"m", "p", "high"}, "ws");
  ASSERT_TRUE(store_->AddMessage(src.id, "user", "lee a.txt"));
  auto assistant = store_->AddMessageWithMetadata(
      src.id, {.role = "assistant",
               .reasoning = "pienso",
               .tool_calls = {Call("c1", "read"), Call("c2", "read")},
               .token_usage = TokenUsage{5, 6, 0, 0, 0, std::nullopt},
               .provider_meta = ProviderMetadata{"p", "m", 9},
               .latency_ms = 40});
  ASSERT_TRUE(assistant);
  ASSERT_TRUE(store_->AddToolResultWithState(src.id, {.assistant_message_id = assistant->id,
                                                      .tool_call_id = "c1",
                                                      .tool_name = "read",
                                                      .result = "hola",
                                                      .state = kToolCallCompleted}));
  ASSERT_TRUE(store_->AddInterruptedMessage(
      src.id, {.content = "corte", .reasoning = "r", .latency_ms = 3}));
  const auto source_messages = store_->GetMessages(src.id).value;
  const Session source_before = *store_->Get(src.id);

  // Opened just before Fork so that a successful fork is shown to write no log line at all.
  testing::LogCapture log;
  auto fork = store_->Fork(src.id);
  ASSERT_TRUE(fork.err.message.empty());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_NE(fork->id, src.id);
  EXPECT_EQ(fork->title, src.title + " (fork)");
  EXPECT_EQ(fork->parent_id, src.id);
  EXPECT_EQ(fork->agent, "zumi-cli");
  EXPECT_EQ(fork->model, src.model);
  EXPECT_EQ(fork->workspace_id, "ws");
  EXPECT_EQ(fork->status, "active");
  // The copies keep their source times, so copying messages does not move the fork's updated_at
  // away from its created_at.
  EXPECT_EQ(fork->created_at, fork->updated_at);
  EXPECT_EQ(*store_->Get(fork->id), *fork);
  EXPECT_EQ(*store_->Get(src.id), source_before);

  auto copies = store_->GetMessages(fork->id).value;
  ASSERT_EQ(copies.size(), source_messages.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    const Message& from = source_messages[i];
    Message want;
    // The copy's own id is taken so this comparison checks every other field, while the line below
    // checks that the id is new.
    want.id = copies[i].id;
    want.role = from.role;
    want.content = from.content;
    want.tool_call_id = from.tool_call_id;
    want.tool_calls = from.tool_calls;
    // Copies keep the source's created_at, so the copied conversation reads back in the same order
    // with the same times.
    want.created_at = from.created_at;
    EXPECT_NE(copies[i].id, from.id) << i;
    EXPECT_EQ(copies[i], want) << i;  // no reasoning, interruption, usage, metadata or latency
  }
  // Index 1 is the assistant message (order is user, assistant, tool result, interrupted); c1
  // keeps the state its tool result set, and c2, which got no result, reads as pending.
  EXPECT_EQ(copies[1].tool_calls[0].state, "completed");
  EXPECT_EQ(copies[1].tool_calls[1].state, "pending");
  // In the fork the user message's empty call list is stored as the JSON text null, whereas a
  // plain AddMessage leaves the column NULL.
  EXPECT_EQ(Column("SELECT tool_calls FROM messages WHERE session_id = '" + fork->id +
                   "' AND role = 'user'"),
            std::vector<std::string>{"null"});
}

// The source has no messages, so neither fork copies any; archiving the source neither blocks
// forking nor passes its status on.
TEST_F(StoreTest, ForkOfAForkAndOfAnArchivedSession) {
  Session src = MustCreate();
  // Archive returns a falsy value when it succeeds.
  ASSERT_FALSE(store_->Archive(src.id));
  auto first = store_->Fork(src.id);
  ASSERT_TRUE(first.err.message.empty());
  EXPECT_EQ(first->status, "active");
  EXPECT_EQ(store_->Get(src.id)->status, "archived");
  auto second = store_->Fork(first->id);
  ASSERT_TRUE(second.err.message.empty());
  // Each fork appends " (fork)" to the title it was forked from, so a fork of a fork carries it
  // twice.
  EXPECT_EQ(second->title, src.title + " (fork) (fork)");
  EXPECT_EQ(second->parent_id, first->id);
  EXPECT_TRUE(store_->GetMessages(second->id).value.empty());
  // Both forks have a parent and are not listed, while the archived source still is: with "" the
  // list holds src alone.
  auto roots = store_->ListRoots("").value;
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id, src.id);
}

TEST_F(StoreTest, ForkOfAnUnknownSessionWritesNothing) {
  MustCreate();
  testing::LogCapture log;
  // The count below stays at the one session from MustCreate, so a failed lookup inserts nothing.
  EXPECT_FALSE(store_->Fork("ses_missing").err.message.empty());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(One("SELECT count(*) FROM sessions"), "1");
}

TEST_F(StoreTest, ForkFailuresLeaveNothingBehind) {
  Session src = MustCreate();
  ASSERT_TRUE(store_->AddMessage(src.id, "user", "uno"));
  ASSERT_TRUE(store_->AddMessage(src.id, "user", "dos"));
  {
    // Root sessions are unaffected; only a row with a parent, that is the fork's own session row,
    // is refused.
    Sql("CREATE TRIGGER no_fork BEFORE INSERT ON sessions WHEN NEW.parent_id <> '' "
        "BEGIN SELECT RAISE(ABORT, 'forks refused'); END");
    auto refused = store_->Fork(src.id);
    // The database's message comes back prefixed with "fork session: " and classed as an I/O
    // failure, unlike the not-found cases below.
    EXPECT_EQ(refused.err.message, "fork session: forks refused");
    EXPECT_EQ(refused.err.kind, ErrorKind::kIO);
    // Dropped so that the next fork gets past the session insert and fails on the message copies
    // instead.
    Sql("DROP TRIGGER no_fork");
  }
  // The second copy fails: the session and the first copy are rolled back
  // with it.
  Sql("CREATE TRIGGER no_copy BEFORE INSERT ON messages WHEN NEW.content = 'dos' "
      "BEGIN SELECT RAISE(ABORT, 'copy refused'); END");
  EXPECT_EQ(store_->Fork(src.id).err.message, "fork session: copy refused");
  // No child session remains and the message count is still the source's two, so the session row
  // and the copy of "uno" were undone together with the failing copy of "dos".
  EXPECT_TRUE(Column("SELECT id FROM sessions WHERE parent_id = '" + src.id + "'").empty());
  EXPECT_EQ(One("SELECT count(*) FROM messages"), "2");
  // A source or message that does not exist is not found, not a failure.
  EXPECT_EQ(store_->Fork("ses_missing").err.kind, ErrorKind::kNotFound);
  EXPECT_EQ(store_->Fork(src.id, "msg_missing").err.kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace zumi::session
