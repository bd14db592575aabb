#include "serve_hub.h"

#include <algorithm>

#include "agent/host/host.h"
#include "agent/spoke.h"
#include "dataplane/modsel/modsel.h"
#include "hubagent/hubagent.h"
#include "speedtest/params.h"

namespace tarnvelle::daemon {
namespace {

// The hub agent of one profile, started from the profile's record.
class HubAgent : public HubAgentState {
 public:
  void Start(ServeRuntime& rt, const std::string& kind) override {
    hubagent::Params p;
    p.ctx = rt.ctx;
    p.wg = rt.wg;
    p.db = rt.dbp;
    p.g = rt.g;
    p.srv = rt.srv;
    p.cluster = rt.clusterName;
    p.hubName = rt.opts.hubName;
    p.dir = rt.p.Dir;
    p.hubIP = rt.Hub().PublicIP;
    p.kind = kind;
    // The key under which the passes register the profile's DNS server and its stop closes it.
    if (rt.hubDNSKey.empty()) rt.hubDNSKey = hubagent::DnsKey(p.cluster, p.hubName);
    agent_.Start(p);
  }
  void CloseAll() override { agent_.CloseAll(); }
  // The data paths by interface.
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> Datapaths() {
    return agent_.state().All();
  }

 private:
  hubagent::Agent agent_;
};

// The host firewall through the agent's process-wide manager; the alternative data port through
// the NAT manager.
class HostFirewall : public Firewall {
 public:
  std::string Allow(int port, const std::string& proto) override {
    return agent::host::FwAllow(port, proto);
  }
  std::string AllowOnIface(const std::string& iface, int port, const std::string& proto) override {
    return agent::host::FwAllowOnIface(iface, port, proto);
  }
  void Release(const std::string& key) override { agent::host::FwRelease(key); }
  base::Status EnableAltPortRedirect(int altPort, int toPort) override {
    return agent::host::ExitNATBackend().EnableAltPortRedirect(altPort, toPort);
  }
  void DisableAltPortRedirect(int) override {
    agent::host::ExitNATBackend().DisableAltPortRedirect();
  }
};

// Ping and the speed test from a hub: through its own interfaces to a node's tunnel address.
// Every peer of a hub is reached directly.
class HubToolsImpl : public HubTools {
 public:
  base::Result<api::LocalJson> Ping(ServeRuntime& rt, const std::string& target, int count,
                                    std::chrono::milliseconds wait) override {
    View v = Take(rt);
    const base::Context ctx = base::Context::Background().WithTimeout(agent::kLocalRequestLimit);
    const int64_t wait_s = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return agent::doPing(ctx, target, count, wait_s, v.entries, &v.nodes, nullptr);
  }
  base::Result<api::LocalJson> Speedtest(ServeRuntime& rt, const std::string& target,
                                         const api::LocalJson& params) override {
    View v = Take(rt);
    if (v.dps.empty()) return base::Fail("speedtest: нет data-plane на хабе");
    const base::Context ctx = base::Context::Background().WithTimeout(agent::kLocalRequestLimit);
    return agent::DoSpeedtest(ctx, target, speedtest::SpeedtestOptsFromParams(params), v.entries,
                              &v.nodes, v.dps, nullptr);
  }
  base::Result<api::LocalJson> Diag(ServeRuntime&, const std::string& kind,
                                    const api::LocalJson& config) override {
    if (kind == "config") return config;
    return base::Fail("diag: не поддерживается в этой сборке");
  }

 private:
  struct View {
    std::vector<agent::IfacePeers> entries;
    v1::ListNodesResponse nodes;
    std::map<std::string, std::shared_ptr<dataplane::Datapath>> dps;
  };

  // The hub's interfaces in name order with their peers named after the nodes whose keys they
  // carry, and the cluster's nodes with their tunnel addresses.
  static View Take(ServeRuntime& rt) {
    View v;
    std::map<std::string, std::string> byKey;
    if (auto nodes = rt.dbp->ListNodes()) {
      for (const auto& n : *nodes) {
        if (n.Removed) continue;
        auto* info = v.nodes.add_nodes();
        info->set_name(n.Name);
        info->set_role(n.Role);
        info->set_wg_addr(n.WGAddr);
        if (!n.WGPub.empty()) byKey[n.WGPub] = n.Name;
      }
    }
    if (auto* hub = dynamic_cast<HubAgent*>(rt.HubState().get())) v.dps = hub->Datapaths();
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
};

}  // namespace

void AddHubParts(ProfileDeps& deps) {
  deps.tools = std::make_shared<HubToolsImpl>();
  deps.newHubAgent = [] { return std::make_shared<HubAgent>(); };
  deps.firewall = std::make_shared<HostFirewall>();
  deps.resolveDataplane = [](const std::string& option) {
    return dataplane::modsel::Resolve(option);
  };
  deps.hubDnsCloseKey = hubagent::HubDnsCloseKey;
}

}  // namespace tarnvelle::daemon
