// The state store against a bare loop of prepared statements on the same file, in the same run.
// Each benchmark times both over the same rows and reports `ratio` = store time / bare time;
// the aim is at most 1.5.
//
//   bench_db [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"

namespace tarnvelle::db {
namespace {

// ReportRatio divides by iterations times this number, so a benchmark has to handle exactly this
// many rows per iteration for its per-row figures to hold.
constexpr int kRows = 2000;
using Clock = std::chrono::steady_clock;

// Two connections to one database file in a fresh temporary directory: the store's own and a plain
// SQLite handle. The plain handle creates no tables, so the store has to open the file first;
// Prepare would abort on a missing table.
struct Fixture {
  Fixture() {
    // mkdtemp writes the generated name over the X characters, so it needs a writable buffer and
    // not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvbench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = dir + "/state.db";
    store = std::move(DB::Open(path).value());
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) std::abort();
    // Apart from journal_mode, which is recorded in the file, these settings belong to one
    // connection, so nothing the store sets on its own handle reaches this one. The busy timeout
    // makes a statement wait up to 5,000 ms for a lock instead of failing at once, which Step
    // would turn into an abort.
    for (const char* p :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA wal_autocheckpoint=100",
          "PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=ON"}) {
      sqlite3_exec(raw, p, nullptr, nullptr, nullptr);
    }
  }
  // Statements go first because sqlite3_close refuses to close a connection that still has
  // unfinalized ones. Both connections are closed before the directory with their file is removed.
  ~Fixture() {
    for (auto* s : stmts) sqlite3_finalize(s);
    sqlite3_close(raw);
    store.reset();
    std::filesystem::remove_all(dir);
  }
  // The fixture keeps ownership of the returned statement and finalizes it in its destructor, so
  // callers must neither finalize it nor use it after the fixture is gone.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    stmts.push_back(s);
    return s;
  }

  std::string dir, path;
  std::unique_ptr<DB> store;
  sqlite3* raw = nullptr;
  std::vector<sqlite3_stmt*> stmts;
};

// The same index gives the same record, and the index in the name makes each row distinct. Index
// 1234 is a spoke (1234 % 10 is 4) whose public address ends in 234; index 1990 is a hub.
Node MakeNode(int i) {
  Node n;
  n.Name = "node-" + std::to_string(i);
  n.Role = i % 10 == 0 ? "hub" : "spoke";
  n.Iface = "wg0";
  n.PublicIP = "198.51.100." + std::to_string(i % 250);
  n.Endpoint = n.PublicIP + ":51820";
  n.Enabled = true;
  // The cast keeps the low eight bits: row 300 gets 32 bytes of 44 here and 32 bytes of 45 in
  // IdentityRaw.
  n.IdentityPub.assign(32, static_cast<uint8_t>(i));
  n.IdentityVersion = 1;
  n.IdentityRaw.assign(32, static_cast<uint8_t>(i + 1));
  n.EndpointCands = R"(["10.0.0.5:51820","198.51.100.9:51820"])";
  n.Endpoints = R"([{"address":"e.example","port":443}])";
  n.AdvertisedRoutes = "[]";
  n.FilteredNetworks = "[]";
  n.NodeSettings = R"({"exit_use":{"value":"on","source":"admin","hard":false}})";
  n.WGPub = "bm9kZS1wdWJsaWMta2V5LWZvci10ZXN0aW5nLW9ubHk=";
  // The quotient keeps these addresses distinct where PublicIP repeats after 250 rows: row 1234
  // ends in 4 and 234, the last row, 1999, in 7 and 249.
  n.WGAddr = "10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  return n;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the string must stay alive and
// unchanged until the statement has been stepped. An empty string is bound as empty text, not
// NULL, which the comparisons with '' in kBareUpsertNode rely on.
void Text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
// The same lifetime rule as for Text. Empty input is bound as NULL explicitly, because
// sqlite3_bind_blob would otherwise choose between NULL and a zero-length blob by whether data()
// happens to be null.
void Blob(sqlite3_stmt* s, int i, const Bytes& v) {
  if (v.empty()) {
    sqlite3_bind_null(s, i);
  } else {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
}
// Columns count from 0, while bound parameters count from 1. The value is copied because SQLite's
// pointer is valid only until the next step or reset; NULL becomes an empty string. The byte count
// is asked for after the text, so it is the length of that text.
std::string ColText(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i))
           : std::string();
}
// SQLite returns a null pointer for NULL and for a zero-length blob alike, so both read back as
// empty, the counterpart of what Blob writes.
Bytes ColBlob(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
  return p ? Bytes(p, p + sqlite3_column_bytes(s, i)) : Bytes();
}
// For statements that return no rows: a row counts as a failure here, like an error. No
// transaction is opened around the step, so each call commits by itself. The reset is needed
// because SQLite refuses new bindings on a statement that was stepped and not reset.
void Step(sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) std::abort();
  sqlite3_reset(s);
}

// Parameters follow the order of the column list, and BareUpsertNode binds by these numbers, so a
// new column has to be added to the list, the placeholders, the update part and the binds
// together. For an existing name, an empty public_ip or endpoints keeps the stored value, and
// created_at stays because the update part leaves it out; the other columns are overwritten, even
// by empty values.
constexpr const char* kBareUpsertNode =
    "INSERT INTO nodes (name, role, iface, public_ip, endpoint, token_hash, enabled, "
    "identity_pub, identity_version, identity_grace, identity_raw, prev_identity_pub, "
    "identity_grace_until, endpoint_candidates, endpoints, advertised_routes, exit_node, "
    "exit_policy, filtered_networks, node_settings, removed, primary_hub, exit_chain, "
    "chain_path, chains_capable, leg_pub, wg_pub, wg_addr, created_at, updated_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30) ON CONFLICT (name) DO UPDATE SET "
    "role = excluded.role, iface = excluded.iface, public_ip = CASE WHEN excluded.public_ip <> "
    "'' THEN excluded.public_ip ELSE nodes.public_ip END, endpoint = excluded.endpoint, "
    "token_hash = excluded.token_hash, enabled = excluded.enabled, identity_pub = "
    "excluded.identity_pub, identity_version = excluded.identity_version, identity_grace = "
    "excluded.identity_grace, identity_raw = excluded.identity_raw, prev_identity_pub = "
    "excluded.prev_identity_pub, identity_grace_until = excluded.identity_grace_until, "
    "endpoint_candidates = excluded.endpoint_candidates, endpoints = CASE WHEN "
    "excluded.endpoints <> '' THEN excluded.endpoints ELSE nodes.endpoints END, "
    "advertised_routes = excluded.advertised_routes, exit_node = excluded.exit_node, "
    "exit_policy = excluded.exit_policy, filtered_networks = excluded.filtered_networks, "
    "node_settings = excluded.node_settings, removed = excluded.removed, primary_hub = "
    "excluded.primary_hub, exit_chain = excluded.exit_chain, chain_path = excluded.chain_path, "
    "chains_capable = excluded.chains_capable, leg_pub = excluded.leg_pub, wg_pub = "
    "excluded.wg_pub, wg_addr = excluded.wg_addr, updated_at = excluded.updated_at";

// Binds pointers into `n` and `now` and steps before returning, so both need to live only for the
// call. A parameter left out here would keep the value of the previous row, since a reset does not
// clear bindings.
void BareUpsertNode(sqlite3_stmt* s, const Node& n, const std::string& now) {
  Text(s, 1, n.Name);
  Text(s, 2, n.Role);
  Text(s, 3, n.Iface);
  Text(s, 4, n.PublicIP);
  Text(s, 5, n.Endpoint);
  Blob(s, 6, n.TokenHash);
  sqlite3_bind_int64(s, 7, n.Enabled);
  Blob(s, 8, n.IdentityPub);
  sqlite3_bind_int64(s, 9, n.IdentityVersion);
  sqlite3_bind_int64(s, 10, n.IdentityGrace);
  Blob(s, 11, n.IdentityRaw);
  Blob(s, 12, n.PrevIdentityPub);
  sqlite3_bind_int64(s, 13, n.IdentityGraceUntil);
  Text(s, 14, n.EndpointCands);
  Text(s, 15, n.Endpoints);
  Text(s, 16, n.AdvertisedRoutes);
  sqlite3_bind_int64(s, 17, n.ExitNode);
  Text(s, 18, n.ExitPolicy);
  Text(s, 19, n.FilteredNetworks);
  Text(s, 20, n.NodeSettings);
  sqlite3_bind_int64(s, 21, n.Removed);
  Text(s, 22, n.PrimaryHub);
  Text(s, 23, n.ExitChain);
  Text(s, 24, n.ChainPath);
  sqlite3_bind_int64(s, 25, n.ChainsCapable);
  Text(s, 26, n.LegPub);
  Text(s, 27, n.WGPub);
  Text(s, 28, n.WGAddr);
  // Parameter 29 is created_at and 30 is updated_at; when the name already exists only the second
  // one takes effect.
  Text(s, 29, now);
  Text(s, 30, now);
  Step(s);
}

// Takes the sums over all iterations and must run after the loop, when the iteration count is
// final. With 10 iterations, 300 ms in the store and 200 ms bare, the ratio is 1.5 and the rows
// cost 300,000 / 20,000 = 15 µs and 10 µs.
void ReportRatio(benchmark::State& state, Clock::duration store, Clock::duration bare) {
  using std::chrono::duration;
  state.counters["ratio"] = duration<double>(store).count() / duration<double>(bare).count();
  state.counters["store_us_per_row"] =
      duration<double, std::micro>(store).count() / (state.iterations() * kRows);
  state.counters["bare_us_per_row"] =
      duration<double, std::micro>(bare).count() / (state.iterations() * kRows);
}

// Upserting 2,000 whole node rows, each its own transaction, as batches apply them.
void BM_PutNode(benchmark::State& state) {
  Fixture f;
  std::vector<Node> nodes;
  for (int i = 0; i < kRows; ++i) nodes.push_back(MakeNode(i));
  sqlite3_stmt* bare = f.Prepare(kBareUpsertNode);
  // Both loops update existing rows, so neither pays for growing the file.
  for (auto n : nodes) {
    if (!f.store->PutNode(n)) std::abort();
  }
  Clock::duration store_time{}, bare_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Iterates over copies, so `nodes` stays as built for the bare loop and for later iterations.
    for (auto n : nodes) {
      n.CreatedAt.clear();
      n.UpdatedAt.clear();
      if (!f.store->PutNode(n)) std::abort();
    }
    auto t1 = Clock::now();
    for (const auto& n : nodes) {
      // The bare loop formats the time as the store must.
      std::string now = "2026-01-01T00:00:00Z";
      BareUpsertNode(bare, n, now);
    }
    auto t2 = Clock::now();
    store_time += t1 - t0;
    bare_time += t2 - t1;
    // Only the store's share counts as the benchmark's time; the bare loop shows up in the
    // counters alone. This depends on UseManualTime in the registration, without which the library
    // would time both loops together.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  ReportRatio(state, store_time, bare_time);
}
BENCHMARK(BM_PutNode)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reading all 2,000 node rows into records.
void BM_ListNodes(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < kRows; ++i) {
    Node n = MakeNode(i);
    if (!f.store->PutNode(n)) std::abort();
  }
  // The constants NULL and '' hold the places of token_hash and the two timestamps, so a column's
  // index here is its parameter number in kBareUpsertNode minus one: wg_addr is parameter 28 and
  // column 27.
  sqlite3_stmt* bare = f.Prepare(
      "SELECT name, role, iface, public_ip, endpoint, NULL, enabled, identity_pub, "
      "identity_version, identity_grace, identity_raw, prev_identity_pub, identity_grace_until, "
      "endpoint_candidates, endpoints, advertised_routes, exit_node, exit_policy, "
      "filtered_networks, node_settings, removed, primary_hub, exit_chain, chain_path, "
      "chains_capable, leg_pub, wg_pub, wg_addr, '', '' FROM nodes ORDER BY name");
  Clock::duration store_time{}, bare_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto listed = f.store->ListNodes();
    if (!listed || listed->size() != kRows) std::abort();
    benchmark::DoNotOptimize(listed);
    auto t1 = Clock::now();
    // Like `listed`, this vector lives until the end of the loop body, past t2, so freeing the
    // rows falls into neither measured span.
    std::vector<Node> out;
    // An error ends this loop just as the last row does; the size check after it is what tells the
    // two apart.
    while (sqlite3_step(bare) == SQLITE_ROW) {
      Node n;
      n.Name = ColText(bare, 0);
      n.Role = ColText(bare, 1);
      n.Iface = ColText(bare, 2);
      n.PublicIP = ColText(bare, 3);
      n.Endpoint = ColText(bare, 4);
      n.TokenHash = ColBlob(bare, 5);
      n.Enabled = sqlite3_column_int64(bare, 6) == 1;
      n.IdentityPub = ColBlob(bare, 7);
      n.IdentityVersion = sqlite3_column_int64(bare, 8);
      n.IdentityGrace = sqlite3_column_int64(bare, 9);
      n.IdentityRaw = ColBlob(bare, 10);
      n.PrevIdentityPub = ColBlob(bare, 11);
      n.IdentityGraceUntil = sqlite3_column_int64(bare, 12);
      n.EndpointCands = ColText(bare, 13);
      n.Endpoints = ColText(bare, 14);
      n.AdvertisedRoutes = ColText(bare, 15);
      n.ExitNode = sqlite3_column_int64(bare, 16) == 1;
      n.ExitPolicy = ColText(bare, 17);
      n.FilteredNetworks = ColText(bare, 18);
      n.NodeSettings = ColText(bare, 19);
      n.Removed = sqlite3_column_int64(bare, 20) == 1;
      n.PrimaryHub = ColText(bare, 21);
      n.ExitChain = ColText(bare, 22);
      n.ChainPath = ColText(bare, 23);
      n.ChainsCapable = sqlite3_column_int64(bare, 24) == 1;
      n.LegPub = ColText(bare, 25);
      n.WGPub = ColText(bare, 26);
      n.WGAddr = ColText(bare, 27);
      n.CreatedAt = ColText(bare, 28);
      n.UpdatedAt = ColText(bare, 29);
      out.push_back(std::move(n));
    }
    sqlite3_reset(bare);
    if (out.size() != kRows) std::abort();
    benchmark::DoNotOptimize(out);
    auto t2 = Clock::now();
    store_time += t1 - t0;
    bare_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  ReportRatio(state, store_time, bare_time);
}
BENCHMARK(BM_ListNodes)->UseManualTime()->Unit(benchmark::kMillisecond);

// Shared by the SELECT and the INSERT of the merge benchmark, so column k of the one is parameter
// k + 1 of the other: version is read from column 9 and bound as parameter 10. Reordering the
// names means renumbering both sides.
constexpr const char* kStatusColumns =
    "peer, ts, endpoint_observed, latest_handshake, rx, tx, active_exit, exit_rtt, "
    "preferred_exit, version, service, platform, dataplane, hub_active, hub_rtt, exit_probe_ok, "
    "exit_probe_at, internet_ok, internet_at, net_epoch, net_epoch_at";

// Round 0 is the full report that seeds the table. Later rounds leave the endpoint and version
// empty so that the merge has to fetch them from the stored row, while the handshake and counters
// grow: round 3 has Rx 3000 and Tx 6000.
Status MakeReport(int i, int round) {
  Status s;
  s.Peer = "node:node-" + std::to_string(i);
  s.EndpointObserved = round == 0 ? "198.51.100.1:51820" : "";
  s.LatestHandshake = 1700000000 + round;
  s.Rx = static_cast<uint64_t>(round) * 1000;
  s.Tx = static_cast<uint64_t>(round) * 2000;
  s.ExitActive = "exit-1";
  s.ExitRtt = 12.5;
  s.Version = round == 0 ? "1.0.1" : "";
  s.HubActive = "hub-1";
  s.HubRtt = 3.5;
  // Odd rounds carry no internet result, which sends the merge down the branch that takes the
  // stored pair; even rounds bring their own.
  s.InternetAt = round % 2 == 0 ? 1700000000 + round : 0;
  s.InternetOk = true;
  return s;
}

// Merging 2,000 status reports into their stored rows: one read and one write each.
void BM_PutStatusMerge(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < kRows; ++i) {
    Status s = MakeReport(i, 0);
    if (!f.store->PutStatus(s)) std::abort();
  }
  std::string get_sql = std::string("SELECT ") + kStatusColumns + " FROM status WHERE peer = ?1";
  // The update overwrites every column but the key, with no conditions as in kBareUpsertNode,
  // because the bare loop has already merged old and new values before it binds them.
  std::string put_sql = std::string("INSERT INTO status (") + kStatusColumns +
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                        "?15, ?16, ?17, ?18, ?19, ?20, ?21) ON CONFLICT (peer) DO UPDATE SET "
                        "ts = excluded.ts, endpoint_observed = excluded.endpoint_observed, "
                        "latest_handshake = excluded.latest_handshake, rx = excluded.rx, "
                        "tx = excluded.tx, active_exit = excluded.active_exit, "
                        "exit_rtt = excluded.exit_rtt, preferred_exit = excluded.preferred_exit, "
                        "version = excluded.version, service = excluded.service, "
                        "platform = excluded.platform, dataplane = excluded.dataplane, "
                        "hub_active = excluded.hub_active, hub_rtt = excluded.hub_rtt, "
                        "exit_probe_ok = excluded.exit_probe_ok, "
                        "exit_probe_at = excluded.exit_probe_at, "
                        "internet_ok = excluded.internet_ok, internet_at = excluded.internet_at, "
                        "net_epoch = excluded.net_epoch, net_epoch_at = excluded.net_epoch_at";
  sqlite3_stmt* get = f.Prepare(get_sql.c_str());
  sqlite3_stmt* put = f.Prepare(put_sql.c_str());
  Clock::duration store_time{}, bare_time{};
  // Round 0 is already stored, so the measured rounds start at 1.
  int round = 1;
  for (auto _ : state) {
    std::vector<Status> reports;
    for (int i = 0; i < kRows; ++i) reports.push_back(MakeReport(i, round));
    // Copied before the store is handed the originals, so both sides start from equal input; the
    // bare loop edits its copies in place. Building and copying the reports happens before t0 and
    // is not timed.
    auto bare_reports = reports;
    ++round;
    auto t0 = Clock::now();
    for (auto& s : reports) {
      if (!f.store->PutStatusMerge(s)) std::abort();
    }
    auto t1 = Clock::now();
    for (auto& s : bare_reports) {
      Text(get, 1, s.Peer);
      // Without a stored row for the peer, the report is written as it came.
      if (sqlite3_step(get) == SQLITE_ROW) {
        if (s.EndpointObserved.empty()) s.EndpointObserved = ColText(get, 2);
        // Handshake time and counters never go backwards: with 5000 stored and 3000 reported, 5000
        // stays.
        s.LatestHandshake = std::max<int64_t>(s.LatestHandshake, sqlite3_column_int64(get, 3));
        s.Rx = std::max<uint64_t>(s.Rx, sqlite3_column_int64(get, 4));
        s.Tx = std::max<uint64_t>(s.Tx, sqlite3_column_int64(get, 5));
        // An empty text means the report says nothing about it, so the stored one is kept. The
        // exit, hub and probe fields have no such rule and are replaced by whatever the report
        // holds.
        if (s.Version.empty()) s.Version = ColText(get, 9);
        if (s.Service.empty()) s.Service = ColText(get, 10);
        if (s.Platform.empty()) s.Platform = ColText(get, 11);
        if (s.Dataplane.empty()) s.Dataplane = ColText(get, 12);
        // Result and time move as a pair, with time 0 meaning no result. MakeReport sets
        // InternetOk even when the time is 0, so taking over only the time would attach that flag
        // to an older check.
        if (s.InternetAt == 0) {
          s.InternetOk = sqlite3_column_int64(get, 17) == 1;
          s.InternetAt = sqlite3_column_int64(get, 18);
        }
        if (s.NetEpoch == 0) {
          s.NetEpoch = sqlite3_column_int64(get, 19);
          s.NetEpochAt = sqlite3_column_int64(get, 20);
        }
      }
      // The read stopped on a row and is still active. Without the reset it would stay open across
      // the write below, and binding the next peer would be refused.
      sqlite3_reset(get);
      std::string now = "2026-01-01T00:00:00Z";
      Text(put, 1, s.Peer);
      Text(put, 2, now);
      Text(put, 3, s.EndpointObserved);
      sqlite3_bind_int64(put, 4, s.LatestHandshake);
      // SQLite integers are signed; the cast keeps the bits, and the conversion back to uint64_t
      // in the merge restores the same value.
      sqlite3_bind_int64(put, 5, static_cast<int64_t>(s.Rx));
      sqlite3_bind_int64(put, 6, static_cast<int64_t>(s.Tx));
      Text(put, 7, s.ExitActive);
      sqlite3_bind_double(put, 8, s.ExitRtt);
      Text(put, 9, s.ExitPreferred);
      Text(put, 10, s.Version);
      Text(put, 11, s.Service);
      Text(put, 12, s.Platform);
      Text(put, 13, s.Dataplane);
      Text(put, 14, s.HubActive);
      sqlite3_bind_double(put, 15, s.HubRtt);
      sqlite3_bind_int64(put, 16, s.ExitProbeOk);
      sqlite3_bind_int64(put, 17, s.ExitProbeAt);
      sqlite3_bind_int64(put, 18, s.InternetOk);
      sqlite3_bind_int64(put, 19, s.InternetAt);
      sqlite3_bind_int64(put, 20, static_cast<int64_t>(s.NetEpoch));
      sqlite3_bind_int64(put, 21, s.NetEpochAt);
      Step(put);
    }
    auto t2 = Clock::now();
    store_time += t1 - t0;
    bare_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  ReportRatio(state, store_time, bare_time);
}
BENCHMARK(BM_PutStatusMerge)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvelle::db

// Expands to main, so it has to stand outside the namespaces. It parses the benchmark flags and
// runs what the BENCHMARK lines registered during static initialization.
BENCHMARK_MAIN();
