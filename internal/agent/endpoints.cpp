// The master hub's data-plane endpoints, the override that moves the hub peer to another of
// them, and the reaction to a change of the spoke's own uplink.
//
// Switching endpoints when one dies, the per-hub block list and the reachability report come
// with hub reachability; until then the hub peer keeps the endpoint the configuration names.
#include <algorithm>

#include "agent/spoke.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"

namespace tarnvelle::agent {
namespace {

// "host:port" split with an IPv6 host in brackets (the brackets removed); an empty host and 0
// for text that does not split that way.
std::pair<std::string, int64_t> splitHostPort(const std::string& ep) {
  if (ep.empty()) return {"", 0};
  auto [host, port] = endpoint::SplitHostPort(ep);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || port <= 0 || ep.rfind(':') == std::string::npos) return {"", 0};
  return {host, port};
}

}  // namespace

std::vector<std::string> hubEndpointList(const v1::HubEndpoint* hub) {
  std::vector<std::string> out;
  if (!hub) return out;
  const auto [dhost, dport] = splitHostPort(hub->dataplane_ep());
  auto add = [&](const std::string& host, int64_t port) {
    if (host.empty() || port <= 0) return;
    std::string ep = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                         : host + ":" + std::to_string(port);
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(std::move(ep));
  };
  add(dhost, dport);
  for (const auto& e : hub->endpoints()) {
    if (!e.transport().empty() && e.transport() != "amneziawg-v1") continue;
    add(e.address(), e.port() != 0 ? e.port() : dport);
  }
  return out;
}

void setHubEndpointOverride(SpokeProfile& p, const std::string& endpoint) {
  if (endpoint == p.hubEndpointOverride) return;
  {
    std::lock_guard state(p.stateMu);
    p.hubEndpointOverride = endpoint;
  }
  if (endpoint.empty()) {
    logx::Infof("endpoint[%s]: возврат к первому входу хаба из конфига", p.cluster);
  } else {
    logx::Infof("endpoint[%s]: активный вход хаба → %s", p.cluster, endpoint);
  }
}

bool tryNextHubEndpoint(SpokeProfile&, const std::string&) {
  // The hub peer stays on the endpoint of the configuration.
  return false;
}

void networkChanged(SpokeProfile& p, const std::string& prevKey, const std::string& newKey) {
  // Sessions bound to the old uplink are renewed at once rather than left to time out. The
  // network epoch that tells other spokes to drop direct paths comes with direct paths.
  setHubEndpointOverride(p, "");
  if (p.dp) {
    if (auto* rot = dynamic_cast<dataplane::HubSockRotator*>(p.dp.get())) rot->RotateHubSocksAll();
    p.dp->RekeyAll();
    supForceProbe(p);
  }
  logx::Infof("net[%s]: смена физики %s → %s: кэш проб и RTT-базлайн сброшены, rekey всех пиров",
              p.cluster, prevKey, newKey);
}

}  // namespace tarnvelle::agent
