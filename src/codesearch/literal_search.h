// The search of the files a code index does not cover yet: the question's
// terms looked up as they are written (ASCII case ignored) in each file, so
// that a search during indexing still finds what the rest of the tree holds.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "codesearch/code_index.h"

namespace zumi::codesearch {

// A search of the files files[begin..] (relative to `root`, in order) for
// the terms of `concepts` (groups of alternative terms, as QueryConcepts
// gives them).
struct LiteralQuery {
  const std::string& root;
  const std::vector<std::string>& files;
  size_t begin;
  const std::vector<std::vector<std::string>>& concepts;
  size_t limit;  // files answered, at most
  std::chrono::steady_clock::time_point deadline;
};

// Reads the query's files until its deadline and returns, for at most
// `limit` files, the lines around the first line that holds a term of its
// concepts. Files that match more concepts come first, then in the order
// given. Binary files and files over kMaxFileBytes are skipped; `scanned`
// receives how many files were read before the deadline.
std::vector<CodeHit> LiteralSearch(const LiteralQuery& query, size_t* scanned = nullptr);

}  // namespace zumi::codesearch
