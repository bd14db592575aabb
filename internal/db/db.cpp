// Opening and closing the store, the schema and its migration, the connection pool and
// transactions.
#include "db/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/text.h"
#include "db/impl.h"

namespace tarnvelle::db {
namespace {

// Connections kept open for reuse; more may be open while many threads work at once.
constexpr size_t kMaxIdle = 16;

// The open transactions of this thread, innermost last: the store they belong to and the
// connection that carries them. Operations on that store from this thread join the transaction.
thread_local std::vector<std::pair<const DB::Impl*, sqlite::Conn*>> t_tx;

// The creation script: every table with the columns it has always had. Columns added later are
// brought in by kColumnSteps, so a new file and an upgraded one end with the same columns.
constexpr const char* kCreateTables[] = {
    R"(CREATE TABLE IF NOT EXISTS nodes (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('hub','observer','spoke')),
  iface TEXT NOT NULL DEFAULT '',
  public_ip TEXT NOT NULL DEFAULT '',
  endpoint TEXT NOT NULL DEFAULT '',
  token_hash BLOB,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  identity_pub BLOB,
  identity_version INTEGER NOT NULL DEFAULT 1,
  identity_grace INTEGER NOT NULL DEFAULT 0,
  identity_raw BLOB,
  prev_identity_pub BLOB,
  identity_grace_until INTEGER NOT NULL DEFAULT 0,
  endpoint_candidates TEXT NOT NULL DEFAULT '[]',
  advertised_routes TEXT NOT NULL DEFAULT '[]',
  exit_node INTEGER NOT NULL DEFAULT 0,
  exit_policy TEXT NOT NULL DEFAULT '',
  filtered_networks TEXT NOT NULL DEFAULT '[]',
  wg_pub TEXT NOT NULL DEFAULT '',
  wg_addr TEXT NOT NULL DEFAULT '',
  node_settings TEXT NOT NULL DEFAULT '{}',
  primary_hub TEXT NOT NULL DEFAULT '',
  endpoints TEXT NOT NULL DEFAULT '[]',
  exit_chain TEXT NOT NULL DEFAULT '',
  chain_path TEXT NOT NULL DEFAULT '',
  chains_capable INTEGER NOT NULL DEFAULT 0,
  leg_pub TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS peers (
  scope TEXT NOT NULL,
  iface TEXT NOT NULL,
  name TEXT NOT NULL,
  pubkey TEXT NOT NULL DEFAULT '',
  psk BLOB,
  allowed_ips TEXT NOT NULL DEFAULT '',
  endpoint TEXT NOT NULL DEFAULT '',
  keepalive INTEGER NOT NULL DEFAULT 25,
  state TEXT NOT NULL DEFAULT 'active' CHECK (state IN ('active','blocked')),
  note TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (scope, iface)
))",
    R"(CREATE TABLE IF NOT EXISTS interfaces (
  node TEXT NOT NULL,
  iface TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'obfuscated' CHECK (mode IN ('plain','obfuscated')),
  listen_port INTEGER NOT NULL DEFAULT 0,
  obfuscation TEXT NOT NULL DEFAULT '{}',
  obfuscation_next TEXT,
  obfuscation_epoch INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (node, iface)
))",
    R"(CREATE TABLE IF NOT EXISTS cluster_members (
  name TEXT PRIMARY KEY,
  identity_pub BLOB,
  roles TEXT NOT NULL DEFAULT '',
  joined_at TEXT NOT NULL,
  last_seen TEXT,
  endpoint TEXT NOT NULL DEFAULT '',
  accepted INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS cluster_invites (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code_hash BLOB,
  ttl INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  used_at TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS invites (
  token_hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('peer','cluster')),
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  cluster TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'obfuscated',
  ttl INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  used_at TEXT,
  revoked INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS pats (
  token_hash TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  ttl INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS status (
  peer TEXT PRIMARY KEY,
  ts TEXT NOT NULL,
  endpoint_observed TEXT NOT NULL DEFAULT '',
  latest_handshake INTEGER NOT NULL DEFAULT 0,
  rx INTEGER NOT NULL DEFAULT 0,
  tx INTEGER NOT NULL DEFAULT 0,
  active_exit TEXT NOT NULL DEFAULT '',
  exit_rtt REAL NOT NULL DEFAULT 0,
  preferred_exit TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  service TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  dataplane TEXT NOT NULL DEFAULT '',
  hub_active TEXT NOT NULL DEFAULT '',
  hub_rtt REAL NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))",
};

// The additive steps, in order. A step whose column is already there fails with "duplicate
// column"; that is the normal case on a current file and is passed over. Any other failure means
// the file cannot be brought up to date and stops the open.
struct ColumnStep {
  const char* sql;
  const char* failure;  // prefix of the error that stops the open
};
constexpr ColumnStep kColumnSteps[] = {
    {"ALTER TABLE invites ADD COLUMN mode TEXT NOT NULL DEFAULT 'obfuscated'", "migrate"},
    {"ALTER TABLE status ADD COLUMN dataplane TEXT NOT NULL DEFAULT ''", "migrate"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_status_peer ON status(peer)", "migrate"},
    {"ALTER TABLE status ADD COLUMN active_exit TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE status ADD COLUMN exit_rtt REAL NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE status ADD COLUMN preferred_exit TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE status ADD COLUMN version TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE status ADD COLUMN service TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE status ADD COLUMN platform TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE status ADD COLUMN hub_active TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE status ADD COLUMN hub_rtt REAL NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE cluster_members ADD COLUMN endpoint TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE cluster_members ADD COLUMN accepted INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN prev_identity_pub BLOB", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN identity_grace_until INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN identity_raw BLOB", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN exit_policy TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN filtered_networks TEXT NOT NULL DEFAULT '[]'", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN node_settings TEXT NOT NULL DEFAULT '{}'", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN removed INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN primary_hub TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN exit_chain TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN chain_path TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN chains_capable INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN leg_pub TEXT NOT NULL DEFAULT ''", "migrate"},
    {"ALTER TABLE status ADD COLUMN exit_probe_ok INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE status ADD COLUMN exit_probe_at INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE status ADD COLUMN internet_ok INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE status ADD COLUMN net_epoch INTEGER NOT NULL DEFAULT 0",
     "миграция status.net_epoch"},
    {"ALTER TABLE status ADD COLUMN net_epoch_at INTEGER NOT NULL DEFAULT 0",
     "миграция status.net_epoch_at"},
    {"ALTER TABLE status ADD COLUMN internet_at INTEGER NOT NULL DEFAULT 0", "migrate"},
    {"ALTER TABLE nodes ADD COLUMN endpoints TEXT NOT NULL DEFAULT '[]'", "migrate"},
};

// The change tokens: every write to a table other than `status` gives "replicated" a new random
// value, and so does every status write that adds or drops a row or changes a field the
// topology generator or the configuration fetch reads besides the loads. Triggers catch every
// writer of the file, this process's or another's, and a rolled-back write's token never comes
// back, so an unchanged token means an unchanged state.
constexpr const char* kTokenTables[] = {
    "nodes",           "peers",   "interfaces", "cluster_members",
    "cluster_invites", "invites", "pats",       "meta"};

base::Status CreateTokens(sqlite::Conn& c) {
  std::vector<std::string> sql = {
      "CREATE TABLE IF NOT EXISTS change_tokens (kind TEXT PRIMARY KEY, token BLOB NOT NULL)",
      "INSERT OR IGNORE INTO change_tokens VALUES ('replicated', randomblob(16)), "
      "('status', randomblob(16))",
  };
  const std::string bump_replicated =
      " BEGIN UPDATE change_tokens SET token = randomblob(16) WHERE kind = 'replicated'; END";
  for (const char* t : kTokenTables) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql.push_back(fmt::format("CREATE TRIGGER IF NOT EXISTS token_{}_{} AFTER {} ON {}{}", t, op,
                                op, t, bump_replicated));
    }
  }
  const std::string bump_status =
      " BEGIN UPDATE change_tokens SET token = randomblob(16) WHERE kind = 'status'; END";
  sql.push_back("CREATE TRIGGER IF NOT EXISTS token_status_insert AFTER INSERT ON status" +
                bump_status);
  sql.push_back("CREATE TRIGGER IF NOT EXISTS token_status_delete AFTER DELETE ON status" +
                bump_status);
  // The configuration fetch hands out the peers' network epochs, so they count too; the trigger
  // of older files, which missed them, gives way to this one.
  sql.push_back("DROP TRIGGER IF EXISTS token_status_update");
  sql.push_back(
      "CREATE TRIGGER IF NOT EXISTS token_status_fields AFTER UPDATE ON status WHEN "
      "OLD.peer IS NOT NEW.peer OR OLD.hub_active IS NOT NEW.hub_active OR "
      "OLD.net_epoch IS NOT NEW.net_epoch OR OLD.net_epoch_at IS NOT NEW.net_epoch_at OR "
      "OLD.internet_at IS NOT NEW.internet_at OR OLD.internet_ok IS NOT NEW.internet_ok" +
      bump_status);
  for (const auto& s : sql) {
    if (auto st = c.Exec(s.c_str()); !st) return base::Fail(st.error().Wrap("migrate"));
  }
  return base::Ok();
}

// The change log: the key of every row written in the tables the in-memory copy holds, appended
// by triggers in the writer's transaction (a renamed key logs its old name too). The oldest
// entries are pruned as new ones come; a reader that finds entries it had not seen pruned reads
// everything again. AUTOINCREMENT keeps positions rising even when the log is emptied.
constexpr int64_t kLogPruneEvery = 1024;
constexpr int64_t kLogKeep = 16384;

struct LoggedTable {
  const char* table;
  const char* key;  // the column whose value names what the reader re-reads
};
constexpr LoggedTable kLoggedTables[] = {
    {"nodes", "name"}, {"interfaces", "node"}, {"status", "peer"}};

base::Status CreateChangeLog(sqlite::Conn& c) {
  std::vector<std::string> sql = {
      "CREATE TABLE IF NOT EXISTS change_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
      "tbl TEXT NOT NULL, k1 TEXT NOT NULL)",
      fmt::format("CREATE TRIGGER IF NOT EXISTS log_prune AFTER INSERT ON change_log WHEN "
                  "NEW.seq % {} = 0 BEGIN DELETE FROM change_log WHERE seq <= NEW.seq - {}; END",
                  kLogPruneEvery, kLogKeep),
  };
  for (const auto& [t, k] : kLoggedTables) {
    auto log = [&](const char* row) {
      return fmt::format("INSERT INTO change_log (tbl, k1) VALUES ('{}', {}.{});", t, row, k);
    };
    sql.push_back(
        fmt::format("CREATE TRIGGER IF NOT EXISTS log_{0}_insert AFTER INSERT ON {0} "
                    "BEGIN {1} END",
                    t, log("NEW")));
    sql.push_back(
        fmt::format("CREATE TRIGGER IF NOT EXISTS log_{0}_delete AFTER DELETE ON {0} "
                    "BEGIN {1} END",
                    t, log("OLD")));
    sql.push_back(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS log_{0}_update AFTER UPDATE ON {0} BEGIN {1} "
        "INSERT INTO change_log (tbl, k1) SELECT '{0}', OLD.{2} WHERE OLD.{2} IS NOT NEW.{2}; END",
        t, log("NEW"), k));
  }
  for (const auto& s : sql) {
    if (auto st = c.Exec(s.c_str()); !st) return base::Fail(st.error().Wrap("migrate"));
  }
  return base::Ok();
}

base::Status Migrate(sqlite::Conn& c) {
  for (const char* sql : kCreateTables) {
    if (auto st = c.Exec(sql); !st) return base::Fail(st.error().Wrap("migrate"));
  }
  for (const auto& step : kColumnSteps) {
    auto st = c.Exec(step.sql);
    if (!st && !st.error().Contains("duplicate column")) {
      return base::Fail(st.error().Wrap(step.failure));
    }
  }
  if (auto st = CreateTokens(c); !st) return st;
  return CreateChangeLog(c);
}

base::Error Closed() { return base::Error("sql: database is closed"); }

}  // namespace

base::Error NoRows() {
  return base::Error("sql: no rows in result set", base::ErrorKind::kNotFound);
}

std::string Now() { return base::FormatRFC3339(base::Clock::now()); }

base::Error WrapErr(const base::Error& e) {
  if (e.IsNotFound()) return e;
  return e.Wrap("db");
}

Lease::~Lease() {
  if (owned_ != nullptr) impl_->Release(std::move(owned_));
}

base::Result<Lease> DB::Impl::Acquire() {
  for (auto it = t_tx.rbegin(); it != t_tx.rend(); ++it) {
    if (it->first == this) return Lease(it->second);
  }
  return AcquireOwn();
}

base::Result<Lease> DB::Impl::AcquireOwn() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return base::Fail(Closed());
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return Lease(this, std::move(c));
    }
  }
  auto c = Connect();
  if (!c) return base::Fail(c.error());
  return Lease(this, std::move(*c));
}

void DB::Impl::Release(std::unique_ptr<sqlite::Conn> c) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!closed && idle.size() < kMaxIdle) {
      idle.push_back(std::move(c));
      return;
    }
  }
  (void)c->Close();
}

base::Result<std::unique_ptr<sqlite::Conn>> DB::Impl::Connect() {
  auto c = sqlite::Conn::Open(path);
  if (c) FixModes();
  return c;
}

void DB::Impl::FixModes() const {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // A missing companion is normal (the engine removes the log when the last connection
    // closes) and comes back with the database file's mode.
    (void)::chmod((path + suffix).c_str(), 0600);
  }
}

base::Status DB::Impl::Tx(sqlite::Conn& c, const std::function<base::Status()>& f) {
  if (auto st = c.Begin(); !st) return st;
  t_tx.emplace_back(this, &c);
  auto st = f();
  t_tx.pop_back();
  if (!st) {
    c.Rollback();
    return st;
  }
  return c.Commit();
}

base::Status DB::Impl::ReadTx(const std::function<base::Status()>& f) {
  auto lease = AcquireOwn();
  if (!lease) return base::Fail(lease.error());
  sqlite::Conn& c = lease->conn();
  // A deferred transaction takes no lock; its first read fixes the state every later read sees.
  if (auto st = c.Run("BEGIN"); !st) return st;
  t_tx.emplace_back(this, &c);
  auto st = f();
  t_tx.pop_back();
  // Ending a read transaction cannot lose anything; the pooled connection must not keep it open.
  if (auto end = c.Run("COMMIT"); !end) {
    (void)c.Run("ROLLBACK");
    if (st) return end;
  }
  return st;
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() { (void)Close(); }

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  if (path.empty()) return base::Fail("open db: empty path");
  // The file holds keys and token hashes: create it for the daemon's user alone, whatever the
  // umask. A failure here shows again, with the engine's words, when the engine opens it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  auto impl = std::make_unique<Impl>(path);
  auto conn = impl->Connect();
  if (!conn) return base::Fail(conn.error().Wrap("migrate"));
  if (auto st = Migrate(**conn); !st) return base::Fail(st.error());
  impl->FixModes();
  impl->Release(std::move(*conn));
  return std::unique_ptr<DB>(new DB(std::move(impl)));
}

base::Status DB::Close() {
  std::vector<std::unique_ptr<sqlite::Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    conns.swap(impl_->idle);
  }
  base::Status result = base::Ok();
  for (auto& c : conns) {
    if (auto st = c->Close(); !st && result) result = st;
  }
  return result;
}

base::Status DB::InTx(const std::function<base::Status(DB&)>& fn) {
  auto lease = impl_->Acquire();
  if (!lease) return base::Fail(WrapErr(lease.error()));
  // Errors of `fn` come from the store's own operations and are already in their final form;
  // only the transaction's own statements need the prefix.
  bool fn_failed = false;
  auto st = impl_->Tx(lease->conn(), [&]() {
    auto r = fn(*this);
    fn_failed = !r;
    return r;
  });
  if (!st && !fn_failed) return Wrap(st);
  return st;
}

}  // namespace tarnvelle::db
