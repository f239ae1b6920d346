/*
 * Implements chunk_rank as an FTS5 auxiliary function. On a query's first row LoadStats computes
 * each term's idf and concept and each column's average size, storing them as FTS5 auxdata so that
 * later rows reuse them and FTS5 frees them. For each row ChunkRank then counts each term's
 * matches per column, turns them into a weighted BM25 score, keeps the best score per concept,
 * sums these and scales the sum by the share of concepts present. RegisterChunkRank must run on a
 * connection before its queries call chunk_rank.
 */
#include "codesearch/chunk_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "codesearch/fts5_api.h"

namespace zumi::codesearch {
namespace {

// Column weights: path, defs, words, body.
constexpr double kWeights[] = {4.0, 6.0, 1.0, 1.0};
// Columns after the fourth are ignored throughout; the weights follow the table's column order.
constexpr int kColumns = 4;
// BM25's length normalisation (b) and saturation (k1).
constexpr double kB = 0.75;
constexpr double kK1 = 1.2;
// How much a chunk holding only some of the question's concepts keeps: its
// score is multiplied by kPartial + (1 - kPartial) * share.
constexpr double kPartial = 0.4;

// What one query needs for every row, computed at its first row.
struct QueryStats {
  // concept_of holds dense indices 0..concepts-1 into ChunkRank's per-concept vector; avg_size is
  // at least 1, so length normalisation never divides by zero.
  std::vector<double> idf;      // per term
  std::vector<int> concept_of;  // per term
  int concepts = 0;
  double avg_size[kColumns] = {};
};

// Called once for each row that holds the phrase, so user ends up with the number of rows
// containing the term.
int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

QueryStats* LoadStats(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value* groups,
                      int* rc) {
  // Auxdata slot 0 lasts for the whole query, so only the first row computes the stats.
  auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
  if (stats != nullptr) return stats;
  auto fresh = new QueryStats;
  const int terms = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  *rc = api->xRowCount(fts, &rows);
  for (int c = 0; *rc == SQLITE_OK && c < kColumns && c < api->xColumnCount(fts); ++c) {
    sqlite3_int64 total = 0;
    *rc = api->xColumnTotalSize(fts, c, &total);
    // An empty table, or a column averaging under one token, uses 1.
    fresh->avg_size[c] = rows > 0 ? std::max(1.0, static_cast<double>(total) / rows) : 1.0;
  }
  // The group of each term, from the second argument; a term without one
  // is a group of its own.
  const char* text = groups ? reinterpret_cast<const char*>(sqlite3_value_text(groups)) : nullptr;
  // One number is read per term, in order: '0 0 1' gives terms 0 and 1 concept 0 and term 2
  // concept 1. When the text runs out or does not parse, every remaining term keeps -1.
  for (int i = 0; i < terms; ++i) {
    int group = -1;
    if (text != nullptr && *text != '\0') {
      char* end = nullptr;
      const long v = std::strtol(text, &end, 10);
      if (end != text) group = static_cast<int>(v);
      text = end;
    }
    // 1000 + i keeps ungrouped terms apart from each other, as long as the argument itself uses
    // numbers below 1000.
    if (group < 0) group = 1000 + i;
    fresh->concept_of.push_back(group);
  }
  std::vector<int> distinct = fresh->concept_of;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Replaces each group number by its rank among the distinct ones, so groups 3, 7, 3, 1002 become
  // 0, 1, 0, 2 and can index a vector of size concepts.
  for (int& c : fresh->concept_of) {
    c = static_cast<int>(std::lower_bound(distinct.begin(), distinct.end(), c) - distinct.begin());
  }
  fresh->concepts = static_cast<int>(distinct.size());
  for (int i = 0; *rc == SQLITE_OK && i < terms; ++i) {
    sqlite3_int64 hits = 0;
    *rc = api->xQueryPhrase(fts, i, &hits, CountRow);
    // Always positive, so that a word in most chunks still counts a little.
    fresh->idf.push_back(std::log(1.0 + (rows - hits + 0.5) / (hits + 0.5)));
  }
  if (*rc != SQLITE_OK) {
    delete fresh;
    return nullptr;
  }
  *rc = api->xSetAuxdata(fts, fresh, [](void* p) { delete static_cast<QueryStats*>(p); });
  // Null on failure, leaving rc for ChunkRank to report as the row's error.
  return *rc == SQLITE_OK ? fresh : nullptr;
}

void ChunkRank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
               sqlite3_value** argv) {
  int rc = SQLITE_OK;
  QueryStats* stats = LoadStats(api, fts, argc > 0 ? argv[0] : nullptr, &rc);
  if (stats == nullptr) {
    // Falls back to a generic error when no code was set, so the row never ends without a result
    // or an error.
    sqlite3_result_error_code(ctx, rc == SQLITE_OK ? SQLITE_ERROR : rc);
    return;
  }
  double norm[kColumns];
  for (int c = 0; c < kColumns; ++c) {
    int size = 0;
    if ((rc = api->xColumnSize(fts, c, &size)) != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    // A chunk of average size gets k1 = 1.2; one twice the average gets 1.2 × (0.25 + 1.5) = 2.1,
    // which lowers each match's contribution.
    norm[c] = kK1 * (1.0 - kB + kB * size / stats->avg_size[c]);
  }
  std::vector<double> best(static_cast<size_t>(stats->concepts), 0.0);
  for (size_t i = 0; i < stats->idf.size(); ++i) {
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    int tf[kColumns] = {};
    rc = api->xPhraseFirst(fts, static_cast<int>(i), &iter, &column, &offset);
    // Walks every match of term i in this row; xPhraseNext ends the loop by setting column below
    // zero, and matches past the fourth column are skipped.
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
      if (column < kColumns) ++tf[column];
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    double score = 0;
    for (int c = 0; c < kColumns; ++c) {
      // Saturating term frequency, weighted per column: with tf 1 and norm 1.2 a column
      // contributes weight × 2.2 / 2.2, which is just its weight.
      if (tf[c] > 0) score += kWeights[c] * tf[c] * (kK1 + 1.0) / (tf[c] + norm[c]);
    }
    double& b = best[static_cast<size_t>(stats->concept_of[i])];
    // Only the best-scoring term of a concept counts; its terms are not summed.
    b = std::max(b, score * stats->idf[i]);
  }
  double total = 0;
  int held = 0;
  for (double b : best) {
    total += b;
    held += b > 0 ? 1 : 0;
  }
  // Best scores of 2.0 and 0 over two concepts give share 0.5, factor 0.4 + 0.6 × 0.5 = 0.7 and a
  // result of 1.4.
  const double share = stats->concepts > 0 ? static_cast<double>(held) / stats->concepts : 0;
  sqlite3_result_double(ctx, total * (kPartial + (1.0 - kPartial) * share));
}

}  // namespace

bool RegisterChunkRank(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  // Created without user data or a destructor; when the FTS5 API cannot be found, it returns false
  // without trying.
  return api != nullptr &&
         api->xCreateFunction(api, "chunk_rank", nullptr, ChunkRank, nullptr) == SQLITE_OK;
}

}  // namespace zumi::codesearch
