// The history a run's requests carry, kept in memory for the whole run: the
// session's stored summary, the messages after it as far back as a request
// can carry them, and what the run adds as it goes. A turn then costs what
// is new, not the whole session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "llm/types.h"
#include "session/message.h"
#include "session/store.h"

namespace zumi::agent {

// Writes a summary from the summary so far ("" when none) and the messages
// it must take in, oldest first; an error when it could not.
using Summarizer = std::function<Result<std::string>(
    const std::string& previous, const std::vector<session::Message>& messages)>;

class Conversation {
 public:
  Conversation() = default;  // empty, over no store: Load makes a usable one

  // Reads the session's latest compaction and the messages after it, from
  // the newest back until their estimate passes `budget` tokens: everything
  // a request within the budget can carry whole.
  static Result<Conversation> Load(session::Store& store, const std::string& session_id,
                                   int64_t budget);

  // Adds a message the run stored.
  void Append(const session::Message& message) { messages_.push_back(message); }

  // The messages held, oldest first (the latest user message among them).
  const std::vector<session::Message>& messages() const { return messages_; }

  // What one Compact did.
  struct Compacted {
    int64_t messages = 0;   // newly summarised; 0 when nothing was
    bool by_model = false;  // the model wrote the summary, and it is stored
  };

  // Makes the next request fit the budget. When the history is larger, the
  // newest messages are kept whole while they fit, and the older ones since
  // the stored summary are summarised by `summarize` together with it; the
  // new summary is stored (a compaction record) and they are dropped from
  // memory. When `summarize` fails, or is empty, the textual summary
  // (CompactMessages) stands in for this request only. `force` summarises
  // everything before the latest user message even when it fits.
  Result<Compacted> Compact(const Summarizer& summarize, bool force = false);

  // The request: the system prompt, the summary and the messages, as
  // BuildLLMMessages sends them.
  std::vector<llm::ChatMessage> Request(const std::string& system_prompt) const;

 private:
  Conversation(session::Store& store, std::string session_id, int64_t budget)
      : store_(&store), session_id_(std::move(session_id)), budget_(budget) {}

  // The stored summary as the request's message; none without one.
  std::optional<session::Message> SummaryMessage() const;
  int64_t SummaryTokens() const;

  session::Store* store_ = nullptr;
  std::string session_id_;
  int64_t budget_ = 0;
  std::optional<session::Compaction> summary_;  // the latest stored one
  std::vector<session::Message> messages_;      // after summary_, oldest first
  int64_t unread_ = 0;  // messages between summary_ and messages_ never read
  // What the next request carries, set by Compact: a textual summary (empty
  // for none), the first message kept, and that message onwards cut to fit.
  std::string text_summary_;
  size_t keep_ = 0;
  std::vector<session::Message> cut_;
};

// A Store that records in a Conversation every message stored for its
// session, so that a run never reads back what it wrote.
class RecordingStore : public session::Store {
 public:
  RecordingStore(session::Store& inner, const std::string& session_id)
      : inner_(inner), session_id_(session_id) {}

  // Where stored messages go from now on; null for nowhere.
  void Record(Conversation* conversation) { conversation_ = conversation; }

  Result<session::Session> Get(const std::string& id) override { return inner_.Get(id); }
  Result<std::vector<session::Message>> GetMessages(const std::string& session_id) override {
    return inner_.GetMessages(session_id);
  }
  Result<session::RecentMessages> GetRecentMessages(const std::string& session_id,
                                                    const std::string& from_id, int64_t limit,
                                                    const session::MessageCost& cost) override {
    return inner_.GetRecentMessages(session_id, from_id, limit, cost);
  }
  Result<std::vector<session::Message>> GetOldestMessages(const std::string& session_id,
                                                          const std::string& from_id,
                                                          size_t limit) override {
    return inner_.GetOldestMessages(session_id, from_id, limit);
  }
  Result<std::optional<session::Compaction>> LatestCompaction(
      const std::string& session_id) override {
    return inner_.LatestCompaction(session_id);
  }
  Result<session::Compaction> AddCompaction(const std::string& session_id,
                                            const std::string& kept_from_message_id,
                                            const std::string& summary,
                                            int64_t message_count) override {
    return inner_.AddCompaction(session_id, kept_from_message_id, summary, message_count);
  }
  Result<session::Message> AddMessage(const std::string& session_id, const std::string& role,
                                      const std::string& content) override {
    return Keep(session_id, inner_.AddMessage(session_id, role, content));
  }
  Result<session::Message> AddMessageWithMetadata(const std::string& session_id,
                                                  const session::NewMessage& message) override {
    return Keep(session_id, inner_.AddMessageWithMetadata(session_id, message));
  }
  Result<session::Message> AddInterruptedMessage(const std::string& session_id,
                                                 const session::NewMessage& message) override {
    return Keep(session_id, inner_.AddInterruptedMessage(session_id, message));
  }
  Result<session::Message> AddToolResultWithState(const std::string& session_id,
                                                  const session::NewToolResult& result) override {
    return Keep(session_id, inner_.AddToolResultWithState(session_id, result));
  }

 private:
  Result<session::Message> Keep(const std::string& session_id, Result<session::Message> stored) {
    if (!stored.err && conversation_ != nullptr && session_id == session_id_) {
      conversation_->Append(stored.value);
    }
    return stored;
  }

  session::Store& inner_;
  const std::string session_id_;
  Conversation* conversation_ = nullptr;
};

}  // namespace zumi::agent
