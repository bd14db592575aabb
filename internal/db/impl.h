// Internals shared by the store's source files: the connection pool, the binding of a thread's
// open transaction to its connection, and the error convention.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "db/sqlite.h"

namespace tarnvelle::db {

// The engine's no-row condition of a single-row read.
base::Error NoRows();

// The current time as the store writes it: UTC RFC 3339, whole seconds, "Z".
std::string Now();

// "db: " before every error except the no-row condition.
base::Error WrapErr(const base::Error& e);
inline base::Status Wrap(base::Status st) {
  if (st) return st;
  return base::Fail(WrapErr(st.error()));
}
template <typename T>
base::Result<T> Wrap(base::Result<T> r) {
  if (r) return r;
  return base::Fail(WrapErr(r.error()));
}

// A connection borrowed from the pool (or the thread's transaction connection) for one
// operation; returned to the pool when it goes away.
class Lease {
 public:
  Lease(DB::Impl* impl, std::unique_ptr<sqlite::Conn> owned)
      : impl_(impl), owned_(std::move(owned)), conn_(owned_.get()) {}
  explicit Lease(sqlite::Conn* borrowed) : conn_(borrowed) {}
  Lease(Lease&&) = default;
  ~Lease();
  sqlite::Conn& conn() { return *conn_; }

 private:
  DB::Impl* impl_ = nullptr;
  std::unique_ptr<sqlite::Conn> owned_;
  sqlite::Conn* conn_;
};

struct DB::Impl {
  explicit Impl(std::string p) : path(std::move(p)) {}

  // A connection for the calling thread: its open transaction's when it has one on this store,
  // else an idle pooled one, else a new one.
  base::Result<Lease> Acquire();
  // An idle pooled connection or a new one, never the thread's transaction connection.
  base::Result<Lease> AcquireOwn();
  void Release(std::unique_ptr<sqlite::Conn> c);
  base::Result<std::unique_ptr<sqlite::Conn>> Connect();
  // Gives the file and its companions mode 0600.
  void FixModes() const;

  // Runs `f` on one connection inside a transaction (a savepoint when one is already open).
  base::Status Tx(sqlite::Conn& c, const std::function<base::Status()>& f);
  // Runs `f` in a read transaction on a connection of its own, which every operation of this
  // store that `f` calls on this thread uses: they all see one committed state of the file.
  base::Status ReadTx(const std::function<base::Status()>& f);

  const std::string path;
  std::mutex mu;  // guards idle and closed
  std::vector<std::unique_ptr<sqlite::Conn>> idle;
  bool closed = false;

  std::mutex mirror_mu;  // guards mirror
  std::shared_ptr<const Mirror> mirror;
};

// Runs `f(conn)` on a leased connection of `impl`.
template <typename F>
auto WithConn(DB::Impl& impl, F&& f) -> decltype(f(std::declval<sqlite::Conn&>())) {
  auto lease = impl.Acquire();
  if (!lease) return base::Fail(lease.error());
  return f(lease->conn());
}

// Prepares and runs one statement with the given parameters.
template <typename... Args>
base::Status ExecSQL(sqlite::Conn& c, const char* sql, const Args&... args) {
  auto st = c.Prepare(sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(args...);
  return st->Exec();
}

// Reads every row of `sql` with `read(stmt)`.
template <typename T, typename Read, typename... Args>
base::Result<std::vector<T>> QueryAll(sqlite::Conn& c, const char* sql, Read read,
                                      const Args&... args) {
  auto st = c.Prepare(sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(args...);
  std::vector<T> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    out.push_back(read(*st));
  }
}

// Reads the first row of `sql`, or the no-row condition.
template <typename T, typename Read, typename... Args>
base::Result<T> QueryOne(sqlite::Conn& c, const char* sql, Read read, const Args&... args) {
  auto st = c.Prepare(sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(args...);
  auto row = st->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(NoRows());
  return read(*st);
}

}  // namespace tarnvelle::db
