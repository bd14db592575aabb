// Small helpers of the cluster workers: builders of replicated operations and the limit of
// calls to other members.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/ops.h"

namespace tarnvelle::api {

inline cluster::Ops MetaSetOp(std::string key, std::string value) {
  cluster::Ops op;
  op.Op = "meta_set";
  op.MetaKey = std::move(key);
  op.MetaValue = std::move(value);
  return op;
}

inline cluster::Ops NameOp(std::string name_op, std::string name) {
  cluster::Ops op;
  op.Op = std::move(name_op);
  op.MetaKey = std::move(name);
  return op;
}

inline cluster::Ops NodeUpsertOp(db::Node n) {
  cluster::Ops op;
  op.Op = "node_upsert";
  op.Node = std::move(n);
  return op;
}

inline cluster::Ops IfaceUpsertOp(db::Interface i) {
  cluster::Ops op;
  op.Op = "iface_upsert";
  op.Iface = std::move(i);
  return op;
}

inline cluster::Ops PeerUpsertOp(db::Peer p) {
  cluster::Ops op;
  op.Op = "peer_upsert";
  op.Peer = std::move(p);
  return op;
}

inline cluster::Ops MemberUpsertOp(db::ClusterMember m) {
  cluster::Ops op;
  op.Op = "member_upsert";
  op.Member = std::move(m);
  return op;
}

// Member records in join-time order, then by name.
inline void SortMembers(std::vector<db::ClusterMember>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.JoinedAt != b.JoinedAt) return a.JoinedAt < b.JoinedAt;
    return a.Name < b.Name;
  });
}

// `ctx` with a deadline of at most 10 s: a call to another member never waits longer.
base::Context PeerCallContext(const base::Context& ctx);

}  // namespace tarnvelle::api
