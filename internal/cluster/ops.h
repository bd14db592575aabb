// Replicated operation batches.
//
// Every change of a profile's replicated state (nodes, peers, interfaces, members, invites,
// personal access tokens and meta entries) is one batch: a JSON array of operations applied in
// order. With Raft the batch text is the data of one log entry and every member's state machine
// applies it; a profile without Raft applies the same list directly (`FSMImpl::ApplyOpsDirect`).
// The first failing operation ends a batch; the ones before it stay applied.
//
// Records travel as JSON objects whose keys are the records' field names; byte fields are
// standard Base64 with padding, or null. Readers ignore unknown keys and leave missing ones empty.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace tarnvelle::cluster {

// One replicated change. Only the fields the operation's name uses are read.
struct Ops {
  std::string Op;
  std::optional<db::Node> Node;
  std::optional<db::Peer> Peer;
  std::optional<db::Interface> Iface;
  std::optional<db::ClusterMember> Member;
  std::optional<db::Invite> Invite;
  std::optional<db::PAT> Pat;
  std::string MetaKey;    // meta key; the name a removal or mark concerns; a rename's old name
  std::string MetaValue;  // meta value; a rename's new name
  std::string PeerScope;
  std::string PeerIface;
};

// The batch text of `ops`; a null list encodes as the JSON literal null (an empty batch).
base::Result<std::string> EncodeOps(const std::vector<Ops>* ops);
base::Result<std::string> EncodeOps(const std::vector<Ops>& ops);

// Reads a batch; null decodes as an empty list. The error is the JSON reader's text.
base::Result<std::vector<Ops>> DecodeOps(std::string_view text);

// Applies one operation to the store. Store errors are returned unchanged.
base::Status applyOne(db::DB& store, const Ops& op);

// The direct application of a profile without Raft.
struct FSMImpl {
  // Applies `ops` in order and stops at the first failure, returning its error unchanged.
  base::Status ApplyOpsDirect(db::DB& store, const std::vector<Ops>& ops) const;
};

// JSON forms of the store's records (db::Node, Peer, Interface, ClusterMember, Invite and PAT), as
// batches and snapshots carry them. The reader throws nlohmann::json exceptions on values of the
// wrong type; callers turn them into errors.
template <typename Record>
nlohmann::ordered_json RecordToJSON(const Record& r);
template <typename Record>
Record RecordFromJSON(const nlohmann::json& j);

}  // namespace tarnvelle::cluster
