// The state store: the state of one cluster in one SQLite file ("state.db" in a server
// profile's directory). Every SQL statement of the system lives here; the rest of the daemon
// reads and writes cluster state only through these typed operations.
//
// Concurrency: one DB serves many threads at once. It keeps a pool of connections to the file
// and gives each concurrent operation its own; WAL mode lets readers run beside one writer and a
// writer waits up to 5000 ms for the write lock, then fails with the engine's busy error (no
// retry). Each operation runs at once on the calling thread. Operations made of several
// statements that must be atomic (DeleteNode, RenameNode, ResetState) run in one transaction;
// `InTx` lets a caller group any operations into one.
//
// Errors: every operation returns "db: " followed by the engine's error, except
//   - a single-row read that finds no row: "sql: no rows in result set" with
//     base::ErrorKind::kNotFound, unwrapped (callers treat any error of such a read as absence);
//   - MetaGet and MetaSet, which return the engine's error without the prefix.
// A store that has been closed fails every operation with "sql: database is closed".
//
// Updates and deletes by key change nothing and report no error when the key has no row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/mirror.h"
#include "db/records.h"

namespace tarnvelle::db {

class DB {
 public:
  // Opens (creating when missing) the database at `path` and brings its schema up to date.
  // The file and its "-wal" and "-shm" companions get mode 0600. Errors: "migrate: ..." (file
  // cannot be created or opened, schema statement or column addition failed),
  // "миграция status.net_epoch: ...", "миграция status.net_epoch_at: ...".
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes every pooled connection; later operations fail. Closing twice is harmless.
  // REQUIRES: no operation of this store is running.
  base::Status Close();

  // Runs `fn` inside one write transaction: every operation of this store that `fn` calls on
  // the same thread (through the DB it is given, which is this one) joins it. When `fn` returns
  // an error, or the commit fails, everything it wrote is rolled back and the error returned
  // unchanged. Nested calls become savepoints. Other threads keep their own connections and wait
  // for the write lock as usual, so `fn` must not wait for another thread's write to this store.
  base::Status InTx(const std::function<base::Status(DB&)>& fn);

  // ---- Node records (table `nodes`) ----

  // Inserts a new row; created_at and updated_at become now, an empty NodeSettings becomes "{}"
  // (both written back into `n`). Fails when the name exists or the role is unknown.
  base::Status AddNode(Node& n);
  // Whole-row upsert. Empty CreatedAt / UpdatedAt become now and an empty NodeSettings "{}"
  // (written back into `n`). Over an existing row created_at is kept, public_ip and endpoints
  // are kept when the record's are empty, and every other column takes the record's value.
  base::Status PutNode(Node& n);
  // The full row, or not-found.
  base::Result<Node> GetNode(std::string_view name) const;
  // All rows in byte order of their names; TokenHash, CreatedAt and UpdatedAt stay empty.
  base::Result<std::vector<Node>> ListNodes() const;
  // Deletes the node, the peers it holds (scope) and its interfaces, in one transaction. Status
  // rows, its member row and peers named after it under other scopes stay.
  base::Status DeleteNode(std::string_view name);
  // removed = 1, enabled = 0, updated_at = now.
  base::Status MarkRemoved(std::string_view name);
  // Renames the node row (updated_at = now), peers named after it, peers it holds and its
  // interfaces, in one transaction. Nothing else changes (references elsewhere keep the old
  // name).
  base::Status RenameNode(std::string_view old_name, std::string_view new_name);
  // Single-column setters; each also sets updated_at = now.
  base::Status SetNodePin(std::string_view name, const Bytes& pin, const Bytes& raw,
                          int64_t version, int64_t grace, const Bytes& prev_pin,
                          int64_t grace_until);
  base::Status SetNodeWGPub(std::string_view name, std::string_view key);
  base::Status SetNodeWGAddr(std::string_view name, std::string_view addr);
  base::Status SetNodeExit(std::string_view name, bool exit);
  // An empty text is stored as "{}".
  base::Status SetNodeSettingsJSON(std::string_view name, std::string_view json);
  base::Status SetExitPolicy(std::string_view name, std::string_view policy);
  base::Status UpdateEndpointCands(std::string_view name, std::string_view json);
  base::Status SetNodeEnabled(std::string_view name, bool enabled);
  base::Status SetNodeEndpoint(std::string_view name, std::string_view endpoint);
  // Blanks (source "admin", not hard) every node's "exit_preferred" setting whose node part
  // (after the first "/") is exactly `name`; returns the changed nodes' names in name order.
  // Nodes whose settings do not parse or cannot be written are skipped. Writes only locally:
  // the caller replicates the listed nodes.
  base::Result<std::vector<std::string>> ClearExitPreferredRefs(std::string_view name);

  // ---- Peers (table `peers`) ----

  // Inserts; over an existing (scope, iface) replaces pubkey, psk, allowed_ips, endpoint,
  // keepalive and state and keeps the stored name.
  base::Status UpsertPeer(const Peer& p);
  // The whole-row writer of peers; the same as UpsertPeer.
  base::Status PutPeer(const Peer& p);
  base::Result<std::vector<Peer>> ListPeers(std::string_view scope) const;
  base::Result<std::vector<Peer>> ListAllPeers() const;
  base::Status DeletePeer(std::string_view scope, std::string_view iface);
  base::Status SetPeerState(std::string_view scope, std::string_view iface, std::string_view state);

  // ---- Interfaces (table `interfaces`) ----

  // Inserts; over an existing (node, iface) replaces every other column. Staged parameters are
  // stored as text, empty when none.
  base::Status UpsertInterface(const Interface& i);
  // A NULL obfuscation_next reads as empty.
  base::Result<std::vector<Interface>> ListInterfaces(std::string_view node) const;
  base::Result<std::vector<Interface>> ListAllInterfaces() const;
  base::Status SetObfuscationNext(std::string_view node, std::string_view iface,
                                  std::string_view json);
  // Staged parameters (when present and not empty) become current, the staged column becomes
  // NULL and the epoch rises by 1 — the last two even when nothing was staged.
  base::Status CommitObfuscation(std::string_view node, std::string_view iface);

  // ---- Status rows (table `status`, never replicated) ----

  // Writes every column with ts = now (the record's TS is ignored).
  base::Status PutStatus(const Status& s);
  // Writes every column with ts = `ts`, or now when `ts` is empty.
  base::Status PutStatusAt(const Status& s, std::string_view ts);
  // Fills `s` from the stored row of the same key (MergeStatus, records.h), then PutStatus. When
  // the read fails (absence included) `s` is written as it came. Read and write are not atomic
  // together.
  base::Status PutStatusMerge(Status& s);
  base::Result<Status> GetStatus(std::string_view peer) const;
  base::Result<std::vector<Status>> ListStatus() const;
  // An empty key does nothing.
  base::Status DeleteStatus(std::string_view peer);
  // Deletes rows whose key neither begins with "node:" (ASCII case ignored) nor is the wg_pub
  // of a node; returns how many.
  base::Result<int64_t> PurgeUnknownStatus();

  // ---- Change tokens ----

  // Random values that every committed change of their kind replaces, whoever writes the file:
  // `replicated` for any write to a table other than `status`, `status` for a status row added
  // or deleted or a change of its hub_active, net_epoch_at, internet_at or internet_ok (not of
  // its loads). Equal tokens at two times mean no such change between them.
  struct ChangeTokens {
    Bytes replicated, status;
    bool operator==(const ChangeTokens&) const = default;
  };
  base::Result<ChangeTokens> GetChangeTokens() const;

  // ---- The in-memory copy (mirror.h) ----

  // The nodes, interfaces and status rows as last committed, re-reading only the rows written
  // since the previous call. It never sees the calling thread's open transaction. Errors: "db: "
  // and the engine's error.
  base::Result<std::shared_ptr<const Mirror>> ReadMirror() const;

  // ---- Meta entries (table `meta`); errors come without the "db: " prefix ----

  // An absent key gives empty text and no error.
  base::Result<std::string> MetaGet(std::string_view key) const;
  base::Status MetaSet(std::string_view key, std::string_view value);
  base::Result<std::vector<MetaEntry>> ListMeta() const;
  // The entries whose keys start with `prefix`, in key order, in one read.
  base::Result<std::vector<MetaEntry>> ListMetaWithPrefix(std::string_view prefix) const;

  // ---- Cluster members (table `cluster_members`) ----

  // An empty JoinedAt becomes now (written back into `m`). Over an existing name every stored
  // column is replaced. Voter and Leader are not stored.
  base::Status PutClusterMember(ClusterMember& m);
  // Voter and Leader are false.
  base::Result<ClusterMember> GetClusterMember(std::string_view name) const;
  // Ordered by joined_at (as text), then name.
  base::Result<std::vector<ClusterMember>> ListClusterMembers() const;
  base::Status DeleteClusterMember(std::string_view name);

  // ---- Invites (table `invites`) ----

  // Inserts; over an existing hash replaces everything but created_at. An empty UsedAt is
  // stored as NULL.
  base::Status PutInvite(const Invite& inv);
  base::Result<Invite> GetInvite(std::string_view token_hash) const;
  base::Result<std::vector<Invite>> ListInvites() const;
  base::Status DeleteInvite(std::string_view token_hash);

  // ---- Personal access tokens (table `pats`) ----

  // Inserts; when the *name* exists replaces token_hash, ttl, created_at and revoked. A hash
  // already stored under another name fails with the unique-key error.
  base::Status PutPAT(const PAT& p);
  base::Result<PAT> GetPATByHash(std::string_view token_hash) const;
  base::Result<PAT> GetPATByName(std::string_view name) const;
  // Ordered by name.
  base::Result<std::vector<PAT>> ListPATs() const;
  base::Status DeletePATByName(std::string_view name);

  // ---- The replicated state as a whole ----

  // Empties nodes, peers, interfaces, cluster_members, invites, pats and meta in one
  // transaction (all or nothing). Status rows stay. A snapshot restore runs it and the
  // whole-row writers inside one InTx so that a failure leaves the old state whole.
  base::Status ResetState();

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvelle::db
