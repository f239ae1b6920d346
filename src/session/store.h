// The session store: sessions and their messages in the database.
//
// Operations never throw. Queries return a Result and commands an Error, and
// every failure says its cause: a record that does not exist is an error of
// kind kNotFound ("session not found: <id>"); a database failure keeps
// SQLite's words and kind (kNoSpace for a full disk, kIO otherwise), wrapped
// with the operation ("store message: database or disk is full"). Nothing is
// reported as done that did not reach the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "session/message.h"
#include "session/model_ref.h"
#include "session/session.h"
#include "util/error.h"

namespace zumi::session {

// Tool results are stored with at most this many bytes of content, then the
// marker kTruncatedMarker.
inline constexpr size_t kMaxToolResultBytes = 10000;
inline constexpr const char* kTruncatedMarker = "\n... truncated";

// A message text at least this long is a large commit: the journal is cut
// back right after it.
inline constexpr size_t kLargeMessageBytes = 1u << 20;

// Which sessions of the list an archive state lets in.
enum class ArchivedFilter {
  kAll,      // archived or not
  kOnly,     // archived only
  kExclude,  // not archived only
};

// Which sessions a page of the list holds.
struct SessionPageQuery {
  bool roots_only = true;  // false: forks too
  ArchivedFilter archived = ArchivedFilter::kAll;
  size_t limit = 50;
  // Where the page starts: "" for the newest, otherwise the `next_cursor` of
  // the page before.
  std::string cursor;
  // When not empty, only sessions whose title contains it or that have a
  // message with all of its words.
  std::string text;
};

// Sessions most recently updated first, and the cursor of the next page ("" when
// this is the last).
struct SessionPage {
  std::vector<Session> sessions;
  std::string next_cursor;
};

// The newest messages before a point, oldest first, and the cursor of the
// older ones ("" when there are none).
struct MessagePage {
  std::vector<Message> messages;
  std::string next_cursor;
};

// A summary a model wrote of a session's older messages: later requests carry
// it instead of them.
struct Compaction {
  std::string id;
  std::string kept_from_message_id;  // the oldest message it does not cover
  std::string summary;
  int64_t message_count = 0;  // the messages it covers, from the session's first
  int64_t created_at = 0;
};

// The newest messages of a session after some point, as far back as asked.
struct RecentMessages {
  std::vector<Message> messages;  // oldest first
  int64_t older = 0;              // messages after the point left unread
};

// What a message weighs against a read's limit.
using MessageCost = std::function<int64_t(const Message&)>;

// A message to store, with everything a model reply may carry. Callers name
// the members they set ({.role = "assistant", .content = …}); every member
// has its initializer, so the others are left empty without a warning.
struct NewMessage {
  std::string role{};  // "user", "assistant", "tool", …
  std::string content{};
  std::string reasoning{};
  std::string tool_call_id{};
  std::vector<StoredToolCall> tool_calls{};
  std::optional<TokenUsage> token_usage{};
  std::optional<ProviderMetadata> provider_meta{};
  int64_t latency_ms = 0;
  std::optional<ErrorRecord> error{};  // the run-ending error the text is
};

// A tool's result to store, named like NewMessage's members
// ({.tool_call_id = …, .tool_name = …, .result = …}).
struct NewToolResult {
  // The assistant message whose tool-call list gets `state`; "" for none
  // (direct calls).
  std::string assistant_message_id{};
  std::string tool_call_id{};
  std::string tool_name{};
  std::string result{};
  ToolCallState state{};  // "" leaves the call's state as it is
};

// What the agent engine and the HTTP layer need of a store.
class Store {
 public:
  virtual ~Store() = default;

  // The session; kNotFound when it does not exist.
  virtual Result<Session> Get(const std::string& id) = 0;

  // The session's messages, oldest first; messages created in the same
  // millisecond come in storing order. Empty when there are none.
  virtual Result<std::vector<Message>> GetMessages(const std::string& session_id) = 0;

  // The messages from the message `from_id` on ("" for the session's
  // start), read from the newest back until the sum of their `cost` passes
  // `limit` (the message that passes it included).
  virtual Result<RecentMessages> GetRecentMessages(const std::string& session_id,
                                                   const std::string& from_id, int64_t limit,
                                                   const MessageCost& cost) = 0;
  // The oldest `limit` messages from the message `from_id` on ("" for the
  // session's start), oldest first.
  virtual Result<std::vector<Message>> GetOldestMessages(const std::string& session_id,
                                                         const std::string& from_id,
                                                         size_t limit) = 0;

  // The session's newest compaction whose first kept message still exists;
  // none when there is none.
  virtual Result<std::optional<Compaction>> LatestCompaction(const std::string& session_id) = 0;
  // Records a summary of the session's messages before `kept_from_message_id`.
  virtual Result<Compaction> AddCompaction(const std::string& session_id,
                                           const std::string& kept_from_message_id,
                                           const std::string& summary, int64_t message_count) = 0;

  // Stores a plain message (no reasoning, tool calls or metadata) and moves
  // the session's updated_at to its time.
  virtual Result<Message> AddMessage(const std::string& session_id, const std::string& role,
                                            const std::string& content) = 0;

  // Stores a message with everything a model reply carries. An empty
  // tool-call list, no usage and no metadata are stored as ''.
  virtual Result<Message> AddMessageWithMetadata(const std::string& session_id,
                                                 const NewMessage& message) = 0;

  // An assistant reply cut short by an interruption, stored like
  // AddMessageWithMetadata with interrupted = true. The role is always
  // "assistant"; `message.role` is not read.
  virtual Result<Message> AddInterruptedMessage(const std::string& session_id,
                                                const NewMessage& message) = 0;

  // Stores a "tool" message with content "[Tool <name> (<call id>)]\n<result>"
  // (cut at kMaxToolResultBytes bytes, then kTruncatedMarker), and sets
  // `state` on the first entry with id `tool_call_id` in the tool-call list of
  // the assistant message `assistant_message_id` of the same session. All of
  // it is one transaction, and tool results are written one at a time.
  virtual Result<Message> AddToolResultWithState(const std::string& session_id,
                                                 const NewToolResult& result) = 0;
};

// The store over the SQLite database. Safe to use from several threads.
class SQLiteSessionStore : public Store {
 public:
  // `d` is shared with the front end that opened it and closes it.
  explicit SQLiteSessionStore(std::shared_ptr<db::Database> d);

  // A new active root session titled "New session - <local RFC 3339 time>".
  Result<Session> Create(const std::string& agent, const std::optional<ModelRef>& model,
                                const std::string& workspace_id);

  Result<Session> Get(const std::string& id) override;

  // Root sessions (no parent), most recently updated first; `status` ""
  // lists every status.
  Result<std::vector<Session>> ListRoots(const std::string& status);
  // The same with the forks too (every session), in the same order.
  Result<std::vector<Session>> ListAll(const std::string& status);

  // One page of the sessions, most recently updated first (the newer of two
  // updated in the same millisecond first). A cursor that is not one this
  // store made is kInvalidArgument.
  Result<SessionPage> ListPage(const SessionPageQuery& query);

  // The most recently updated root session of `agent` in the workspace
  // `workspace_id`; kNotFound when there is none.
  Result<Session> LatestRoot(const std::string& agent, const std::string& workspace_id);

  // The id of the workspace whose folder is `path` (an absolute path),
  // recorded with the folder's last component as its name the first time it
  // is asked for; its last use is set to now.
  Result<std::string> WorkspaceForFolder(const std::string& path);

  // Sets the title and status, each only when not empty, and updated_at.
  // value: whether a row changed; err: the database error.
  Result<bool> UpdateSession(const std::string& id, const std::string& title,
                             const std::string& status);

  // Sets the model later runs of the session use; updated_at is left alone
  // (choosing a model is not activity).
  Error SetModel(const std::string& id, const ModelRef& model);

  // Sets the approval mode of the session's later runs ("ask", "auto",
  // "full"; "" for the default); updated_at is left alone.
  Error SetApproval(const std::string& id, const std::string& mode);

  // Neither fails for an unknown id. Delete removes the session's messages
  // with it; its forks stay. The space they took is given back to the file
  // system (Database::ReclaimFreeSpace; a failure there is logged, not
  // returned: the session is gone).
  Error Archive(const std::string& id);
  Error Delete(const std::string& id);

  // A new active child session titled "<source title> (fork)" holding copies
  // of the source's messages (new ids, same roles, contents, tool calls with
  // their states and creation times; no reasoning, usage or metadata), all
  // in one transaction: a failed copy leaves no session behind. kNotFound
  // when the source does not exist.
  Result<Session> Fork(const std::string& source_id);
  // The same, copying the messages only up to the one with id
  // `through_message_id` and the tool results that directly follow it (so
  // that tool calls keep their answers). kNotFound, and nothing written, when
  // the source has no such message.
  Result<Session> Fork(const std::string& source_id, const std::string& through_message_id);

  Result<std::vector<Message>> GetMessages(const std::string& session_id) override;
  // The newest `limit` messages of the session stored before the message
  // `before_id` ("" for the newest of all), oldest first; the cursor of the
  // page is the id of its oldest message. kInvalidArgument when the session
  // has no message `before_id`.
  Result<MessagePage> GetMessagePage(const std::string& session_id, size_t limit,
                                     const std::string& before_id);
  // The oldest `limit` messages of the session stored after the message
  // `after_id`, oldest first; the cursor is the id of the page's newest
  // message when newer ones remain, else "". kInvalidArgument when the
  // session has no message `after_id`.
  Result<MessagePage> GetMessagesAfter(const std::string& session_id, size_t limit,
                                       const std::string& after_id);

  Result<RecentMessages> GetRecentMessages(const std::string& session_id,
                                           const std::string& from_id, int64_t limit,
                                           const MessageCost& cost) override;
  Result<std::vector<Message>> GetOldestMessages(const std::string& session_id,
                                                 const std::string& from_id, size_t limit) override;
  Result<std::optional<Compaction>> LatestCompaction(const std::string& session_id) override;
  Result<Compaction> AddCompaction(const std::string& session_id,
                                   const std::string& kept_from_message_id,
                                   const std::string& summary, int64_t message_count) override;
  Result<Message> AddMessage(const std::string& session_id, const std::string& role,
                                    const std::string& content) override;
  Result<Message> AddMessageWithMetadata(const std::string& session_id,
                                         const NewMessage& message) override;
  Result<Message> AddInterruptedMessage(const std::string& session_id,
                                        const NewMessage& message) override;
  Result<Message> AddToolResultWithState(const std::string& session_id,
                                         const NewToolResult& result) override;

  // Adds the columns token_usage, provider_meta, latency_ms and error to
  // messages when missing. Runs at the start of every GetMessages and metadata write;
  // a failure is logged and never stops the calling operation.
  void EnsureSchema();

 private:
  Result<Message> AddMessageWithInterrupted(const std::string& session_id,
                                            const NewMessage& message, bool interrupted);
  void EnsureSchema(db::Connection& conn);
  // After the commit of `m`: the journal cut back when `m` was large.
  void CutJournalAfter(const Message& m);
  Result<std::vector<Message>> GetMessages(db::Connection& conn, const std::string& session_id);
  Result<std::vector<Session>> ListSessions(bool roots_only, const std::string& status);
  // Fork with `chosen_messages` as the copy, or all the source's messages.
  Result<Session> ForkWith(const std::string& source_id,
                           std::optional<std::vector<Message>> chosen_messages);

  std::mutex mu_;  // serializes tool-result writes only
  std::shared_ptr<db::Database> d_;
};

}  // namespace zumi::session
