// Where JSON documents are read: the configuration file, the model catalog
// and the variants cache (config/), the bodies of HTTP requests (server/).
// One pull reader over one JSON text: it validates the full JSON grammar as it
// goes, builds generic values only where the caller asks for them (the
// catalog decodes straight into its records), and keeps the first error;
// after an error every call returns false. Error texts name the first fault
// and where it is ("invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input").
//
// Two strictness levels, because stored files and outside input differ:
//   lenient (the default, for the files the user or the program wrote):
//     bytes of strings that are not valid UTF-8 are kept as they are, and a
//     \u escape of a lone surrogate half reads as U+FFFD;
//   strict (HTTP bodies): both are errors, as RFC 8259 asks.
// Texts stored inside database rows are read by session/stored_json.h, which
// decodes them straight into records; stream chunks of a model reply by
// llm/stream_chunk.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zumi::util {

struct JsonReadOptions {
  bool strict_utf8 = false;  // see the top of this file
};

class JsonReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray, kInvalid };

  // Iteration state of one object or array.
  struct Seq {
    bool first = true;
  };

  explicit JsonReader(std::string_view text, JsonReadOptions options = {})
      : s_(text), strict_(options.strict_utf8) {}

  // The kind of the next value, after white space; kInvalid (with an error)
  // when no value starts there.
  Kind Peek();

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
  bool ReadAny(Json& out);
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
  bool ReadAnyAt(Json& out, int depth);
  bool SkipAt(int depth);

  std::string_view s_;
  bool strict_ = false;
  size_t pos_ = 0;
  std::string error_;
  std::string scratch_;  // string values that Skip passes over
};

// Where a byte offset lies in a text, for messages that point at a fault a
// reader found (JsonReader::offset()).
struct TextPosition {
  size_t line = 1;    // 1-based; a line ends at "\n"
  size_t column = 1;  // 1-based, in characters: UTF-8 continuation bytes do not count
};

// The position of byte `offset` of `text`; an offset past the end is the
// position just after the last character.
TextPosition PositionOf(std::string_view text, size_t offset);

// One whole JSON text as a generic value; only white space may follow it.
Result<Json> ReadJsonDocument(std::string_view text, JsonReadOptions options = {});

// The name of a JSON kind in error texts: "null", "boolean", "number",
// "string", "object", "array" ("invalid value" for kInvalid).
const char* JsonKindName(JsonReader::Kind kind);
const char* JsonKindName(const Json& value);

}  // namespace zumi::util
