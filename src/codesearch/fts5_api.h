// The FTS5 extension interface of an SQLite connection, through which the
// code index adds its ranking function and borrows FTS5's own tokenizer.
#pragma once

#include <sqlite3.h>

namespace zumi::codesearch {

// `db`'s FTS5 interface (version 2 or later), or null when SQLite was built
// without FTS5. Valid while `db` stays open.
fts5_api* Fts5Api(sqlite3* db);

}  // namespace zumi::codesearch
