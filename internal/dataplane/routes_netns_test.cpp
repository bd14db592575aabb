// The exit policy with the real `ip` and `nft`, only inside a network namespace this test makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "dataplane/host_testing.h"
#include "dataplane/netwatch.h"
#include "dataplane/routes.h"

namespace tarnvelle::dataplane {
namespace {

using Json = nlohmann::json;

class ExitPolicyNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "tvhn-exit-" + std::to_string(getpid());
    auto made = host_.Run({.argv = {"ip", "netns", "add", ns_}});
    if (!made || !made->ok())
      GTEST_SKIP() << "cannot make a network namespace (needs root with CAP_NET_ADMIN): "
                   << (made ? made->err : made.error().text());
    made_ = true;
    run_ = std::make_unique<testing::NetnsRunner>(ns_);
    // An uplink with a gateway, a tunnel device, and state of other programs that must survive.
    for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
             {"ip", "addr", "add", "192.168.77.2/24", "dev", "up0"},
             {"ip", "link", "set", "up0", "up"},
             {"ip", "link", "set", "up1", "up"},
             {"ip", "route", "add", "default", "via", "192.168.77.1", "dev", "up0"},
             {"ip", "tuntap", "add", "tarnvelle9", "mode", "tun"},
             {"ip", "link", "set", "tarnvelle9", "up"},
             {"ip", "rule", "add", "prio", "150", "from", "10.9.9.9", "lookup", "1000"},
             {"ip", "rule", "add", "prio", "200", "from", "10.8.0.0/16", "lookup", "1000"},
             {"ip", "rule", "add", "prio", "100", "fwmark", "0x667", "lookup", "main"},
             {"ip", "route", "add", "table", "100", "10.77.0.0/16", "dev", "up0"},
             {"nft", "add table inet tvforeign"},
             {"nft", "add chain inet tvforeign input { type filter hook input priority 0; }"},
             {"nft", "add rule inet tvforeign input tcp dport 9 drop"},
             {"nft", "add table ip mangle"},
             {"nft", "add chain ip mangle FOREIGN { type filter hook output priority -150; }"},
             {"nft", "add rule ip mangle FOREIGN meta mark set 0x1"},
         })
      Must(std::move(cmd));
  }
  void TearDown() override {
    if (made_) host_.Run({.argv = {"ip", "netns", "del", ns_}});
  }

  void Must(std::vector<std::string> argv) {
    auto r = run_->Run({.argv = argv});
    ASSERT_TRUE(r && r->ok()) << argv[0] << " " << argv[1] << ": " << (r ? r->err : "");
  }
  Json Read(std::vector<std::string> argv) {
    auto r = run_->Run({.argv = std::move(argv)});
    return r && r->ok() ? Json::parse(r->out, nullptr, false) : Json();
  }
  // Whether IPv4 routing table `table` holds a route to `dst` ("default" for the default route)
  // through `dev`.
  bool HasRoute(const std::string& table, const std::string& dst, const std::string& dev) {
    for (const auto& r : Read({"ip", "-j", "-4", "route", "show", "table", table}))
      if (r.value("dst", "") == dst && r.value("dev", "") == dev) return true;
    return false;
  }
  // The route operations the spoke's routing uses while the guard lives.
  struct UseRouteOps {
    explicit UseRouteOps(RouteOps* o) { SetRouteOps(o); }
    ~UseRouteOps() { SetRouteOps(nullptr); }
  };
  // Everything the exit policy may touch: rules, every IPv4 routing table, the whole nft ruleset.
  // (IPv6 link-local routes come up on their own while the test runs; the policy is IPv4 only.)
  std::string Snapshot() {
    return Read({"ip", "-j", "rule", "show"}).dump() + "\n" +
           Read({"ip", "-j", "-4", "route", "show", "table", "all"}).dump() + "\n" +
           Read({"nft", "-j", "list", "ruleset"}).dump();
  }
  int Count(const Json& rules, int prio) {
    int n = 0;
    for (const auto& r : rules)
      n += r.value("priority", -1) == prio && r.value("src", "") == "all" &&
           r.value("fwmark", "0x666") == "0x666";
    return n;
  }

  base::SystemRunner host_;
  std::string ns_;
  bool made_ = false;
  std::unique_ptr<testing::NetnsRunner> run_;
};

TEST_F(ExitPolicyNetns, UpAndDownLeavesTheNamespaceAsItWas) {
  const std::string before = Snapshot();
  LinuxRouteOps ops(*run_);
  ops.ExitOn("tarnvelle9", {"198.51.100.7"}, {"203.0.113.0/24"});
  ops.ExitOn("tarnvelle9", {"198.51.100.7"}, {"203.0.113.0/24"});
  ops.RouteReplace("10.99.0.0/24", "tarnvelle9");
  ops.RouteReplace("10.98.0.5/32", "tarnvelle9");  // listed without its length
  EXPECT_EQ(ops.RoutesVia("tarnvelle9"), (std::set<std::string>{"10.98.0.5/32", "10.99.0.0/24"}));
  EXPECT_FALSE(ops.RoutesVia("nosuchdev0")) << "an unreadable device is no empty one";

  const Json rules = Read({"ip", "-j", "rule", "show"});
  EXPECT_EQ(Count(rules, 100), 1) << rules.dump();
  EXPECT_EQ(Count(rules, 200), 1) << rules.dump();
  const Json chain = Read({"nft", "-j", "list", "chain", "ip", "mangle", "PREROUTE"});
  int marks = 0;
  for (const auto& item : chain["nftables"]) marks += item.contains("rule");
  EXPECT_EQ(marks, 1) << chain.dump();

  const Json table = Read({"ip", "-j", "route", "show", "table", "100"});
  auto has = [&](const std::string& dst) {
    for (const auto& r : table)
      if (r.value("dst", "") == dst) return true;
    return false;
  };
  EXPECT_TRUE(has("default") && has("198.51.100.7") && has("203.0.113.0/24") &&
              has("192.168.77.0/24") && has("10.77.0.0/16"))
      << table.dump();

  // A host route that is no longer wanted leaves the exit table (it prints without "/32").
  ops.ExitRefresh("tarnvelle9", {}, {"203.0.113.0/24"});
  for (const auto& r : Read({"ip", "-j", "route", "show", "table", "100"}))
    EXPECT_NE(r.value("dst", ""), "198.51.100.7");

  ops.ExitOff("tarnvelle9");
  ops.TeardownSpokeNet("tarnvelle9");
  ops.TeardownExitPolicy();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ExitPolicyNetns, ChainRulesAndTables) {
  const std::string before = Snapshot();
  Must({"ip", "link", "add", "qzchn4", "type", "veth", "peer", "name", "qzchn5"});
  Must({"ip", "link", "set", "qzchn4", "up"});
  LinuxRouteOps ops(*run_);
  ops.ChainRuleAdd(3000, "10.99.0.5", "1004");
  ops.ChainRuleAdd(3000, "10.99.0.5", "1004");
  ops.ChainTableApply(1004, "qzchn4");
  int chain_rules = 0;
  for (const auto& r : Read({"ip", "-j", "rule", "show"}))
    chain_rules += r.value("table", "") == "1004";
  EXPECT_EQ(chain_rules, 1);
  EXPECT_FALSE(Read({"ip", "-j", "route", "show", "table", "1004"}).empty());

  ops.ChainTableSweep({});
  ops.ChainRuleDel(3000, "10.99.0.5", "1004");
  Must({"ip", "link", "del", "qzchn4"});
  EXPECT_EQ(Snapshot(), before);
}

// The sweep after a restart: the daemon's own rules in its ranges go unless kept; rules of other
// programs, in the ranges or not, and its own below the ranges stay.
TEST_F(ExitPolicyNetns, ChainRuleSweepRemovesOnlyStaleRulesOfOurs) {
  LinuxRouteOps ops(*run_);
  Must({"ip", "rule", "add", "prio", "60", "from", "10.99.0.6", "lookup", "201"});
  Must({"ip", "rule", "add", "prio", "40", "from", "10.99.0.7", "lookup", "201", "protocol", "99"});
  const std::string before = Snapshot();
  ops.ChainRuleAdd(50, "10.99.0.5/32", "200");  // kept
  ops.ChainRuleAdd(51, "10.99.0.5/32", "201");  // renumbered away: stale
  ops.ChainRuleAdd(52, "10.99.0.8/32", "202");  // of a spoke no longer chained: stale
  ops.ChainRuleSweep(50, 200, {"50:10.99.0.5/32:200"});
  std::vector<std::string> left;
  for (const auto& r : Read({"ip", "-N", "-j", "rule", "show"})) {
    if (r.value("protocol", "") == "99") {
      left.push_back(std::to_string(r.value("priority", 0)) + ":" + r.value("table", ""));
    }
  }
  EXPECT_EQ(left, (std::vector<std::string>{"40:201", "50:200"}));
  ops.ChainRuleDel(50, "10.99.0.5/32", "200");
  EXPECT_EQ(Snapshot(), before);
}

// A peer's default route written with address bits ("10.99.0.0/0") switches the exit policy on
// like "0.0.0.0/0" and never becomes the main table's default: `ip` canonicalises it, and the host
// lost its uplink to the tunnel.
TEST_F(ExitPolicyNetns, ADefaultRouteInAnyFormLeavesTheUplinkAlone) {
  LinuxRouteOps ops(*run_);
  UseRouteOps use(&ops);
  InterfaceSpec spec;
  spec.Peers = {PeerSpec{.AllowedIPs = {"10.99.0.0/0", "10.99.0.0/24"}}};
  const auto st = ApplySpokeRoutes({}, "tarnvelle9", spec);
  EXPECT_EQ(st.Subnet, "0.0.0.0/0");
  ops.RouteReplace("10.1.0.0/0", "tarnvelle9");

  const Json main = Read({"ip", "-j", "-4", "route", "show", "table", "main", "default"});
  ASSERT_EQ(main.size(), 1u) << main.dump();
  EXPECT_EQ(main[0].value("dev", ""), "up0") << main.dump();
  EXPECT_EQ(main[0].value("gateway", ""), "192.168.77.1") << main.dump();
  EXPECT_TRUE(HasRoute("100", "default", "tarnvelle9"))
      << "the exit policy's own table routes into the tunnel";
  EXPECT_TRUE(HasRoute("main", "10.99.0.0/24", "tarnvelle9"))
      << "the cluster subnet is routed into the tunnel";
}

// A tunnel device made anew under the same name (a new userspace session, an interface added
// again) takes the exit table's default and the cluster routes with the old one: the next pass
// puts them back. A default that another profile's tunnel holds stays its own.
TEST_F(ExitPolicyNetns, AnExitPassPutsBackWhatARecreatedTunnelTookAlong) {
  LinuxRouteOps ops(*run_);
  UseRouteOps use(&ops);
  InterfaceSpec spec;
  spec.Address = "10.99.0.5/24";
  spec.Peers = {PeerSpec{.AllowedIPs = {"0.0.0.0/0", "10.99.0.0/24"}}};
  auto cluster_routed = [&] { return HasRoute("main", "10.99.0.0/24", "tarnvelle9"); };
  auto st = ApplySpokeRoutes({}, "tarnvelle9", spec);
  ASSERT_TRUE(ops.HasExitDefault("tarnvelle9"));
  ASSERT_TRUE(cluster_routed());

  Must({"ip", "link", "del", "tarnvelle9"});
  Must({"ip", "tuntap", "add", "tarnvelle9", "mode", "tun"});
  ASSERT_FALSE(ops.HasExitDefault("tarnvelle9"));
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);
  EXPECT_TRUE(ops.HasExitDefault("tarnvelle9")) << "the exit table's default was not put back";
  EXPECT_TRUE(cluster_routed()) << "the cluster subnet was not put back";

  Must({"ip", "tuntap", "add", "tarnvelle8", "mode", "tun"});
  Must({"ip", "link", "set", "tarnvelle8", "up"});
  Must({"ip", "route", "replace", "table", "100", "default", "dev", "tarnvelle8", "proto", "99"});
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);
  EXPECT_TRUE(ops.HasExitDefault("tarnvelle8"));
  EXPECT_FALSE(ops.HasExitDefault("tarnvelle9"));
}

// Two tunnels carry the default route at once (two clusters' exits): each pass keeps and removes
// only its own tunnel's entries, so neither takes the other's filtered networks out of the exit
// table; a tunnel whose exit goes off takes its own along and leaves the other's, and the
// table's default, when it held it, to the other.
TEST_F(ExitPolicyNetns, TwoExitsKeepEachOthersFilteredNetworks) {
  Must({"ip", "tuntap", "add", "tarnvelle8", "mode", "tun"});
  Must({"ip", "link", "set", "tarnvelle8", "up"});
  LinuxRouteOps ops(*run_);
  // The tunnel switched on last holds the table's default.
  const std::pair<std::string, std::string> exits[] = {{"tarnvelle8", "198.51.100.0/24"},
                                                       {"tarnvelle9", "203.0.113.0/24"}};
  for (const auto& [tun, net] : exits) ops.ExitOn(tun, {}, {net});
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [tun, net] : exits) {
      ops.ExitRefresh(tun, {}, {net});
      for (const auto& [other, other_net] : exits)
        EXPECT_TRUE(HasRoute("100", other_net, "up0"))
            << tun << "'s pass took " << other << "'s " << other_net << ": "
            << Read({"ip", "-j", "-4", "route", "show", "table", "100"}).dump();
    }
  }
  ops.ExitOff("tarnvelle8");
  EXPECT_FALSE(HasRoute("100", "198.51.100.0/24", "up0"));
  EXPECT_TRUE(HasRoute("100", "203.0.113.0/24", "up0"));
  EXPECT_TRUE(ops.HasExitDefault("tarnvelle9"));

  // The tunnel that holds the default goes: the other one takes it at once, not at its next pass.
  ops.ExitOn("tarnvelle8", {}, {"198.51.100.0/24"});
  ASSERT_TRUE(ops.HasExitDefault("tarnvelle8"));
  ASSERT_FALSE(ops.HasExitDefault("tarnvelle9"));
  ops.ExitOff("tarnvelle8");
  EXPECT_TRUE(ops.HasExitDefault("tarnvelle9"))
      << Read({"ip", "-j", "-4", "route", "show", "table", "100"}).dump();
  EXPECT_TRUE(HasRoute("100", "203.0.113.0/24", "up0"));
  ops.ExitOn("tarnvelle8", {}, {"198.51.100.0/24"});
  ops.TeardownSpokeNet("tarnvelle8");
  EXPECT_TRUE(ops.HasExitDefault("tarnvelle9")) << "the same when the tunnel is torn down";
  ops.ExitOff("tarnvelle9");
  EXPECT_FALSE(HasRoute("100", "203.0.113.0/24", "up0")) << "the last exit off empties the table";
}

// Once no exit is on, the exit table's routes of ours go: the rules still send new connections
// there first, and a hub's address would keep the gateway of a network the host then leaves on
// the same device. Another program's route in the table stays.
TEST_F(ExitPolicyNetns, TheExitTableLetsTheMainTableDecideOnceNoExitIsOn) {
  const std::pair<const char*, std::function<void(LinuxRouteOps&, SpokeRoutesState)>> cases[] = {
      {"exit switched off",
       [](LinuxRouteOps&, SpokeRoutesState st) {
         InterfaceSpec spec;
         spec.Address = "10.99.0.5/24";
         spec.Peers = {PeerSpec{.AllowedIPs = {"10.99.0.0/24"}}};
         spec.HostRoutes = {"198.51.100.7"};
         ApplySpokeRoutes(st, "tarnvelle9", spec);
       }},
      {"tunnel torn down",
       [](LinuxRouteOps& ops, SpokeRoutesState) { ops.TeardownSpokeNet("tarnvelle9"); }}};
  for (const auto& [name, leave] : cases) {
    SCOPED_TRACE(name);
    LinuxRouteOps ops(*run_);
    UseRouteOps use(&ops);
    InterfaceSpec spec;
    spec.Address = "10.99.0.5/24";
    spec.Peers = {PeerSpec{.AllowedIPs = {"0.0.0.0/0", "10.99.0.0/24"}}};
    spec.HostRoutes = {"198.51.100.7"};
    const auto st = ApplySpokeRoutes({}, "tarnvelle9", spec);
    ASSERT_TRUE(ops.HasExitDefault("tarnvelle9"));
    leave(ops, st);

    // The host moves to another network on the same device.
    Must({"ip", "addr", "add", "10.55.0.2/24", "dev", "up0"});
    Must({"ip", "addr", "del", "192.168.77.2/24", "dev", "up0"});
    Must({"ip", "route", "replace", "default", "via", "10.55.0.1", "dev", "up0"});
    for (const char* dst : {"198.51.100.7", "192.168.77.9"}) {
      const Json got = Read({"ip", "-j", "route", "get", dst});
      ASSERT_TRUE(got.is_array() && !got.empty()) << dst;
      EXPECT_EQ(got[0].value("gateway", ""), "10.55.0.1") << dst << ": " << got.dump();
    }
    EXPECT_TRUE(HasRoute("100", "10.77.0.0/16", "up0"));

    // And back, never without an address: that would take every route of the device along.
    Must({"ip", "addr", "add", "192.168.77.2/24", "dev", "up0"});
    Must({"ip", "route", "replace", "default", "via", "192.168.77.1", "dev", "up0"});
    Must({"ip", "addr", "del", "10.55.0.2/24", "dev", "up0"});
  }
}

// A LAN that comes up with exactly the cluster's subnet after the subnet was checked keeps it:
// whether our route was listed first (the LAN's is put behind it and hidden) or the tunnel was
// made anew (the replace would take the LAN's route). Once the LAN is gone the subnet is routed
// into the tunnel again.
TEST_F(ExitPolicyNetns, ALanThatComesUpInTheSubnetKeepsItsRoute) {
  LinuxRouteOps ops(*run_);
  UseRouteOps use(&ops);
  InterfaceSpec spec;
  spec.Address = "10.99.0.5/24";
  spec.Peers = {PeerSpec{.AllowedIPs = {"10.99.0.0/24"}}};
  auto lan_routed = [&] {
    const Json got = Read({"ip", "-j", "route", "get", "10.99.0.7"});
    return got.is_array() && !got.empty() && got[0].value("dev", "") == "up0";
  };
  struct Case {
    const char* why;
    bool recreate;  // the tunnel is made anew after the LAN came up
  } cases[] = {{"our route listed first", false}, {"the tunnel made anew", true}};
  for (const auto& c : cases) {
    auto st = ApplySpokeRoutes({}, "tarnvelle9", spec);
    ASSERT_TRUE(HasRoute("main", "10.99.0.0/24", "tarnvelle9")) << c.why;
    Must({"ip", "addr", "add", "10.99.0.2/24", "dev", "up0"});
    if (c.recreate) {
      Must({"ip", "link", "del", "tarnvelle9"});
      Must({"ip", "tuntap", "add", "tarnvelle9", "mode", "tun"});
    }
    st = ApplySpokeRoutes(st, "tarnvelle9", spec);
    EXPECT_TRUE(HasRoute("main", "10.99.0.0/24", "up0")) << c.why;
    EXPECT_TRUE(lan_routed()) << c.why << ": "
                              << Read({"ip", "-j", "-4", "route", "show", "10.99.0.0/24"}).dump();

    Must({"ip", "addr", "del", "10.99.0.2/24", "dev", "up0"});
    st = ApplySpokeRoutes(st, "tarnvelle9", spec);
    EXPECT_TRUE(HasRoute("main", "10.99.0.0/24", "tarnvelle9")) << c.why << ": the LAN is gone";
  }
}

// A renumbered cluster gives the spoke a new address on a device that outlives the change: the
// device keeps only the new one, and the spoke's traffic into the tunnel leaves from it.
TEST_F(ExitPolicyNetns, ANewAddressReplacesTheOldOnTheTunnel) {
  LinuxRouteOps ops(*run_);
  UseRouteOps use(&ops);
  InterfaceSpec spec;
  spec.Address = "10.99.0.5/24";
  spec.Peers = {PeerSpec{.AllowedIPs = {"10.99.0.0/24"}}};
  auto st = ApplySpokeRoutes({}, "tarnvelle9", spec);
  spec.Address = "10.98.0.5/24";
  spec.Peers = {PeerSpec{.AllowedIPs = {"10.98.0.0/24"}}};
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);

  std::vector<std::string> addrs;
  for (const auto& link : Read({"ip", "-j", "-4", "addr", "show", "dev", "tarnvelle9"}))
    for (const auto& a : link.value("addr_info", Json::array()))
      addrs.push_back(a.value("local", ""));
  EXPECT_EQ(addrs, std::vector<std::string>{"10.98.0.5"});
  const Json got = Read({"ip", "-j", "route", "get", "10.98.0.7"});
  ASSERT_TRUE(got.is_array() && !got.empty()) << got.dump();
  EXPECT_EQ(got[0].value("dev", ""), "tarnvelle9") << got.dump();
  EXPECT_EQ(got[0].value("prefsrc", ""), "10.98.0.5") << got.dump();
}

// A killed daemon leaves the kernel device with its exit default and policy behind. When the
// restarted daemon's first apply wants no exit, the default goes and the host's new connections
// take the uplink again.
TEST_F(ExitPolicyNetns, AnExitDefaultLeftByAKilledDaemonGoesWhenNoExitIsWanted) {
  Must({"ip", "addr", "add", "10.99.0.5/32", "dev", "tarnvelle9"});
  Must({"ip", "route", "add", "table", "100", "default", "dev", "tarnvelle9", "proto", "99"});
  Must({"ip", "rule", "add", "prio", "200", "from", "all", "lookup", "100"});
  LinuxRouteOps ops(*run_);
  UseRouteOps use(&ops);
  InterfaceSpec spec;
  spec.Address = "10.99.0.5/24";
  spec.Peers = {PeerSpec{.AllowedIPs = {"10.99.0.0/24"}}};
  ApplySpokeRoutes({}, "tarnvelle9", spec);
  EXPECT_FALSE(ops.HasExitDefault("tarnvelle9"));
  const Json got = Read({"ip", "-j", "route", "get", "203.0.113.9"});
  ASSERT_TRUE(got.is_array() && !got.empty()) << got.dump();
  EXPECT_EQ(got[0].value("dev", ""), "up0") << got.dump();
}

// The kernel takes the copy of a network behind a router with its gateway, and of one behind two
// routers with both.
TEST_F(ExitPolicyNetns, ACopiedNetworkBehindARouterKeepsItsGateway) {
  Must({"ip", "route", "add", "10.66.0.0/24", "via", "192.168.77.254", "dev", "up0"});
  Must({"ip", "route", "add", "10.67.0.0/24", "nexthop", "via", "192.168.77.253", "dev", "up0",
        "weight", "2", "nexthop", "via", "192.168.77.254", "dev", "up0"});
  LinuxRouteOps ops(*run_);
  ops.ExitRefresh("tarnvelle9", {}, {});
  bool via = false, hops = false;
  const Json table = Read({"ip", "-j", "-4", "route", "show", "table", "100"});
  for (const auto& r : table) {
    via = via || (r.value("dst", "") == "10.66.0.0/24" &&
                  r.value("gateway", "") == "192.168.77.254" && r.value("dev", "") == "up0");
    if (r.value("dst", "") != "10.67.0.0/24" || !r.contains("nexthops")) continue;
    std::vector<std::pair<std::string, int>> got;
    for (const auto& h : r["nexthops"])
      got.emplace_back(h.value("gateway", ""), h.value("weight", 0));
    hops = got ==
           std::vector<std::pair<std::string, int>>{{"192.168.77.253", 2}, {"192.168.77.254", 1}};
  }
  EXPECT_TRUE(via) << table.dump();
  EXPECT_TRUE(hops) << table.dump();
}

// Deleting a host route removes only the daemon's own: another program's route to the same
// address stays.
TEST_F(ExitPolicyNetns, HostRoutesInTheMainTable) {
  Must({"ip", "route", "add", "198.51.100.9", "via", "192.168.77.1", "dev", "up0"});
  const std::string before = Snapshot();
  LinuxRouteOps ops(*run_);
  ops.DelHostRoute("198.51.100.9", "up0");
  EXPECT_EQ(Snapshot(), before);

  ops.AddHostRoute("203.0.113.5", "up0");
  bool added = false;
  for (const auto& r : Read({"ip", "-j", "route", "show", "203.0.113.5"}))
    added = added || (r.value("gateway", "") == "192.168.77.1" && r.value("dev", "") == "up0");
  EXPECT_TRUE(added) << "the host route leaves by the uplink's gateway";
  ops.DelHostRoute("203.0.113.5", "up0");
  EXPECT_EQ(Snapshot(), before);
}

// The kernel's change notices of the test's namespace: the watch is opened on a thread that has
// entered it (a socket belongs to the namespace it was made in).
std::unique_ptr<NetWatch> WatchIn(const std::string& ns) {
  std::unique_ptr<NetWatch> watch;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::setns(fd, CLONE_NEWNET) == 0) watch = NetWatch::Open();
    ::close(fd);
  }).join();
  return watch;
}

// Counts the commands that reach the namespace.
class CountingRunner : public base::Runner {
 public:
  explicit CountingRunner(base::Runner& inner) : inner_(inner) {}
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    ++count;
    return inner_.Run(cmd);
  }
  std::atomic<int> count{0};

 private:
  base::Runner& inner_;
};

TEST_F(ExitPolicyNetns, TheChangeCountMovesWithTheHostsRoutingOnly) {
  auto watch = WatchIn(ns_);
  ASSERT_TRUE(watch);
  uint64_t gen = watch->Generation();
  EXPECT_EQ(watch->Generation(), gen) << "nothing happened";
  for (std::vector<std::string> change : std::vector<std::vector<std::string>>{
           {"ip", "addr", "add", "10.55.0.1/32", "dev", "up0"},
           {"ip", "route", "add", "10.56.0.0/24", "dev", "up0"},
           {"ip", "rule", "add", "prio", "300", "from", "10.57.0.0/16", "lookup", "1000"},
           {"ip", "link", "set", "up1", "down"},
           {"nft", "add table inet tvwatch"},
       }) {
    Must(change);
    const uint64_t now = watch->Generation();
    EXPECT_GT(now, gen) << change[0] << " " << change[1];
    gen = now;
  }
  // A link taken down goes on sending notices for a while (its addresses and routes go after
  // it): the count is let settle first. Then a refused change and a read change nothing.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t now = watch->Generation();
    if (now == gen) break;
    gen = now;
  }
  auto again = run_->Run({.argv = {"ip", "route", "add", "10.56.0.0/24", "dev", "up0"}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ok());
  Read({"ip", "-j", "route", "show", "table", "all"});
  EXPECT_EQ(watch->Generation(), gen);

  // Left alone, the count still moves once every recheck period, and only then.
  const auto due = std::chrono::steady_clock::now() + NetWatch::kRecheck;
  const uint64_t rechecked = watch->Generation(due);
  EXPECT_EQ(rechecked, gen + 1);
  EXPECT_EQ(watch->Generation(due + NetWatch::kRecheck - std::chrono::seconds(1)), rechecked);
  EXPECT_EQ(watch->Generation(due + NetWatch::kRecheck), rechecked + 1);
}

// A spoke's routing is re-checked every pass; with the count it is applied again only when the
// host changed, and a route someone removed comes back at the next pass.
TEST_F(ExitPolicyNetns, AQuietHostIsLeftAloneAndARemovedRouteComesBack) {
  CountingRunner counting(*run_);
  LinuxRouteOps ops(counting, WatchIn(ns_));
  ASSERT_TRUE(ops.NetGeneration());
  UseRouteOps use(&ops);
  InterfaceSpec spec;
  spec.Address = "10.99.0.5/24";
  spec.Peers = {PeerSpec{.AllowedIPs = {"10.99.0.0/24"}}};
  auto routed = [&] { return HasRoute("main", "10.99.0.0/24", "tarnvelle9"); };

  auto st = ApplySpokeRoutes({}, "tarnvelle9", spec);
  ASSERT_TRUE(routed());
  EXPECT_GT(counting.count.load(), 0);
  // The first pass after an apply may still see that apply's own notices late; from then on
  // an unchanged host is left alone.
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);
  counting.count = 0;
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);
  EXPECT_EQ(counting.count.load(), 0) << "a quiet host got commands";

  Must({"ip", "route", "del", "10.99.0.0/24", "dev", "tarnvelle9"});
  ASSERT_FALSE(routed());
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);
  EXPECT_TRUE(routed()) << "the removed route was not put back";

  // A new desired interface is applied whatever the count says.
  counting.count = 0;
  spec.Address = "10.99.0.6/24";
  st = ApplySpokeRoutes(st, "tarnvelle9", spec);
  EXPECT_GT(counting.count.load(), 0);
}

}  // namespace
}  // namespace tarnvelle::dataplane
