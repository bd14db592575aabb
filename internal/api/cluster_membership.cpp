// Membership administration of a cluster: joining with a cluster invite, the pending requests,
// accepting and declining them, removing members, handing the leadership over and the cluster
// status. Each operation is an Admin RPC that checks its caller and a worker without a check,
// which the dispatch table also calls.
#include <algorithm>
#include <set>
#include <thread>

#include "api/admin.h"
#include "api/client.h"
#include "api/cluster_ops.h"
#include "api/invite.h"
#include "api/server.h"
#include "base/text.h"
#include "cluster/raft_node.h"
#include "dataplane/keys.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"
#include "ratelimit/guard.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kRemoveLimit = 2s;
constexpr auto kAddLimit = 5s;
constexpr int kRemoveAttempts = 20;
constexpr auto kRemovePause = 300ms;
constexpr auto kGoneLimit = 5s;
constexpr auto kNotifyLimit = 5s;
constexpr auto kInviteBarrier = 5s;

// The plain twin of an obfuscated hub interface: "tarnvelle" N gives "tarnvelle" N+1.
std::string plainHubIface(std::string_view iface) {
  constexpr std::string_view kPrefix = "tarnvelle";
  int n = 0;
  if (iface.starts_with(kPrefix) && iface.size() > kPrefix.size() && iface.size() < 16) {
    auto digits = iface.substr(kPrefix.size());
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      for (char c : digits) n = n * 10 + (c - '0');
    }
  }
  return fmt::format("tarnvelle{}", n + 1);
}

// The host of "host:port"; empty when the text does not split.
std::string HostOf(const std::string& ep) {
  auto hp = ratelimit::SplitHostPort(ep);
  return hp ? std::string(hp->first) : std::string();
}

// One member record as a join request of the listings.
void FillRequest(v1::ClusterRequest* out, const db::ClusterMember& m, const std::string& cluster,
                 int64_t created_at) {
  out->set_id(m.Name);
  out->set_name(m.Name);
  out->set_role(m.Roles);
  out->set_cluster(cluster);
  out->set_endpoint(m.Endpoint);
  out->set_identity_pub(std::string(BytesView(m.IdentityPub)));
  out->set_created_at(created_at);
}

// Why a stored invite can no longer be used; the texts of every invite check.
base::Status InviteUsable(const db::Invite& inv) {
  if (inv.Revoked) return base::Fail("enroll: токен отозван");
  if (!inv.UsedAt.empty()) return base::Fail("enroll: токен уже использован");
  if (inv.TTL > 0 && inv.TTL < UnixSeconds()) return base::Fail("enroll: токен истёк");
  return base::Ok();
}

}  // namespace

std::string Server::allocateHubAddr() const {
  auto subnet = ipnet::Parse(WGSubnet());
  if (!subnet) return "";
  std::set<std::string> used;
  if (auto nodes = db_->ListNodes()) {
    for (const auto& n : *nodes) used.insert(n.WGAddr.substr(0, n.WGAddr.find('/')));
  }
  const uint32_t last = hostToInt(subnet->LastHost);
  for (uint64_t v = hostToInt(subnet->FirstHost); v <= last; ++v) {
    std::string host = intToHost(uint32_t(v));
    if (!used.contains(host)) return host;
  }
  return "";
}

base::Result<v1::ClusterJoinResponse> Server::AdminClusterJoin(const CallInfo& call,
                                                               const v1::ClusterJoinRequest& r) {
  if (r.token().empty()) return base::Fail("cluster join: пустой секрет токена");
  if (!r.wg_pub().empty()) {
    if (auto st = dataplane::CheckWGPublicKey(r.wg_pub()); !st) {
      return base::Fail(st.error().Wrap("cluster join: wg_pub"));
    }
  }
  const std::string hash = TokenHash("cluster", r.token());
  // The invite is spent in the same batch as the member it admits, once every check has passed:
  // a refused join leaves it usable, and two joins with one invite cannot both pass.
  std::lock_guard invites(inviteMu_);
  // A leader elected a moment ago may not yet hold a use its predecessor committed: the invite
  // is read only once every committed entry is applied here, as enrolment does.
  if (auto node = raftNode(); node && node->IsLeader()) {
    if (auto st = node->Barrier(kInviteBarrier); !st) {
      return base::Fail(st.error().Wrap("cluster join"));
    }
  }
  std::lock_guard enrol(enrollMu_);
  auto inv = db_->GetInvite(hash);
  if (!inv) return base::Fail("enroll: недействительный токен");
  if (auto st = InviteUsable(*inv); !st) return base::Fail(st.error());

  const std::string name = !r.name().empty() ? r.name() : inv->Name;
  if (name.empty()) return base::Fail("cluster join: нет имени члена");
  // The invite decides the role: a request cannot turn an observer invite into a hub.
  const std::string role = !inv->Role.empty() ? inv->Role : r.role();
  if (!r.role().empty() && r.role() != role) {
    return base::Failf("cluster join: role={} не совпадает с ролью инвайта {}",
                       base::Quote(r.role()), base::Quote(role));
  }
  if (role != "hub" && role != "observer") {
    return base::Failf("cluster join: role={} (допускается hub|observer)", base::Quote(role));
  }
  if (!call.has_cert || call.pin.empty()) return base::Fail("cluster join: нет клиентского SPKI");
  // A name is the Raft server ID and the key of the member's records: another identity's name
  // is never taken over.
  if (auto n = db_->GetNode(name); n && BytesView(n->IdentityPub) != call.pin) {
    return base::Failf("cluster join: имя {} занято другим узлом кластера", base::Quote(name));
  }
  if (auto m = db_->GetClusterMember(name); m && BytesView(m->IdentityPub) != call.pin) {
    return base::Failf("cluster join: имя {} занято другим членом кластера", base::Quote(name));
  }

  db::Node node;
  node.Name = name;
  node.Role = role;
  node.IdentityPub.assign(call.pin.begin(), call.pin.end());
  node.IdentityRaw.assign(call.raw_pub.begin(), call.raw_pub.end());
  node.IdentityVersion = 1;
  node.Enabled = true;
  const std::string iface = r.iface().empty() ? "tarnvelle0" : r.iface();
  if (role == "hub") {
    node.Iface = iface;
    node.WGAddr = allocateHubAddr();
    node.WGPub = r.wg_pub();
  }
  node.PublicIP = HostOf(r.endpoint());

  db::Invite used = *inv;
  used.UsedAt = base::FormatRFC3339(base::Clock::now());
  cluster::Ops spend;
  spend.Op = "invite_put";
  spend.Invite = used;
  std::vector<cluster::Ops> ops{spend, NodeUpsertOp(node)};
  db::ClusterMember member;
  member.Name = name;
  member.Roles = role;
  member.IdentityPub = node.IdentityPub;
  member.Endpoint = r.endpoint();
  ops.push_back(MemberUpsertOp(member));
  if (role == "hub") {
    std::string obfs = r.obfuscation();
    // A rotation may be prepared while the hub joins: it takes the next parameters as well, so
    // the commit moves it along with every other node instead of leaving it on the old ones.
    std::string obfs_next;
    if (auto hub = findHub(); hub && hub->Name != name) {
      if (auto theirs = db_->ListInterfaces(hub->Name); theirs && !theirs->empty()) {
        const auto& first = theirs->front();
        if (!first.Obfuscation.empty()) obfs = first.Obfuscation;
        obfs_next = first.ObfuscationNext;
      }
    }
    if (!obfs.empty() || r.awg_port() != 0) {
      db::Interface i;
      i.Node = name;
      i.Iface = iface;
      i.Mode = "obfuscated";
      i.ListenPort = int(r.awg_port());
      i.Obfuscation = obfs;
      i.ObfuscationNext = obfs_next;
      ops.push_back(IfaceUpsertOp(i));
    }
    if (r.plain_port() != 0) {
      db::Interface i;
      i.Node = name;
      i.Iface = plainHubIface(iface);
      i.Mode = "plain";
      i.ListenPort = int(r.plain_port());
      ops.push_back(IfaceUpsertOp(i));
    }
  }
  if (auto st = mutate(ops); !st) return base::Fail(st.error().Wrap("cluster join"));

  v1::ClusterJoinResponse resp;
  resp.set_member_id(name);
  const std::string cluster = clusterNameOrDefault();
  resp.set_cluster(cluster);
  resp.set_wg_subnet(WGSubnet());
  if (auto members = db_->ListClusterMembers()) {
    SortMembers(*members);
    const int64_t now = UnixSeconds();
    for (const auto& m : *members) {
      FillRequest(resp.add_members(), m, cluster, now);
    }
  }
  return resp;
}

base::Result<v1::ClusterRequestsResponse> Server::AdminClusterRequests() {
  auto members = db_->ListClusterMembers();
  if (!members) return base::Fail(members.error());
  SortMembers(*members);
  const std::string cluster = clusterNameOrDefault();
  v1::ClusterRequestsResponse resp;
  for (const auto& m : *members) {
    if (m.Accepted) continue;
    auto t = base::ParseRFC3339(m.JoinedAt);
    FillRequest(
        resp.add_requests(), m, cluster,
        t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : 0);
  }
  return resp;
}

base::Result<v1::ClusterOperationResponse> Server::AdminClusterAccept(
    const v1::ClusterAcceptRequest& r) {
  auto rec = db_->GetClusterMember(r.id());
  if (!rec) {
    if (rec.error().IsNotFound()) {
      return base::Failf("cluster accept: заявки {} нет: {}", base::Quote(r.id()),
                         rec.error().text());
    }
    return base::Failf("cluster accept: {}", rec.error().text());
  }
  if (rec->IdentityPub.empty()) {
    return base::Failf("cluster accept: нет SPKI у заявки {}", base::Quote(r.id()));
  }
  auto node = raftNode();
  if (!node) return base::Fail("cluster accept: single-node, вы не кластер");
  rec->Accepted = true;
  if (auto st = mutate({MemberUpsertOp(*rec)}); !st) {
    return base::Fail(st.error().Wrap("cluster accept"));
  }
  if (auto st = node->Snapshot(); !st) {
    return base::Fail(st.error().Wrap("cluster accept: форс снапшота"));
  }
  // A member that already votes keeps its vote: taking it out would leave the cluster a voter
  // short until it is promoted again. Anyone else starts over as a non-voter.
  if (!MemberIsVoter(rec->Name)) {
    if (auto conf = node->Configuration()) {
      for (const auto& s : *conf) {
        if (s.ID == rec->Name) {
          (void)removeServerRetry(*node, rec->Name);
          break;
        }
      }
    }
    waitServerGone(*node, rec->Name, kGoneLimit);
  }
  (void)ReconcileVotingSet();
  v1::ClusterOperationResponse resp;
  resp.set_ok(true);
  // Accepted, but a member that cannot be reached never gets its vote: the operator hears it
  // now rather than finding a member that stays non-voting.
  if (auto st = probeMember(*rec); !st) {
    resp.set_message(fmt::format(
        "член {} недоступен по {} ({}) — голосовать он начнёт, только когда станет доступен: "
        "проверьте его --listen/--raft-listen и сеть",
        rec->Name, rec->Endpoint, st.error().text()));
    logx::Warnf("cluster accept: %s", resp.message());
  }
  return resp;
}

base::Result<v1::ClusterOperationResponse> Server::AdminClusterDeny(
    const v1::ClusterDenyRequest& r) {
  auto rec = db_->GetClusterMember(r.id());
  if (!rec && !rec.error().IsNotFound()) {
    return base::Fail(
        rec.error().Wrap(fmt::format("cluster deny: заявка {}", base::Quote(r.id()))));
  }
  // A declined request takes with it everything its join wrote: the member, the node record with
  // its interfaces (and so its DNS name), and the Raft server the member entered as.
  if (rec) {
    if (auto st = dropMember(r.id(), *rec); !st) return base::Fail(st.error());
  }
  v1::ClusterOperationResponse resp;
  resp.set_ok(true);
  return resp;
}

base::Status Server::AdminClusterRemove(const v1::ClusterRemoveRequest& r) {
  const std::string& name = r.name();
  if (name.empty()) return base::Fail("cluster remove: нужен name");
  auto rec = db_->GetClusterMember(name);
  if (!rec && !rec.error().IsNotFound()) {
    return base::Fail(rec.error().Wrap(fmt::format("cluster remove: {}", base::Quote(name))));
  }
  if (!rec) {
    // A hub or observer whose member record is already gone (a request declined before the
    // decline removed the rest) is removed here too, never sent on to peers remove.
    auto node = db_->GetNode(name);
    if (!node || !IsServerRole(node->Role)) {
      return base::Failf(
          "cluster remove: {} не является hub/observer (нет записи в cluster_members); спицу "
          "удаляйте через peers remove",
          base::Quote(name));
    }
    return dropMember(name, std::nullopt);
  }
  return dropMember(name, *rec);
}

base::Status Server::dropMember(const std::string& name,
                                const std::optional<db::ClusterMember>& rec) {
  if (rec) {
    if (auto st = mutate({NameOp("member_remove", name)}); !st) return st;
  }
  // Only a node known to be absent is skipped: a failed read must not answer the removal as done.
  if (auto node = db_->GetNode(name); node || !node.error().IsNotFound()) {
    if (auto st = mutate({NameOp("node_remove", name)}); !st) return st;
  }
  admin_->clearExitPreferredRefs(name);
  if (auto node = raftNode()) {
    // Before the configuration drops the member, it is told that its rows are gone (as in the
    // voting-set pass).
    (void)node->Barrier(kRemoveLimit);
    (void)removeServerRetry(*node, name);
    (void)ReconcileVotingSet();
  }
  notifyClusterRemoved(rec);
  return base::Ok();
}

base::Status Server::removeServerRetry(cluster::RaftNode& node, const std::string& id) {
  base::Status last = base::Ok();
  for (int i = 0; i < kRemoveAttempts; ++i) {
    last = node.RemoveServer(id, kRemoveLimit);
    if (last) return last;
    std::this_thread::sleep_for(kRemovePause);
  }
  return last;
}

void Server::waitServerGone(cluster::RaftNode& node, const std::string& id,
                            std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto conf = node.Configuration();
    if (!conf) return;
    if (std::none_of(conf->begin(), conf->end(), [&](const auto& s) { return s.ID == id; })) {
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
}

void Server::notifyClusterRemoved(const std::optional<db::ClusterMember>& m) {
  if (!m || m->Endpoint.empty() || m->IdentityPub.empty() || !id_) return;
  auto client = DialPinned(m->Endpoint, pki::PinHex(BytesView(m->IdentityPub)), *id_);
  if (!client) return;
  (*client)->SetCluster(clusterNameOrDefault());
  v1::AdminForwardRequest req;
  req.set_method("ClusterRemovedNotify");
  auto got = (*client)->Call(base::Context::Background().WithTimeout(kNotifyLimit),
                             &v1::Node::Stub::ForwardAdmin, req);
  if (!got) {
    logx::Warnf("cluster remove: notify %s: %v (узел снимет профиль сам при синке/рестарте)",
                m->Name, got.error().text());
  } else {
    logx::Infof("cluster remove: уведомил %s об исключении (direct-notify)", m->Name);
  }
  (void)(*client)->Close();
}

base::Status Server::addVoterAddr(const std::string& id, const std::string& addr) {
  auto node = raftNode();
  if (!node) return base::Fail("cluster: нет raft");
  return node->AddVoter(id, addr.empty() ? id : addr, kAddLimit);
}

base::Result<v1::ClusterOperationResponse> Server::AdminClusterTransferLeader(
    const v1::ClusterTransferLeaderRequest& r) {
  const std::string& name = r.name();
  if (name.empty()) return base::Fail("cluster leader: нужен name");
  auto rec = db_->GetClusterMember(name);
  if (!rec) return base::Failf("cluster leader: узел {} не найден", base::Quote(name));
  if (rec->Roles != "hub") {
    return base::Failf(
        "cluster leader: {} — {}, передача лидерства только hub (observer вернёт лидерство "
        "обратно)",
        base::Quote(name), rec->Roles);
  }
  auto node = raftNode();
  if (!node) return base::Fail("cluster leader: single-node, лидерство некому передавать");
  if (!node->IsLeader()) return base::Fail("cluster leader: только raft-лидер передаёт лидерство");
  if (node->LeaderName() == name) {
    return base::Failf("cluster leader: {} уже лидер", base::Quote(name));
  }
  const std::string addr = rec->Endpoint.empty() ? name : rec->Endpoint;
  if (!MemberIsVoter(name)) {
    if (auto st = addVoterAddr(name, addr); !st) {
      return base::Fail(st.error().Wrap(
          fmt::format("cluster leader: ввести {} в voting-set", base::Quote(name))));
    }
  }
  if (auto st = node->LeadershipTransferToServer(name, addr); !st) {
    return base::Fail(st.error().Wrap("cluster leader: передача лидерства"));
  }
  v1::ClusterOperationResponse resp;
  resp.set_ok(true);
  resp.set_message(fmt::format("лидерство передано {}", name));
  return resp;
}

base::Result<v1::ClusterStatusResponse> Server::AdminClusterStatus() {
  v1::ClusterStatusResponse resp;
  resp.set_cluster(clusterNameOrDefault());
  std::string leader = Leader();
  uint32_t voters = 0;
  std::vector<v1::ClusterMember> list;
  if (auto node = raftNode()) {
    if (auto conf = node->Configuration()) {
      std::map<std::string, std::string> byAddr;
      for (const auto& s : *conf) {
        byAddr[s.Address] = s.ID;
        if (s.Voter) ++voters;
      }
      if (auto it = byAddr.find(leader); it != byAddr.end()) leader = it->second;
      for (const auto& s : *conf) {
        v1::ClusterMember m;
        m.set_name(s.ID);
        m.set_voter(s.Voter);
        m.set_leader(s.ID == leader);
        list.push_back(std::move(m));
      }
    }
    resp.set_has_quorum(node->HasQuorum());
  } else {
    resp.set_has_quorum(true);
    leader = selfName();
    if (!leader.empty()) {
      v1::ClusterMember m;
      m.set_name(leader);
      m.set_voter(true);
      m.set_leader(true);
      list.push_back(std::move(m));
    }
  }
  if (auto members = db_->ListClusterMembers()) {
    SortMembers(*members);
    for (const auto& rec : *members) {
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const auto& m) { return m.name() == rec.Name; });
      if (it != list.end()) {
        it->set_role(rec.Roles);
        continue;
      }
      v1::ClusterMember m;
      m.set_name(rec.Name);
      m.set_role(rec.Roles);
      list.push_back(std::move(m));
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.name() < b.name(); });
  resp.set_leader(leader);
  resp.set_voters(voters);
  for (auto& m : list) *resp.add_members() = std::move(m);
  return resp;
}

// --- Admin RPCs ---------------------------------------------------------------------------------

base::Result<v1::ClusterRequestsResponse> Server::ClusterRequests(
    const CallInfo& call, const v1::ClusterRequestsRequest&) {
  if (auto st = authorize(call); !st) return base::Fail(st.error());
  return AdminClusterRequests();
}

base::Result<v1::ClusterOperationResponse> Server::ClusterAccept(
    const CallInfo& call, const v1::ClusterAcceptRequest& req) {
  if (auto st = authorize(call); !st) return base::Fail(st.error());
  return AdminClusterAccept(req);
}

base::Result<v1::ClusterOperationResponse> Server::ClusterDeny(const CallInfo& call,
                                                               const v1::ClusterDenyRequest& req) {
  if (auto st = authorize(call); !st) return base::Fail(st.error());
  return AdminClusterDeny(req);
}

base::Result<v1::ClusterRemoveResponse> Server::ClusterRemove(const CallInfo& call,
                                                              const v1::ClusterRemoveRequest& req) {
  if (!admin_->selfRemoveAuthorized(call, req.name())) {
    if (auto st = authorize(call); !st) return base::Fail(st.error());
  }
  if (auto st = AdminClusterRemove(req); !st) return base::Fail(st.error());
  return v1::ClusterRemoveResponse();
}

base::Result<v1::ClusterOperationResponse> Server::ClusterTransferLeader(
    const CallInfo& call, const v1::ClusterTransferLeaderRequest& req) {
  if (auto st = authorize(call); !st) return base::Fail(st.error());
  return AdminClusterTransferLeader(req);
}

base::Result<v1::ClusterStatusResponse> Server::ClusterStatus(const CallInfo& call,
                                                              const v1::ClusterStatusRequest&) {
  if (auto st = admin_->authorizeLiveNode(call); !st) return base::Fail(st.error());
  return AdminClusterStatus();
}

}  // namespace tarnvelle::api
