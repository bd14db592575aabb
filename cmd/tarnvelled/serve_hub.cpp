#include "serve_hub.h"

#include "agent/host/host.h"
#include "dataplane/modsel/modsel.h"
#include "serve_tools.h"

namespace tarnvelle::daemon {
namespace {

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

}  // namespace

void HubAgent::Start(ServeRuntime& rt, const std::string& kind) {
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

void AddHubParts(ProfileDeps& deps) {
  deps.newHubAgent = [] { return std::make_shared<HubAgent>(); };
  deps.firewall = std::make_shared<HostFirewall>();
  deps.resolveDataplane = [](const std::string& option) {
    return dataplane::modsel::Resolve(option);
  };
  deps.hubDnsCloseKey = hubagent::HubDnsCloseKey;
  deps.tools = NewHubTools();
}

}  // namespace tarnvelle::daemon
