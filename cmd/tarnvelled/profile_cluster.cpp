#include "profile_cluster.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "api/client.h"
#include "api/server.h"
#include "cluster/raft_node.h"
#include "logx/logx.h"
#include "profile_hub.h"
#include "profile_tasks.h"
#include "server/subnets.h"

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<cluster::RaftNode> RaftOf(const ServeRuntime& rt) {
  if (!rt.srv) return nullptr;
  return std::dynamic_pointer_cast<cluster::RaftNode>(rt.srv->raft());
}

db::Bytes ToBytes(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

// Hubs other than this node that have an endpoint, by name.
std::vector<db::ClusterMember> Candidates(std::vector<db::ClusterMember> members,
                                          const std::string& self) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::erase_if(members, [&](const db::ClusterMember& m) {
    return m.Roles != "hub" || m.Endpoint.empty() || m.Name == self;
  });
  return members;
}

// Live: the candidate's endpoint shows the identity its member row names and answers a
// configuration fetch within 1.5 s.
bool Live(ServeRuntime& rt, const base::Context& ctx, const db::ClusterMember& m) {
  auto pin = api::HexLower(std::string(m.IdentityPub.begin(), m.IdentityPub.end()));
  auto client = api::DialPinned(m.Endpoint, pin, *rt.id);
  if (!client) return false;
  (*client)->SetCluster(rt.srv->clusterNameOrDefault());
  v1::FetchRequest req;
  req.set_node_id(m.Name);
  auto got = (*client)->Call(ctx.WithTimeout(1500ms), &v1::Node::Stub::FetchConfig, req);
  (void)(*client)->Close();
  return static_cast<bool>(got);
}

}  // namespace

bool ObserverTransferStale(db::DB& store, const std::string& id) {
  if (id.empty()) return false;
  auto m = store.GetClusterMember(id);
  return m && m->Roles == "hub";
}

namespace {

// The log lines of one kind of hand-over, each taking the candidate's name.
struct HandoverTexts {
  const char* nonVoting;
  const char* unreachable;
  const char* failed;  // with the cause
  const char* done;
};

// Hands leadership to the first live voting hub among `members`; true when one took it.
bool HandOver(ServeRuntime& rt, cluster::RaftNode& node, std::vector<db::ClusterMember> members,
              const HandoverTexts& t, const base::Context& ctx) {
  for (const auto& m : Candidates(std::move(members), node.ID())) {
    if (!rt.srv->MemberIsVoter(m.Name)) {
      logx::Infof(t.nonVoting, m.Name);
      continue;
    }
    if (!Live(rt, ctx, m)) {
      logx::Infof(t.unreachable, m.Name);
      continue;
    }
    if (auto st = node.LeadershipTransferToServer(m.Name, m.Endpoint); !st) {
      logx::Warnf(t.failed, m.Name, st.error());
      continue;
    }
    logx::Infof(t.done, m.Name);
    return true;
  }
  return false;
}

}  // namespace

void StartObserverHandover(ServeRuntime& rt) {
  static constexpr HandoverTexts kTexts = {
      "observer: хаб %s non-voting — лидерство ему не передаём",
      "observer: хаб %s недоступен, пропускаем", "observer: передача лидерства %s: %v",
      "observer: лидерство передано хабу %s"};
  std::weak_ptr<ServeRuntime> weak = rt.shared_from_this();
  rt.Go([weak, ctx = rt.ctx, period = rt.deps.periods.observerHandover] {
    while (ctx.WaitFor(period)) {
      auto rt = weak.lock();
      if (!rt) return;
      auto node = RaftOf(*rt);
      if (!node || !node->IsLeader()) continue;
      if (ObserverTransferStale(*rt->dbp, node->ID())) {
        logx::Infof("observer: узел %s стал hub — передача лидерства не нужна", node->ID());
        return;
      }
      if (auto members = rt->dbp->ListClusterMembers()) {
        (void)HandOver(*rt, *node, std::move(*members), kTexts, rt->ctx);
      }
    }
  });
}

namespace {

// Hands leadership to a live voting hub; nothing when the profile has no Raft node, store or
// identity or the members cannot be read, else whether a hub took it.
std::optional<bool> HandOverLeadership(ServeRuntime& rt, const HandoverTexts& texts,
                                       const base::Context& ctx) {
  auto node = RaftOf(rt);
  if (!node || !rt.dbp || !rt.id) return std::nullopt;
  auto members = rt.dbp->ListClusterMembers();
  if (!members) return std::nullopt;
  return HandOver(rt, *node, std::move(*members), texts, ctx);
}

}  // namespace

void TransferLeaderIfSelf(ServeRuntime& rt) {
  static constexpr HandoverTexts kTexts = {"leave: кандидат лидерства %s non-voting, пропускаем",
                                           "leave: кандидат лидерства %s недоступен, пропускаем",
                                           "leave: передача лидерства %s: %v",
                                           "leave: лидерство передано %s"};
  auto done = HandOverLeadership(rt, kTexts, rt.ctx);
  if (!done) return;
  if (!*done) {
    logx::Infof("leave: живых кандидатов лидерства нет — остаюсь лидером до удаления");
    return;
  }
  auto node = RaftOf(rt);
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    auto leader = node->LeaderName();
    if (!leader.empty() && leader != node->ID()) return;
  }
}

void HandOverOnStop(ServeRuntime& rt) {
  static constexpr HandoverTexts kTexts = {"stop: кандидат лидерства %s non-voting, пропускаем",
                                           "stop: кандидат лидерства %s недоступен, пропускаем",
                                           "stop: передача лидерства %s: %v",
                                           "stop: лидерство передано %s"};
  auto node = RaftOf(rt);
  if (!node || !node->IsLeader()) return;
  // The profile's context has ended with the daemon's: the probes get a context of their own.
  if (auto done = HandOverLeadership(rt, kTexts, base::Context::Background()); done && !*done) {
    logx::Infof("stop: живых кандидатов лидерства нет — кластер выберет лидера сам");
  }
}

base::Result<std::string> ClusterJoinHook(ServeRuntime& rt, const base::Context& ctx,
                                          const api::Token& tok) {
  db::DB& store = *rt.dbp;
  const db::Node hub = rt.Hub();
  v1::ClusterJoinRequest req;
  req.set_token(tok.Secret);
  req.set_name(hub.Name);
  req.set_endpoint(PublicEp(hub.PublicIP, rt.opts.raftListen));
  req.set_wg_pub(hub.WGPub);
  req.set_wg_addr(hub.WGAddr);
  req.set_obfuscation(LocalObfuscation(store, hub.Name));
  req.set_awg_port(rt.obfsPort);
  req.set_plain_port(rt.plainPort);
  req.set_iface(rt.iface);
  auto ans = ClusterJoinRPC(ctx, tok, rt.p.Dir + "/server.pin", *rt.id, req);
  if (!ans) return base::Fail(ans.error());
  if (!ans->wg_subnet().empty() && server::SubnetConflicts(ans->wg_subnet(), rt.p.Name)) {
    return base::Failf(
        "cluster join: подсеть {} конфликтует с другим подключённым кластером (FR-AGENT-10, join "
        "отклонён)",
        ans->wg_subnet());
  }
  for (const auto& m : ans->members()) {
    if (m.identity_pub().empty()) continue;
    db::ClusterMember rec{.Name = m.name(),
                          .IdentityPub = ToBytes(m.identity_pub()),
                          .Roles = m.role(),
                          .Endpoint = m.endpoint()};
    // The rows only let this node find its peers' pins before the log arrives. A row the
    // replicated state already holds for the same member stays as it is: written again, it would
    // lose the acceptance and the join time the cluster gave it.
    auto have = store.GetClusterMember(m.name());
    const bool same = have && have->IdentityPub == rec.IdentityPub &&
                      have->Endpoint == rec.Endpoint && have->Roles == rec.Roles;
    if (!same) {
      if (auto st = store.PutClusterMember(rec); !st) {
        return base::Fail(st.error().Wrap("cluster join: записать члена " + m.name()));
      }
    }
    // An existing row keeps what the answer does not carry (this hub's own keys and addresses
    // above all); only the member's role, identity and address are taken from it.
    db::Node n = store.GetNode(m.name()).value_or(db::Node{.Name = m.name()});
    n.Role = m.role();
    n.IdentityPub = rec.IdentityPub;
    n.Enabled = true;
    if (auto host = RaftHost(m.endpoint()); !host.empty()) n.PublicIP = host;
    if (auto st = store.PutNode(n); !st) {
      return base::Fail(st.error().Wrap("cluster join: записать узел " + m.name()));
    }
  }
  for (const auto& m : ans->members()) {
    if (m.name() != hub.Name || m.role() != "hub" || rt.Kind() != "control-plane") continue;
    const std::string kind = ResolveDataplane(rt.deps, rt.opts.dataplaneKind);
    db::Node up = store.GetNode(hub.Name).value_or(hub);
    up.Role = "hub";
    if (up.Iface.empty()) up.Iface = rt.iface;
    if (auto st = store.PutNode(up); !st)
      return base::Fail(st.error().Wrap("cluster join: роль hub"));
    rt.SetHub(up, kind);
    rt.srv->SetDataplane(kind);
    StartHubAgent(rt, kind);
    logx::Infof("cluster join: профиль %s апгрейжен observer→hub (dataplane=%s)", rt.p.Name, kind);
    break;
  }
  if (rt.Hub().Role == "observer") ::unlink((rt.p.Dir + "/iface").c_str());
  return ans->member_id();
}

}  // namespace tarnvelle::daemon
