/*
 * Fetches a connection's FTS5 interface by binding a pointer that SQLite's fts5() function fills
 * in, accepting only version 2 or later.
 */
#include "codesearch/fts5_api.h"

namespace zumi::codesearch {

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api != nullptr && api->iVersion >= 2 ? api : nullptr;
}

}  // namespace zumi::codesearch
