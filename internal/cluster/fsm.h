// The state machine that applies committed Raft log entries to a profile's state store, and the
// snapshot document of the whole replicated state.
//
// The Raft library calls `Apply`, `Snapshot` and `Restore` on one task, one at a time, in log
// order; `fsmSnapshot::Persist` may run on another task while later entries are applied, and
// touches only the document collected before. The store is shared with the hub's services; the
// state machine takes no lock beyond the store's own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cluster/ops.h"
#include "db/db.h"

namespace tarnvelle::cluster {

// The replicated state as one document. Status rows are never part of it.
struct Snapshot {
  std::vector<db::Node> Nodes;
  std::vector<db::Peer> Peers;
  std::vector<db::Interface> Ifaces;
  std::vector<db::ClusterMember> Members;
  std::vector<db::Invite> Invites;
  std::vector<db::PAT> Pats;
  std::vector<std::pair<std::string, std::string>> Meta;
};

base::Result<std::string> EncodeSnapshot(const Snapshot& s);
base::Result<Snapshot> DecodeSnapshot(std::string_view text);

// Where a snapshot document is written; the Raft node's snapshot store provides it.
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
  virtual void Cancel() = 0;
};

// One collected snapshot, held until the library has persisted and released it.
class fsmSnapshot {
 public:
  explicit fsmSnapshot(Snapshot s) : snap_(std::move(s)) {}
  // Encodes the document and writes it in one write, then closes the sink; a failing encode or
  // write cancels the sink instead.
  base::Status Persist(SnapshotSink& sink) const;
  void Release() {}
  const Snapshot& snapshot() const { return snap_; }

 private:
  Snapshot snap_;
};

// Meta entries a member writes into its own store, outside the log: "admin.pin",
// "membership.accepted", the two-phase start stamps and the stage acknowledgements of
// cluster-level keys. The first two no replicated operation writes; the two-phase entries are
// also cleared by every prepare, commit and rollback through the log.
bool IsLocalMeta(std::string_view key);

// Where a restored snapshot document comes from.
enum class SnapshotFrom {
  kLeader,    // sent by the leader: its state, with every two-phase entry the log cleared
  kOwnStart,  // this member's stored snapshot at its start: older than the member's store
};

class FSM {
 public:
  // REQUIRES: `store` outlives the state machine.
  explicit FSM(db::DB* store) : db_(store) {}

  // Applies one committed entry's batch. An empty result means success; otherwise the error
  // that stopped the batch ("fsm: bad log: ..." for undecodable data, nothing applied then).
  base::Status Apply(std::string_view data);

  // Applies consecutive committed entries in one store transaction: readers see all of them or
  // none, and the store pays for one commit. When an operation fails or the transaction does,
  // nothing of the group stays and the entries are applied one by one with `Apply` instead, so
  // every entry ends exactly as it would alone. Returns one result per entry.
  std::vector<base::Status> ApplyAll(const std::vector<std::string>& entries);

  // Collects the whole replicated state; the first failing listing ends the collection.
  base::Result<fsmSnapshot> Snapshot();

  // Replaces the replicated state by the document's. This member's "admin.pin" and
  // "membership.accepted" stay its own (the document's are skipped). The two-phase entries
  // follow a document from the leader, as replicated ones do; at the start they stay the
  // member's own, which are newer than its stored snapshot. The clearing and the refill run in
  // one transaction, so a failure leaves the previous state whole.
  base::Status Restore(std::string_view document, SnapshotFrom from = SnapshotFrom::kLeader);

 private:
  db::DB* db_;
};

}  // namespace tarnvelle::cluster
