// The memory interface that an agent's memory object implements. The engine
// reads three of its operations when it composes a run's system prompt; no
// component of this program implements it yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rag/semantic_search.h"
#include "util/error.h"
#include "util/json.h"

namespace zumi::memory {

// One key/value pair of a session's working memory; ToJson writes it with all five fields.
struct WorkingMemoryEntry {
  std::string session_id;
  std::string key;
  std::string value;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// A stored statement with its source, a confidence and an access count, which ReinforceSemantic
// addresses by id.
struct SemanticMemoryEntry {
  std::string id;
  std::string content;
  std::string source;
  double confidence = 0;
  std::string tags;
  std::string episode_id;  // left out of JSON when empty
  int64_t created_at = 0;
  int64_t last_accessed_at = 0;
  int access_count = 0;
};

// One recorded observation, action and outcome with its session and workspace. Its tags are a
// single string, not a list.
struct EpisodicMemoryEntry {
  std::string id;
  std::string observation;
  std::string action;
  std::string outcome;
  std::string context;  // raw JSON text, left out when empty
  std::string tags;
  double importance = 0;
  std::string session_id;
  std::string workspace_id;
  int64_t created_at = 0;
};

// One decision of a turn. Every string field except id, sessionId, workspaceId, observation and
// decision is left out of JSON when empty.
struct DecisionEntry {
  std::string id;
  std::string session_id;
  std::string workspace_id;
  int turn = 0;
  std::string observation;
  std::string inference;
  std::string decision;
  std::string alternatives;
  std::string outcome;
  std::string outcome_detail;
  std::string tool_name;
  std::string tool_args;
  std::string context;
  double importance = 0;
  int64_t created_at = 0;
};

util::OrderedJson ToJson(const WorkingMemoryEntry& e);
util::OrderedJson ToJson(const SemanticMemoryEntry& e);
util::OrderedJson ToJson(const EpisodicMemoryEntry& e);
util::OrderedJson ToJson(const DecisionEntry& e);

// Implemented elsewhere. Failures come back as Error or Result, except from RecordDecision and
// GetDecisionByID, whose results are the only outcome.
class System {
 public:
  virtual ~System() = default;

  // WorkingGet, WorkingSet and WorkingClear address entries by session and key; WorkingClear takes
  // only the session.
  virtual Result<std::vector<WorkingMemoryEntry>> WorkingGetAll(const std::string& session_id) = 0;
  virtual Result<std::string> WorkingGet(const std::string& session_id, const std::string& key) = 0;
  virtual Error WorkingSet(const std::string& session_id, const std::string& key,
                           const std::string& value) = 0;
  virtual Error WorkingClear(const std::string& session_id) = 0;

  // `threshold` and `limit` are handed to the implementation as they are; this interface sets no
  // range for them.
  virtual Result<std::vector<SemanticMemoryEntry>> QuerySemantic(const std::string& query,
                                                                 double threshold, int limit) = 0;
  virtual Result<std::string> StoreSemantic(const std::string& content, const std::string& source,
                                            double confidence, const std::string& tags,
                                            const std::string& episode_id) = 0;
  virtual Error ReinforceSemantic(const std::string& id) = 0;

  virtual Result<std::vector<EpisodicMemoryEntry>> QueryEpisodic(const std::string& query,
                                                                 int limit) = 0;
  virtual Result<std::vector<EpisodicMemoryEntry>> GetRecentEpisodes(int limit) = 0;
  // Context arrives as JSON here but is kept in EpisodicMemoryEntry as text, which ToJson parses
  // back.
  virtual Error RecordEpisode(const std::string& observation, const std::string& action,
                              const std::string& outcome, const std::string& session_id,
                              const std::string& workspace_id, const util::Json& context) = 0;

  // The returned string is the decision's only result. UpdateDecision and GetDecisionByID address
  // a decision by its id.
  virtual std::string RecordDecision(const std::string& session_id, const std::string& workspace_id,
                                     int turn, const std::string& observation,
                                     const std::string& inference, const std::string& decision,
                                     const std::string& alternatives, const std::string& outcome,
                                     const std::string& outcome_detail,
                                     const std::string& tool_name, const std::string& tool_args,
                                     const std::string& context, double importance) = 0;
  virtual Error UpdateDecision(const std::string& id, const std::string& outcome,
                               const std::string& outcome_detail) = 0;
  // An absent value gives no reason why.
  virtual std::optional<DecisionEntry> GetDecisionByID(const std::string& id) = 0;
  virtual Result<std::vector<DecisionEntry>> GetRecentDecisions(int limit) = 0;
  virtual Result<std::vector<DecisionEntry>> QueryDecisions(const std::string& query, int limit) = 0;

  // Shares ownership of the search object with the caller.
  virtual void SetSemanticSearch(std::shared_ptr<rag::SemanticSearch> search) = 0;
};

}  // namespace zumi::memory
