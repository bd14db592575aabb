#include "serve_tools.h"

#include "agent/spoke.h"
#include "hubagent/diag.h"
#include "serve_hub.h"
#include "speedtest/params.h"

namespace tarnvelle::daemon {
namespace {

// The hub's interfaces in name order with their peers named after the nodes whose keys they
// carry (every peer of a hub is reached directly), and the cluster's nodes with their tunnel
// addresses: what ping and the speed test choose their path from. A peer whose key names no
// node stays unnamed. A node list that cannot be read fails it: without it a node's name would
// be reported unknown.
struct Paths {
  std::vector<agent::IfacePeers> entries;
  v1::ListNodesResponse nodes;
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> dps;
};

base::Result<Paths> PathsOf(ServeRuntime& rt) {
  Paths v;
  std::map<std::string, std::string> byKey;
  auto nodes = rt.dbp->ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  for (const auto& n : *nodes) {
    if (n.Removed) continue;
    auto* info = v.nodes.add_nodes();
    info->set_name(n.Name);
    info->set_role(n.Role);
    info->set_wg_addr(n.WGAddr);
    if (!n.WGPub.empty()) byKey[n.WGPub] = n.Name;
  }
  if (auto hub = std::dynamic_pointer_cast<HubAgent>(rt.HubState())) v.dps = hub->state().All();
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(2));
  for (const auto& [iface, dp] : v.dps) {
    agent::IfacePeers e{iface, {}};
    if (auto st = dp->CurrentState(ctx)) {
      for (const auto& peer : st->Peers) {
        dataplane::PeerSpec ps;
        ps.PublicKey = peer.PublicKey;
        if (auto it = byKey.find(peer.PublicKey); it != byKey.end()) ps.Name = it->second;
        ps.AllowedIPs = peer.AllowedIPs;
        ps.Endpoint = peer.Endpoint;
        ps.Direct = true;
        e.Peers.push_back(std::move(ps));
      }
    }
    v.entries.push_back(std::move(e));
  }
  return v;
}

class Tools : public HubTools {
 public:
  // Both run within the local request limit: a huge count cannot keep a request worker busy.
  base::Result<api::LocalJson> Ping(ServeRuntime& rt, const std::string& target, int count,
                                    std::chrono::milliseconds wait) override {
    auto v = PathsOf(rt);
    if (!v) return base::Fail(v.error().Wrap("ping"));
    const base::Context ctx = base::Context::Background().WithTimeout(agent::kLocalRequestLimit);
    const int64_t wait_s = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return agent::doPing(ctx, target, count, wait_s, v->entries, &v->nodes, nullptr);
  }
  base::Result<api::LocalJson> Speedtest(ServeRuntime& rt, const std::string& target,
                                         const api::LocalJson& params) override {
    auto v = PathsOf(rt);
    if (!v) return base::Fail(v.error().Wrap("speedtest"));
    if (v->dps.empty()) return base::Fail("speedtest: нет data-plane на хабе");
    const base::Context ctx = base::Context::Background().WithTimeout(agent::kLocalRequestLimit);
    return agent::DoSpeedtest(ctx, target, speedtest::SpeedtestOptsFromParams(params), v->entries,
                              &v->nodes, v->dps, nullptr);
  }
  base::Result<api::LocalJson> Diag(ServeRuntime& rt, const std::string& kind,
                                    const api::LocalJson& config) override {
    // An observer's record has an agent state that never started: it answers with no interface.
    auto hub = std::dynamic_pointer_cast<HubAgent>(rt.HubState());
    hubagent::DiagDeps d;
    d.cfg = config;
    d.hs = hub ? &hub->state() : nullptr;
    d.hubIface = rt.Hub().Iface;
    d.self = rt.Hub().Name;
    d.g = rt.g.get();
    d.db = rt.dbp.get();
    return hubagent::HubDiag(kind, d);
  }
};

}  // namespace

std::shared_ptr<HubTools> NewHubTools() { return std::make_shared<Tools>(); }

}  // namespace tarnvelle::daemon
