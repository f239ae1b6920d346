// FTS5's porter stemmer over its unicode61 tokenizer (accents removed), run
// outside the search table. The code index's readers cut text into the
// tokens the table stores, so that its one writer only splits them at
// spaces; a question's terms are cut the same way.
//
// A stemmer is used by one thread at a time and borrows from the SQLite
// connection it was created from, which must stay open while it is used
// (by any thread: the stemmer never touches the database).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zumi::codesearch {

class Stemmer {
 public:
  // Null when `db`'s SQLite lacks FTS5 or its porter tokenizer.
  static std::unique_ptr<Stemmer> Create(sqlite3* db);
  ~Stemmer();
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // Appends the tokens of `text` to `out`, each followed by a space. A token
  // that this call already gave kMaxRepeats times is left out: past a few,
  // how often a word occurs in one chunk tells little, and every occurrence
  // costs the index time and room.
  void AppendTokens(std::string_view text, std::string& out);

  // The tokens of one term of a question, in order, without repeats.
  std::vector<std::string> Tokens(std::string_view term);

  static constexpr int kMaxRepeats = 3;

 private:
  Stemmer(const fts5_tokenizer& api, Fts5Tokenizer* tokenizer) : api_(api), tokenizer_(tokenizer) {}
  static int OnToken(void* self, int flags, const char* token, int size, int start, int end);

  // Tokens seen by the current AppendTokens call: an open-addressing table
  // whose slots are empty unless their generation is the current one. Once
  // it is three quarters full, later new tokens are no longer counted.
  struct Slot {
    uint32_t generation = 0;
    uint32_t hash = 0;
    uint32_t offset = 0;  // of the token's first copy in *out_
    uint16_t size = 0;
    uint16_t count = 0;
  };
  const fts5_tokenizer api_;  // the porter tokenizer's functions
  Fts5Tokenizer* tokenizer_;
  std::vector<Slot> slots_;
  uint32_t generation_ = 0;
  size_t mask_ = 0;  // the slots in use by this call: 0..mask_
  size_t room_ = 0;  // slots this call may still fill
  std::string* out_ = nullptr;
  std::vector<std::string>* list_ = nullptr;  // instead of out_, for Tokens
};

}  // namespace zumi::codesearch
