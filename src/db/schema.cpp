// The schema script and the migrations that bring older files up to it.
#include <fmt/format.h>

#include <string>

#include "db/database.h"

namespace zumi::db {
namespace {

// One entry of the schema script. CreateTables joins the sql of the entries into one script. For
// an index on a column that kMigrations adds, the entry also names the table and column that index
// depends on; both stay null for every other entry.
struct SchemaStatement {
  const char* sql;
  // For an index on a column that migrations add: the (table, column) it
  // needs. Such an index cannot be created on an older file before the
  // column exists.
  const char* needs_table = nullptr;
  const char* needs_column = nullptr;
};

// Statements run in this order, and each table comes before its indexes. On a new file
// TableLacksColumn finds no table and returns false, so a tied index stays in the script right
// after the CREATE TABLE that gives it its column. Some columns, such as messages.reasoning and
// sessions.approval, appear only in kMigrations, so even a new file gets them from there.
const SchemaStatement kSchema[] = {
    {"CREATE TABLE IF NOT EXISTS sessions (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  parent_id TEXT,\n"
     "  workspace_id TEXT,\n"
     "  title TEXT NOT NULL DEFAULT '',\n"
     "  agent TEXT,\n"
     "  model TEXT,\n"
     "  status TEXT NOT NULL DEFAULT 'active',\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE TABLE IF NOT EXISTS messages (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
     "  role TEXT NOT NULL,\n"
     "  content TEXT NOT NULL DEFAULT '',\n"
     "  tool_call_id TEXT,\n"
     "  tool_calls TEXT,\n"
     "  created_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at)"},
    {"CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at)"},
    // Summaries of older messages that later requests carry instead of them.
    {"CREATE TABLE IF NOT EXISTS compactions (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
     "  kept_from_message_id TEXT NOT NULL,\n"
     "  summary TEXT NOT NULL,\n"
     "  message_count INTEGER NOT NULL DEFAULT 0,\n"
     "  created_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_compactions_session ON compactions(session_id, created_at)"},
    {"CREATE INDEX IF NOT EXISTS idx_sessions_workspace ON sessions(workspace_id)", "sessions",
     "workspace_id"},
    // "The latest session of this folder" (zumi -c) without sorting the folder's sessions.
    {"CREATE INDEX IF NOT EXISTS idx_sessions_folder_latest ON sessions(workspace_id, agent, "
     "updated_at)",
     "sessions", "workspace_id"},
    {"CREATE TABLE IF NOT EXISTS workspaces (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  path TEXT UNIQUE NOT NULL,\n"
     "  name TEXT NOT NULL DEFAULT '',\n"
     "  added_at INTEGER NOT NULL,\n"
     "  last_used_at INTEGER NOT NULL DEFAULT 0\n"
     ")"},
    {"CREATE TABLE IF NOT EXISTS learnings (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  content TEXT NOT NULL,\n"
     "  tags TEXT,\n"
     "  source TEXT,\n"
     "  session_id TEXT,\n"
     "  created_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_learnings_created ON learnings(created_at)"},
    {"CREATE TABLE IF NOT EXISTS skills (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  name TEXT UNIQUE NOT NULL,\n"
     "  description TEXT NOT NULL DEFAULT '',\n"
     "  command TEXT NOT NULL DEFAULT '',\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE TABLE IF NOT EXISTS agent_configs (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  name TEXT NOT NULL,\n"
     "  system_prompt TEXT NOT NULL DEFAULT '',\n"
     "  model TEXT NOT NULL DEFAULT '',\n"
     "  tools TEXT NOT NULL DEFAULT '[]',\n"
     "  skills TEXT NOT NULL DEFAULT '[]',\n"
     "  max_turns INTEGER NOT NULL DEFAULT 20,\n"
     "  temperature REAL NOT NULL DEFAULT 0.7,\n"
     "  provider TEXT DEFAULT '',\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE TABLE IF NOT EXISTS working_memory (\n"
     "  session_id TEXT NOT NULL,\n"
     "  key TEXT NOT NULL,\n"
     "  value TEXT NOT NULL DEFAULT '',\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL,\n"
     "  PRIMARY KEY (session_id, key)\n"
     ")"},
    {"CREATE TABLE IF NOT EXISTS episodic_memory (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  observation TEXT NOT NULL,\n"
     "  action TEXT NOT NULL DEFAULT '',\n"
     "  outcome TEXT NOT NULL DEFAULT '',\n"
     "  context TEXT DEFAULT '',\n"
     "  tags TEXT DEFAULT '',\n"
     "  importance REAL NOT NULL DEFAULT 1.0,\n"
     "  session_id TEXT DEFAULT '' REFERENCES sessions(id) ON DELETE CASCADE,\n"
     "  workspace_id TEXT DEFAULT '' REFERENCES workspaces(id) ON DELETE SET NULL,\n"
     "  created_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_episodic_created ON episodic_memory(created_at)"},
    {"CREATE INDEX IF NOT EXISTS idx_episodic_session ON episodic_memory(session_id)",
     "episodic_memory", "session_id"},
    {"CREATE TABLE IF NOT EXISTS semantic_memory (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  content TEXT NOT NULL,\n"
     "  source TEXT DEFAULT '',\n"
     "  confidence REAL NOT NULL DEFAULT 0.5,\n"
     "  tags TEXT DEFAULT '',\n"
     "  episode_id TEXT DEFAULT '' REFERENCES episodic_memory(id) ON DELETE SET NULL,\n"
     "  created_at INTEGER NOT NULL,\n"
     "  last_accessed_at INTEGER NOT NULL,\n"
     "  access_count INTEGER NOT NULL DEFAULT 0\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_semantic_confidence ON semantic_memory(confidence)"},
    {"CREATE INDEX IF NOT EXISTS idx_semantic_accessed ON semantic_memory(last_accessed_at)"},
    {"CREATE TABLE IF NOT EXISTS policy_rules (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  layer TEXT NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  action TEXT NOT NULL,\n"
     "  resource TEXT NOT NULL,\n"
     "  effect TEXT NOT NULL,\n"
     "  priority INTEGER DEFAULT 0,\n"
     "  enabled INTEGER DEFAULT 1,\n"
     "  created_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_policy_layer ON policy_rules(layer, enabled)"},
    {"CREATE TABLE IF NOT EXISTS decision_journal (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  session_id TEXT,\n"
     "  workspace_id TEXT,\n"
     "  turn INTEGER,\n"
     "  observation TEXT NOT NULL,\n"
     "  inference TEXT,\n"
     "  decision TEXT NOT NULL,\n"
     "  alternatives TEXT,\n"
     "  outcome TEXT,\n"
     "  outcome_detail TEXT,\n"
     "  tool_name TEXT,\n"
     "  tool_args TEXT,\n"
     "  context TEXT,\n"
     "  importance REAL DEFAULT 0.5,\n"
     "  created_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_decision_session ON decision_journal(session_id)"},
    {"CREATE INDEX IF NOT EXISTS idx_decision_created ON decision_journal(created_at)"},
    {"CREATE TABLE IF NOT EXISTS user_profiles (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  preferred_language TEXT DEFAULT '',\n"
     "  preferred_model TEXT DEFAULT '',\n"
     "  skill_level TEXT DEFAULT 'intermediate',\n"
     "  common_tasks TEXT DEFAULT '[]',\n"
     "  feedback_patterns TEXT DEFAULT '[]',\n"
     "  knowledge_areas TEXT DEFAULT '[]',\n"
     "  interaction_count INTEGER DEFAULT 0,\n"
     "  last_active_at INTEGER,\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL,\n"
     "  territory TEXT DEFAULT '',\n"
     "  onboarding_purpose TEXT DEFAULT ''\n"
     ")"},
    {"CREATE TABLE IF NOT EXISTS proposals (\n"
     "  id TEXT PRIMARY KEY,\n"
     "  title TEXT NOT NULL,\n"
     "  description TEXT NOT NULL DEFAULT '',\n"
     "  context TEXT DEFAULT '',\n"
     "  analysis TEXT DEFAULT '',\n"
     "  plan_text TEXT DEFAULT '',\n"
     "  status TEXT NOT NULL DEFAULT 'draft',\n"
     "  priority TEXT NOT NULL DEFAULT 'medium',\n"
     "  agent_type TEXT DEFAULT '',\n"
     "  session_id TEXT DEFAULT '' REFERENCES sessions(id) ON DELETE SET NULL,\n"
     "  decision_id TEXT DEFAULT '' REFERENCES decisions(id) ON DELETE SET NULL,\n"
     "  tags TEXT DEFAULT '[]',\n"
     "  created_at INTEGER NOT NULL,\n"
     "  updated_at INTEGER NOT NULL\n"
     ")"},
    {"CREATE INDEX IF NOT EXISTS idx_proposals_status ON proposals(status)"},
    {"CREATE INDEX IF NOT EXISTS idx_proposals_updated ON proposals(updated_at)"},
};

// One column that older files may lack. MigrateSchema runs sql when the table has no column of
// that name, and the entries are checked and applied in array order.
struct Migration {
  const char* table;
  const char* column;
  const char* sql;
};

// An index on a column added here needs needs_table and needs_column set in kSchema. Without them,
// CreateTables would try to build that index on an older file before the column exists.
const Migration kMigrations[] = {
    {"sessions", "workspace_id", "ALTER TABLE sessions ADD COLUMN workspace_id TEXT"},
    {"episodic_memory", "session_id",
     "ALTER TABLE episodic_memory ADD COLUMN session_id TEXT DEFAULT '' REFERENCES sessions(id) "
     "ON DELETE CASCADE"},
    {"episodic_memory", "workspace_id",
     "ALTER TABLE episodic_memory ADD COLUMN workspace_id TEXT DEFAULT '' REFERENCES "
     "workspaces(id) ON DELETE SET NULL"},
    {"semantic_memory", "episode_id",
     "ALTER TABLE semantic_memory ADD COLUMN episode_id TEXT DEFAULT '' REFERENCES "
     "episodic_memory(id) ON DELETE SET NULL"},
    {"proposals", "session_id",
     "ALTER TABLE proposals ADD COLUMN session_id TEXT DEFAULT '' REFERENCES sessions(id) ON "
     "DELETE SET NULL"},
    {"proposals", "decision_id",
     "ALTER TABLE proposals ADD COLUMN decision_id TEXT DEFAULT '' REFERENCES decisions(id) ON "
     "DELETE SET NULL"},
    {"user_profiles", "territory",
     "ALTER TABLE user_profiles ADD COLUMN territory TEXT DEFAULT ''"},
    {"user_profiles", "onboarding_purpose",
     "ALTER TABLE user_profiles ADD COLUMN onboarding_purpose TEXT DEFAULT ''"},
    {"agent_configs", "provider", "ALTER TABLE agent_configs ADD COLUMN provider TEXT DEFAULT ''"},
    {"messages", "reasoning", "ALTER TABLE messages ADD COLUMN reasoning TEXT DEFAULT ''"},
    {"messages", "interrupted",
     "ALTER TABLE messages ADD COLUMN interrupted INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "approval", "ALTER TABLE sessions ADD COLUMN approval TEXT NOT NULL DEFAULT ''"},
};

// Whether `table` exists (has any column) and lacks `column`.
Result<bool> TableLacksColumn(Connection& conn, std::string_view table, std::string_view column) {
  // A table that does not exist yields no table_info rows, hence an empty list rather than an
  // error.
  auto names = ColumnNames(conn, table);
  if (names.err) return Result<bool>::Fail(names.err);
  for (const auto& n : names.value) {
    if (n == column) return {false, {}};
  }
  // When the column is absent, the result is true only if the table has columns. Example: on a new
  // file sessions does not exist yet, so names is empty and the result is false, and CreateTables
  // keeps the index because the script creates the table just before it.
  return {!names.value.empty(), {}};
}

// "PRAGMA table_info" of `table`, the name quoted as an identifier so that
// no text can change what the statement does.
std::string TableInfoSql(std::string_view table) {
  std::string sql = "PRAGMA table_info(\"";
  for (char c : table) {
    if (c == '"') sql += '"';
    sql += c;
  }
  return sql + "\")";
}

// The index statements that MigrateSchema creates right after adding the
// column they need.
std::string IndexAfterMigration(const Migration& m) {
  std::string out;
  // Collects every kSchema entry tied to this migration's table and column, in schema order. For
  // sessions.workspace_id that is both idx_sessions_workspace and idx_sessions_folder_latest; for
  // an entry with no tied index the result is empty.
  for (const auto& s : kSchema) {
    if (s.needs_table != nullptr && std::string_view(s.needs_table) == m.table &&
        std::string_view(s.needs_column) == m.column) {
      out += s.sql;
      out += ";\n";
    }
  }
  return out;
}

// Whether the column of entry `m` is missing.
Result<bool> Missing(Connection& conn, const Migration& m) {
  // The table and column are prefixed to the error, so a failure names the entry being checked.
  auto exists = ColumnExists(conn, m.table, m.column);
  if (exists.err) {
    return Result<bool>::Fail(
        Error(fmt::format("check column {}.{}: {}", m.table, m.column, exists.err.message)));
  }
  return {!exists.value, {}};
}

// Whether any entry's column is missing.
Result<bool> MigrationsPending(Connection& conn) {
  for (const auto& m : kMigrations) {
    auto missing = Missing(conn, m);
    // Stops at the first missing column or the first error and returns that result as is, so true
    // means at least one entry needs work.
    if (missing.err || missing.value) return missing;
  }
  return {false, {}};
}

Error RunMigrations(Connection& conn) {
  // Each entry is checked again here, inside the caller's write transaction, because another
  // process may have added the column since MigrationsPending looked.
  for (const auto& m : kMigrations) {
    auto missing = Missing(conn, m);
    if (missing.err) return missing.err;
    if (!missing.value) continue;
    // The ALTER and the indexes that need its column go in one Exec, so each index is created as
    // soon as its column exists. The first failure stops the loop, and the caller rolls back the
    // whole transaction.
    std::string sql = std::string(m.sql) + ";\n" + IndexAfterMigration(m);
    if (Error err = conn.Exec(sql)) {
      return Error(fmt::format("migrate {}.{}: {}", m.table, m.column, err.message));
    }
  }
  return {};
}

// The word index of message texts: external content (the text is not stored
// twice), kept up to date by triggers on every write of a message, including
// the deletes that removing a session cascades to.
constexpr const char* kMessageSearch =
    "CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', "
    "content_rowid='rowid', tokenize='unicode61 remove_diacritics 2');\n"
    "CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN\n"
    "  INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content);\n"
    "END;\n"
    "CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN\n"
    "  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.rowid, "
    "old.content);\n"
    "END;\n"
    "CREATE TRIGGER messages_fts_update AFTER UPDATE OF content ON messages BEGIN\n"
    "  INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.rowid, "
    "old.content);\n"
    "  INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content);\n"
    "END;\n"
    // The messages stored before the index existed.
    "INSERT INTO messages_fts(messages_fts) VALUES ('rebuild');\n";

// True when sqlite_master lists a table named messages_fts. Whether Step returns a row is the
// answer; no column is read.
Result<bool> MessageSearchExists(Connection& conn) {
  auto st =
      conn.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages_fts'");
  if (st.err) return Result<bool>::Fail(st.err);
  auto row = st.value.Step();
  if (row.err) return Result<bool>::Fail(row.err);
  return {row.value, {}};
}

}  // namespace

Error CreateMessageSearch(Connection& conn) {
  // Fast path without a lock: an error or an index that already exists ends the call here. When
  // the table is already there, exists.err is empty, so no error is returned.
  auto exists = MessageSearchExists(conn);
  if (exists.err || exists.value) return exists.err;
  // Another process may be creating it at the same moment: checked again
  // under the write lock.
  Error err = conn.Exec("BEGIN IMMEDIATE");
  if (!err) {
    exists = MessageSearchExists(conn);
    err = exists.err;
    // The script creates the virtual table and its three triggers, then fills it from the messages
    // already stored, all inside this transaction.
    if (!err && !exists.value) err = conn.Exec(kMessageSearch);
  }
  // COMMIT runs only when every earlier step succeeded.
  if (!err) err = conn.Exec("COMMIT");
  // On any failure an open transaction is rolled back. If BEGIN itself failed no transaction is
  // open, and InTransaction keeps ROLLBACK from running.
  if (err && conn.InTransaction()) conn.Exec("ROLLBACK");
  return err;
}

// Refills messages_fts from the messages table. The statement fails when CreateMessageSearch has
// not yet made the index.
Error RebuildMessageSearch(Connection& conn) {
  return conn.Exec("INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')");
}

// Builds one script from kSchema and runs it in a single Exec. Every statement uses IF NOT EXISTS,
// so running it on a file that already has the tables and indexes changes nothing.
Error CreateTables(Connection& conn) {
  std::string script;
  for (const auto& s : kSchema) {
    if (s.needs_table != nullptr) {
      // An index tied to a column is dropped from the script only when its table exists without
      // that column. When the table is missing, or already has the column, the index stays in.
      auto lacks = TableLacksColumn(conn, s.needs_table, s.needs_column);
      if (lacks.err) return lacks.err;
      if (lacks.value) continue;  // an older file: MigrateSchema adds column and index
    }
    script += s.sql;
    script += ";\n";
  }
  return conn.Exec(script);
}

Error MigrateSchema(Connection& conn) {
  // Checked without a lock at every opening; a file that lacks a column is
  // upgraded in one write transaction that checks again, since another
  // process may be upgrading it at the same moment.
  auto pending = MigrationsPending(conn);
  if (pending.err || !pending.value) return pending.err;
  // Outside the transaction: inside one the pragma does nothing.
  if (Error err = conn.Exec("PRAGMA foreign_keys=OFF")) return err;
  Error err = conn.Exec("BEGIN IMMEDIATE");
  if (!err) err = RunMigrations(conn);
  if (!err) err = conn.Exec("COMMIT");
  if (err && conn.InTransaction()) conn.Exec("ROLLBACK");
  // Foreign keys are turned back on whatever happened before. A failure here is reported only when
  // nothing earlier failed, so the first error is the one returned.
  if (Error on = conn.Exec("PRAGMA foreign_keys=ON"); on && !err)
    err = Wrap("enable foreign keys", on);
  return err;
}

Result<bool> ColumnExists(Connection& conn, std::string_view table, std::string_view column) {
  // Reads table_info rows one by one and stops at the first name that matches. A table that does
  // not exist gives no rows and reads as false, not as an error.
  auto st = conn.Prepare(TableInfoSql(table));
  if (st.err) return Result<bool>::Fail(st.err);
  // Rows: cid, name, type, notnull, default value, pk.
  for (;;) {
    auto row = st.value.Step();
    if (row.err) return Result<bool>::Fail(row.err);
    if (!row.value) return {false, {}};
    if (st.value.Text(1) == column) return {true, {}};
  }
}

// Runs the same query as ColumnExists but keeps every name, in table order. An empty vector means
// the table has no columns, which TableLacksColumn takes as a missing table.
Result<std::vector<std::string>> ColumnNames(Connection& conn, std::string_view table) {
  using R = Result<std::vector<std::string>>;
  auto st = conn.Prepare(TableInfoSql(table));
  if (st.err) return R::Fail(st.err);
  std::vector<std::string> names;
  for (;;) {
    auto row = st.value.Step();
    if (row.err) return R::Fail(row.err);
    if (!row.value) return {std::move(names), {}};
    names.push_back(st.value.Text(1));
  }
}

}  // namespace zumi::db
