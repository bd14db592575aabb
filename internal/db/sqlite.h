// A thin RAII layer over the SQLite C API for the store's own use: a connection that applies
// the store's pragmas and keeps its prepared statements, and a statement handle that binds
// parameters and reads columns. A Conn is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "db/records.h"

namespace tarnvelle::db::sqlite {

class Conn;

// A prepared statement borrowed from its connection's cache; reset and unbound when the handle
// goes away, so the next user starts clean.
class Stmt {
 public:
  Stmt(Conn* conn, sqlite3_stmt* s) : conn_(conn), s_(s) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based. Text and blobs are bound without a copy: the caller keeps them alive
  // until the statement has been stepped.
  void Bind(int i, std::string_view v);
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  void Bind(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void Bind(int i, int64_t v);
  void Bind(int i, uint64_t v) { Bind(i, static_cast<int64_t>(v)); }
  void Bind(int i, int v) { Bind(i, static_cast<int64_t>(v)); }
  void Bind(int i, bool v) { Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  void Bind(int i, double v);
  void Bind(int i, const Bytes& v);  // empty: NULL
  void BindNull(int i);

  template <typename... Args>
  void BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
  }

  // true when a row is ready, false when done; the engine's error otherwise.
  base::Result<bool> Step();
  // Steps to the end; for statements that return no rows.
  base::Status Exec();

  std::string Text(int col) const;  // NULL: empty
  int64_t Int(int col) const;
  uint64_t Uint(int col) const { return static_cast<uint64_t>(Int(col)); }
  bool Flag(int col) const { return Int(col) == 1; }
  double Real(int col) const;
  Bytes Blob(int col) const;  // NULL: empty

 private:
  Conn* conn_;
  sqlite3_stmt* s_;
};

class Conn {
 public:
  // Opens the file (creating it) and applies, in this order: WAL journal, synchronous NORMAL,
  // WAL auto-checkpoint 100 pages, busy timeout 5000 ms, foreign keys on.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  // Finalizes the cached statements and closes the handle; the engine's error, if any.
  base::Status Close();
  Conn& operator=(const Conn&) = delete;

  // Prepares `sql` once per connection; the text must outlive the connection (a literal).
  base::Result<Stmt> Prepare(const char* sql);
  // Runs one or more statements that return nothing of interest.
  base::Status Exec(const char* sql);
  // Runs one statement that returns nothing of interest, prepared once like Prepare's: for the
  // transaction statements every read and write runs, which would otherwise be parsed each time.
  base::Status Run(const char* sql);
  // Rows changed by the last statement.
  int64_t Changes() const;

  // Transaction nesting on this connection: the outermost level is BEGIN IMMEDIATE / COMMIT,
  // inner levels are savepoints.
  base::Status Begin();
  base::Status Commit();
  void Rollback();

  base::Error LastError() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  int tx_depth_ = 0;
};

}  // namespace tarnvelle::db::sqlite
