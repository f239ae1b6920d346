// A small recursive-descent JSON reader that decodes straight into the
// records. It accepts the same texts as the general parser (RFC 8259, strict
// UTF-8, no trailing content) with one limit: values nested deeper than
// kMaxDepth are refused, which no text this system writes comes near.
#include "session/stored_json.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace zumi::session::internal {
namespace {

constexpr int kMaxDepth = 256;

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The next non-space character, or 0 at the end.
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  bool Literal(std::string_view word) {
    SkipSpace();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string value into `out` (replacing its contents).
  bool String(std::string& out) {
    if (!Consume('"')) return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      const size_t n = util::ValidUtf8Length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      if (n == 0) return false;
      out.append(p_, n);
      p_ += n;
    }
  }

  // A number; `is_int64` tells whether it is an integer that fits int64.
  bool Number(bool& is_int64, int64_t& value) {
    SkipSpace();
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !IsDigit(*p_)) return false;
    // Accumulated as a negative number so that INT64_MIN fits.
    bool fits = true;
    int64_t acc = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) {
        const int d = *p_ - '0';
        if (acc < (INT64_MIN + d) / 10) fits = false;
        if (fits) acc = acc * 10 - d;
        ++p_;
      }
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (!negative && acc == INT64_MIN) fits = false;
    is_int64 = integral && fits;
    value = is_int64 ? (negative ? acc : -acc) : 0;
    return p_ > start;
  }

  // Any value, checked and thrown away.
  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '{':
        return Object(depth, [&](const std::string&) { return SkipValue(depth + 1); });
      case '[':
        ++p_;
        if (Consume(']')) return true;
        do {
          if (!SkipValue(depth + 1)) return false;
        } while (Consume(','));
        return Consume(']');
      case '"': {
        std::string scratch;
        return String(scratch);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        bool is_int = false;
        int64_t v = 0;
        return Number(is_int, v);
      }
    }
  }

  // An object; `member(key)` reads each member's value.
  template <class Member>
  bool Object(int depth, Member&& member) {
    if (depth > kMaxDepth || !Consume('{')) return false;
    if (Consume('}')) return true;
    std::string key;
    do {
      if (Peek() != '"' || !String(key) || !Consume(':')) return false;
      if (!member(key)) return false;
    } while (Consume(','));
    return Consume('}');
  }

  // Member values of the records: null leaves the field as it is.
  bool StringField(std::string& out) {
    if (Peek() == 'n') return Literal("null");
    return Peek() == '"' && String(out);
  }
  bool IntField(int64_t& out) {
    if (Peek() == 'n') return Literal("null");
    bool is_int = false;
    int64_t v = 0;
    if (!Number(is_int, v) || !is_int) return false;
    out = v;
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }



  // At a backslash inside a string.
  bool Escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    util::AppendUtf8(out, cp);
    return true;
  }



  const char* p_;
  const char* end_;
};

bool ToolCall(Reader& r, ToolCallData& call) {
  return r.Object(1, [&](const std::string& key) {
    if (key == "id") return r.StringField(call.id);
    if (key == "type") return r.StringField(call.type);
    if (key == "state") return r.StringField(call.state);
    if (key != "function") return r.SkipValue(2);
    if (r.Peek() == 'n') return r.Literal("null");
    return r.Object(2, [&](const std::string& k) {
      if (k == "name") return r.StringField(call.function.name);
      if (k == "arguments") return r.StringField(call.function.arguments);
      return r.SkipValue(3);
    });
  });
}

bool ToolCalls(Reader& r, std::vector<ToolCallData>& out) {
  if (r.Peek() == 'n') return r.Literal("null") && r.AtEnd();
  if (!r.Consume('[')) return false;
  if (!r.Consume(']')) {
    do {
      if (r.Peek() != '{') return false;
      if (!ToolCall(r, out.emplace_back())) return false;
    } while (r.Consume(','));
    if (!r.Consume(']')) return false;
  }
  return r.AtEnd();
}

// A flat record object, or null (`present` false).
template <class Member>
bool FlatRecord(Reader& r, bool& present, Member&& member) {
  present = false;
  if (r.Peek() == 'n') return r.Literal("null") && r.AtEnd();
  if (!r.Object(0, member)) return false;
  present = true;
  return r.AtEnd();
}

}  // namespace

bool DecodeToolCallsText(std::string_view text, std::vector<ToolCallData>& out) {
  out.clear();
  Reader r(text);
  if (ToolCalls(r, out)) return true;
  out.clear();
  return false;
}

bool DecodeTokenUsageText(std::string_view text, std::optional<TokenUsage>& out) {
  out.reset();
  TokenUsage u;
  Reader r(text);
  bool present = false;
  const bool ok = FlatRecord(r, present, [&](const std::string& key) {
    if (key == "input") return r.IntField(u.input);
    if (key == "output") return r.IntField(u.output);
    if (key == "reasoning") return r.IntField(u.reasoning);
    if (key == "cacheReadInput") return r.IntField(u.cache_read_input);
    if (key == "cacheWriteInput") return r.IntField(u.cache_write_input);
    return r.SkipValue(1);
  });
  if (ok && present) out = u;
  return ok;
}

bool DecodeProviderMetaText(std::string_view text, std::optional<ProviderMetadata>& out) {
  out.reset();
  ProviderMetadata p;
  Reader r(text);
  bool present = false;
  const bool ok = FlatRecord(r, present, [&](const std::string& key) {
    if (key == "providerId") return r.StringField(p.provider_id);
    if (key == "modelId") return r.StringField(p.model_id);
    if (key == "latencyMs") return r.IntField(p.latency_ms);
    return r.SkipValue(1);
  });
  if (ok && present) out = std::move(p);
  return ok;
}

bool DecodeModelRefText(std::string_view text, std::optional<ModelRef>& out) {
  out.reset();
  ModelRef m;
  Reader r(text);
  bool present = false;
  const bool ok = FlatRecord(r, present, [&](const std::string& key) {
    if (key == "id") return r.StringField(m.id);
    if (key == "providerId") return r.StringField(m.provider_id);
    if (key == "variant") return r.StringField(m.variant);
    return r.SkipValue(1);
  });
  if (ok && present) out = std::move(m);
  return ok;
}

}  // namespace zumi::session::internal
