// The host's routing for spokes and exits: the tunnel's address and routes, the exit policy (a
// routing table of its own for the host's new connections while established ones keep the main
// table), host routes and filtered networks that stay outside the tunnel, the per-chain tables
// and rules of multi-hop exits, and their removal.
//
// Every value that reaches `ip` or `nft` is checked first: prefixes pass only in canonical form,
// interface names only by the interface-name rule; an operation with any other value runs nothing.
// State is read back from `ip -j` and `nft -j`. Teardown removes only what the daemon made: routes
// it added carry protocol 99, its nft rule the tag of hosttag.h, its policy rules are matched by
// their whole selector, its chain rules carry protocol 99 as well.
//
// The operations keep no state and take no lock; they may run at the same time from several
// profile loops, the exit-chain engine and shut-down. None reports failure, save that
// `ExitRefresh` tells whether it could read the host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "dataplane/datapath.h"
#include "dataplane/hostcmd.h"
#include "dataplane/netwatch.h"

namespace tarnvelle::dataplane {

// The exit policy's fixed values.
inline constexpr std::string_view kExitTable = "100";
inline constexpr std::string_view kExitMark = "0x666";
inline constexpr std::string_view kRouteProto = "99";

// The metric of the exit table's entries that the exit through `tun` writes (its host routes,
// filtered networks and copies of host networks): two tunnels that carry the default route at
// once each keep, and remove, only their own. Never 0, the metric of the tunnel default.
uint32_t ExitTableMetric(std::string_view tun);

class RouteOps {
 public:
  virtual ~RouteOps() = default;
  virtual void AddHostRoute(const std::string& ip, const std::string& phys) = 0;
  virtual void ChainRuleAdd(int prio, const std::string& source, const std::string& table) = 0;
  virtual void ChainRuleDel(int prio, const std::string& source, const std::string& table) = 0;
  virtual void ChainTableApply(int table, const std::string& leg) = 0;
  // Removes the default route of every chain table (legs "qzchn%d") that is not in `wanted`.
  virtual void ChainTableSweep(const std::map<int, std::string>& wanted) = 0;
  // Removes every chain rule of the daemon (tagged with protocol 99) whose priority is at least
  // `prio_from` and whose table is at least `table_from`, unless `keep` holds its key
  // "prio:source:table" (the source as a canonical prefix).
  virtual void ChainRuleSweep(int prio_from, int table_from, const std::set<std::string>& keep) = 0;
  virtual std::string DefaultIface() = 0;
  virtual void DelHostRoute(const std::string& ip, const std::string& phys) = 0;
  virtual void ExitOff(const std::string& tun) = 0;
  virtual void ExitOn(const std::string& tun, const std::vector<std::string>& host_routes,
                      const std::vector<std::string>& filtered) = 0;
  // Brings the exit table's copies of host networks, host routes and filtered networks in line,
  // and puts the tunnel default back when the table has none; false when the main table could
  // not be read, and then no copy was removed.
  virtual bool ExitRefresh(const std::string& tun, const std::vector<std::string>& host_routes,
                           const std::vector<std::string>& filtered) = 0;
  virtual bool HasHostRoute(const std::string& ip, const std::string& phys) = 0;
  // Whether the exit table's default route goes through `tun`: an exit is in force only then.
  virtual bool HasExitDefault(const std::string& tun) { return !tun.empty(); }
  // (address with prefix length, default gateway) of the physical interface; either may be empty.
  virtual std::pair<std::string, std::string> PhysSubnet(const std::string& phys) = 0;
  // A main-table route into `iface`; never a default route, which would take the host's uplink,
  // and never over a host network that holds exactly `network` (`HostNetworkDev`): a route of
  // ours to it is removed instead, and comes back once the network is gone.
  virtual void RouteReplace(const std::string& network, const std::string& iface) = 0;
  // Removes the route to `network` through `iface`.
  virtual void RouteDel(const std::string& network, const std::string& iface) = 0;
  // The main table's IPv4 destinations through `iface`, canonical; empty when the host cannot be
  // read.
  virtual std::optional<std::set<std::string>> RoutesVia(const std::string& iface) {
    (void)iface;
    return std::nullopt;
  }
  // Makes `addr` (IPv4, no prefix length) the interface's only IPv4 address, as a /32, and the
  // link up. Runs no change when both are so already; true when the address was placed anew
  // (which takes the interface's routes with the old one).
  virtual bool ReplaceIfaceAddr(const std::string& iface, const std::string& addr) = 0;
  virtual void TeardownExitPolicy() = 0;
  virtual void TeardownSpokeNet(const std::string& iface) = 0;
  // A count that moves with every change to the host's links, addresses, routes and rules (see
  // netwatch.h); empty when the operations cannot tell, and then every re-check runs.
  virtual std::optional<uint64_t> NetGeneration() { return std::nullopt; }
};

// The Linux implementation over `ip` and `nft`.
class LinuxRouteOps : public RouteOps {
 public:
  // With a watch the operations report its count as their `NetGeneration`.
  explicit LinuxRouteOps(base::Runner& runner, std::unique_ptr<NetWatch> watch = nullptr)
      : run_(runner), watch_(std::move(watch)) {}
  void AddHostRoute(const std::string& ip, const std::string& phys) override;
  void ChainRuleAdd(int prio, const std::string& source, const std::string& table) override;
  void ChainRuleDel(int prio, const std::string& source, const std::string& table) override;
  void ChainTableApply(int table, const std::string& leg) override;
  void ChainTableSweep(const std::map<int, std::string>& wanted) override;
  void ChainRuleSweep(int prio_from, int table_from, const std::set<std::string>& keep) override;
  std::string DefaultIface() override;
  void DelHostRoute(const std::string& ip, const std::string& phys) override;
  void ExitOff(const std::string& tun) override;
  void ExitOn(const std::string& tun, const std::vector<std::string>& host_routes,
              const std::vector<std::string>& filtered) override;
  bool ExitRefresh(const std::string& tun, const std::vector<std::string>& host_routes,
                   const std::vector<std::string>& filtered) override;
  bool HasHostRoute(const std::string& ip, const std::string& phys) override;
  bool HasExitDefault(const std::string& tun) override;
  std::pair<std::string, std::string> PhysSubnet(const std::string& phys) override;
  void RouteReplace(const std::string& network, const std::string& iface) override;
  std::optional<std::set<std::string>> RoutesVia(const std::string& iface) override;
  void RouteDel(const std::string& network, const std::string& iface) override;
  bool ReplaceIfaceAddr(const std::string& iface, const std::string& addr) override;
  void TeardownExitPolicy() override;
  void TeardownSpokeNet(const std::string& iface) override;
  std::optional<uint64_t> NetGeneration() override;

 private:
  void Ip(std::vector<std::string> args);
  void Nft(std::string expression);
  bool HasPolicyRule(std::string_view prio, std::string_view fwmark, std::string_view table);
  void RunNftMangle();
  // The routes by the physical interface `phys`, as `tun`'s entries; none without one.
  void ApplyHostRoutesTable(const std::string& tun, const std::string& phys,
                            const std::vector<std::string>& routes);
  // The networks copied; none when the main table could not be read.
  std::optional<std::vector<std::string>> ApplyPhysSubnetTable(const std::string& tun);
  // Removes the exit table's routes of ours that are not `wanted`: those of `metric` alone, or of
  // every metric without one.
  void SweepExitTableRoutes(const std::vector<std::string>& wanted, std::optional<uint32_t> metric);
  // The exit table's routes of ours; null when it could not be read.
  nlohmann::json ExitTableRoutes();
  // The default routes of the exit table; null when it could not be read.
  nlohmann::json ExitDefaults();
  // Once the exit table has no default left, gives it to another tunnel than `gone` whose exit
  // entries are in the table, or, with none, removes the table's routes of ours.
  void SettleExitTableWithoutDefault(const std::string& gone);

  base::Runner& run_;
  std::unique_ptr<NetWatch> watch_;
};

// The process-wide operations, `LinuxRouteOps` on the host runner unless replaced; every caller
// goes through it. `SetRouteOps(nullptr)` restores the default.
RouteOps& Routes();
void SetRouteOps(RouteOps* ops);

// Forwarders to `Routes()` for the callers outside the spoke route logic.
void TeardownExitPolicy();
void TeardownSpokeNet(const std::string& iface);
std::string DefaultIface();
void DelHostRoute(const std::string& ip, const std::string& phys);
void ChainRuleAdd(int prio, const std::string& source, const std::string& table);
void ChainRuleDel(int prio, const std::string& source, const std::string& table);
void ChainTableApply(int table, const std::string& leg);
void ChainTableSweep(const std::map<int, std::string>& wanted);
void ChainRuleSweep(int prio_from, int table_from, const std::set<std::string>& keep);

// The arguments of `ip` for a host route to `dest` through `phys`: directly when `dest` lies in
// the physical subnet `net` or there is no gateway, else by the gateway (and "onlink" when the
// gateway is not in `net`).
std::vector<std::string> HostRouteArgs(const std::string& phys, const std::string& net,
                                       const std::string& gw, const std::string& dest);
// Whether the network of `cidr` (host bits ignored) holds the address before any "/" of `addr`.
bool SubnetContains(const std::string& cidr, const std::string& addr);

// ---- spoke routes ----

// What `ApplySpokeRoutes` applied for one spoke interface; the caller keeps it between calls.
struct SpokeRoutesState {
  std::string Subnet;  // "0.0.0.0/0" while the exit is on, a prefix otherwise, or empty
  std::vector<std::string> HostRoutes;
  std::string HostKey;    // physical interface, "|", default gateway
  ApplyRecord LastApply;  // for leaving an unchanged host alone

  bool operator==(const SpokeRoutesState&) const = default;
};

// Brings the tunnel's routing in line with `spec` and returns the new record. Never fails.
SpokeRoutesState ApplySpokeRoutes(const SpokeRoutesState& state, const std::string& iface,
                                  const InterfaceSpec& spec);
// The network routed into the tunnel: "0.0.0.0/0" when any peer allows an IPv4 default route
// (`ipnet::IsDefaultRoute`, so "10.99.0.0/0" too), else the first allowed network with a "/" that
// is no default route, else empty.
std::string SubnetOf(const std::vector<PeerSpec>& peers);
// Every allowed network with a "/" that is no default route, once each, in order of first
// appearance.
std::vector<std::string> VpnSubnetsOf(const std::vector<PeerSpec>& peers);

// ---- exit-policy teardown ----

struct TeardownCmd {
  HostTool tool;
  std::vector<std::string> args;

  bool operator==(const TeardownCmd& o) const { return tool.name == o.tool.name && args == o.args; }
};

// The commands that remove the exit policy, from `ip -N -j rule show`, `nft -j -a list table ip
// mangle` and `ip -j -4 route show table 100 proto 99`: the daemon's two policy rules, its tagged
// marking rule, its chain when nothing foreign is left in it, the table when it is left empty, and
// its routes of the exit table. A pure function of the three listings.
std::vector<TeardownCmd> ExitPolicyTeardownCmds(const std::string& rules_json,
                                                const std::string& mangle_json,
                                                const std::string& exit_routes_json);
// Runs each command in order; failures are ignored.
void RunCmds(base::Runner& runner, const std::vector<TeardownCmd>& cmds);

}  // namespace tarnvelle::dataplane
