// Semantic code search, as a memory object and the code_rag tool would use
// it. This program ships no index; the interface fixes what one must offer.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace zumi::rag {

// One hit of a semantic search.
struct SearchResult {
  std::string file_path;
  int start_line = 0;
  int end_line = 0;
  std::string content;
  double score = 0;
};

class SemanticSearch {
 public:
  virtual ~SemanticSearch() = default;
  virtual Result<std::vector<SearchResult>> Search(const std::string& query, int limit) = 0;
};

}  // namespace zumi::rag
