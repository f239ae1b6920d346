/*
 * Runs FTS5's porter tokenizer outside any table to cut text into stemmed tokens. Create looks the
 * tokenizer up through the connection's FTS5 API. AppendTokens and Tokens point out_ or list_ at
 * their destination, call xTokenize, which calls OnToken once per token, and then clear the
 * pointer again. For AppendTokens, OnToken counts tokens in a hashed open-addressing table whose
 * generation number empties it between calls.
 */
#include "codesearch/stemmer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "codesearch/fts5_api.h"

namespace zumi::codesearch {
namespace {

// A quick hash of a short token: its first and last eight bytes and length.
uint32_t Hash(const char* p, size_t n) {
  uint64_t head = 0, tail = 0;
  std::memcpy(&head, p, std::min<size_t>(n, 8));
  // The tail is the last min(n - 8, 8) bytes, so a 12-byte token hashes bytes 8 to 11. For longer
  // tokens the middle bytes are left to the full comparison in OnToken.
  if (n > 8) std::memcpy(&tail, p + n - std::min<size_t>(n - 8, 8), std::min<size_t>(n - 8, 8));
  const uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ n) * 0xFF51AFD7ED558CCDull;
  return static_cast<uint32_t>(mixed >> 32);
}

}  // namespace

std::unique_ptr<Stemmer> Stemmer::Create(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return nullptr;
  void* context = nullptr;
  fts5_tokenizer functions{};
  if (api->xFindTokenizer(api, "porter", &context, &functions) != SQLITE_OK) return nullptr;
  const char* args[] = {"unicode61", "remove_diacritics", "2"};
  Fts5Tokenizer* tokenizer = nullptr;
  if (functions.xCreate(context, args, 3, &tokenizer) != SQLITE_OK) return nullptr;
  return std::unique_ptr<Stemmer>(new Stemmer(functions, tokenizer));
}

Stemmer::~Stemmer() { api_.xDelete(tokenizer_); }

int Stemmer::OnToken(void* self_ptr, int, const char* token, int size, int, int) {
  auto* self = static_cast<Stemmer*>(self_ptr);
  // Empty tokens and tokens over 65535 bytes are dropped so that their sizes fit the 16-bit Slot
  // field.
  if (size <= 0 || size > 0xffff) return SQLITE_OK;
  const auto n = static_cast<uint16_t>(size);
  if (self->list_ != nullptr) {
    const std::string_view t(token, n);
    if (std::find(self->list_->begin(), self->list_->end(), t) == self->list_->end()) {
      self->list_->emplace_back(t);
    }
    return SQLITE_OK;
  }
  std::string& out = *self->out_;
  const uint32_t hash = Hash(token, n);
  // From here on every token is appended without counting, including tokens already at
  // kMaxRepeats.
  if (self->room_ == 0) {  // the table is full enough: no more counting
    out.append(token, n);
    out += ' ';
    return SQLITE_OK;
  }
  // Linear probing always finds an empty slot, since room_ leaves a quarter of the slots free.
  for (size_t i = hash & self->mask_;; i = (i + 1) & self->mask_) {
    Slot& slot = self->slots_[i];
    if (slot.generation != self->generation_) {
      slot = Slot{self->generation_, hash, static_cast<uint32_t>(out.size()), n, 1};
      --self->room_;
      break;
    }
    if (slot.hash == hash && slot.size == n &&
        std::memcmp(out.data() + slot.offset, token, n) == 0) {
      if (slot.count >= kMaxRepeats) return SQLITE_OK;
      ++slot.count;
      break;
    }
  }
  out.append(token, n);
  out += ' ';
  return SQLITE_OK;
}

void Stemmer::AppendTokens(std::string_view text, std::string& out) {
  if (text.empty()) return;
  // A table for about one token per eight bytes, used up to three quarters.
  size_t size = 64;
  while (size < text.size() / 8) size *= 2;
  if (slots_.size() < size) {
    slots_.assign(size, Slot{});
    generation_ = 0;
  }
  // Bumping the generation empties every slot at once; the slots are only zeroed when the counter
  // wraps.
  if (++generation_ == 0) {  // wrapped: clear for real
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 1;
  }
  mask_ = size - 1;
  room_ = size / 4 * 3;
  out_ = &out;
  // Slot offsets are indexes into out, so they stay valid if this reservation falls short and out
  // reallocates.
  out.reserve(out.size() + text.size() + text.size() / 4);
  api_.xTokenize(tokenizer_, this, FTS5_TOKENIZE_DOCUMENT, text.data(),
                 static_cast<int>(std::min<size_t>(text.size(), INT32_MAX)), OnToken);
  out_ = nullptr;
}

std::vector<std::string> Stemmer::Tokens(std::string_view term) {
  std::vector<std::string> tokens;
  list_ = &tokens;
  api_.xTokenize(tokenizer_, this, FTS5_TOKENIZE_QUERY, term.data(),
                 static_cast<int>(std::min<size_t>(term.size(), INT32_MAX)), OnToken);
  list_ = nullptr;
  return tokens;
}

}  // namespace zumi::codesearch
