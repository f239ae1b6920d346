// A strict pull reader over one JSON text, for documents that are decoded
// straight into records (the model catalog). It validates the full JSON
// grammar as it goes, builds generic values only where the caller asks for
// them, and keeps the first error; after an error every call returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zumi::config::detail {

class JsonReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray, kInvalid };

  // Iteration state of one object or array.
  struct Seq {
    bool first = true;
  };

  explicit JsonReader(std::string_view text) : s_(text) {}

  // The kind of the next value, after white space; kInvalid (with an error)
  // when no value starts there.
  Kind Peek();

  // Name of a kind for error texts: "string", "number", "boolean", …
  static const char* KindText(Kind kind);

  bool ok() const { return error_.empty(); }
  // Byte offset of the next unread character; right after Peek, where the
  // next value starts.
  size_t offset() const { return pos_; }
  const std::string& error() const { return error_; }
  // Records `message` unless an error is already recorded; returns false.
  bool Fail(std::string message);

  // Objects: BeginObject(), then `while (NextKey(seq, key)) { read the value }`;
  // NextKey returns false at the closing brace and on errors (check ok()).
  bool BeginObject();
  bool NextKey(Seq& seq, std::string& key);
  // Arrays: BeginArray(), then `while (NextElement(seq)) { read the value }`.
  bool BeginArray();
  bool NextElement(Seq& seq);

  // Each reads one value of its kind; a value of another kind is an error.
  bool ReadNull();
  bool ReadBool(bool& out);
  bool ReadString(std::string& out);
  // A number's literal text; `integral` when it has neither fraction nor
  // exponent ("1.0" and "1e3" are not integral).
  bool ReadNumber(std::string_view& text, bool& integral);
  // The integral literal `text` as a 64-bit integer; false when it does not fit
  // or is not integral.
  static bool ParseInt64(std::string_view text, int64_t& out);
  // Any value as a generic JSON value.
  bool ReadAny(util::Json& out);
  // Validates and passes over any value.
  bool Skip();

  // Only white space may follow the top-level value.
  bool ExpectEnd();

 private:
  static constexpr int kMaxDepth = 1000;

  void SkipSpace();
  bool Expect(char c, const char* context);
  bool Unexpected(const char* context);
  bool ReadStringBody(std::string& out);
  bool ReadEscape(std::string& out);
  // Scans a number at pos_; sets `integral` when it has no fraction or exponent.
  bool ScanNumber(std::string_view& text, bool& integral);
  bool ReadLiteral(std::string_view word);
  bool ReadAnyAt(util::Json& out, int depth);
  bool SkipAt(int depth);

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
  std::string scratch_;  // string values that Skip passes over
};

// One whole JSON text as a generic value, with the reader's rules (lone
// surrogate escapes read as U+FFFD, bytes of strings kept as they are).
Result<util::Json> ParseDocument(std::string_view text);

}  // namespace zumi::config::detail
