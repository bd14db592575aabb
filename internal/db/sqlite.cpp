/*
 * Wraps one SQLite connection with a cache of prepared statements and nested transactions.
 * Conn::Prepare lends a cached statement as a Stmt, whose values are bound and whose rows are read
 * after each Step; its destructor makes the statement ready for the next use. Begin, Commit and
 * Rollback share a depth counter, where the outermost level is a real transaction and the inner
 * ones are savepoints. Each Begin that succeeds needs one Commit or Rollback.
 */
#include "db/sqlite.h"

#include <fmt/format.h>

namespace tarnvelle::db::sqlite {

// Resets instead of finalizing, because the cache in Conn owns the statement. Clearing the
// bindings drops pointers to the caller's memory.
Stmt::~Stmt() {
  if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

void Stmt::Bind(int i, std::string_view v) {
  // The engine takes a null pointer for SQL NULL, which a default-constructed view carries; an
  // empty text must stay empty text, or NOT NULL columns refuse it.
  const char* p = v.data() != nullptr ? v.data() : "";
  // SQLITE_STATIC means no copy is made, so the caller's text must stay alive and unchanged until
  // the statement is done.
  sqlite3_bind_text(s_, i, p, static_cast<int>(v.size()), SQLITE_STATIC);
}
void Stmt::Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
void Stmt::Bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
void Stmt::Bind(int i, const Bytes& v) {
  if (v.empty()) {
    sqlite3_bind_null(s_, i);
  } else {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
}
void Stmt::BindNull(int i) { sqlite3_bind_null(s_, i); }

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(conn_->LastError());
}

base::Status Stmt::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Ok();
  }
}

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  if (p == nullptr) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size. It also keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(s_, col); }
Bytes Stmt::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  if (p == nullptr) return {};
  return Bytes(p, p + sqlite3_column_bytes(s_, col));
}

namespace {

// The engine's allocation statistics are counted under one process-wide lock that every
// allocation of every connection takes; with the store's writer and its readers on several
// threads, that lock is where they queue. Nothing here reads the statistics. The setting only
// takes before the engine starts, so it is made once, before the first connection opens.
void ConfigureEngine() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  ConfigureEngine();
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle. Its message is copied before the handle is closed.
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return base::Fail(msg);
  }
  std::unique_ptr<Conn> c(new Conn(raw));
  sqlite3_extended_result_codes(raw, 1);
  static const char* const kPragmas[] = {
      "PRAGMA journal_mode=WAL",  "PRAGMA synchronous=NORMAL", "PRAGMA wal_autocheckpoint=100",
      "PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=ON",
  };
  for (const char* p : kPragmas) {
    if (auto st = c->Exec(p); !st) return base::Fail(st.error());
  }
  return c;
}

Conn::~Conn() { (void)Close(); }

base::Status Conn::Close() {
  if (db_ == nullptr) return base::Ok();
  // Statements go first, because sqlite3_close refuses while one is still open.
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return base::Fail(msg);
  }
  db_ = nullptr;
  return base::Ok();
}

// Two live Stmts from the same cache entry would share bindings and position, so finish one before
// preparing it again.
base::Result<Stmt> Conn::Prepare(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return Stmt(this, it->second);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return base::Fail(LastError());
  }
  stmts_.emplace(sql, s);
  return Stmt(this, s);
}

base::Status Conn::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return base::Fail(msg);
  }
  return base::Ok();
}

base::Status Conn::Run(const char* sql) {
  auto st = Prepare(sql);
  if (!st) return base::Fail(st.error());
  return st->Exec();
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

base::Status Conn::Begin() {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not midway.
  auto st = tx_depth_ == 0 ? Run("BEGIN IMMEDIATE")
                           : Exec(fmt::format("SAVEPOINT tv_sp{}", tx_depth_).c_str());
  if (!st) return st;
  ++tx_depth_;
  return base::Ok();
}

base::Status Conn::Commit() {
  // Lowered first so that the name matches Begin: at depth 2 this releases tv_sp1.
  --tx_depth_;
  auto st =
      tx_depth_ == 0 ? Run("COMMIT") : Exec(fmt::format("RELEASE tv_sp{}", tx_depth_).c_str());
  if (!st) {
    // Rollback lowers the depth itself, so it is restored first.
    ++tx_depth_;
    Rollback();
    return st;
  }
  return base::Ok();
}

void Conn::Rollback() {
  --tx_depth_;
  if (tx_depth_ == 0) {
    (void)Run("ROLLBACK");
  } else {
    // ROLLBACK TO undoes the changes but keeps the savepoint, so RELEASE has to remove it.
    std::string sql = fmt::format("ROLLBACK TO tv_sp{0}; RELEASE tv_sp{0}", tx_depth_);
    (void)Exec(sql.c_str());
  }
}

base::Error Conn::LastError() const { return base::Error(sqlite3_errmsg(db_)); }

}  // namespace tarnvelle::db::sqlite
