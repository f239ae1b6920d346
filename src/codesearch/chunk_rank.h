// The score that orders a code index's chunks for a question: an SQL
// function of the index's FTS5 table,
//
//   chunk_rank(chunk_terms, 'G0 G1 ...')
//
// where the i-th number names the concept of the match expression's i-th
// term: the words a question's one word was translated to ("guarda" ->
// save, store, persist) share one concept. Higher is better.
//
// The score is BM25 over the columns path, defs, words and body (weighted
// towards paths and defined names), with two changes for questions about
// code: a concept counts once, by its best word, so a chunk that lists all
// the translations of one word does not beat a chunk that uses one of them
// next to the question's other words; and a chunk is rewarded for the share
// of the question's concepts it holds. A term counts once per column (the
// table keeps which columns hold a term, not how often).
#pragma once

struct sqlite3;

namespace zumi::codesearch {

// Registers chunk_rank on `db`; false when FTS5 is missing.
bool RegisterChunkRank(sqlite3* db);

}  // namespace zumi::codesearch
