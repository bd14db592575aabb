// The spoke's primary hub, its round-trip time, and the profile's host-firewall openings.
//
// The primary hub is the hub the hub side marks master; supervising it (BFD, liveness by
// traffic, round-trip degradation) and switching to another hub come with hub liveness.
#include <algorithm>

#include "agent/host/host.h"
#include "agent/spoke.h"
#include "logx/logx.h"
#include "topo/generator.h"

namespace tarnvelle::agent {
namespace {

constexpr int kSpeedtestPort = 51999;

int DirectPort(const SpokeProfile& p) {
  if (p.p2pPort > 0) return p.p2pPort;
  return static_cast<int>(topo::SpokeListenPort(p.wgAddr, p.iface));
}

}  // namespace

const dataplane::PeerSpec* hubPeerOf(const dataplane::InterfaceSpec& spec,
                                     const std::string& subnet) {
  if (subnet.empty()) return nullptr;
  for (const auto& peer : spec.Peers) {
    if (peer.Direct) continue;
    if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), subnet) != peer.AllowedIPs.end())
      return &peer;
  }
  return nullptr;
}

std::string activeHubName(const SpokeProfile& p) {
  std::lock_guard lock(ProfilesMu);
  if (p.lastSpec) {
    if (const auto* hub = hubPeerOf(*p.lastSpec, p.subnet); hub && !hub->Name.empty()) {
      return hub->Name;
    }
  }
  return p.masterHub.empty() ? p.hubActive : p.masterHub;
}

bool pickHubActive(SpokeProfile& p, const base::Context&) {
  std::string master;
  {
    std::lock_guard lock(ProfilesMu);
    if (!p.hubActive.empty() || p.masterHub.empty()) return false;
    master = p.masterHub;
  }
  // The leader's offer is taken as it is: reachability of the other hubs is not judged yet.
  {
    std::lock_guard state(p.stateMu);
    std::lock_guard lock(ProfilesMu);
    p.hubActive = master;
    p.hubSwitchReason = "leader-offer";
  }
  logx::Infof("sync[%s]: выбран primary-хаб %s (предложение лидера)", p.cluster, master);
  return true;
}

void hubAutonomyTick(SpokeProfile&, const base::Context&) {
  // No supervision of the primary hub yet: it stays the master hub.
}

std::pair<bool, bool> hubAliveBFD(SpokeProfile&, const base::Context&) {
  // No in-tunnel probe verdicts without the peer monitor: never a verdict.
  return {false, false};
}

double measureHubRtt(SpokeProfile& p, const std::string& name) {
  std::shared_ptr<const dataplane::InterfaceSpec> spec;
  std::string active, dns;
  {
    std::lock_guard lock(ProfilesMu);
    spec = p.lastSpec;
    active = p.hubActive;
    dns = p.dnsServer;
  }
  if (!spec || p.iface.empty()) return 0;
  std::string addr = exitRttAddr(spec->Peers, name);
  if (addr.empty() && name == active) addr = dns;
  return pingExitRtt(p.iface, addr);
}

bool probeHub(SpokeProfile&) {
  // No early indicator yet: the hub counts as reachable.
  return true;
}

void fwEnsure(SpokeProfile& p) {
  std::lock_guard state(p.stateMu);
  if (p.fwKey.empty()) {
    if (const int port = DirectPort(p); port > 0) p.fwKey = host::FwAllow(port, "udp");
  }
  if (p.fwStKey.empty() && !p.iface.empty()) {
    p.fwStKey = host::FwAllowOnIface(p.iface, kSpeedtestPort, "udp");
  }
}

// REQUIRES: the profile's `stateMu` held (the removal holds it across its teardown).
void fwRelease(SpokeProfile& p) {
  host::FwRelease(p.fwKey);
  host::FwRelease(p.fwStKey);
  p.fwKey.clear();
  p.fwStKey.clear();
}

}  // namespace tarnvelle::agent
