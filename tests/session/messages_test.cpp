// Message records: the writes, the read, the tool-call states.
#include "store_fixture.h"
#include "util/json.h"

namespace zumi::session {
namespace {

// A message with only role and content reads back equal to what AddMessage returned, and every
// optional column stays empty.
TEST_F(StoreTest, AddMessageReadsBackPlain) {
  Session s = MustCreate();
  auto m = store_->AddMessage(s.id, "user", "hola <mundo>");
  ASSERT_TRUE(m.err.message.empty());
  auto got = store_->GetMessages(s.id).value;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], *m);
  EXPECT_EQ(util::EncodeJson(ToJson(got[0])),
            R"({"id":")" + m->id + R"(","role":"user","content":"hola \u003cmundo\u003e",)" +
                R"("createdAt":)" + std::to_string(m->created_at) + "}");
  // COALESCE turns each NULL into the text NULL so one string shows every column: tool_call_id and
  // tool_calls NULL, reasoning empty, interrupted 0, and token_usage, provider_meta and latency_ms
  // NULL.
  EXPECT_EQ(One("SELECT COALESCE(tool_call_id, 'NULL') || COALESCE(tool_calls, 'NULL') || '|' || "
                "reasoning || '|' || interrupted || COALESCE(token_usage, 'NULL') || "
                "COALESCE(provider_meta, 'NULL') || COALESCE(latency_ms, 'NULL') FROM messages"),
            "NULLNULL||0NULLNULLNULL");
}

// Every kind of metadata write must read back exactly as the write returned it, and a few cases
// also check the raw column text.
TEST_F(StoreTest, MetadataWritesReadBackAsReturned) {
  Session s = MustCreate();
  const ProviderMetadata meta{"opencode", "deepseek-v4-flash-free", 0};
  const std::vector<StoredToolCall> calls = {Call("call_1", "read"), Call("call_2", "bash")};

  struct Case {
    const char* name;
    Result<Message> written;
    // A null entry means the raw columns are not checked for that case.
    const char* stored;  // tool_calls | token_usage | provider_meta | interrupted
  };
  // The writes run as the array is initialised, in element order, so the stored order of messages
  // matches the case index the loop below relies on.
  const Case cases[] = {
      {"full",
       store_->AddMessageWithMetadata(s.id, {.role = "assistant",
                                             .content = "texto",
                                             .reasoning = "razones",
                                             .tool_calls = calls,
                                             .token_usage = TokenUsage{1, 2, 0, 0, 0, std::nullopt},
                                             .provider_meta = meta,
                                             .latency_ms = 321}),
       nullptr},
      {"bare", store_->AddMessageWithMetadata(s.id, {.role = "assistant", .content = "solo"}),
       "|||0"},
      {"interrupted",
       store_->AddInterruptedMessage(
           s.id, {.content = "cortado", .reasoning = "r", .provider_meta = meta, .latency_ms = 5}),
       nullptr},
      {"interrupted with tools", store_->AddInterruptedMessage(s.id, {.tool_calls = calls}),
       nullptr},
      {"error",
       store_->AddMessageWithMetadata(
           s.id, {.role = "assistant",
                  .content = "LLM call failed: 401",
                  .error = ErrorRecord{"unauthorized", 401, "LLM call failed: 401", "openai"}}),
       nullptr},
  };
  auto got = store_->GetMessages(s.id).value;
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(cases[i].written.err.message.empty()) << cases[i].name;
    EXPECT_EQ(got[i], *cases[i].written) << cases[i].name;
    // In SQLite a NULL operand makes the whole || result NULL, so "|||0" for the bare case shows
    // that tool_calls, token_usage and provider_meta were stored as empty text rather than NULL.
    if (cases[i].stored != nullptr) {
      EXPECT_EQ(One("SELECT tool_calls || '|' || token_usage || '|' || provider_meta || '|' || "
                    "interrupted FROM messages WHERE id = '" +
                    got[i].id + "'"),
                cases[i].stored);
    }
  }
  // The full case keeps its calls, usage and latency.
  EXPECT_EQ(got[0].tool_calls, calls);
  EXPECT_EQ(got[0].token_usage, (TokenUsage{1, 2, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(got[0].latency_ms, 321);
  EXPECT_TRUE(got[2].interrupted);
  // AddInterruptedMessage takes no role, yet the message reads back as an assistant message with
  // no usage.
  EXPECT_EQ(got[2].role, "assistant");
  EXPECT_FALSE(got[2].token_usage.has_value());
  EXPECT_EQ(got[3].tool_calls, calls);
  EXPECT_TRUE(got[3].interrupted);
  EXPECT_FALSE(got[0].error.has_value());
  // The error record is stored as JSON with kind, status, message and provider in that order.
  EXPECT_EQ(One("SELECT error FROM messages WHERE id = '" + got[4].id + "'"),
            R"({"kind":"unauthorized","status":401,"message":"LLM call failed: 401",)"
            R"("provider":"openai"})");
}

// Rows written before errors were marked, or with a record that does not
// decode, read as plain messages; the record's JSON form names every member.
TEST_F(StoreTest, ErrorRecordsReadBackOrStayPlain) {
  Session s = MustCreate();
  auto plain = store_->AddMessage(s.id, "assistant", "LLM call failed: HTTP 429");
  ASSERT_TRUE(plain);
  // AddMessage does not run the column check, so EnsureSchema is called to make sure the error
  // column exists before the UPDATEs write it.
  store_->EnsureSchema();
  // Empty text, text that is not JSON, a JSON array, and an object whose kind is a number all read
  // back as no error, and the content is unchanged.
  for (const char* stored : {"", "not json", "[1]", R"({"kind":7})"}) {
    Sql(std::string("UPDATE messages SET error = '") + stored + "'");
    auto got = store_->GetMessages(s.id).value;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].error.has_value()) << stored;
    EXPECT_EQ(got[0].content, "LLM call failed: HTTP 429");
  }
  // A stored record without a provider reads back with an empty provider.
  Sql(R"(UPDATE messages SET error = '{"kind":"rate_limited","status":429,"message":"m"}')");
  auto got = store_->GetMessages(s.id).value;
  ASSERT_TRUE(got[0].error.has_value());
  EXPECT_EQ(*got[0].error, (ErrorRecord{"rate_limited", 429, "m", ""}));
  // A status of 0 is encoded as JSON null.
  EXPECT_EQ(util::EncodeJson(ToJson(ErrorRecord{"connection", 0, "refused", ""})),
            R"({"kind":"connection","status":null,"message":"refused","provider":""})");
}

// Each kind of message write must set the session's updated_at to the new message's created_at.
TEST_F(StoreTest, EveryWriteMovesTheSessionTime) {
  Session s = MustCreate();
  // Made first so the tool-result write below has a call c1 to mark.
  auto assistant = store_->AddMessageWithMetadata(
      s.id, {.role = "assistant", .tool_calls = {Call("c1", "read")}});
  ASSERT_TRUE(assistant.err.message.empty());
  using Write = std::function<Result<Message>()>;
  const std::pair<const char*, Write> writes[] = {
      {"AddMessage", [&] { return store_->AddMessage(s.id, "user", "x"); }},
      {"AddMessageWithMetadata",
       [&] { return store_->AddMessageWithMetadata(s.id, {.role = "assistant", .content = "x"}); }},
      {"AddInterruptedMessage",
       [&] { return store_->AddInterruptedMessage(s.id, {.content = "x"}); }},
      {"AddInterruptedMessage with tools",
       [&] {
         return store_->AddInterruptedMessage(s.id,
                                              {.content = "x", .tool_calls = {Call("c", "r")}});
       }},
      {"AddToolResultWithState",
       [&] {
         return store_->AddToolResultWithState(s.id, {.assistant_message_id = assistant->id,
                                                      .tool_call_id = "c1",
                                                      .tool_name = "read",
                                                      .result = "ok",
                                                      .state = kToolCallCompleted});
       }},
  };
  for (const auto& [name, write] : writes) {
    // Reset to 1 before every write, so a write that did not move the time would leave 1 and fail
    // the check.
    Sql("UPDATE sessions SET updated_at = 1");
    auto m = write();
    ASSERT_TRUE(m.err.message.empty()) << name;
    EXPECT_EQ(store_->Get(s.id)->updated_at, m->created_at) << name;
  }
}

// Each write kind fails on the foreign key for a session that does not exist, with a prefix naming
// the write, and stores no row.
TEST_F(StoreTest, WritesToAnUnknownSessionAreRefused) {
  MustCreate();
  const std::string fk = "FOREIGN KEY constraint failed";
  EXPECT_EQ(store_->AddMessage("ses_none", "user", "x").err.message, "store message: " + fk);
  EXPECT_EQ(
      store_->AddMessageWithMetadata("ses_none", {.role = "assistant", .content = "x"}).err.message,
      "store message: " + fk);
  EXPECT_EQ(store_->AddInterruptedMessage("ses_none", {.content = "x"}).err.message,
            "store message: " + fk);
  EXPECT_EQ(store_
                ->AddToolResultWithState("ses_none", {.tool_call_id = "direct",
                                                      .tool_name = "bash",
                                                      .result = "out",
                                                      .state = kToolCallCompleted})
                .err.message,
            "store tool result: " + fk);
  EXPECT_EQ(One("SELECT count(*) FROM messages"), "0");
}

TEST_F(StoreTest, ToolResultContentIsCappedInBytes) {
  Session s = MustCreate();
  const std::string header = "[Tool bash (direct)]\n";
  // The header counts against the cap: for this test's header of 21 bytes, room is the cap minus
  // 21.
  const size_t room = kMaxToolResultBytes - header.size();
  // "é" is two bytes; placed so that the cut falls between them.
  const std::string split = std::string(room - 1, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    const char* name;
    std::string result;
    std::string want;
  };
  const Case cases[] = {
      {"short", "hecho", header + "hecho"},
      {"exactly the cap", std::string(room, 'x'), header + std::string(room, 'x')},
      {"one byte over", std::string(room + 1, 'x'),
       header + std::string(room, 'x') + "\n... truncated"},
      {"cut inside a character", split,
       header + std::string(room - 1, 'a') + "\xC3" + "\n... truncated"},
  };
  for (const auto& c : cases) {
    auto m = store_->AddToolResultWithState(s.id, {.tool_call_id = "direct",
                                                   .tool_name = "bash",
                                                   .result = c.result,
                                                   .state = kToolCallCompleted});
    ASSERT_TRUE(m.err.message.empty()) << c.name;
    EXPECT_EQ(m->content, c.want) << c.name;
    EXPECT_EQ(store_->GetMessages(s.id).value.back().content, c.want) << c.name;
    EXPECT_EQ(m->role, "tool");
    EXPECT_EQ(m->tool_call_id, "direct");
  }
  // Index 2 is the "one byte over" case: 21 header bytes plus room bytes fill the cap, and the
  // 14-byte marker brings the total to 10014, so the cap here is 10000 bytes.
  EXPECT_EQ(store_->GetMessages(s.id).value[2].content.size(), 10014u);
  // The partial character is written as U+FFFD in JSON.
  const std::string json = util::EncodeJson(ToJson(store_->GetMessages(s.id).value.back()));
  // The last "a" is followed by the replacement for the lone byte and then the escaped newline of
  // the marker.
  EXPECT_NE(json.find("a\\ufffd\\n... truncated"), std::string::npos);
}

// The fixture's assistant message lists call_a twice, so tests can show which of two entries with
// the same id a result marks.
class ToolCallStateTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = MustCreate();
    auto a = store_->AddMessageWithMetadata(
        s_.id,
        {.role = "assistant",
         .tool_calls = {Call("call_a", "read"), Call("call_b", "bash"), Call("call_a", "read")},
         .provider_meta = ProviderMetadata{"p", "m", 0}});
    ASSERT_TRUE(a.err.message.empty());
    assistant_ = a->id;
  }
  // Returns the call states of the message with that id, or the single marker "<no message>" so
  // that a missing message fails the comparison with a readable value.
  std::vector<ToolCallState> States(const std::string& message_id) {
    for (const auto& m : store_->GetMessages(s_.id).value) {
      if (m.id != message_id) continue;
      std::vector<ToolCallState> out;
      for (const auto& c : m.tool_calls) out.push_back(c.state);
      return out;
    }
    return {"<no message>"};
  }
  // The raw stored tool_calls text of the fixture's assistant message, for checking exactly what a
  // write left in the column.
  std::string StoredCalls() {
    return One("SELECT tool_calls FROM messages WHERE id = '" + assistant_ + "'");
  }

  Session s_;
  std::string assistant_;
};

TEST_F(ToolCallStateTest, ResultsRecordTheOutcomeInTheAssistantMessage) {
  auto ok = store_->AddToolResultWithState(s_.id, {.assistant_message_id = assistant_,
                                                   .tool_call_id = "call_a",
                                                   .tool_name = "read",
                                                   .result = "contenido",
                                                   .state = kToolCallCompleted});
  auto bad = store_->AddToolResultWithState(s_.id, {.assistant_message_id = assistant_,
                                                    .tool_call_id = "call_b",
                                                    .tool_name = "bash",
                                                    .result = "Error: boom",
                                                    .state = kToolCallFailed});
  ASSERT_TRUE(ok && bad);
  // Only the first of the two entries with id call_a gets the state.
  EXPECT_EQ(States(assistant_), (std::vector<ToolCallState>{"completed", "failed", "pending"}));

  auto all = store_->GetMessages(s_.id).value;
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, assistant_);
  EXPECT_EQ(all[1], *ok);
  EXPECT_EQ(all[2], *bad);
  // A tool result's content is the header "[Tool name (call id)]" and a newline followed by the
  // result.
  EXPECT_EQ(all[1].content, "[Tool read (call_a)]\ncontenido");
  EXPECT_EQ(all[0].tool_calls[0].function, (ToolCallFuncData{"read", R"({"path":"a.txt"})"}));
  EXPECT_EQ(all[0].provider_meta, (ProviderMetadata{"p", "m", 0}));

  // An empty state removes the member from the stored list.
  ASSERT_TRUE(store_->AddToolResultWithState(s_.id, {.assistant_message_id = assistant_,
                                                     .tool_call_id = "call_b",
                                                     .tool_name = "bash",
                                                     .result = "",
                                                     .state = ""}));
  // The entry for call_b now reads with an empty state.
  EXPECT_EQ(States(assistant_), (std::vector<ToolCallState>{"completed", "", "pending"}));
  // The serialized bash entry is not followed by a "state" key, so the member was dropped from the
  // stored JSON.
  EXPECT_EQ(StoredCalls().find(R"("name":"bash","arguments":"{\"path\":\"a.txt\"}"},"state")"),
            std::string::npos)
      << StoredCalls();
}

// Results that point at no matching call still store their tool message without error, but the
// assistant's stored calls stay byte for byte the same.
TEST_F(ToolCallStateTest, ResultsThatMatchNoEntryChangeNoState) {
  Session other = MustCreate();
  auto user = store_->AddMessage(s_.id, "user", "hola");
  ASSERT_TRUE(user.err.message.empty());
  const std::string before = StoredCalls();
  struct Case {
    const char* name;
    std::string session, assistant, call;
  };
  const Case cases[] = {
      {"unknown call id", s_.id, assistant_, "call_z"},
      {"assistant of another session", other.id, assistant_, "call_a"},
      {"not an assistant message", s_.id, user->id, "call_a"},
      {"direct call", s_.id, "", "direct"},
  };
  for (const auto& c : cases) {
    auto m = store_->AddToolResultWithState(c.session, {.assistant_message_id = c.assistant,
                                                        .tool_call_id = c.call,
                                                        .tool_name = "read",
                                                        .result = "x",
                                                        .state = kToolCallCompleted});
    EXPECT_TRUE(m.err.message.empty()) << c.name;
    EXPECT_EQ(StoredCalls(), before) << c.name;
  }
  // The result given the other session's id was stored there, and even though it named s_'s
  // assistant it did not mark that assistant's call.
  EXPECT_EQ(store_->GetMessages(other.id).value.size(), 1u);
}

TEST_F(ToolCallStateTest, StoredTextsThatDoNotDecodeAreIgnored) {
  // Each text fails to decode as a call list in a different way, and the same UPDATE puts
  // unreadable usage and provider metadata beside it.
  for (const char* text : {"not json", "{\"id\":\"call_a\"}", "null", "[{\"id\":5}]"}) {
    Sql(std::string("UPDATE messages SET tool_calls = '") + text +
        "', token_usage = 'x', provider_meta = '[]' WHERE id = '" + assistant_ + "'");
    auto all = store_->GetMessages(s_.id).value;
    ASSERT_EQ(all.size(), 1u) << text;
    EXPECT_TRUE(all[0].tool_calls.empty()) << text;
    EXPECT_FALSE(all[0].token_usage.has_value());
    EXPECT_FALSE(all[0].provider_meta.has_value());
    EXPECT_EQ(all[0].id, assistant_);
    EXPECT_EQ(all[0].role, "assistant");
    // A result for it is still stored; the unreadable list stays as it was.
    ASSERT_TRUE(store_->AddToolResultWithState(s_.id, {.assistant_message_id = assistant_,
                                                       .tool_call_id = "call_a",
                                                       .tool_name = "read",
                                                       .result = "x",
                                                       .state = kToolCallCompleted}));
    // Marking a state needs the list to decode, so the unreadable text is left as written.
    EXPECT_EQ(StoredCalls(), text);
    // Removes the tool message so the next iteration again finds a single message.
    Sql("DELETE FROM messages WHERE role = 'tool'");
  }
}

TEST_F(StoreTest, MessagesOfOneMillisecondKeepStoringOrder) {
  Session s = MustCreate();
  // Ids in descending order and one shared time: only the storing order tells them apart.
  for (const char* id : {"msg_c", "msg_b", "msg_a"}) {
    // Inserted c, b, a, all at time 1000; msg_0, inserted last with time 999, must still read
    // first, so reads sort by time and break ties by storing order.
    Sql("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('" +
        std::string(id) + "', '" + s.id + "', 'user', '', 1000)");
  }
  Sql("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('msg_0', '" + s.id +
      "', 'user', '', 999)");
  std::vector<std::string> ids;
  for (const auto& m : store_->GetMessages(s.id).value) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"msg_0", "msg_c", "msg_b", "msg_a"}));

  // The same through the store, writing as fast as it can.
  Session t = MustCreate();
  std::vector<std::string> written;
  // Fifty writes in a tight loop will share milliseconds, so only storing order keeps them in the
  // order written.
  for (int i = 0; i < 50; ++i) written.push_back(store_->AddMessage(t.id, "user", "m")->id);
  ids.clear();
  for (const auto& m : store_->GetMessages(t.id).value) ids.push_back(m.id);
  EXPECT_EQ(ids, written);
}

TEST_F(StoreTest, ColumnCheckAddsTheNewestColumnsOnce) {
  Session s = MustCreate();
  auto columns = [&] { return Column("SELECT name FROM pragma_table_info('messages')"); };
  // The table starts with 9 columns, and the read below adds the four newest ones.
  EXPECT_EQ(columns().size(), 9u);
  ASSERT_TRUE(store_->AddMessage(s.id, "user", "x"));  // does not run the check
  EXPECT_EQ(columns().size(), 9u);
  EXPECT_EQ(store_->GetMessages(s.id).value.size(), 1u);
  const std::vector<std::string> want = {
      "id",         "session_id", "role",        "content",     "tool_call_id",  "tool_calls",
      "created_at", "reasoning",  "interrupted", "token_usage", "provider_meta", "latency_ms",
      "error"};
  EXPECT_EQ(columns(), want);
  const std::string version = One("PRAGMA schema_version");
  store_->EnsureSchema();
  EXPECT_EQ(store_->GetMessages(s.id).value.size(), 1u);
  // An unchanged schema_version shows the second check added and changed nothing.
  EXPECT_EQ(One("PRAGMA schema_version"), version);
}

TEST_F(StoreTest, ColumnCheckFailuresAreLoggedAndReadFailuresReturned) {
  Session s = MustCreate();
  Sql("DROP TABLE messages");
  {
    // A failed query is not logged; only the column check speaks.
    testing::LogCapture log;
    // The read error carries the prefix "read messages: ", and the check logs one line for each of
    // the four columns it tried to add.
    EXPECT_EQ(store_->GetMessages(s.id).err.message, "read messages: no such table: messages");
    const std::string why = ": no such table: messages";
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[DB] migrate messages.token_usage" + why,
                                                     "[DB] migrate messages.provider_meta" + why,
                                                     "[DB] migrate messages.latency_ms" + why,
                                                     "[DB] migrate messages.error" + why}));
  }
  // Rows that cannot be read fail the whole list. (A view has no rowid of
  // its own: it names one.)
  Sql("CREATE VIEW messages AS SELECT 'msg_1' AS id, '" + s.id +
      "' AS session_id, 'user' AS role, 'x' AS content, NULL AS tool_call_id, NULL AS tool_calls, "
      "abs(-9223372036854775807 - 1) AS created_at, '' AS reasoning, 0 AS interrupted, "
      "NULL AS token_usage, NULL AS provider_meta, NULL AS latency_ms, NULL AS error, 1 AS rowid");
  // abs of the smallest 64-bit integer overflows in SQLite, so reading the row fails and the whole
  // list comes back as that error.
  EXPECT_EQ(store_->GetMessages(s.id).err.message, "read messages: integer overflow");
}

// The reads a continued run makes: the newest messages back to a limit, the
// oldest from a point, and the latest compaction.
TEST_F(StoreTest, PartialReadsAndCompactions) {
  Session s = MustCreate();
  std::vector<std::string> ids;
  // Several in one millisecond: storing order must hold.
  for (int i = 0; i < 10; ++i) {
    ids.push_back(store_->AddMessage(s.id, i % 2 ? "assistant" : "user", std::to_string(i))->id);
  }
  // Every message now shares one time, so only storing order keeps the reads in order.
  Sql("UPDATE messages SET created_at = 1000");
  auto contents = [](const std::vector<Message>& messages) {
    std::string out;
    for (const auto& m : messages) out += m.content;
    return out;
  };
  // Weighing every message 1 makes the limit a count of messages.
  auto one_each = [](const Message&) -> int64_t { return 1; };

  struct Case {
    const char* name;
    std::string from;
    int64_t limit;
    const char* newest;
    int64_t older;
  };
  // Reading newest first, the message whose weight takes the sum past the limit is still included:
  // with limit 3, 9, 8 and 7 sum to 3 and 6 makes 4, so "6789" is returned, and older counts the
  // six earlier ones; from ids[4] with limit 1, "89" is returned and 4 through 7 give older 4.
  const Case cases[] = {
      {"all within the limit", "", 100, "0123456789", 0},
      {"stops after passing the limit", "", 3, "6789", 6},
      {"from a message on", ids[4], 100, "456789", 0},
      {"from a message, limited", ids[4], 1, "89", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recent = store_->GetRecentMessages(s.id, c.from, c.limit, one_each);
    ASSERT_FALSE(recent.err) << recent.err.message;
    EXPECT_EQ(contents(recent.value.messages), c.newest);
    EXPECT_EQ(recent.value.older, c.older);
  }
  EXPECT_EQ(contents(store_->GetOldestMessages(s.id, "", 3).value), "012");
  // Only three messages remain from ids[7] on, so a limit of 10 returns those three.
  EXPECT_EQ(contents(store_->GetOldestMessages(s.id, ids[7], 10).value), "789");

  EXPECT_FALSE(store_->LatestCompaction(s.id).value.has_value());
  ASSERT_FALSE(store_->AddCompaction(s.id, ids[4], "uno", 4).err);
  // Backdates the first record so the second is the latest even if both land in the same
  // millisecond.
  Sql("UPDATE compactions SET created_at = 1");
  ASSERT_FALSE(store_->AddCompaction(s.id, ids[6], "dos", 6).err);
  auto latest = store_->LatestCompaction(s.id);
  ASSERT_TRUE(latest.value.has_value());
  EXPECT_EQ(latest.value->summary, "dos");
  EXPECT_EQ(latest.value->kept_from_message_id, ids[6]);
  EXPECT_EQ(latest.value->message_count, 6);
  // A record whose first kept message is gone is passed over.
  Sql("DELETE FROM messages WHERE id = '" + ids[6] + "'");
  EXPECT_EQ(store_->LatestCompaction(s.id).value->summary, "uno");
  // Deleting the session takes its compactions with it.
  ASSERT_FALSE(store_->Delete(s.id));
  EXPECT_EQ(One("SELECT COUNT(*) FROM compactions"), "0");
}

}  // namespace
}  // namespace zumi::session
