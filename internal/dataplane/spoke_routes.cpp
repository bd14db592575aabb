#include <algorithm>

#include "dataplane/routes.h"
#include "ipnet/ipnet.h"

namespace tarnvelle::dataplane {
namespace {

constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

// What an apply makes the routing of the desired interface from, with its name and its tunnel
// network (`SubnetOf` its peers), as one text. Only what the apply reads counts: a peer's
// networks moving to another peer, as a direct path comes and goes, change no route and call for
// no apply.
std::string RoutingInputs(const std::string& iface, const InterfaceSpec& spec,
                          const std::string& network) {
  std::string out = iface + "\n" + spec.Address + "\n" + network + "\n";
  // The exit takes every tunnel network, in any order.
  if (network == kDefaultRoute) {
    auto nets = VpnSubnetsOf(spec.Peers);
    std::sort(nets.begin(), nets.end());
    for (const auto& net : nets) out += net + ",";
  }
  out += "\n";
  for (const auto& r : spec.HostRoutes) out += r + ",";
  out += "\n";
  for (const auto& f : spec.FilteredNetworks) out += f + ",";
  return out;
}

// The uplink: its interface, and the record's key for it (the interface, "|", the default
// gateway); both empty without one.
struct Uplink {
  std::string phys, key;
  bool operator==(const Uplink&) const = default;
};

Uplink UplinkOf(RouteOps& ops) {
  std::string phys = ops.DefaultIface();
  if (phys.empty()) return {};
  std::string key = phys + "|" + ops.PhysSubnet(phys).second;
  return {std::move(phys), std::move(key)};
}

// Moves the recorded host routes `current` (taken over the uplink `key`) to `wanted` over
// `uplink`; on a new uplink the old ones are dropped first.
SpokeRoutesState ApplyHostRoutesDiff(const std::string& subnet,
                                     const std::vector<std::string>& current,
                                     const std::string& key, const Uplink& uplink,
                                     const std::vector<std::string>& wanted) {
  RouteOps& ops = Routes();
  // Without an uplink nothing is taken over; the difference is taken again once one exists.
  if (uplink.phys.empty()) return {subnet, current, key};
  const std::string& phys = uplink.phys;
  std::vector<std::string> have = current;
  if (!key.empty() && key != uplink.key) {
    for (const auto& r : have) ops.DelHostRoute(r, phys);
    have.clear();
  }
  for (const auto& r : wanted)
    if (!ops.HasHostRoute(r, phys)) ops.AddHostRoute(r, phys);
  for (const auto& r : have)
    if (std::find(wanted.begin(), wanted.end(), r) == wanted.end()) ops.DelHostRoute(r, phys);
  return {subnet, wanted, uplink.key};
}

}  // namespace

std::string SubnetOf(const std::vector<PeerSpec>& peers) {
  std::string first;
  for (const auto& p : peers) {
    for (const auto& net : p.AllowedIPs) {
      if (ipnet::IsDefaultRoute(net)) {
        // Any IPv4 default switches the exit on, however its address is written; an IPv6 one is
        // no network of these IPv4 routes.
        if (ipnet::CanonicalPrefix(net)) return std::string(kDefaultRoute);
        continue;
      }
      if (first.empty() && net.find('/') != std::string::npos) first = net;
    }
  }
  return first;
}

std::vector<std::string> VpnSubnetsOf(const std::vector<PeerSpec>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers)
    for (const auto& net : p.AllowedIPs)
      if (net.find('/') != std::string::npos && !ipnet::IsDefaultRoute(net) &&
          std::find(out.begin(), out.end(), net) == out.end())
        out.push_back(net);
  return out;
}

SpokeRoutesState ApplySpokeRoutes(const SpokeRoutesState& state, const std::string& iface,
                                  const InterfaceSpec& spec) {
  RouteOps& ops = Routes();
  // Nothing asked anew and nothing changed on the host since the last apply: every command would
  // find its work done.
  const std::string network = SubnetOf(spec.Peers);
  std::string inputs = RoutingInputs(iface, spec, network);
  const auto before = ops.NetGeneration();
  if (state.LastApply.Quiet(inputs, before)) return state;
  // The address replaces any other the device holds: a kernel device outlives the daemon and a
  // renumbering of the cluster, and its first address would stay the source of everything the
  // spoke sends into the tunnel. A new one takes the device's routes along; this pass writes them
  // again below.
  if (!spec.Address.empty())
    ops.ReplaceIfaceAddr(iface, spec.Address.substr(0, spec.Address.find('/')));
  // A record that starts afresh (a restart) knows nothing of an exit default that a killed daemon
  // left in the exit table with the kernel device: this tunnel's goes when no exit is wanted, or
  // the host's new connections would go on following it into a tunnel that carries none.
  if (network != kDefaultRoute && state.Subnet.empty() && !state.LastApply.applied &&
      ops.HasExitDefault(iface)) {
    ops.ExitOff(iface);
  }
  if (network == state.Subnet) {
    // Written again while unchanged: a tunnel device made anew under the same name (a new
    // userspace session, an interface added again) took its routes along with the old one. The
    // exit table's default comes back with the refresh below.
    if (network == kDefaultRoute) {
      for (const auto& net : VpnSubnetsOf(spec.Peers)) ops.RouteReplace(net, iface);
    } else if (!network.empty()) {
      ops.RouteReplace(network, iface);
    }
  } else {
    if (state.Subnet == kDefaultRoute) ops.ExitOff(iface);
    if (network == kDefaultRoute) {
      ops.ExitOn(iface, spec.HostRoutes, spec.FilteredNetworks);
      for (const auto& net : VpnSubnetsOf(spec.Peers)) ops.RouteReplace(net, iface);
    } else if (!network.empty()) {
      ops.RouteReplace(network, iface);
    }
  }
  const Uplink uplink = UplinkOf(ops);
  SpokeRoutesState result =
      ApplyHostRoutesDiff(network, state.HostRoutes, state.HostKey, uplink, spec.HostRoutes);
  // A refresh that could not read the host is not remembered, so the next pass tries again.
  if (result.Subnet == kDefaultRoute &&
      !ops.ExitRefresh(iface, spec.HostRoutes, spec.FilteredNetworks))
    return result;
  const auto after = ops.NetGeneration();
  // Notices of a change someone made while this apply ran are counted with the apply's own. A new
  // uplink must not wait for the next recheck, since it is a network change: when anything moved
  // while the apply ran, the uplink is read again, and an apply it moved under is not remembered,
  // so the next pass applies again and takes the new uplink.
  if (after && after != before && UplinkOf(ops) != uplink) return result;
  result.LastApply.Applied(std::move(inputs), after);
  return result;
}

}  // namespace tarnvelle::dataplane
