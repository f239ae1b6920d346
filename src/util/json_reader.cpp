/*
 * A pull reader over JSON text held as a string_view. The caller asks what comes next with Peek,
 * then reads a scalar, walks an object with BeginObject and NextKey or an array with BeginArray
 * and NextElement, or reads or skips a whole value. pos_ is the only cursor. Fail keeps only the
 * first message, and Peek and the Begin/Next calls check ok() before moving, so a caller can look
 * at the error once, at the end. Error texts follow a streaming parser's wording ("invalid
 * character 'x' after object key"). strict_ decides whether invalid UTF-8 in strings and lone
 * surrogate escapes fail; otherwise raw bytes pass unchecked and lone surrogates become U+FFFD.
 */
#include "util/json_reader.h"

#include <charconv>
#include <cstring>

#include "util/utf8.h"

namespace zumi::util {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The character as the error texts show it: 'x', or '\x01' when unprintable.
std::string Quoted(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is shown as it is; any other byte as two lowercase hex digits, so a tab
  // becomes '\x09'.
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// kInvalid, and any value outside the enum, falls through to "invalid value".
const char* JsonKindName(JsonReader::Kind kind) {
  using Kind = JsonReader::Kind;
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kInvalid:
      break;
  }
  return "invalid value";
}

// Later Fail calls made while the callers unwind leave the message that names the first cause in
// place.
bool JsonReader::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

void JsonReader::SkipSpace() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

bool JsonReader::Unexpected(const char* context) {
  // At the end of input every context gives the same text.
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  return Fail("invalid character " + Quoted(s_[pos_]) + " " + context);
}

bool JsonReader::Expect(char c, const char* context) {
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return Unexpected(context);
}

// Classifies by the first byte only and consumes nothing but whitespace; the value itself is
// checked when read, so "nul" is kNull here and fails later in ReadLiteral.
JsonReader::Kind JsonReader::Peek() {
  if (!ok()) return Kind::kInvalid;
  SkipSpace();
  if (pos_ >= s_.size()) {
    Fail("unexpected end of JSON input");
    return Kind::kInvalid;
  }
  switch (s_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '-':
      return Kind::kNumber;
    default:
      if (IsDigit(s_[pos_])) return Kind::kNumber;
      Unexpected("looking for beginning of value");
      return Kind::kInvalid;
  }
}

bool JsonReader::BeginObject() {
  if (!ok()) return false;
  return Expect('{', "looking for beginning of object");
}

bool JsonReader::NextKey(Seq& seq, std::string& key) {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  if (s_[pos_] == '}') {
    // "{"a":1,}" fails on the key expected after the comma, so a closing
    // brace here always ends a well-formed object.
    ++pos_;
    return false;
  }
  // From the second key on, a comma must come before the key: in {"a":1 "b":2} the '"' fails here,
  // after the key:value pair.
  if (!seq.first) {
    if (s_[pos_] != ',') return Unexpected("after object key:value pair");
    ++pos_;
    SkipSpace();
  }
  seq.first = false;
  if (pos_ >= s_.size() || s_[pos_] != '"') {
    return Unexpected("looking for beginning of object key string");
  }
  ++pos_;
  // pos_ is already past the opening quote. After the colon, pos_ sits before the value, which the
  // caller must read or skip before calling NextKey again.
  if (!ReadStringBody(key)) return false;
  return Expect(':', "after object key");
}

bool JsonReader::BeginArray() {
  if (!ok()) return false;
  return Expect('[', "looking for beginning of array");
}

bool JsonReader::NextElement(Seq& seq) {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  // A ']' ends the array, whether it comes right after '[' or after an element.
  if (s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (!seq.first) {
    if (s_[pos_] != ',') return Unexpected("after array element");
    ++pos_;
    SkipSpace();
    // A comma followed by ']' fails here, so [1,] is refused before the caller tries to read an
    // element.
    if (pos_ < s_.size() && s_[pos_] == ']') return Unexpected("looking for beginning of value");
  }
  seq.first = false;
  return true;
}

bool JsonReader::ReadLiteral(std::string_view word) {
  // The size test comes first, so memcmp never reads past the end.
  if (s_.size() - pos_ >= word.size() &&
      std::memcmp(s_.data() + pos_, word.data(), word.size()) == 0) {
    pos_ += word.size();
    return true;
  }
  // Name the first character that differs, as a streaming parser would.
  size_t i = 0;
  while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
  // pos_ moves to the first byte that differs so that the error names it: "nulx" reports 'x' in
  // literal null (expecting 'l'), and "nul" at the end of input reports the unexpected end.
  pos_ += i;
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  return Fail("invalid character " + Quoted(s_[pos_]) + " in literal " + std::string(word) +
              " (expecting " + Quoted(word[i]) + ")");
}

bool JsonReader::ReadNull() {
  // A wrong kind fails with "expected null"; when Peek itself failed, its message stands and
  // nothing is added.
  if (Peek() != Kind::kNull) return ok() ? Fail("expected null") : false;
  return ReadLiteral("null");
}

bool JsonReader::ReadBool(bool& out) {
  if (Peek() != Kind::kBool) return ok() ? Fail("expected a boolean") : false;
  // Peek left pos_ on the 't' or 'f', so that byte picks the literal.
  if (s_[pos_] == 't') {
    if (!ReadLiteral("true")) return false;
    out = true;
  } else {
    if (!ReadLiteral("false")) return false;
    out = false;
  }
  return true;
}

bool JsonReader::ReadString(std::string& out) {
  if (Peek() != Kind::kString) return ok() ? Fail("expected a string") : false;
  // Skips the opening quote that Peek saw.
  ++pos_;
  return ReadStringBody(out);
}

bool JsonReader::ReadStringBody(std::string& out) {
  out.clear();
  const size_t n = s_.size();
  while (true) {
    // One pass over the run of plain bytes; the strict reader checks each
    // multi-byte sequence as it meets it. A sequence cannot contain the bytes
    // that end the run.
    size_t i = pos_;
    while (i < n) {
      const auto c = static_cast<unsigned char>(s_[i]);
      // A run ends at the closing quote, at a backslash or at a raw control byte; JSON forbids raw
      // control bytes inside strings, so they fail below.
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Non-strict mode copies bytes of 0x80 and above without checking them. Strict mode checks
      // each sequence and stops with pos_ on the first invalid one.
      if (c < 0x80 || !strict_) {
        ++i;
        continue;
      }
      const size_t len = ValidUtf8Length(s_, i);
      if (len == 0) {
        pos_ = i;
        return Fail("invalid UTF-8 in string literal");
      }
      i += len;
    }
    out.append(s_.data() + pos_, i - pos_);
    pos_ = i;
    // Running off the end means the closing quote never came.
    if (i >= n) return Fail("unexpected end of JSON input");
    const char c = s_[i];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return Fail("invalid character " + Quoted(c) + " in string literal");
    ++pos_;
    // The escape is decoded into out, and the loop resumes with the next plain run.
    if (!ReadEscape(out)) return false;
  }
}

bool JsonReader::ReadEscape(std::string& out) {
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  const char c = s_[pos_++];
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
      // pos_ steps back so that the error names the escape letter: "\q" reports 'q'.
      --pos_;
      return Unexpected("in string escape code");
  }
  auto read_hex4 = [this](uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      const int h = HexValue(s_[pos_]);
      if (h < 0) return Unexpected("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    return true;
  };
  uint32_t cp;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate needs its low half; a lone half becomes U+FFFD.
    if (s_.size() - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      const size_t save = pos_;
      pos_ += 2;
      uint32_t lo;
      if (!read_hex4(lo)) return false;
      if (lo >= 0xDC00 && lo < 0xE000) {
        AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        return true;
      }
      pos_ = save;
    }
    if (strict_) return Fail("invalid \\u escape of a lone surrogate");
    cp = 0xFFFD;
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    if (strict_) return Fail("invalid \\u escape of a lone surrogate");
    cp = 0xFFFD;
  }
  AppendUtf8(out, cp);
  return true;
}

bool JsonReader::ScanNumber(std::string_view& text, bool& integral) {
  const size_t start = pos_;
  const size_t n = s_.size();
  if (s_[pos_] == '-') ++pos_;
  if (pos_ >= n) return Fail("unexpected end of JSON input");
  // A leading zero takes no more digits: in "012" the number ends after the 0, and the 1 is left
  // for the caller.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (IsDigit(s_[pos_])) {
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  } else {
    return Unexpected("in numeric literal");
  }
  // integral stays true only when there is neither a fraction nor an exponent: "10" is integral,
  // "1.0" and "1e2" are not.
  integral = true;
  if (pos_ < n && s_[pos_] == '.') {
    ++pos_;
    integral = false;
    if (pos_ >= n) return Fail("unexpected end of JSON input");
    if (!IsDigit(s_[pos_])) return Unexpected("after decimal point in numeric literal");
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    integral = false;
    if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return Fail("unexpected end of JSON input");
    if (!IsDigit(s_[pos_])) return Unexpected("in exponent of numeric literal");
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  // text is a view into the input and is valid only as long as the input is.
  text = s_.substr(start, pos_ - start);
  return true;
}

bool JsonReader::ReadNumber(std::string_view& text, bool& integral) {
  if (Peek() != Kind::kNumber) return ok() ? Fail("expected a number") : false;
  return ScanNumber(text, integral);
}

bool JsonReader::ParseInt64(std::string_view text, int64_t& out) {
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "1.5" or "1e3" fail instead of reading as 1.
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

bool JsonReader::ReadAny(Json& out) { return ReadAnyAt(out, 0); }

bool JsonReader::ReadAnyAt(Json& out, int depth) {
  // Nesting deeper than kMaxDepth fails before recursing further, which bounds stack use on deeply
  // nested input.
  if (depth > kMaxDepth) return Fail("exceeded max depth");
  switch (Peek()) {
    case Kind::kInvalid:
      return false;
    case Kind::kNull:
      out = nullptr;
      return ReadLiteral("null");
    case Kind::kBool: {
      bool b = false;
      if (!ReadBool(b)) return false;
      out = b;
      return true;
    }
    case Kind::kString: {
      std::string str;
      ++pos_;
      if (!ReadStringBody(str)) return false;
      out = std::move(str);
      return true;
    }
    case Kind::kNumber: {
      std::string_view text;
      bool integral = false;
      if (!ScanNumber(text, integral)) return false;
      const char* b = text.data();
      const char* e = b + text.size();
      if (integral) {
        int64_t i = 0;
        // Integers try int64 first, then uint64 for values above INT64_MAX, and only then double:
        // 18446744073709551615 stays exact, while 18446744073709551616 becomes a double.
        if (std::from_chars(b, e, i).ec == std::errc()) {
          out = i;
          return true;
        }
        uint64_t u = 0;
        if (text[0] != '-' && std::from_chars(b, e, u).ec == std::errc()) {
          out = u;
          return true;
        }
      }
      double d = 0;
      const auto res = std::from_chars(b, e, d);
      if (res.ec == std::errc::result_out_of_range) {
        // Too small to represent reads as zero; too large is an error.
        const auto exp = text.find_first_of("eE");
        // An out-of-range number with a negative exponent is taken as underflow and becomes a
        // signed zero: 1e-400 gives 0 and -1e-400 gives -0, but 1e400 fails.
        if (exp == std::string_view::npos || text[exp + 1] != '-') {
          return Fail("number " + std::string(text) + " is out of range");
        }
        d = text[0] == '-' ? -0.0 : 0.0;
      } else if (res.ec != std::errc()) {
        return Fail("number " + std::string(text) + " cannot be read");
      }
      out = d;
      return true;
    }
    case Kind::kArray: {
      ++pos_;
      out = Json::array();
      // Each element is built in place at the back of the array, so no nested value is copied.
      auto& arr = out.get_ref<Json::array_t&>();
      Seq seq;
      while (NextElement(seq)) {
        arr.emplace_back();
        if (!ReadAnyAt(arr.back(), depth + 1)) return false;
      }
      // The loop also ends when NextElement fails, so ok() tells a closing bracket from an error.
      return ok();
    }
    case Kind::kObject: {
      ++pos_;
      out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      Seq seq;
      std::string key;
      while (NextKey(seq, key)) {
        Json value;
        if (!ReadAnyAt(value, depth + 1)) return false;
        // A repeated key keeps the value read last.
        obj[key] = std::move(value);
      }
      return ok();
    }
  }
  return false;
}

bool JsonReader::Skip() { return SkipAt(0); }

bool JsonReader::SkipAt(int depth) {
  if (depth > kMaxDepth) return Fail("exceeded max depth");
  switch (Peek()) {
    case Kind::kInvalid:
      return false;
    case Kind::kNull:
      return ReadLiteral("null");
    case Kind::kBool:
      return ReadLiteral(s_[pos_] == 't' ? "true" : "false");
    case Kind::kString: {
      ++pos_;
      // Skipped strings are still decoded, into scratch_, so escapes and strict UTF-8 are checked
      // just as in a real read.
      return ReadStringBody(scratch_);
    }
    case Kind::kNumber: {
      std::string_view text;
      bool integral = false;
      return ScanNumber(text, integral);
    }
    case Kind::kArray: {
      ++pos_;
      Seq seq;
      while (NextElement(seq)) {
        if (!SkipAt(depth + 1)) return false;
      }
      return ok();
    }
    case Kind::kObject: {
      ++pos_;
      Seq seq;
      std::string key;
      while (NextKey(seq, key)) {
        if (!SkipAt(depth + 1)) return false;
      }
      return ok();
    }
  }
  return false;
}

bool JsonReader::ExpectEnd() {
  if (!ok()) return false;
  SkipSpace();
  // Only whitespace may follow the value: "1 2" fails with invalid character '2' after top-level
  // value.
  if (pos_ < s_.size()) return Unexpected("after top-level value");
  return true;
}

// Each newline advances the line and resets the column to 1. Each byte that is not a UTF-8
// continuation byte adds one column, so a two-byte "é" counts as one.
TextPosition PositionOf(std::string_view text, size_t offset) {
  TextPosition at;
  // An offset past the end is clamped to the length of the text.
  const size_t end = offset < text.size() ? offset : text.size();
  for (size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++at.column;
    }
  }
  return at;
}

Result<Json> ReadJsonDocument(std::string_view text, JsonReadOptions options) {
  JsonReader reader(text, options);
  Json value;
  // A document is one value followed only by whitespace; either failure becomes kInvalidArgument
  // with the reader's first message.
  if (!reader.ReadAny(value) || !reader.ExpectEnd())
    return Result<Json>::Fail(Error(ErrorKind::kInvalidArgument, reader.error()));
  return {std::move(value), {}};
}

const char* JsonKindName(const Json& value) {
  using Kind = JsonReader::Kind;
  switch (value.type()) {
    case Json::value_t::object:
      return JsonKindName(Kind::kObject);
    case Json::value_t::array:
      return JsonKindName(Kind::kArray);
    case Json::value_t::string:
      return JsonKindName(Kind::kString);
    case Json::value_t::boolean:
      return JsonKindName(Kind::kBool);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return JsonKindName(Kind::kNumber);
    // Any other type, including null and discarded, is named "null".
    default:
      return JsonKindName(Kind::kNull);
  }
}

}  // namespace zumi::util
