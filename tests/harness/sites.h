// Two sites for direct-path tests: a hub on the switch and two spokes, each behind a NAT router
// of its own. Each router masquerades its site towards the switch (so the hub sees each spoke at
// its router's address) and is joined to the other router by a link of their own that carries
// the two sites' networks unchanged, so each spoke can reach the other at the address it reports
// for itself. Cutting that link's traffic on one router breaks the direct path and nothing else.
#pragma once

#include <array>
#include <string>

#include "harness/net.h"

namespace tarnvelle::harness {

struct Sites {
  Host hub;                   // 10.77.0.1 on the switch
  std::array<Host, 2> nat;    // 10.77.0.2 and 10.77.0.3 on the switch
  std::array<Host, 2> spoke;  // 192.168.70.2 and 192.168.71.2
  std::array<std::string, 2> lan = {"192.168.70.0/24", "192.168.71.0/24"};
};

// Builds the sites in `net`; false with the reason in `net.Error()`.
inline bool MakeSites(Net& net, Sites& s) {
  s.hub = net.AddHost("hub", "10.77.0.1");
  std::array<std::string, 2> link_dev;
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    s.nat[i] = net.AddHost("nat" + n, "10.77.0." + std::to_string(i + 2));
    const std::string ns = net.Namespace("sp" + n);
    const std::string inner = "192.168.7" + n;
    auto [outer, dev] = net.Link(s.nat[i].ns, inner + ".1/24", ns, inner + ".2/24");
    if (!net.Must({kIP, "-n", ns, "route", "add", "default", "via", inner + ".1"})) return false;
    s.spoke[i] = Host{ns, inner + ".2", dev};
    if (!s.nat[i].Exec({"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}).ok()) return false;
    const auto r = s.nat[i].Nft(
        "add table ip tvnat\n"
        "add chain ip tvnat post { type nat hook postrouting priority 100; }\n"
        "add rule ip tvnat post oifname \"" +
        s.nat[i].dev + "\" masquerade\n");
    if (!r.ok()) return false;
  }
  auto [a, b] = net.Link(s.nat[0].ns, "10.66.0.1/30", s.nat[1].ns, "10.66.0.2/30");
  return net.Must({kIP, "-n", s.nat[0].ns, "route", "add", s.lan[1], "via", "10.66.0.2"}) &&
         net.Must({kIP, "-n", s.nat[1].ns, "route", "add", s.lan[0], "via", "10.66.0.1"});
}

// Drops (or lets through again) every packet between the two sites on the first router.
inline bool CutSites(const Sites& s, bool cut) {
  if (!cut) return s.nat[0].Exec({kNft, "delete", "table", "inet", "tvcut"}).ok();
  return s.nat[0]
      .Nft(
          "add table inet tvcut\n"
          "add chain inet tvcut cut { type filter hook forward priority 0; }\n"
          "add rule inet tvcut cut ip saddr " +
          s.lan[0] + " ip daddr " + s.lan[1] +
          " drop\n"
          "add rule inet tvcut cut ip saddr " +
          s.lan[1] + " ip daddr " + s.lan[0] + " drop\n")
      .ok();
}

}  // namespace tarnvelle::harness
