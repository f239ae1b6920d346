/*
 * Compiles a pattern into tokens and matches by tracking the set of token positions the text so
 * far can have reached, one bit each, where position tokens_.size() means the whole pattern is
 * matched. Start sets position 0, Feed moves every set bit over each character, and Close adds the
 * positions reachable without consuming one. An invalid pattern starts from an empty set and
 * matches nothing.
 */
#include "tools/wildcard.h"

#include "util/utf8.h"

namespace zumi::tools {
namespace {

// Position i is bit i % 64 of word i / 64; Start sizes the state so the end position,
// tokens_.size(), always has a bit.
void Set(WildcardPattern::State& s, size_t i) { s[i / 64] |= uint64_t{1} << (i % 64); }
bool Has(const WildcardPattern::State& s, size_t i) { return (s[i / 64] >> (i % 64)) & 1; }

}  // namespace

WildcardPattern::WildcardPattern(std::string_view pattern) { valid_ = Parse(pattern); }

bool WildcardPattern::Parse(std::string_view p) {
  size_t i = 0;
  // One class character, "\" escapes allowed; fails on "-", "]" or the end.
  auto class_char = [&](uint32_t& rune) {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    i += util::DecodeRune(p, i, rune);
    return true;
  };
  // True when the "**" at p[i] is a whole path element.
  auto whole_element_stars = [&] {
    if (p.substr(i, 2) != "**" || (i + 2 < p.size() && p[i + 2] != '/')) return false;
    if (tokens_.empty()) return true;
    const Token& last = tokens_.back();
    return last.kind == Kind::kDirsInside || (last.kind == Kind::kLiteral && last.literal == "/");
  };
  while (i < p.size()) {
    Token t{};
    const char c = p[i];
    if (c == '*' && whole_element_stars()) {
      if (i + 2 < p.size()) {
        Token dirs{};
        dirs.kind = Kind::kDirs;
        tokens_.push_back(std::move(dirs));
        t.kind = Kind::kDirsInside;
        i += 3;  // the stars and their "/"
      } else {
        // At the end: after a "/", that "/" becomes optional with the rest.
        if (!tokens_.empty() && tokens_.back().kind == Kind::kLiteral) {
          tokens_.back() = Token{};
          tokens_.back().kind = Kind::kOptionalSlash;
        }
        t.kind = Kind::kEverything;
        i += 2;
      }
    } else if (c == '*') {
      t.kind = Kind::kStar;
      ++i;
    } else if (c == '?') {
      t.kind = Kind::kAny;
      ++i;
    } else if (c == '[') {
      t.kind = Kind::kClass;
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      // Runs at least once, so "[]" and "[^]" fail on the "]".
      do {
        uint32_t lo, hi;
        if (!class_char(lo)) return false;
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!class_char(hi)) return false;
        }
        t.ranges.emplace_back(lo, hi);
      } while (i < p.size() && p[i] != ']');
      if (i >= p.size()) return false;  // unclosed
      ++i;                              // the "]"
    } else {
      if (c == '\\') {
        ++i;
        if (i >= p.size()) return false;
      }
      // One whole UTF-8 sequence, or one stray byte, per literal, compared byte for byte with each
      // character of the text.
      size_t n = util::Utf8SequenceLength(p, i);
      t.kind = Kind::kLiteral;
      t.literal.assign(p.substr(i, n));
      i += n;
    }
    tokens_.push_back(std::move(t));
  }
  return true;
}

bool WildcardPattern::ClassMatches(const Token& t, uint32_t rune) const {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) {
    if (lo <= rune && rune <= hi) {
      in = true;
      break;
    }
  }
  return in != t.negated;
}

void WildcardPattern::Close(State& state) const {
  // Positions only move forward, so one ascending pass follows chains of
  // tokens that may match nothing.
  for (size_t i = 0; i < tokens_.size(); ++i) {
    if (!Has(state, i)) continue;
    switch (tokens_[i].kind) {
      case Kind::kStar:
      case Kind::kEverything:
        Set(state, i + 1);
        break;
      case Kind::kDirs:
      case Kind::kOptionalSlash:
        // Jumps over the pair: kDirs to the token after kDirsInside, kOptionalSlash past
        // kEverything to the end.
        Set(state, i + 2);
        break;
      default:
        break;
    }
  }
}

WildcardPattern::State WildcardPattern::Start() const {
  State s(tokens_.size() / 64 + 1, 0);
  if (!valid_) return s;
  Set(s, 0);
  Close(s);
  return s;
}

WildcardPattern::State WildcardPattern::Feed(const State& state, std::string_view text) const {
  State cur = state;
  State next(cur.size(), 0);
  size_t i = 0;
  // Stops as soon as the set is empty. Pieces fed in separate calls must split at character
  // boundaries, since a sequence cut in two decodes as error characters.
  while (i < text.size() && !Dead(cur)) {
    uint32_t rune;
    const size_t n = util::DecodeRune(text, i, rune);
    const std::string_view ch = text.substr(i, n);
    std::fill(next.begin(), next.end(), 0);
    for (size_t w = 0; w < cur.size(); ++w) {
      // Visits each set bit: ctz finds the lowest, and bits & (bits - 1) clears it.
      for (uint64_t bits = cur[w]; bits != 0; bits &= bits - 1) {
        const size_t pos = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        if (pos >= tokens_.size()) continue;  // the end: nothing more may follow
        const Token& t = tokens_[pos];
        switch (t.kind) {
          case Kind::kStar:
            if (rune != '/') Set(next, pos);
            break;
          case Kind::kAny:
            if (rune != '/') Set(next, pos + 1);
            break;
          case Kind::kLiteral:
            if (ch == t.literal) Set(next, pos + 1);
            break;
          case Kind::kClass:
            if (ClassMatches(t, rune)) Set(next, pos + 1);
            break;
          case Kind::kDirs:  // a skipped element begins (or "/" again)
            Set(next, rune == '/' ? pos : pos + 1);
            break;
          case Kind::kDirsInside:  // a "/" ends the skipped element
            Set(next, rune == '/' ? pos - 1 : pos);
            break;
          case Kind::kOptionalSlash:
            if (rune == '/') Set(next, pos + 1);
            break;
          case Kind::kEverything:
            Set(next, pos);
            break;
        }
      }
    }
    Close(next);
    cur.swap(next);
    i += n;
  }
  if (i < text.size()) std::fill(cur.begin(), cur.end(), 0);
  return cur;
}

bool WildcardPattern::Accepts(const State& state) const { return Has(state, tokens_.size()); }

bool WildcardPattern::Dead(const State& state) {
  for (uint64_t w : state) {
    if (w != 0) return false;
  }
  return true;
}

bool WildcardPattern::Match(std::string_view text) const {
  return valid_ && Accepts(Feed(Start(), text));
}

}  // namespace zumi::tools
