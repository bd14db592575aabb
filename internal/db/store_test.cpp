// Opening, schema, migration, file modes, the error convention and transactions.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "db/sqlite.h"
#include "db/store_fixture.h"

namespace tarnvelle::db {
namespace {

using testing::Columns;
using testing::RawColumn;
using testing::RawExec;
using testing::StoreTest;
using testing::TempDir;
using Names = std::vector<std::string>;

// The column order of a newly created file, compared as a whole list, so a column that moves fails
// the test just like one that is missing. A file upgraded from the old schema has the same 30
// columns in another order: identity_raw comes before prev_identity_pub here and after
// identity_grace_until there. A query that reads nodes by position must therefore name its
// columns, since SELECT * gives different positions on the two kinds of file.
const Names kNodeColumns = {"name",
                            "role",
                            "iface",
                            "public_ip",
                            "endpoint",
                            "token_hash",
                            "enabled",
                            "created_at",
                            "updated_at",
                            "identity_pub",
                            "identity_version",
                            "identity_grace",
                            "identity_raw",
                            "prev_identity_pub",
                            "identity_grace_until",
                            "endpoint_candidates",
                            "advertised_routes",
                            "exit_node",
                            "exit_policy",
                            "filtered_networks",
                            "wg_pub",
                            "wg_addr",
                            "node_settings",
                            "primary_hub",
                            "endpoints",
                            "exit_chain",
                            "chain_path",
                            "chains_capable",
                            "leg_pub",
                            "removed"};
// The same rule holds for status: dataplane follows platform in a new file but comes directly
// after tx in an upgraded one.
const Names kStatusColumns = {"peer",
                              "ts",
                              "endpoint_observed",
                              "latest_handshake",
                              "rx",
                              "tx",
                              "active_exit",
                              "exit_rtt",
                              "preferred_exit",
                              "version",
                              "service",
                              "platform",
                              "dataplane",
                              "hub_active",
                              "hub_rtt",
                              "exit_probe_ok",
                              "exit_probe_at",
                              "internet_ok",
                              "net_epoch",
                              "net_epoch_at",
                              "internet_at"};

TEST_F(StoreTest, NewFileHasTheSchemaInColumnOrder) {
  // Ordering by the rowid of sqlite_master gives the order of creation. SQLite makes
  // sqlite_sequence itself, together with the first AUTOINCREMENT table, so it belongs in the
  // list.
  EXPECT_EQ(RawColumn(path_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (Names{"nodes", "peers", "interfaces", "cluster_members", "cluster_invites", "invites",
                   "pats", "status", "meta", "change_tokens", "change_log", "sqlite_sequence"}));
  EXPECT_EQ(Columns(path_, "nodes"), kNodeColumns);
  EXPECT_EQ(Columns(path_, "status"), kStatusColumns);
  EXPECT_EQ(Columns(path_, "peers"),
            (Names{"scope", "iface", "name", "pubkey", "psk", "allowed_ips", "endpoint",
                   "keepalive", "state", "note"}));
  EXPECT_EQ(Columns(path_, "interfaces"),
            (Names{"node", "iface", "mode", "listen_port", "obfuscation", "obfuscation_next",
                   "obfuscation_epoch"}));
  EXPECT_EQ(Columns(path_, "cluster_members"), (Names{"name", "identity_pub", "roles", "joined_at",
                                                      "last_seen", "endpoint", "accepted"}));
  EXPECT_EQ(Columns(path_, "invites"), (Names{"token_hash", "kind", "name", "role", "cluster",
                                              "mode", "ttl", "created_at", "used_at", "revoked"}));
  EXPECT_EQ(Columns(path_, "pats"), (Names{"token_hash", "name", "ttl", "created_at", "revoked"}));
  // SQLite's automatic indexes for PRIMARY KEY and UNIQUE constraints have a NULL sql column, so
  // the filter leaves the indexes that were created by a statement.
  EXPECT_EQ(RawColumn(path_,
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                      "tbl_name = 'status' AND sql IS NOT NULL"),
            (Names{"idx_status_peer"}));
  EXPECT_EQ(RawColumn(path_, "PRAGMA journal_mode"), (Names{"wal"}));

  // A second open of a current file changes nothing.
  ASSERT_TRUE(db_->Close());
  // The column steps meet columns that are already there on this open. It must succeed and leave
  // both lists as they were, without repeated or reordered columns.
  auto again = DB::Open(path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Columns(path_, "nodes"), kNodeColumns);
  EXPECT_EQ(Columns(path_, "status"), kStatusColumns);
}

TEST(StoreConn, AppliesPragmasOnEveryConnection) {
  TempDir dir;
  auto c = sqlite::Conn::Open(dir.File("x.db"));
  ASSERT_TRUE(c) << c.error().text();
  // Reads the first column of the first row. The text is copied into a string before the statement
  // handle is destroyed and resets the statement. The argument must be a literal, because Prepare
  // needs text that outlives the connection.
  auto value = [&](const char* sql) {
    auto st = (*c)->Prepare(sql);
    EXPECT_TRUE(st);
    // value_or(false) turns an engine error into the same failure as a missing row, so Text is
    // expected to run on a ready row.
    EXPECT_TRUE(st->Step().value_or(false)) << sql;
    return st->Text(0);
  };
  EXPECT_EQ(value("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(value("PRAGMA wal_autocheckpoint"), "100");
  EXPECT_EQ(value("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(value("PRAGMA foreign_keys"), "1");
  // The engine counts no allocation statistics: their process-wide lock would make every
  // connection's allocations queue behind each other. (The count stays 0 only when it is off.)
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(StoreOpen, FilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  std::string path = dir.File("state.db");
  // With a umask of 0 the process removes no permission bits, so the modes found below come from
  // the store and not from the environment of the test run. The umask is shared by the whole
  // process, so it is put back right after the open and before an assertion can leave the test.
  mode_t old = umask(0);
  auto db = DB::Open(path);
  umask(old);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->MetaSet("k", "v"));  // a write keeps the log and its index in place
  // The store has to be still open here: SQLite normally deletes the -wal and -shm files when the
  // last connection closes. The empty suffix checks the database file itself.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st;
    ASSERT_EQ(stat((path + suffix).c_str(), &st), 0) << suffix;
    // The mask drops the file type bits from st_mode and keeps the permissions, so the value can
    // be compared with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  // A file left readable by others is tightened at the next open.
  ASSERT_TRUE((*db)->Close());
  // Gives group and others read access on the closed file. The next open has to bring 0644 back to
  // 0600 on a file it did not create.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(DB::Open(path));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The tables as the first version of the system created them, before any column step.
constexpr const char* kOldSchema = R"(
CREATE TABLE nodes (name TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('hub','observer','spoke')),
  iface TEXT NOT NULL DEFAULT '', public_ip TEXT NOT NULL DEFAULT '',
  endpoint TEXT NOT NULL DEFAULT '', token_hash BLOB, enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, identity_pub BLOB,
  identity_version INTEGER NOT NULL DEFAULT 1, identity_grace INTEGER NOT NULL DEFAULT 0,
  endpoint_candidates TEXT NOT NULL DEFAULT '[]', advertised_routes TEXT NOT NULL DEFAULT '[]',
  exit_node INTEGER NOT NULL DEFAULT 0, wg_pub TEXT NOT NULL DEFAULT '',
  wg_addr TEXT NOT NULL DEFAULT '');
CREATE TABLE peers (scope TEXT NOT NULL, iface TEXT NOT NULL, name TEXT NOT NULL,
  pubkey TEXT NOT NULL DEFAULT '', psk BLOB, allowed_ips TEXT NOT NULL DEFAULT '',
  endpoint TEXT NOT NULL DEFAULT '', keepalive INTEGER NOT NULL DEFAULT 25,
  state TEXT NOT NULL DEFAULT 'active' CHECK (state IN ('active','blocked')),
  note TEXT NOT NULL DEFAULT '', PRIMARY KEY (scope, iface));
CREATE TABLE cluster_members (name TEXT PRIMARY KEY, identity_pub BLOB,
  roles TEXT NOT NULL DEFAULT '', joined_at TEXT NOT NULL, last_seen TEXT);
CREATE TABLE invites (token_hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('peer','cluster')), name TEXT NOT NULL,
  role TEXT NOT NULL, cluster TEXT NOT NULL DEFAULT '', ttl INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, used_at TEXT, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE status (peer TEXT PRIMARY KEY, ts TEXT NOT NULL,
  endpoint_observed TEXT NOT NULL DEFAULT '', latest_handshake INTEGER NOT NULL DEFAULT 0,
  rx INTEGER NOT NULL DEFAULT 0, tx INTEGER NOT NULL DEFAULT 0);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO nodes (name, role, public_ip, enabled, created_at, updated_at, wg_pub)
  VALUES ('h1', 'hub', '203.0.113.1', 1, '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', 'K1=');
INSERT INTO cluster_members (name, roles, joined_at) VALUES ('h1', 'hub', '2024-01-01T00:00:00Z');
INSERT INTO invites (token_hash, kind, name, role, created_at)
  VALUES ('abc', 'peer', 's1', 'spoke', '2024-01-01T00:00:00Z');
INSERT INTO status (peer, ts, rx) VALUES ('node:h1', '2024-01-01T00:00:00Z', 42);
INSERT INTO meta VALUES ('cluster.name', 'c1');
)";

// Builds a file with the old tables and one row in several of them, opens it through the store and
// then checks three things: the column order after the steps, the old values, and the defaults
// that the added columns give to old rows.
TEST(StoreMigrate, OldFileGainsColumnsAndKeepsRows) {
  TempDir dir;
  std::string path = dir.File("state.db");
  RawExec(path, kOldSchema);
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().text();

  // Added columns follow the old ones in the order of the steps.
  EXPECT_EQ(Columns(path, "nodes"), (Names{"name",
                                           "role",
                                           "iface",
                                           "public_ip",
                                           "endpoint",
                                           "token_hash",
                                           "enabled",
                                           "created_at",
                                           "updated_at",
                                           "identity_pub",
                                           "identity_version",
                                           "identity_grace",
                                           "endpoint_candidates",
                                           "advertised_routes",
                                           "exit_node",
                                           "wg_pub",
                                           "wg_addr",
                                           "prev_identity_pub",
                                           "identity_grace_until",
                                           "identity_raw",
                                           "exit_policy",
                                           "filtered_networks",
                                           "node_settings",
                                           "removed",
                                           "primary_hub",
                                           "exit_chain",
                                           "chain_path",
                                           "chains_capable",
                                           "leg_pub",
                                           "endpoints"}));
  // The six old columns come first, and dataplane is the first one added. That is the one
  // difference in order from a new file.
  EXPECT_EQ(Columns(path, "status"), (Names{"peer",
                                            "ts",
                                            "endpoint_observed",
                                            "latest_handshake",
                                            "rx",
                                            "tx",
                                            "dataplane",
                                            "active_exit",
                                            "exit_rtt",
                                            "preferred_exit",
                                            "version",
                                            "service",
                                            "platform",
                                            "hub_active",
                                            "hub_rtt",
                                            "exit_probe_ok",
                                            "exit_probe_at",
                                            "internet_ok",
                                            "net_epoch",
                                            "net_epoch_at",
                                            "internet_at"}));
  // Both tables are checked by their last column. In a new file mode stands between cluster and
  // ttl; here it is at the end because it was added to an existing table.
  EXPECT_EQ(Columns(path, "cluster_members").back(), "accepted");
  EXPECT_EQ(Columns(path, "invites").back(), "mode");
  // Tables the old file lacked are created.
  EXPECT_EQ(Columns(path, "interfaces").size(), 7u);

  auto n = (*db)->GetNode("h1");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->PublicIP, "203.0.113.1");
  EXPECT_EQ(n->WGPub, "K1=");
  EXPECT_EQ(n->CreatedAt, "2024-01-01T00:00:00Z");
  // The old row was inserted before this column existed, so the value is the default of the added
  // column. It has to be valid JSON of the right shape, an object here and arrays for the two
  // fields below, rather than an empty string.
  EXPECT_EQ(n->NodeSettings, "{}");
  EXPECT_EQ(n->Endpoints, "[]");
  EXPECT_EQ(n->FilteredNetworks, "[]");
  EXPECT_FALSE(n->Removed);
  auto inv = (*db)->GetInvite("abc");
  ASSERT_TRUE(inv);
  // The old invite has no mode, so it takes the default of the added column.
  EXPECT_EQ(inv->Mode, "obfuscated");
  auto st = (*db)->GetStatus("node:h1");
  ASSERT_TRUE(st);
  // The counter was written before the upgrade and must survive it, while net_epoch, added by a
  // step, starts at 0 for the same row.
  EXPECT_EQ(st->Rx, 42u);
  EXPECT_EQ(st->NetEpoch, 0u);
  EXPECT_EQ((*db)->MetaGet("cluster.name").value(), "c1");
  auto members = (*db)->ListClusterMembers();
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  // A member recorded before the accepted column existed is read as not accepted; the upgrade does
  // not infer acceptance from the row being there.
  EXPECT_FALSE((*members)[0].Accepted);
  // The upgraded file takes whole records like a new one.
  Node s{.Name = "s1", .Role = "spoke", .Endpoints = R"([{"address":"a"}])"};
  // This write goes through the old table's own CHECK on role, which the upgrade has to leave
  // compatible, and fills endpoints, the last column added.
  EXPECT_TRUE((*db)->PutNode(s));
}

// A status table one column short of the engine's limit, with every column up to internet_ok
// already present: net_epoch still fits, and the step that adds net_epoch_at is the first to
// fail, for a reason other than an existing column.
std::string FullStatusTable() {
  sqlite3* probe = nullptr;
  sqlite3_open(":memory:", &probe);
  // Passing -1 asks for the current limit without changing it. Reading the limit at run time keeps
  // the test correct for an SQLite library built with another value.
  int limit = sqlite3_limit(probe, SQLITE_LIMIT_COLUMN, -1);
  sqlite3_close(probe);
  std::string sql =
      "CREATE TABLE status (peer TEXT PRIMARY KEY, ts TEXT NOT NULL, endpoint_observed TEXT, "
      "latest_handshake INTEGER, rx INTEGER, tx INTEGER, active_exit TEXT, exit_rtt REAL, "
      "preferred_exit TEXT, version TEXT, service TEXT, platform TEXT, dataplane TEXT, "
      "hub_active TEXT, hub_rtt REAL, exit_probe_ok INTEGER, exit_probe_at INTEGER, "
      "internet_ok INTEGER";
  // The statement above has 18 columns, so the fillers are numbered from 18 and bring the total to
  // limit - 1. With a limit of 2000 they run from filler18 to filler1998, which is 1981 columns
  // and 1999 in all; net_epoch is then the 2000th and net_epoch_at would be the 2001st. A column
  // added to the list above must raise the starting number by one.
  for (int i = 18; i < limit - 1; ++i) sql += ", filler" + std::to_string(i) + " INTEGER";
  return sql + ");";
}

// An open may pass over a column that already exists, but other errors must end it and reach the
// caller. Each case sets up one such error and names the exact text expected, prefix included.
TEST(StoreMigrate, RealFailuresStopTheOpen) {
  struct Case {
    // Besides labelling failures, this text selects the path in the loop below, so rewording the
    // first case means changing the comparison there too.
    const char* why;
    std::function<void(const std::string& path)> arrange;
    const char* want;
  } cases[] = {
      {"a missing directory", [](const std::string&) {}, "migrate: unable to open database file"},
      {"a file that is no database",
       [](const std::string& path) { std::ofstream(path) << std::string(8192, 'x'); },
       "migrate: file is not a database"},
      {"a column step on a table that cannot take it (not a duplicate column)",
       [](const std::string& path) {
         // ALTER TABLE refuses to add a column to a view, with a message that differs from the one
         // for a duplicate column. A step that ignored all errors would let this open succeed.
         RawExec(path,
                 "CREATE TABLE base_status (peer TEXT, ts TEXT);"
                 "CREATE VIEW status AS SELECT * FROM base_status;");
       },
       "migrate: Cannot add a column to a view"},
      {"the net_epoch_at step failing for another reason",
       [](const std::string& path) { RawExec(path, FullStatusTable()); },
       "миграция status.net_epoch_at: too many columns on sqlite_altertab_status"},
  };
  // The messages are compared in full. The name sqlite_altertab_status in the last one is SQLite's
  // internal table name while it alters status, so that part of the text belongs to the engine.
  for (const auto& c : cases) {
    TempDir dir;
    // SQLite creates a missing file but no missing directory, so a path below the absent none
    // directory cannot be opened. Converting why to a string makes this a comparison of contents
    // and not of pointers.
    std::string path = std::string(c.why) == "a missing directory" ? dir.File("none/state.db")
                                                                   : dir.File("state.db");
    c.arrange(path);
    auto db = DB::Open(path);
    ASSERT_FALSE(db) << c.why;
    EXPECT_EQ(db.error().text(), c.want) << c.why;
  }
  // After the net_epoch_at failure no later step ran.
  TempDir dir;
  // The case is set up again because the loop's directories are removed at the end of each pass.
  std::string path = dir.File("state.db");
  RawExec(path, FullStatusTable());
  ASSERT_FALSE(DB::Open(path));
  // net_epoch was not in the table as arranged, so finding it last shows that a step which
  // succeeded stays in the file even though the open failed. A later open has to cope with such a
  // partly upgraded table.
  EXPECT_EQ(Columns(path, "status").back(), "net_epoch");
}

// Pins the three forms an error can take: a missing row has a fixed text and answers IsNotFound,
// an engine error on a record operation starts with "db: ", and meta operations pass the engine's
// text on as it is. Callers that match on these texts depend on all three.
TEST_F(StoreTest, ErrorConvention) {
  auto missing = db_->GetNode("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
  EXPECT_TRUE(missing.error().IsNotFound());
  // The braced list holds copies of the errors, so they stay valid in the loop after the results
  // they came from are gone.
  for (auto err : {db_->GetStatus("x").error(), db_->GetClusterMember("x").error(),
                   db_->GetInvite("x").error(), db_->GetPATByHash("x").error(),
                   db_->GetPATByName("x").error()}) {
    EXPECT_TRUE(err.IsNotFound()) << err.text();
    EXPECT_EQ(err.text(), "sql: no rows in result set");
  }
  // A meta key that is absent is no error.
  EXPECT_EQ(db_->MetaGet("absent").value(), "");

  // The role is rejected by the table's CHECK constraint. SQLite adds details of the constraint to
  // its message, hence the comparison of the beginning alone.
  Node bad{.Name = "x", .Role = "king"};
  auto st = db_->PutNode(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("db: CHECK constraint failed")) << st.error().text();
  EXPECT_FALSE(st.error().IsNotFound());

  ASSERT_TRUE(db_->Close());
  // Operations on a closed store return an error that keeps the same prefix rules as an open one.
  EXPECT_EQ(db_->ListNodes().error().text(), "db: sql: database is closed");
  EXPECT_EQ(db_->GetNode("x").error().text(), "db: sql: database is closed");
  // Meta operations report the engine's error without the prefix.
  EXPECT_EQ(db_->MetaSet("k", "v").error().text(), "sql: database is closed");
  EXPECT_EQ(db_->MetaGet("k").error().text(), "sql: database is closed");
  // Closing a second time succeeds, so cleanup code may call Close without tracking whether it
  // already ran.
  EXPECT_TRUE(db_->Close());
}

TEST_F(StoreTest, MetaWithPrefixListsExactlyThePrefixedKeys) {
  // The keys are listed in byte order because the expected result is built in this order and
  // compared as a sequence. The last key has 0xFF bytes after the prefix, which an upper bound
  // made by appending one high byte could miss.
  const std::vector<std::string> inside = {"cc.", "cc.a", "cc.a.next", "cc.\xff\xff"};
  // The close neighbours matter most: '-', '.' and '/' are the bytes 0x2D, 0x2E and 0x2F, so "cc-"
  // lies just below the prefix and "cc/" is the first key above its range. An inclusive upper
  // bound would let "cc/" in.
  const std::vector<std::string> outside = {"cc", "cc-", "cc/", "cd.", "cb.z", "c"};
  for (const auto& k : inside) ASSERT_TRUE(db_->MetaSet(k, "v:" + k));
  for (const auto& k : outside) ASSERT_TRUE(db_->MetaSet(k, "x"));
  auto got = db_->ListMetaWithPrefix("cc.");
  ASSERT_TRUE(got) << got.error().text();
  std::vector<MetaEntry> want;
  for (const auto& k : inside) want.emplace_back(k, "v:" + k);
  EXPECT_EQ(*got, want);

  // A prefix ending in 0xFF bytes has no upper key of the same length.
  ASSERT_TRUE(db_->MetaSet("z\xff", "1"));
  ASSERT_TRUE(db_->MetaSet("z\xff\x01", "2"));
  // Raising the last byte of the prefix would wrap 0xFF to 0x00 and give a bound below the prefix.
  // Dropping that byte and raising 'z' (0x7A) instead gives "{" (0x7B), so this key sits exactly
  // on the bound and must be left out.
  ASSERT_TRUE(db_->MetaSet("{", "3"));
  auto high = db_->ListMetaWithPrefix("z\xff");
  ASSERT_TRUE(high) << high.error().text();
  EXPECT_EQ(*high, (std::vector<MetaEntry>{{"z\xff", "1"}, {"z\xff\x01", "2"}}));
  // The total is 4 + 6 + 3 = 13, which also shows that a fresh store has no meta keys of its own.
  EXPECT_EQ(db_->ListMetaWithPrefix("").value().size(), inside.size() + outside.size() + 3);
}

TEST_F(StoreTest, MetaErrorsAreUnprefixed) {
  // A trigger is stored in the file, so one created on a raw connection also acts on the store's
  // writes. The text given to RAISE becomes the engine's error message, which makes the expected
  // text predictable.
  RawExec(path_,
          "CREATE TRIGGER no_meta BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'meta locked'); "
          "END;");
  auto st = db_->MetaSet("k", "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "meta locked");
}

// Fills one row of every replicated table and one status row.
void Fill(DB& db, const std::string& tag) {
  Node n{.Name = "n-" + tag, .Role = "hub"};
  ASSERT_TRUE(db.PutNode(n));
  ASSERT_TRUE(db.PutPeer({.Scope = "n-" + tag, .Iface = "wg0", .Name = "p", .State = "active"}));
  ASSERT_TRUE(db.UpsertInterface({.Node = "n-" + tag, .Iface = "wg0", .Mode = "plain"}));
  ClusterMember m{.Name = "m-" + tag};
  ASSERT_TRUE(db.PutClusterMember(m));
  ASSERT_TRUE(db.PutInvite({.TokenHash = "i-" + tag, .Kind = "peer", .CreatedAt = "t"}));
  ASSERT_TRUE(db.PutPAT({.TokenHash = "t-" + tag, .Name = "pat-" + tag, .CreatedAt = "t"}));
  ASSERT_TRUE(db.MetaSet("k-" + tag, "v"));
  ASSERT_TRUE(db.PutStatus({.Peer = "node:n-" + tag}));
}

// Row counts of every table, replicated ones first, status last.
Names Counts(const std::string& path) {
  Names out;
  for (const char* t :
       {"nodes", "peers", "interfaces", "cluster_members", "invites", "pats", "meta", "status"}) {
    // at(0) throws if the query gave no row, where plain indexing would read past the end.
    out.push_back(RawColumn(path, std::string("SELECT count(*) FROM ") + t).at(0));
  }
  return out;
}

TEST_F(StoreTest, ResetStateIsAllOrNothing) {
  Fill(*db_, "a");
  // ResetState leaves status alone: the last count below stays 1 while the seven others drop to 0.
  ASSERT_TRUE(db_->ResetState());
  EXPECT_EQ(Counts(path_), (Names{"0", "0", "0", "0", "0", "0", "0", "1"}));

  // A delete that fails half-way (after nodes and the rest went) rolls all of them back.
  Fill(*db_, "b");
  // The trigger fires per deleted row, so it needs the pats row that Fill has just written.
  // RAISE(ABORT) undoes just the statement that failed; the deletes before it come back only
  // because the store rolls back its transaction.
  RawExec(path_,
          "CREATE TRIGGER keep_pats BEFORE DELETE ON pats BEGIN "
          "SELECT RAISE(ABORT, 'pats are pinned'); END;");
  auto st = db_->ResetState();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "db: pats are pinned");
  // The seven restored tables hold the row tagged b, and status holds two rows because the one
  // tagged a outlived the first reset.
  EXPECT_EQ(Counts(path_), (Names{"1", "1", "1", "1", "1", "1", "1", "2"}));
}

TEST_F(StoreTest, ResetAndRefillInOneTransaction) {
  Fill(*db_, "old");
  // A restore that fails on its third record leaves the old state whole.
  auto st = db_->InTx([](DB& tx) -> base::Status {
    if (auto r = tx.ResetState(); !r) return r;
    Node a{.Name = "new1", .Role = "spoke"};
    if (auto r = tx.PutNode(a); !r) return r;
    EXPECT_EQ(tx.ListNodes().value().size(), 1u);  // the transaction sees its own writes
    Node bad{.Name = "new2", .Role = "bogus"};
    // The forbidden role makes the last write fail after the reset and new1 have succeeded, so
    // both must be undone.
    return tx.PutNode(bad);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("db: CHECK constraint failed")) << st.error().text();
  auto nodes = db_->ListNodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Name, "n-old");
  EXPECT_EQ(Counts(path_), (Names{"1", "1", "1", "1", "1", "1", "1", "1"}));

  // A restore that succeeds replaces the state.
  ASSERT_TRUE(db_->InTx([](DB& tx) -> base::Status {
    if (auto r = tx.ResetState(); !r) return r;
    // A failure inside Fill would fail the test but not roll back, since the callback still
    // returns Ok.
    Fill(tx, "new");
    return base::Ok();
  }));
  EXPECT_TRUE(db_->GetNode("n-new"));
  EXPECT_FALSE(db_->GetNode("n-old"));
  EXPECT_EQ(db_->MetaGet("k-old").value(), "");
}

TEST_F(StoreTest, NestedTransactionsAndOtherThreads) {
  ASSERT_TRUE(db_->InTx([&](DB& tx) -> base::Status {
    EXPECT_TRUE(tx.MetaSet("outer", "1"));
    // An inner failure undoes only the inner work; operations with their own transaction
    // (DeleteNode) nest as well.
    auto inner = tx.InTx([](DB& t) -> base::Status {
      EXPECT_TRUE(t.MetaSet("inner", "1"));
      // Deleting a node that does not exist is a success, not a not-found error.
      EXPECT_TRUE(t.DeleteNode("nobody"));
      return base::Fail("stop");
    });
    EXPECT_EQ(inner.error().text(), "stop");
    // Another thread does not see uncommitted writes.
    std::string seen = "unset";
    // The thread is joined inside the callback, so it reads while the outer transaction is still
    // open. The two fallback texts separate the outcomes: "error" would mean the read failed,
    // "unset" that it never finished, and an empty string that the key is not visible yet.
    std::thread([&] { seen = db_->MetaGet("outer").value_or("error"); }).join();
    EXPECT_EQ(seen, "");
    return base::Ok();
  }));
  EXPECT_EQ(db_->MetaGet("outer").value(), "1");
  EXPECT_EQ(db_->MetaGet("inner").value(), "");
}

// Mixes writes and reads from 8 threads on one store. A call that gave up on a lock held by
// another thread would count as a failure, so the test demands that contention is waited out.
TEST_F(StoreTest, ManyThreadsWriteAtOnce) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running. The references
    // stay valid because all threads are joined before these variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and index together make each name unique, for example n3-17, so no write replaces
        // another and the final count must be 8 * 40 = 320.
        Node n{.Name = "n" + std::to_string(t) + "-" + std::to_string(i), .Role = "spoke"};
        if (!db_->PutNode(n)) ++failures;
        if (!db_->ListNodes()) ++failures;
        if (!db_->PutStatus({.Peer = n.Name})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db_->ListNodes().value().size(), size_t{kThreads * kEach});
}

// The status token moves with every status field a cached answer hands out (the network epoch
// included) and with no other, also on a file made before the epoch counted.
TEST_F(StoreTest, StatusTokenFollowsTheFieldsAnswersRestOn) {
  // The token is replaced by random bytes when it moves, so two readings can be compared for
  // equality but not for order.
  auto status_token = [&] { return db_->GetChangeTokens().value().status; };
  // Writes through a raw connection, so a moved token is the work of the triggers in the file and
  // not of the store's code.
  auto update = [&](const std::string& set) {
    RawExec(path_, "UPDATE status SET " + set + " WHERE peer = 'node:a'");
  };
  ASSERT_TRUE(db_->PutStatus({.Peer = "node:a", .Rx = 1}));
  auto check = [&](const std::string& what) {
    SCOPED_TRACE(what);
    // The order matters. rx starts at 1 and the first case raises it to 2, so hub_active becomes
    // 'h2'; the second run raises rx to 3 and sets 'h3'. Without the rx case first in both runs,
    // the second would write the same hub_active again and the token would have no reason to move.
    const struct {
      const char* set;
      bool moves;
    } cases[] = {{"rx = rx + 1", false},
                 {"tx = tx + 1", false},
                 {"net_epoch = net_epoch + 1", true},
                 {"net_epoch_at = net_epoch_at + 1", true},
                 {"hub_active = 'h' || rx", true},
                 {"internet_ok = 1 - internet_ok", true}};
    for (const auto& c : cases) {
      // The token is read afresh for each case, so a move caused by an earlier case is not counted
      // for this one.
      const auto before = status_token();
      update(c.set);
      EXPECT_EQ(status_token() != before, c.moves) << c.set;
    }
  };
  check("a new file");
  // A file from before: its trigger missed the epoch.
  ASSERT_TRUE(db_->Close());
  // Recreates the older state with a trigger that watches net_epoch_at but not net_epoch. The
  // store is closed first, so the next open meets this as an existing file and has to replace the
  // trigger.
  RawExec(path_,
          "DROP TRIGGER token_status_fields; CREATE TRIGGER token_status_update AFTER UPDATE ON "
          "status WHEN OLD.net_epoch_at IS NOT NEW.net_epoch_at BEGIN UPDATE change_tokens SET "
          "token = randomblob(16) WHERE kind = 'status'; END");
  auto reopened = DB::Open(path_);
  ASSERT_TRUE(reopened) << reopened.error().text();
  // The lambdas reach the store through db_, so they use the reopened one from here on.
  db_ = std::move(*reopened);
  // token_status_update must be gone and token_status_fields back. Checking the names shows that
  // the open removed the old trigger instead of leaving it beside the new one.
  EXPECT_EQ(RawColumn(path_,
                      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                      "'token_status_%' ORDER BY name"),
            (Names{"token_status_delete", "token_status_fields", "token_status_insert"}));
  // Runs the same cases on the same row, which kept its values across the reopen.
  check("a file from before");
}

}  // namespace
}  // namespace tarnvelle::db
