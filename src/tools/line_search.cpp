/*
 * Implements the line searcher. Compile picks one of four modes for a pattern, and NextLine uses
 * that mode to report the next line that holds a match. ExtractLiteral walks the pattern with
 * small skippers for classes, escapes, groups and repetitions to find the longest literal run
 * every match must contain, and whether the pattern is nothing but that run. ScanFlags and
 * HasTextAnchors decide whether the whole-buffer multi-line search may stand in for per-line
 * matching. FindLiteral locates a literal with a byte search, and CountNewlines turns a match
 * offset into a line number.
 */
#include "tools/line_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf8.h"

namespace zumi::tools {
namespace {

// Shorter required literals select too many candidate lines to beat the DFA.
constexpr size_t kMinPrefilterLiteral = 3;

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Index just past the class that starts at p[i] == '['.
size_t SkipClass(std::string_view p, size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\') {
      // An escaped character is skipped as a pair, so "\]" does not close the class.
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // A named class such as "[:alpha:]" holds a "]" that must not end the outer class; an
      // unterminated one runs to the end of the pattern.
      size_t end = p.find(":]", i + 2);
      i = end == std::string_view::npos ? p.size() : end + 2;
    } else {
      ++i;
    }
  }
  // Past the closing "]", or the pattern's end when the class is unterminated.
  return i < p.size() ? i + 1 : p.size();
}

// Index just past the escape that starts at p[i] == '\\'; sets `literal` to
// the character it stands for when it is a plain one, else empty.
size_t SkipEscape(std::string_view p, size_t i, std::string& literal, bool& quoted) {
  literal.clear();
  if (i + 1 >= p.size()) return p.size();
  const char c = p[i + 1];
  // A backslash before a non-alphanumeric ASCII byte stands for that byte, e.g. "\." gives ".". A
  // non-ASCII character is skipped whole but leaves `literal` empty.
  if (!IsAsciiAlnum(c)) {
    if (static_cast<unsigned char>(c) < 0x80) {
      literal.assign(1, c);
      return i + 2;
    }
    return i + 1 + util::Utf8SequenceLength(p, i + 1);
  }
  size_t j = i + 2;
  // Covers both the one-letter form ("\pL", "\x41") and the braced form ("\p{Greek}", "\x{263a}").
  auto skip_braced_or = [&](size_t plain) {
    if (j < p.size() && p[j] == '{') {
      size_t end = p.find('}', j);
      return end == std::string_view::npos ? p.size() : end + 1;
    }
    return std::min(p.size(), j + plain);
  };
  switch (c) {
    case 'p':
    case 'P':
      return skip_braced_or(1);
    case 'x':
      return skip_braced_or(2);
    case 'Q':
      // Quoted text runs to the end of the pattern, so the caller is told to give up rather than
      // parse it.
      quoted = true;
      return p.size();
    default:
      // Octal: at most three digits in all, e.g. "\1014" stops after "\101". Letter escapes such
      // as "\d" or "\b" return with `literal` empty.
      if (c >= '0' && c <= '7') {
        while (j < p.size() && j < i + 4 && p[j] >= '0' && p[j] <= '7') ++j;
      }
      return j;
  }
}

// Index just past the group that starts at p[i] == '('.
size_t SkipGroup(std::string_view p, size_t i) {
  // Escapes and classes are skipped whole, so "\(" and "[)]" never change the depth.
  int depth = 0;
  std::string ignored;
  bool quoted = false;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      i = SkipEscape(p, i, ignored, quoted);
    } else if (c == '[') {
      i = SkipClass(p, i);
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i + 1;
      ++i;
    }
  }
  return p.size();
}

// A "{n}", "{n,}" or "{n,m}" repetition at p[i]; returns its end or 0.
size_t RepeatEnd(std::string_view p, size_t i) {
  // For "{2,5}" the digits "2", the comma and "5" are read, and the index past "}" is returned.
  // "{,5}" or "{x" gives 0.
  size_t j = i + 1;
  size_t digits = 0;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j, ++digits;
  if (digits == 0) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  }
  return j < p.size() && p[j] == '}' ? j + 1 : 0;
}

// Flags that change what a literal or a line end means: case folding, or
// any flag turned off (the multi-line search relies on "m" being on).
void ScanFlags(std::string_view p, bool& fold_case, bool& flag_off) {
  // An escaped character is skipped, so "\(?" is not taken for a flag group.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '(' || p[i + 1] != '?') continue;
    bool negative = false;
    // Reads the flag letters of "(?i)" or "(?s-m:" up to the ")" or ":".
    for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
      if (p[j] == '-') negative = flag_off = true;
      // An "i" after "-" turns folding off, so it does not count as folding.
      if (p[j] == 'i' && !negative) fold_case = true;
    }
  }
}

// \A, \z and \C mean the same over the whole buffer only when the buffer is a
// single line.
bool HasTextAnchors(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    const char c = p[i + 1];
    if (c == 'A' || c == 'z' || c == 'C') return true;
    // The escaped character is consumed, so "\\A" (an escaped backslash followed by "A") is not an
    // anchor.
    ++i;
  }
  return false;
}

}  // namespace

RequiredLiteral ExtractLiteral(std::string_view p) {
  bool fold_case = false, flag_off = false;
  ScanFlags(p, fold_case, flag_off);
  // A byte search cannot find text whose case differs, so a case-folding pattern yields no
  // literal.
  if (fold_case) return {};

  RequiredLiteral best;
  std::string run;
  size_t last_char = 0;  // bytes of the last literal character in `run`
  bool whole = true;     // everything so far was literal text
  auto end_run = [&] {
    if (run.size() > best.text.size()) best.text = run;
    run.clear();
    last_char = 0;
  };

  size_t i = 0;
  std::string escaped;
  bool quoted = false;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '|':
        // A top-level alternation can match without any given run, so nothing is required.
        return {};  // an alternative need not contain anything
      case '\\': {
        i = SkipEscape(p, i, escaped, quoted);
        if (quoted) return {};
        // An escape that is not a plain character (for example "\d"), or one that stands for a
        // newline, cannot be part of a literal run.
        if (escaped.empty() || escaped == "\n") {
          whole = false;
          end_run();
        } else {
          run += escaped;
          last_char = escaped.size();
        }
        continue;
      }
      case '[':
        whole = false;
        end_run();
        i = SkipClass(p, i);
        continue;
      case '(':
        whole = false;
        end_run();
        i = SkipGroup(p, i);
        // A group followed by "|" starts an alternation at top level.
        if (i < p.size() && p[i] == '|') return {};
        continue;
      case '*':
      case '?':
      case '{': {
        // A "{" that is not a valid repetition gives 0 and is then skipped as a single byte.
        size_t end = c == '{' ? RepeatEnd(p, i) : i + 1;
        whole = false;
        // The character before may be absent: it leaves the run.
        run.resize(run.size() - last_char);
        end_run();
        // For "abc*", run "abc" with last_char 1 leaves "ab" as the candidate.
        i = end == 0 ? i + 1 : end;
        // Skips a lazy or possessive suffix such as "*?" or "++".
        if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
        continue;
      }
      // The character before "+" occurs at least once, so it stays in the run; only the run's
      // contiguity ends here.
      case '+':
        whole = false;
        end_run();
        ++i;
        if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
        continue;
      case '.':
      case '^':
      case '$':
      case ')':
      case '\n':
        whole = false;
        end_run();
        ++i;
        continue;
      default: {
        // A multi-byte character is appended whole, and last_char records its byte count so a
        // following "*" removes all of it.
        size_t n = util::Utf8SequenceLength(p, i);
        run.append(p.substr(i, n));
        last_char = n;
        i += n;
      }
    }
  }
  end_run();
  best.whole = whole && !best.text.empty() && !flag_off;
  return best;
}

size_t CountNewlines(const char* begin, const char* end) {
  size_t n = 0;
  const char* p = begin;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  // Each pass makes four unaligned 16-byte compares. The four 16-bit masks are joined into one
  // 64-bit word, and a popcount counts its newlines.
  while (end - p >= 64) {
    uint32_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl)));
    uint32_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), nl)));
    uint32_t m2 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), nl)));
    uint32_t m3 = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), nl)));
    n += static_cast<size_t>(__builtin_popcountll((uint64_t{m0} | uint64_t{m1} << 16) |
                                                  (uint64_t{m2} << 32 | uint64_t{m3} << 48)));
    p += 64;
  }
#endif
  // Counts the tail shorter than 64 bytes, or the whole range without SSE2.
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

size_t FindLiteral(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  const void* hit = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data())
             : std::string_view::npos;
}

Result<std::shared_ptr<const LineSearcher>> LineSearcher::Compile(const std::string& pattern) {
  using R = Result<std::shared_ptr<const LineSearcher>>;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return R::Fail(re->error());

  std::shared_ptr<LineSearcher> s(new LineSearcher());
  s->re_ = std::move(re);
  RequiredLiteral lit = ExtractLiteral(pattern);
  // A line never contains "\n", so a literal holding one would need the regex.
  if (lit.whole && lit.text.find('\n') == std::string::npos) {
    s->mode_ = Mode::kLiteral;
    s->literal_ = std::move(lit.text);
    return {s, {}};
  }
  // A shorter required literal is not used as a prefilter.
  if (lit.text.size() >= kMinPrefilterLiteral) {
    s->mode_ = Mode::kRequiredLiteral;
    s->literal_ = std::move(lit.text);
    return {s, {}};
  }
  bool fold_case = false, flag_off = false;
  ScanFlags(pattern, fold_case, flag_off);
  // The added "(?m)" would be undone by a flag turned off, and text anchors would then refer to
  // the buffer's ends instead of each line's.
  if (!flag_off && !HasTextAnchors(pattern)) {
    RE2::Options ml = options;
    // never_nl keeps any match inside a single line, so the line around the match start is the
    // matching line.
    ml.set_never_nl(true);
    auto multi = std::make_unique<RE2>("(?m)" + pattern, ml);
    // If the prefixed pattern fails to compile, the searcher falls back to matching line by line.
    if (multi->ok()) {
      s->mode_ = Mode::kWholeBuffer;
      s->multi_line_ = std::move(multi);
      return {s, {}};
    }
  }
  s->mode_ = Mode::kPerLine;
  return {s, {}};
}

bool LineSearcher::LineMatches(std::string_view line) const {
  return re_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

bool LineSearcher::NextLine(std::string_view buf, size_t pos, size_t& line_start,
                            size_t& line_end) const {
  // Finds the line holding offset `at`. The start follows the last "\n" in [pos, at), or is pos
  // itself, which the caller guarantees is a line start. For "ab\ncd" with pos 0 and at 4, start
  // is 3 and end is 5.
  auto bounds_at = [&](size_t at) {
    const void* prev = at > pos ? ::memrchr(buf.data() + pos, '\n', at - pos) : nullptr;
    line_start = prev ? static_cast<size_t>(static_cast<const char*>(prev) - buf.data()) + 1 : pos;
    const void* next = ::memchr(buf.data() + at, '\n', buf.size() - at);
    line_end = next ? static_cast<size_t>(static_cast<const char*>(next) - buf.data()) : buf.size();
  };
  switch (mode_) {
    case Mode::kLiteral:
    case Mode::kRequiredLiteral:
      while (pos <= buf.size()) {
        size_t at = FindLiteral(buf.substr(pos), literal_);
        if (at == std::string_view::npos) return false;
        bounds_at(pos + at);
        // In kRequiredLiteral mode the full expression is checked on the candidate line. On
        // failure the search resumes after that line, so later hits on the same line are not
        // rechecked.
        if (mode_ == Mode::kLiteral || LineMatches(buf.substr(line_start, line_end - line_start))) {
          return true;
        }
        pos = line_end + 1;
      }
      return false;
    case Mode::kWholeBuffer: {
      if (pos > buf.size()) return false;
      re2::StringPiece text(buf.data(), buf.size());
      re2::StringPiece m;
      // Searching from pos within the whole buffer keeps "^" and "$" tied to real line boundaries.
      if (!multi_line_->Match(text, pos, buf.size(), RE2::UNANCHORED, &m, 1)) return false;
      bounds_at(static_cast<size_t>(m.data() - buf.data()));
      return true;
    }
    case Mode::kPerLine:
      // The "<=" also visits the empty line after a final "\n"; pos = end + 1 reaching size + 1
      // ends the loop.
      while (pos <= buf.size()) {
        const void* next = ::memchr(buf.data() + pos, '\n', buf.size() - pos);
        size_t end =
            next ? static_cast<size_t>(static_cast<const char*>(next) - buf.data()) : buf.size();
        if (LineMatches(buf.substr(pos, end - pos))) {
          line_start = pos;
          line_end = end;
          return true;
        }
        pos = end + 1;
      }
      return false;
  }
  return false;
}

}  // namespace zumi::tools
