#include "llm/stream_chunk.h"

#include <array>
#include <limits>
#include <optional>

#include "util/json.h"

namespace zumi::llm {
namespace {

// The place a JSON value takes in a chunk, which fixes the kinds it may have.
enum class Role {
  kRoot,        // object
  kIgnore,      // anything
  kObjectKind,  // root "object": anything; "error" marks an error report
  kChoices,     // array or null
  kChoice,      // object or null
  kFinish,      // string or null
  kDelta,       // object or null
  kContent,     // string or null
  kReasoning,   // string or null
  kToolCalls,   // array or null
  kToolCall,    // object or null
  kIndex,       // integer or null
  kId,          // string or null
  kType,        // string or null
  kFunction,    // object or null
  kName,        // string or null
  kArguments,   // string or null; an object or array is written out as JSON text
  kUsage,       // object or null
  kUsageCount,  // integer or null; any other kind is ignored
  kPromptTokens,
  kCompletionTokens,
  kCacheHitTokens,
  kCachedTokens,
  kReasoningTokens,
  kPromptDetails,      // object or null
  kCompletionDetails,  // object or null
};

bool IsCountRole(Role r) {
  switch (r) {
    case Role::kPromptTokens:
    case Role::kCompletionTokens:
    case Role::kCacheHitTokens:
    case Role::kCachedTokens:
    case Role::kReasoningTokens:
      return true;
    default:
      return false;
  }
}

bool IsStringRole(Role r) {
  switch (r) {
    case Role::kFinish:
    case Role::kContent:
    case Role::kReasoning:
    case Role::kId:
    case Role::kType:
    case Role::kName:
    case Role::kArguments:
      return true;
    default:
      return false;
  }
}

Role MemberRole(Role parent, const std::string& key) {
  switch (parent) {
    case Role::kRoot:
      if (key == "choices") return Role::kChoices;
      if (key == "object") return Role::kObjectKind;
      if (key == "usage") return Role::kUsage;
      return Role::kIgnore;
    case Role::kUsage:
      if (key == "prompt_tokens") return Role::kPromptTokens;
      if (key == "completion_tokens") return Role::kCompletionTokens;
      if (key == "prompt_cache_hit_tokens") return Role::kCacheHitTokens;
      if (key == "prompt_tokens_details") return Role::kPromptDetails;
      if (key == "completion_tokens_details") return Role::kCompletionDetails;
      return Role::kIgnore;
    case Role::kPromptDetails:
      return key == "cached_tokens" ? Role::kCachedTokens : Role::kIgnore;
    case Role::kCompletionDetails:
      return key == "reasoning_tokens" ? Role::kReasoningTokens : Role::kIgnore;
    case Role::kChoice:
      if (key == "finish_reason") return Role::kFinish;
      if (key == "delta") return Role::kDelta;
      return Role::kIgnore;
    case Role::kDelta:
      if (key == "content") return Role::kContent;
      if (key == "reasoning_content") return Role::kReasoning;
      if (key == "tool_calls") return Role::kToolCalls;
      return Role::kIgnore;
    case Role::kToolCall:
      if (key == "index") return Role::kIndex;
      if (key == "id") return Role::kId;
      if (key == "type") return Role::kType;
      if (key == "function") return Role::kFunction;
      return Role::kIgnore;
    case Role::kFunction:
      if (key == "name") return Role::kName;
      if (key == "arguments") return Role::kArguments;
      return Role::kIgnore;
    default:
      return Role::kIgnore;
  }
}

// Reads the members the stream needs straight from the parser's events:
// no document is built, which keeps a line to a few allocations.
class ChunkReader : public nlohmann::json_sax<util::Json> {
 public:
  ChunkReader(StreamChoice* first, UsageCounts* usage) : first_(first), usage_(usage) {}

  bool null() override {
    if (skip_ > 0) return true;
    const Role r = NextRole();
    // A null element of "tool_calls" is an empty delta, as a strict decoder
    // reads it into a zero-valued element.
    if (r == Role::kToolCall && choice_) choice_->tool_calls.emplace_back();
    if (r == Role::kRoot) invalid_ = true;
    return true;
  }
  bool boolean(bool) override { return skip_ > 0 || Scalar(NextRole()); }
  bool number_integer(number_integer_t v) override {
    return skip_ > 0 || Integer(NextRole(), v, true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skip_ > 0) return true;
    const bool fits = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return Integer(NextRole(), fits ? static_cast<int64_t>(v) : 0, fits);
  }
  bool number_float(number_float_t, const string_t&) override {
    return skip_ > 0 || Scalar(NextRole());
  }
  bool binary(binary_t&) override { return skip_ > 0 || Scalar(NextRole()); }

  bool string(string_t& s) override {
    if (skip_ > 0) return true;
    const Role r = NextRole();
    if (r == Role::kObjectKind) {
      if (s == "error") suspect_ = true;
      return true;
    }
    if (!IsStringRole(r)) return Scalar(r);
    switch (r) {
      case Role::kFinish:
        choice_->finish_reason = std::move(s);
        break;
      case Role::kContent:
        choice_->content = std::move(s);
        break;
      case Role::kReasoning:
        choice_->reasoning = std::move(s);
        break;
      case Role::kId:
        call().id = std::move(s);
        break;
      case Role::kName:
        call().name = std::move(s);
        break;
      case Role::kArguments:
        call().arguments = std::move(s);
        break;
      default:
        break;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Role r = NextRole();
    switch (r) {
      case Role::kRoot:
        root_object_ = true;
        break;
      case Role::kChoice:
        choice_ = choice_index_ == 0 ? first_ : &scratch_;
        if (choice_index_ != 0) scratch_ = StreamChoice();
        break;
      case Role::kToolCall:
        choice_->tool_calls.emplace_back();
        break;
      case Role::kDelta:
      case Role::kFunction:
      case Role::kPromptDetails:
      case Role::kCompletionDetails:
        break;
      case Role::kUsage:
        has_usage_ = true;
        break;
      case Role::kArguments:
        // Some servers send the arguments as the object itself; the
        // document pass writes it out as text.
        structured_arguments_ = true;
        skip_ = 1;
        return true;
      case Role::kIgnore:
      case Role::kObjectKind:
        skip_ = 1;
        return true;
      default:
        invalid_ = true;
        skip_ = 1;
        return true;
    }
    return Push({r, true, 0, Role::kIgnore});
  }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& f = frames_[depth_ - 1];
    f.member = MemberRole(f.role, k);
    if (f.role == Role::kRoot && k == "error") suspect_ = true;
    return true;
  }

  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Role r = NextRole();
    if (r == Role::kChoices || r == Role::kToolCalls) return Push({r, false, 0, Role::kIgnore});
    if (r == Role::kArguments) {
      structured_arguments_ = true;
    } else if (r != Role::kIgnore && r != Role::kObjectKind) {
      invalid_ = true;
    }
    skip_ = 1;
    return true;
  }

  bool end_array() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Frame& f = frames_[--depth_];
    if (f.role == Role::kChoices && f.count > 0) has_choices_ = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool usable() const { return root_object_ && !invalid_ && has_choices_; }
  bool has_usage() const { return root_object_ && !invalid_ && has_usage_; }
  bool suspect() const { return suspect_; }
  bool structured_arguments() const { return structured_arguments_; }

  // Providers name cached input tokens one of two ways: "cached_tokens" in
  // "prompt_tokens_details" unless zero, else "prompt_cache_hit_tokens".
  void FinishUsage() {
    if (usage_->cache_read_input == 0) usage_->cache_read_input = cache_hit_;
  }

 private:
  struct Frame {
    Role role;
    bool object;
    size_t count;  // elements seen, for arrays
    Role member;   // role of the member whose key came last, for objects
  };

  // Containers that matter nest at most this deep (root, choices, choice,
  // delta, tool_calls, call, function; root, usage, details); everything
  // else is skipped by depth count, so a line needs no frame allocations.
  static constexpr size_t kMaxDepth = 8;

  bool Push(const Frame& f) {
    if (depth_ == kMaxDepth) {
      invalid_ = true;
      skip_ = 1;
      return true;
    }
    frames_[depth_++] = f;
    return true;
  }

  Role NextRole() {
    if (depth_ == 0) return Role::kRoot;
    Frame& f = frames_[depth_ - 1];
    if (f.object) return f.member;
    const size_t i = f.count++;
    if (f.role == Role::kChoices) {
      choice_index_ = static_cast<int64_t>(i);
      return Role::kChoice;
    }
    if (f.role == Role::kToolCalls) return Role::kToolCall;
    return Role::kIgnore;
  }

  ToolCallDelta& call() { return choice_->tool_calls.back(); }

  int64_t& Count(Role r) {
    switch (r) {
      case Role::kPromptTokens:
        return usage_->input;
      case Role::kCompletionTokens:
        return usage_->output;
      case Role::kReasoningTokens:
        return usage_->reasoning;
      case Role::kCacheHitTokens:
        return cache_hit_;
      default:
        return usage_->cache_read_input;
    }
  }

  // A scalar where `r` wants something else makes the payload undecodable;
  // token counts are only a report, and a strange one is ignored.
  bool Scalar(Role r) {
    if (r != Role::kIgnore && r != Role::kObjectKind && !IsCountRole(r)) invalid_ = true;
    return true;
  }

  bool Integer(Role r, int64_t v, bool fits) {
    if (IsCountRole(r)) {
      if (fits && v >= 0) Count(r) = v;
      return true;
    }
    if (r != Role::kIndex) return Scalar(r);
    if (!fits) {
      invalid_ = true;
      return true;
    }
    call().has_index = true;
    call().index = v;
    return true;
  }

  StreamChoice* first_;
  UsageCounts* usage_;
  int64_t cache_hit_ = 0;
  StreamChoice scratch_;  // later choices: checked, not kept
  StreamChoice* choice_ = nullptr;
  int64_t choice_index_ = -1;
  std::array<Frame, kMaxDepth> frames_{};
  size_t depth_ = 0;
  int skip_ = 0;  // depth inside a container whose content does not matter
  bool root_object_ = false;
  bool invalid_ = false;
  bool has_choices_ = false;
  bool has_usage_ = false;
  bool suspect_ = false;
  bool structured_arguments_ = false;
};

// A numeric "code" member of `report` that reads as an HTTP failure status.
int StatusOf(const util::Json& report) {
  if (!report.is_object()) return 0;
  auto code = report.find("code");
  if (code == report.end() || !code->is_number_integer()) return 0;
  const int64_t v = code->get<int64_t>();
  return v >= 400 && v <= 599 ? static_cast<int>(v) : 0;
}

std::optional<std::string> ErrorMessage(const util::Json& obj) {
  if (auto err = obj.find("error"); err != obj.end()) {
    if (err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string() && !msg->get_ref<const std::string&>().empty()) {
        return msg->get<std::string>();
      }
      return util::EncodeJson(*err);
    }
    if (err->is_string() && !err->get_ref<const std::string&>().empty()) {
      return err->get<std::string>();
    }
  }
  if (auto kind = obj.find("object"); kind != obj.end() && kind->is_string() && *kind == "error") {
    auto msg = obj.find("message");
    if (msg != obj.end() && msg->is_string() && !msg->get_ref<const std::string&>().empty()) {
      return msg->get<std::string>();
    }
    return util::EncodeJson(obj);
  }
  return std::nullopt;
}

// Writes arguments that came as a JSON value into their calls as compact text.
void ReadStructuredArguments(std::string_view payload, StreamChoice& choice) {
  const util::Json doc = util::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  const util::Json* calls = &doc;
  for (const char* key : {"choices", "", "delta", "tool_calls"}) {
    if (*key == '\0') {
      if (!calls->is_array() || calls->empty()) return;
      calls = &(*calls)[0];
      continue;
    }
    if (!calls->is_object() || !calls->contains(key)) return;
    calls = &(*calls)[key];
  }
  if (!calls->is_array()) return;
  for (size_t i = 0; i < calls->size() && i < choice.tool_calls.size(); ++i) {
    const util::Json& call = (*calls)[i];
    if (!call.is_object()) continue;
    auto fn = call.find("function");
    if (fn == call.end() || !fn->is_object()) continue;
    auto args = fn->find("arguments");
    if (args != fn->end() && args->is_structured()) {
      choice.tool_calls[i].arguments = util::EncodeJson(*args);
    }
  }
}

}  // namespace

DecodedPayload DecodePayload(std::string_view payload) {
  DecodedPayload out;
  UsageCounts usage;
  ChunkReader reader(&out.choice, &usage);
  if (!util::Json::sax_parse(payload.begin(), payload.end(), &reader)) return out;
  if (reader.suspect()) {
    // Rare: parse again as a document to read the report.
    const util::Json doc = util::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (std::optional<std::string> message = ErrorMessage(doc)) {
      out.kind = DecodedPayload::kError;
      out.error = std::move(*message);
      auto err = doc.find("error");
      out.status = err != doc.end() && err->is_object() ? StatusOf(*err) : StatusOf(doc);
      return out;
    }
  }
  if (reader.has_usage()) {
    reader.FinishUsage();
    out.usage = usage;
  }
  if (reader.usable()) {
    out.kind = DecodedPayload::kChoice;
    if (reader.structured_arguments()) ReadStructuredArguments(payload, out.choice);
  }
  return out;
}

}  // namespace zumi::llm
