// The leader's voting-set reconciliation, the bootstrap of a new cluster and a member's question
// whether the leader still lists it.
#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "api/client.h"
#include "api/cluster_ops.h"
#include "api/server.h"
#include "base/text.h"
#include "cluster/raft_node.h"
#include "config/cluster_keys.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kRemoveLimit = 2s;
constexpr auto kAddLimit = 5s;
constexpr auto kProbeLimit = 1500ms;
constexpr auto kLeaderWait = 5s;
// A call to another member never waits longer than this, whatever its caller's context says.
constexpr auto kPeerCallLimit = 10s;
constexpr std::string_view kPromoteKey = "raft.promote.after:";

std::string PromoteKey(const std::string& name) { return std::string(kPromoteKey) + name; }

}  // namespace

base::Context PeerCallContext(const base::Context& ctx) {
  auto left = ctx.Remaining();
  if (left && *left < kPeerCallLimit) return ctx;
  return ctx.WithTimeout(kPeerCallLimit);
}

std::shared_ptr<cluster::RaftNode> Server::raftNode() const {
  return std::dynamic_pointer_cast<cluster::RaftNode>(raft());
}

std::optional<int64_t> Server::promoteAfter(const std::string& name) const {
  auto v = db_->MetaGet(PromoteKey(name));
  if (!v || v->empty()) return std::nullopt;
  int64_t t = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), t);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return t;
}

base::Status Server::setPromoteAfter(const std::string& name, const std::string& value) {
  return mutate({MetaSetOp(PromoteKey(name), value)});
}

bool Server::peerAlive(const db::ClusterMember& m) const { return probeMember(m).has_value(); }

base::Status Server::probeMember(const db::ClusterMember& m) const {
  if (m.Endpoint.empty()) return base::Fail("нет endpoint");
  if (m.IdentityPub.empty()) return base::Fail("нет SPKI");
  if (!id_) return base::Fail("нет identity");
  auto client = DialPinned(m.Endpoint, pki::PinHex(BytesView(m.IdentityPub)), *id_);
  if (!client) return base::Fail(client.error());
  (*client)->SetCluster(clusterNameOrDefault());
  v1::FetchRequest req;
  req.set_node_id(m.Name);
  auto got = (*client)->Call(base::Context::Background().WithTimeout(kProbeLimit),
                             &v1::Node::Stub::FetchConfig, req);
  (void)(*client)->Close();
  if (!got) return base::Fail(got.error());
  return base::Ok();
}

base::Status Server::ReconcileVotingSet() {
  auto node = raftNode();
  if (!node || !node->IsLeader()) return base::Ok();
  // A leader elected with entries it has not applied yet (a member restarted from an old
  // snapshot) reads a member table without the members those entries add, itself perhaps among
  // them: it would take them out of the configuration. The pass waits until the state has caught
  // up with the log.
  if (!node->CaughtUp()) return base::Ok();
  std::lock_guard pass(reconcileMu_);
  auto conf = node->Configuration();
  if (!conf) return base::Ok();
  std::set<std::string> voters, nonvoters, inConfig;
  for (const auto& s : *conf) {
    (s.Voter ? voters : nonvoters).insert(s.ID);
    inConfig.insert(s.ID);
  }
  // One read of the member table serves the whole pass: a failed read would count as a table
  // without members, and an empty voting set demotes every voter.
  auto members = db_->ListClusterMembers();
  if (!members) return base::Ok();
  SortMembers(*members);
  const std::vector<std::string> wanted = cluster::computeVotingSet(*members);
  const auto later = [&] { return std::to_string(UnixSeconds() + timings_.promoteDelay.count()); };

  // Servers that are no longer members leave; their promotion time is cleared.
  if (!members->empty()) {
    std::set<std::string> names;
    for (const auto& m : *members) names.insert(m.Name);
    bool told = false;
    for (const auto& s : *conf) {
      if (names.contains(s.ID)) continue;
      // A follower learns that an entry is committed only from a later message of the leader,
      // and a server out of the configuration is sent nothing more: one more entry goes out
      // first, so that the member sees the removal of its row and takes its profile down.
      if (!std::exchange(told, true)) (void)node->Barrier(kRemoveLimit);
      // By the numeric ID: a server this member never heard from is listed by its address, and
      // the name of a former member may be nowhere left to learn.
      (void)node->RemoveServerID(s.RaftID, kRemoveLimit);
      if (promoteAfter(s.ID)) (void)setPromoteAfter(s.ID, "");
    }
  }
  // New members enter as non-voters; one removed since the table was read stays out.
  for (const auto& m : *members) {
    if (inConfig.contains(m.Name) || !db_->GetClusterMember(m.Name)) continue;
    (void)node->AddNonvoter(m.Name, m.Endpoint.empty() ? m.Name : m.Endpoint, kAddLimit);
    nonvoters.insert(m.Name);
    (void)setPromoteAfter(m.Name, later());
  }
  // Wanted members vote once their delay has passed and they answer.
  for (const auto& name : wanted) {
    if (voters.contains(name)) continue;
    auto rec = db_->GetClusterMember(name);
    if (!rec) continue;
    if (nonvoters.contains(name)) {
      auto after = promoteAfter(name);
      if (!after) {
        (void)setPromoteAfter(name, later());
        continue;
      }
      if (UnixSeconds() < *after) continue;
      if (!peerAlive(*rec)) continue;
      // The probe takes a while; a member removed meanwhile must not come back as a voter.
      if (!db_->GetClusterMember(name)) continue;
    }
    (void)node->AddVoter(name, rec->Endpoint.empty() ? name : rec->Endpoint, kAddLimit);
    voters.insert(name);
    (void)setPromoteAfter(name, "");
  }
  // Voters that are no longer wanted lose their vote.
  const std::set<std::string> want(wanted.begin(), wanted.end());
  for (const auto& s : *conf) {
    if (!voters.contains(s.ID) || want.contains(s.ID)) continue;
    (void)node->DemoteVoterID(s.RaftID, kAddLimit);
    voters.erase(s.ID);
    nonvoters.insert(s.ID);
    (void)setPromoteAfter(s.ID, later());
  }
  return base::Ok();
}

bool Server::MemberIsVoter(const std::string& name) const {
  auto node = raftNode();
  if (!node) return true;
  auto conf = node->Configuration();
  if (!conf) return false;
  for (const auto& s : *conf) {
    if (s.ID == name) return s.Voter;
  }
  return false;
}

base::Status Server::BootstrapCluster(const std::string& name,
                                      const std::map<std::string, std::string>& seed) {
  auto node = raftNode();
  if (!node) return base::Ok();
  if (auto st = node->Bootstrap(name); !st) return st;
  if (auto st = node->WaitLeader(base::Context::Background().WithTimeout(kLeaderWait)); !st) {
    return base::Fail(st.error().Wrap("cluster init: ждём лидера"));
  }
  const std::string self = node->ID();
  // The batch carries a copy of this node's record. Once the member leads, the hub agent may
  // edit that record too (its chain capability, its leg key), and writes each value only once:
  // the copy is read and replicated under the same lock, so it can never undo such an edit.
  std::lock_guard row(nodeRowMu_);
  std::vector<cluster::Ops> ops;
  auto rec = db_->GetNode(self);
  if (rec) ops.push_back(NodeUpsertOp(*rec));
  if (auto ifaces = db_->ListInterfaces(self)) {
    for (const auto& i : *ifaces) ops.push_back(IfaceUpsertOp(i));
  }
  ops.push_back(MetaSetOp("cluster.name", name));
  if (auto v = db_->MetaGet("cluster_config.version"); !v || v->empty()) {
    // The hub already runs with its profile's subnet and domain (its own address comes from that
    // subnet): a seed that names neither keeps those, not the built-in defaults. Nothing has been
    // applied to the generator yet, so it still holds the profile's values.
    auto filled = seed;
    const auto fill = [&](const std::string& key, std::string value) {
      if (auto& v = filled[key]; v.empty() && config::ValidateClusterValue(key, value)) {
        v = std::move(value);
      }
    };
    fill("TARNVELLE_WG_SUBNET", topo_->WGSubnet());
    fill("TARNVELLE_DOMAIN", topo_->InternalDomain());
    auto [seeded, any] = clusterConfigSeedOps(filled);
    if (any) {
      ops.insert(ops.end(), seeded.begin(), seeded.end());
      ops.push_back(MetaSetOp("cluster_config.version", "1"));
      logx::Infof("cluster init: seed кластерных параметров из конфига инициатора (version 1)");
    }
  }
  if (!db_->GetClusterMember(self)) {
    db::ClusterMember m;
    m.Name = self;
    m.Roles = rec ? rec->Role : "hub";
    if (rec) m.IdentityPub = rec->IdentityPub;
    m.JoinedAt =
        base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(base::Clock::now()));
    m.Endpoint = node->Addr();
    m.Accepted = true;
    ops.push_back(MemberUpsertOp(m));
  }
  return mutate(ops);
}

base::Result<bool> Server::SelfRemovedByLeader(const base::Context& ctx) {
  auto client = dialLeader(ctx);
  if (!client) return base::Fail(client.error());
  (*client)->SetCluster(clusterNameOrDefault());
  auto st = (*client)->Call(PeerCallContext(ctx), &v1::Admin::Stub::ClusterStatus,
                            v1::ClusterStatusRequest());
  (void)(*client)->Close();
  if (!st) return base::Fail(st.error());
  const std::string self = selfName();
  for (const auto& m : st->members()) {
    if (m.name() == self) return false;
  }
  return true;
}

}  // namespace tarnvelle::api
