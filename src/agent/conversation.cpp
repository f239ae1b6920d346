#include "agent/conversation.h"

#include <algorithm>

#include "agent/history.h"

namespace zumi::agent {
namespace {

constexpr const char* kSummaryHeading = "[resumen de la conversación anterior]\n";

// The oldest unread messages read for the textual summary: more than its
// 2000 bytes of lines need.
constexpr size_t kOldestForSummary = 500;

session::Message SystemMessage(std::string content) {
  session::Message m;
  m.role = "system";
  m.content = std::move(content);
  return m;
}

// Where the latest user message is; 0 when there is none.
size_t LatestUser(const std::vector<session::Message>& messages) {
  for (size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].role == "user") return i - 1;
  }
  return 0;
}

// `text` cut to at most `limit` bytes on a character boundary.
std::string CutTo(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  text.resize(limit);
  return text;
}

}  // namespace

Result<Conversation> Conversation::Load(session::Store& store, const std::string& session_id,
                                        int64_t budget) {
  using R = Result<Conversation>;
  Conversation c(store, session_id, budget);
  auto record = store.LatestCompaction(session_id);
  if (record.err) return R::Fail(record.err);
  c.summary_ = std::move(record.value);
  const std::string from = c.summary_ ? c.summary_->kept_from_message_id : "";
  auto recent = store.GetRecentMessages(
      session_id, from, budget, [](const session::Message& m) { return EstimateTokens(m); });
  if (recent.err) return R::Fail(recent.err);
  c.messages_ = std::move(recent.value.messages);
  c.unread_ = recent.value.older;
  return {std::move(c), {}};
}

std::optional<session::Message> Conversation::SummaryMessage() const {
  if (!summary_) return std::nullopt;
  return SystemMessage(kSummaryHeading + summary_->summary);
}

int64_t Conversation::SummaryTokens() const {
  auto m = SummaryMessage();
  return m ? EstimateTokens(*m) : 0;
}

Result<Conversation::Compacted> Conversation::Compact(const Summarizer& summarize, bool force) {
  using R = Result<Compacted>;
  text_summary_.clear();
  keep_ = 0;
  cut_.clear();
  const int64_t stored = SummaryTokens();
  const bool fits = unread_ == 0 && stored + EstimateTokens(messages_) <= budget_;
  if (fits && !force) return {};

  const int64_t room = std::max<int64_t>(budget_ - kTextSummaryTokens - stored, 0);
  size_t keep = fits ? messages_.size() : NewestFitting(messages_, room);
  if (!fits && keep == messages_.size() && !messages_.empty()) {
    // Even the newest call with its results is larger than the budget.
    keep = NewestUnitStart(messages_);
    cut_ = CutToFit(messages_, keep, room);
  }
  // A summary the model writes leaves room for the turns to come: the newest
  // messages kept are at most half the budget, so that the next turns do not
  // each need a summary of their own.
  size_t model_keep = keep;
  if (summarize && !fits && cut_.empty()) {
    const size_t half = NewestFitting(messages_, std::min(room, budget_ / 2));
    if (half < messages_.size()) model_keep = std::max(half, keep);
  }
  if (force && LatestUser(messages_) < keep) {
    keep = model_keep = LatestUser(messages_);
    cut_.clear();
  }
  if (keep == 0 && unread_ == 0) return {};

  // Messages never read are known by their oldest ones' textual summary.
  std::vector<session::Message> oldest;
  if (unread_ > 0) {
    auto read = store_->GetOldestMessages(
        session_id_, summary_ ? summary_->kept_from_message_id : "",
        std::min<size_t>(kOldestForSummary, static_cast<size_t>(unread_)));
    if (read.err) return R::Fail(read.err);
    oldest = std::move(read.value);
  }
  auto span = [this](size_t end) {
    return std::vector<session::Message>(messages_.begin(),
                                         messages_.begin() + static_cast<std::ptrdiff_t>(end));
  };

  if (summarize) {
    std::string previous = summary_ ? summary_->summary : "";
    if (!oldest.empty()) {
      previous += (previous.empty() ? "" : "\n") + TextSummary(oldest.data(), oldest.size());
    }
    auto written = summarize(previous, span(model_keep));
    if (!written.err) {
      // The summary takes what the kept messages leave of the budget.
      int64_t kept_tokens = EstimateTokens(cut_);
      for (size_t i = model_keep; cut_.empty() && i < messages_.size(); ++i) {
        kept_tokens += EstimateTokens(messages_[i]);
      }
      const int64_t left =
          budget_ - kept_tokens - EstimateTokens(SystemMessage(kSummaryHeading)) - 1;
      const std::string text =
          CutTo(written.value, static_cast<size_t>(std::max<int64_t>(left, 0)) * 4);
      const int64_t covered = unread_ + static_cast<int64_t>(model_keep);
      auto record = store_->AddCompaction(session_id_, messages_[model_keep].id, text,
                                          (summary_ ? summary_->message_count : 0) + covered);
      // A summary that cannot be stored still leaves the textual one.
      if (!record.err) {
        summary_ = std::move(record.value);
        messages_.erase(messages_.begin(),
                        messages_.begin() + static_cast<std::ptrdiff_t>(model_keep));
        unread_ = 0;
        return {Compacted{covered, true}, {}};
      }
    }
  }
  // The textual summary, for this request only: what CompactMessages makes
  // of the whole history.
  std::vector<session::Message> summarised = span(keep);
  if (unread_ > 0) summarised.insert(summarised.begin(), oldest.begin(), oldest.end());
  text_summary_ = TextSummary(summarised.data(), summarised.size());
  keep_ = keep;
  return {Compacted{unread_ + static_cast<int64_t>(keep), false}, {}};
}
std::vector<llm::ChatMessage> Conversation::Request(const std::string& system_prompt) const {
  std::vector<session::Message> carried;
  if (auto summary = SummaryMessage()) carried.push_back(std::move(*summary));
  if (!text_summary_.empty()) carried.push_back(SystemMessage(text_summary_));
  if (!cut_.empty()) {
    carried.insert(carried.end(), cut_.begin(), cut_.end());
  } else {
    carried.insert(carried.end(), messages_.begin() + static_cast<std::ptrdiff_t>(keep_),
                   messages_.end());
  }
  return BuildLLMMessages(system_prompt, carried);
}

}  // namespace zumi::agent
