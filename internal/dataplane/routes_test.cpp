#include "dataplane/routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dataplane/host_testing.h"

namespace tarnvelle::dataplane {
namespace {

using testing::RecordingRunner;
using Lines = std::vector<std::string>;

// The metric words that end the exit table entries of tunnel `tun`.
std::string MetricOf(const std::string& tun) {
  return " metric " + std::to_string(ExitTableMetric(tun));
}

// Values the hub could send that must never reach `ip` or `nft`: each call runs nothing at all.
TEST(LinuxRouteOps, HostileValuesRunNothing) {
  struct Case {
    const char* why;
    std::function<void(RouteOps&)> call;
  } cases[] = {
      {"route keyword", [](RouteOps& o) { o.RouteReplace("default", "tv0"); }},
      {"prefix too long", [](RouteOps& o) { o.RouteReplace("1.2.3.4/33", "tv0"); }},
      {"second word", [](RouteOps& o) { o.RouteReplace("10.0.0.0/8 dev eth0", "tv0"); }},
      {"interface with a space", [](RouteOps& o) { o.RouteReplace("10.0.0.0/8", "eth 0"); }},
      {"exit tunnel with a space", [](RouteOps& o) { o.ExitOn("tv 0", {}, {}); }},
      {"host route /33", [](RouteOps& o) { o.AddHostRoute("1.2.3.4/33", "eth0"); }},
      {"delete keyword", [](RouteOps& o) { o.DelHostRoute("default", "eth0"); }},
      {"chain source keyword", [](RouteOps& o) { o.ChainRuleAdd(300, "all", "1000"); }},
      {"chain table word", [](RouteOps& o) { o.ChainRuleAdd(300, "10.0.0.1", "main"); }},
      {"chain table zero", [](RouteOps& o) { o.ChainRuleDel(300, "10.0.0.1", "0100"); }},
      {"chain leg", [](RouteOps& o) { o.ChainTableApply(1000, "qzchn0 dev lo"); }},
      {"teardown name", [](RouteOps& o) { o.TeardownSpokeNet("tv0\n"); }},
      {"no address to set", [](RouteOps& o) { o.ReplaceIfaceAddr("tv0", ""); }},
      {"replaced address with words",
       [](RouteOps& o) { o.ReplaceIfaceAddr("tv0", "10.0.0.1 dev lo"); }},
      {"replaced address with prefix",
       [](RouteOps& o) { o.ReplaceIfaceAddr("tv0", "10.0.0.1/24"); }},
      {"replace on option", [](RouteOps& o) { o.ReplaceIfaceAddr("-all", "10.0.0.1"); }},
      {"route del keyword", [](RouteOps& o) { o.RouteDel("default", "tv0"); }},
      {"no network to route", [](RouteOps& o) { o.RouteReplace("", "tv0"); }},
      // The main table's default route stays the uplink's, however the prefix is written.
      {"default route", [](RouteOps& o) { o.RouteReplace("0.0.0.0/0", "tv0"); }},
      {"default route with address bits",
       [](RouteOps& o) { o.RouteReplace("10.99.0.0/0", "tv0"); }},
      {"no interface to tear down", [](RouteOps& o) { o.TeardownSpokeNet(""); }},
  };
  for (const auto& c : cases) {
    RecordingRunner run;
    LinuxRouteOps ops(run);
    c.call(ops);
    EXPECT_EQ(run.calls.size(), 0u) << c.why << ": ran " << run.Lines().front();
  }
}

// A host route or filtered network the IPv4 policy cannot express (an IPv6 network the hub
// accepts, or a hostile text) never reaches `ip`, and never takes the rest of the policy with it:
// the tunnel default, the rules and the IPv4 entries still go in.
TEST(LinuxRouteOps, UnexpressibleExitEntriesAreSkippedAndThePolicyStands) {
  struct Case {
    const char* why;
    std::vector<std::string> hosts, filtered;
    std::string bad, kept;
    bool on;  // ExitOn, else ExitRefresh
  } cases[] = {
      {"host route keyword", {"10.1.1.1", "default"}, {}, "100 default", "10.1.1.1", true},
      {"filtered with words",
       {},
       {"10.0.0.0/8 dev eth0", "10.20.0.0/16"},
       "10.0.0.0/8",
       "10.20.0.0/16",
       true},
      {"IPv6 filtered network",
       {},
       {"2001:db8::/32", "10.20.0.0/16"},
       "2001:db8",
       "10.20.0.0/16",
       true},
      {"refresh option", {"--help", "10.1.1.1"}, {}, "--help", "10.1.1.1", false},
  };
  for (const auto& c : cases) {
    RecordingRunner run;
    run.Reply("ip -j -4 route show default",
              R"([{"dst":"default","gateway":"192.168.5.1","dev":"eth0"}])");
    LinuxRouteOps ops(run);
    if (c.on) {
      ops.ExitOn("tv0", c.hosts, c.filtered);
    } else {
      ops.ExitRefresh("tv0", c.hosts, c.filtered);
    }
    bool kept = false, tunnel_default = false;
    for (const auto& l : run.Lines()) {
      EXPECT_EQ(l.find(c.bad), std::string::npos) << c.why << ": " << l;
      kept = kept || (l.starts_with("ip route replace table 100 " + c.kept));
      tunnel_default =
          tunnel_default || l == "ip route replace table 100 0.0.0.0/0 dev tv0 proto 99";
    }
    EXPECT_TRUE(kept) << c.why;
    EXPECT_EQ(tunnel_default, c.on) << c.why;
  }
}

// A host network that holds exactly the tunnel's network keeps it: ours is taken out rather than
// replacing the host's. Routes through the daemon's own devices, and other prefixes, are no
// host network of it.
TEST(LinuxRouteOps, RouteReplaceLeavesAHostNetworkOfThatPrefixAlone) {
  const std::string listing = "ip -j -4 route show table main exact 10.99.0.0/24";
  const Lines replace = {listing, "ip route replace 10.99.0.0/24 dev tv0"};
  const Lines withdraw = {listing, "ip route del 10.99.0.0/24 dev tv0"};
  struct Case {
    const char* why;
    std::string routes;
    Lines want;
  } cases[] = {
      {"nothing there", "[]", replace},
      {"ours only", R"([{"dst":"10.99.0.0/24","dev":"tv0","scope":"link"}])", replace},
      {"a LAN", R"([{"dst":"10.99.0.0/24","dev":"eth1","protocol":"kernel","scope":"link"}])",
       withdraw},
      {"a LAN listed after ours",
       R"([{"dst":"10.99.0.0/24","dev":"tv0"},{"dst":"10.99.0.0/24","dev":"eth1","metric":100}])",
       withdraw},
      {"behind a multipath router",
       R"([{"dst":"10.99.0.0/24","nexthops":[{"gateway":"192.168.1.9","dev":"eth0"}]}])", withdraw},
      {"another profile's tunnel", R"([{"dst":"10.99.0.0/24","dev":"tarnvelle8"}])", replace},
      {"a chain leg", R"([{"dst":"10.99.0.0/24","dev":"qzchn3"}])", replace},
      {"a wider LAN the listing should not show",
       R"([{"dst":"10.0.0.0/8","dev":"eth1","scope":"link"}])", replace},
      {"an unreadable table", "Error", replace},
  };
  for (const auto& c : cases) {
    RecordingRunner run;
    run.Reply(listing, c.routes);
    LinuxRouteOps ops(run);
    ops.RouteReplace("10.99.0.0/24", "tv0");
    EXPECT_EQ(run.Lines(), c.want) << c.why;
  }
}

// The exit is in force only while the exit table's default goes through the tunnel.
TEST(LinuxRouteOps, HasExitDefaultReadsTheExitTable) {
  RecordingRunner run;
  LinuxRouteOps ops(run);
  const std::string q = "ip -j -4 route show table 100 exact 0.0.0.0/0";
  run.Reply(q, R"([{"dst":"default","dev":"tv0","protocol":"99"}])");
  EXPECT_TRUE(ops.HasExitDefault("tv0"));
  EXPECT_FALSE(ops.HasExitDefault("tv1"));
  run.Reply(q, "[]");
  EXPECT_FALSE(ops.HasExitDefault("tv0"));
  run.calls.clear();
  EXPECT_FALSE(ops.HasExitDefault("tv 0"));
  EXPECT_EQ(run.calls.size(), 0u);
}

// The address is placed only when the interface does not hold exactly it already: an unchanged
// hub address costs one listing, and a changed one replaces whatever was there.
TEST(LinuxRouteOps, ReplaceIfaceAddrChangesOnlyWhatDiffers) {
  const std::string listing = "ip -j -4 addr show dev tv0";
  const auto link = [](const char* flags, const char* addrs) {
    return fmt::format(R"([{{"ifname":"tv0","flags":[{}],"addr_info":[{}]}}])", flags, addrs);
  };
  const Lines replace = {listing, "ip -4 addr flush dev tv0", "ip addr add 10.99.0.1/32 dev tv0",
                         "ip link set tv0 up"};
  struct Case {
    const char* why;
    std::string out;
    bool changed;
    Lines want;
  } cases[] = {
      {"already so", link(R"("UP")", R"({"local":"10.99.0.1","prefixlen":32})"), false, {listing}},
      {"down",
       link("", R"({"local":"10.99.0.1","prefixlen":32})"),
       false,
       {listing, "ip link set tv0 up"}},
      {"no address", link(R"("UP")", ""), true, replace},
      {"another address", link(R"("UP")", R"({"local":"10.99.0.7","prefixlen":32})"), true,
       replace},
      {"wider prefix", link(R"("UP")", R"({"local":"10.99.0.1","prefixlen":24})"), true, replace},
      {"a second address",
       link(R"("UP")",
            R"({"local":"10.99.0.1","prefixlen":32},{"local":"10.5.0.1","prefixlen":32})"),
       true, replace},
      {"no such interface", "", true, replace},
  };
  for (const auto& c : cases) {
    RecordingRunner run;
    run.Reply(listing, c.out);
    LinuxRouteOps ops(run);
    EXPECT_EQ(ops.ReplaceIfaceAddr("tv0", "10.99.0.1"), c.changed) << c.why;
    EXPECT_EQ(run.Lines(), c.want) << c.why;
  }
}

TEST(LinuxRouteOps, HostRoutesLeaveByThePhysicalInterface) {
  struct Case {
    const char *net, *gw, *dest;
    Lines args;
  } cases[] = {
      {"192.168.5.2/24",
       "192.168.5.1",
       "192.168.5.9",
       {"route", "replace", "192.168.5.9", "dev", "eth0"}},
      {"192.168.5.2/24",
       "192.168.5.1",
       "8.8.8.8",
       {"route", "replace", "8.8.8.8", "dev", "eth0", "via", "192.168.5.1"}},
      {"192.168.5.2/24",
       "10.0.0.1",
       "8.8.8.8",
       {"route", "replace", "8.8.8.8", "dev", "eth0", "via", "10.0.0.1", "onlink"}},
      {"",
       "10.0.0.1",
       "8.8.8.8",
       {"route", "replace", "8.8.8.8", "dev", "eth0", "via", "10.0.0.1", "onlink"}},
      {"192.168.5.2/24", "", "8.8.8.8", {"route", "replace", "8.8.8.8", "dev", "eth0"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostRouteArgs("eth0", c.net, c.gw, c.dest), c.args) << c.dest;
}

// The uplink is the first device of the default routes that is no tunnel of the daemon's; a
// multipath default prints its devices only among its next hops.
TEST(LinuxRouteOps, DefaultIfaceSkipsTheTunnels) {
  struct Case {
    const char* why;
    std::string routes;
    std::string iface;
  } cases[] = {
      {"one route", R"([{"dst":"default","gateway":"10.0.0.1","dev":"ens3"}])", "ens3"},
      {"a tunnel's default first",
       R"([{"dst":"default","dev":"tarnvelle0"},{"dst":"default","gateway":"10.0.0.1","dev":"ens3"}])",
       "ens3"},
      {"only a tunnel's default", R"([{"dst":"default","dev":"tarnvelle0"}])", ""},
      {"multipath",
       R"([{"dst":"default","nexthops":[{"gateway":"192.168.1.1","dev":"eth0"},)"
       R"({"gateway":"10.0.0.1","dev":"wlan0"}]}])",
       "eth0"},
      {"multipath with a tunnel first",
       R"([{"dst":"default","nexthops":[{"dev":"tarnvelle0"},{"gateway":"10.0.0.1","dev":"wlan0"}]}])",
       "wlan0"},
      {"no default route", "[]", ""},
  };
  for (const auto& c : cases) {
    RecordingRunner run;
    run.Reply("ip -j -4 route show default", c.routes);
    LinuxRouteOps ops(run);
    EXPECT_EQ(ops.DefaultIface(), c.iface) << c.why;
  }
}

// Without a physical interface the hubs' host routes cannot be placed: the tunnel default is not
// switched on either, or the tunnel's own packets would follow it into the tunnel.
TEST(LinuxRouteOps, WithoutAnUplinkTheExitDefaultStaysOff) {
  RecordingRunner run;
  run.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"tarnvelle0"}])");
  LinuxRouteOps ops(run);
  ops.ExitOn("tarnvelle0", {"10.1.1.1"}, {});
  ops.ExitRefresh("tarnvelle0", {"10.1.1.1"}, {});
  for (const auto& line : run.Lines()) {
    EXPECT_FALSE(line.starts_with("ip route replace") || line.starts_with("ip route add")) << line;
  }
}

// A multipath uplink's host routes leave by its first next hop, by that hop's gateway.
TEST(LinuxRouteOps, HostRoutesLeaveByTheFirstHopOfAMultipathUplink) {
  RecordingRunner run;
  run.Reply("ip -j -4 route show default",
            R"([{"dst":"default","nexthops":[{"gateway":"192.168.1.1","dev":"eth0"},)"
            R"({"gateway":"10.0.0.1","dev":"wlan0"}]}])");
  run.Reply(
      "ip -j -4 addr show dev eth0",
      R"([{"ifname":"eth0","addr_info":[{"family":"inet","local":"192.168.1.5","prefixlen":24}]}])");
  LinuxRouteOps ops(run);
  using Subnet = std::pair<std::string, std::string>;
  EXPECT_EQ(ops.PhysSubnet("eth0"), Subnet("192.168.1.5/24", "192.168.1.1"));
  ops.ExitRefresh("tarnvelle0", {"203.0.113.7"}, {});
  const Lines lines = run.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ip route add table 100 0.0.0.0/0 dev tarnvelle0 proto 99"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "ip route replace table 100 203.0.113.7/32 dev eth0 via 192.168.1.1 proto 99" +
                    MetricOf("tarnvelle0")),
      lines.end());
}

// Host routes print without "/32" and the tunnel default as "default": the sweep compares
// destinations in canonical form, so wanted routes stay and only stale ones go. Those of another
// tunnel's metric, which carries the default route as well, are that tunnel's to keep.
TEST(LinuxRouteOps, SweepSeesHostRoutesAndKeepsTheWanted) {
  RecordingRunner run;
  run.Reply("ip -j -4 route show default",
            R"([{"dst":"default","gateway":"192.168.5.1","dev":"eth0"}])");
  const auto own = ExitTableMetric("tv0"), other = ExitTableMetric("tv1");
  run.Reply(
      "ip -j -4 route show table 100 proto 99",
      fmt::format(
          R"([{{"dst":"default","dev":"tv0"}},{{"dst":"10.1.1.1","dev":"eth0","metric":{0}}},)"
          R"({{"dst":"10.2.2.2","dev":"eth0","metric":{0}}},)"
          R"({{"dst":"10.60.0.0/16","dev":"eth0","metric":{0}}},)"
          R"({{"dst":"10.70.0.0/16","dev":"eth0","metric":{1}}},)"
          R"({{"dst":"192.168.5.0/24","dev":"eth0","metric":{0}}}])",
          own, other));
  run.Reply("ip -j -4 route show table main",
            R"([{"dst":"default","dev":"eth0"},{"dst":"192.168.5.0/24","dev":"eth0"},)"
            R"({"dst":"10.99.0.0/24","dev":"tv0"},{"dst":"127.0.0.0/8","dev":"lo"}])");
  LinuxRouteOps ops(run);
  ops.ExitRefresh("tv0", {"10.1.1.1"}, {});
  Lines dels, copies;
  for (const auto& l : run.Lines()) {
    if (l.starts_with("ip route del")) dels.push_back(l);
    if (l.starts_with("ip route replace table 100") && l.find("via") == std::string::npos &&
        l.find("10.1.1.1") == std::string::npos)
      copies.push_back(l);
  }
  EXPECT_EQ(dels, (Lines{"ip route del table 100 10.2.2.2/32 proto 99" + MetricOf("tv0"),
                         "ip route del table 100 10.60.0.0/16 proto 99" + MetricOf("tv0")}));
  EXPECT_EQ(copies, (Lines{"ip route replace table 100 192.168.5.0/24 dev eth0 proto 99" +
                           MetricOf("tv0")}));
}

// A main-table network is copied into the exit table by the route the kernel takes to it, the
// lowest metric of several. One behind a router keeps its gateway, and "onlink" where the host
// has it: copied on-link, its addresses would be looked for on the device's own segment. One whose
// gateway the copy cannot name is not copied at all. A multipath route is copied with all its next
// hops and their weights, or not at all.
TEST(LinuxRouteOps, CopiedNetworksKeepTheRouteInUse) {
  struct Case {
    const char* why;
    std::string routes;  // what the main table lists
    Lines copies;
  } cases[] = {
      {"on the segment",
       R"({"dst":"192.168.5.0/24","dev":"eth0","scope":"link"})",
       {"ip route replace table 100 192.168.5.0/24 dev eth0 proto 99"}},
      {"behind a router",
       R"({"dst":"192.168.50.0/24","gateway":"192.168.5.254","dev":"eth0"})",
       {"ip route replace table 100 192.168.50.0/24 dev eth0 via 192.168.5.254 proto 99"}},
      {"a gateway on no segment of the host",
       R"({"dst":"192.168.60.0/24","gateway":"10.1.1.1","dev":"eth0","flags":["onlink"]})",
       {"ip route replace table 100 192.168.60.0/24 dev eth0 via 10.1.1.1 onlink proto 99"}},
      {"an IPv6 gateway",
       R"({"dst":"192.168.70.0/24","via":{"family":"inet6","host":"fe80::1"},"dev":"eth0"})",
       {}},
      {"a gateway with words",
       R"({"dst":"192.168.80.0/24","gateway":"10.1.1.1 dev lo","dev":"eth0"})",
       {}},
      {"two routers, the lower metric listed first as the kernel lists them",
       R"({"dst":"192.168.50.0/24","gateway":"192.168.5.254","dev":"eth0","metric":100},
          {"dst":"192.168.50.0/24","gateway":"192.168.6.254","dev":"eth1","metric":200})",
       {"ip route replace table 100 192.168.50.0/24 dev eth0 via 192.168.5.254 proto 99"}},
      {"two routers, the lower metric listed last",
       R"({"dst":"192.168.50.0/24","gateway":"192.168.6.254","dev":"eth1","metric":200},
          {"dst":"192.168.50.0/24","gateway":"192.168.5.254","dev":"eth0","metric":100})",
       {"ip route replace table 100 192.168.50.0/24 dev eth0 via 192.168.5.254 proto 99"}},
      {"two devices of equal metric",
       R"({"dst":"192.168.5.0/24","dev":"eth0"},{"dst":"192.168.5.0/24","dev":"eth1"})",
       {"ip route replace table 100 192.168.5.0/24 dev eth0 proto 99"}},
      {"the tunnel's route in use",
       R"({"dst":"192.168.50.0/24","dev":"tv0"},
          {"dst":"192.168.50.0/24","gateway":"192.168.5.254","dev":"eth0","metric":100})",
       {}},
      {"several next hops",
       R"({"dst":"10.70.0.0/16","nexthops":[
            {"gateway":"192.168.5.254","dev":"eth0","weight":2,"flags":[]},
            {"gateway":"10.1.1.1","dev":"eth1","weight":1,"flags":["onlink"]},
            {"dev":"eth2","weight":1,"flags":[]}]})",
       {"ip route replace table 100 10.70.0.0/16 proto 99 nexthop dev eth0 via 192.168.5.254 "
        "weight 2 nexthop dev eth1 via 10.1.1.1 onlink weight 1 nexthop dev eth2 weight 1"}},
      {"a next hop through the tunnel",
       R"({"dst":"10.70.0.0/16","nexthops":[{"gateway":"192.168.5.254","dev":"eth0"},
                                            {"dev":"tv0"}]})",
       {}},
  };
  for (const auto& c : cases) {
    RecordingRunner run;
    run.Reply("ip -j -4 route show default",
              R"([{"dst":"default","gateway":"192.168.5.1","dev":"eth0"}])");
    run.Reply("ip -j -4 route show table main", "[" + c.routes + "]");
    LinuxRouteOps ops(run);
    ops.ExitRefresh("tv0", {}, {});
    Lines copies, want;
    for (const auto& l : run.Lines())
      if (l.starts_with("ip route replace table 100")) copies.push_back(l);
    for (std::string l : c.copies)
      want.push_back(l.insert(l.find(" proto 99") + 9, MetricOf("tv0")));
    EXPECT_EQ(copies, want) << c.why;
  }
}

// A copy of a host network in the exit table goes only when a read of the main table shows the
// network gone; a read that failed says nothing about it.
TEST(LinuxRouteOps, AFailedReadOfTheMainTableKeepsTheCopiedNetworks) {
  struct Case {
    const char* why;
    std::string out;
    int exit_code;
    bool read;  // the network's absence is known
  } cases[] = {
      {"the read failed", "", 1, false},
      {"unreadable output", "Error: no such table", 0, false},
      {"the network is gone", "[]", 0, true},
  };
  for (const auto& c : cases) {
    RecordingRunner run;
    run.Reply("ip -j -4 route show default",
              R"([{"dst":"default","gateway":"192.168.5.1","dev":"eth0"}])");
    run.Reply("ip -j -4 route show table 100 proto 99",
              fmt::format(R"([{{"dst":"default","dev":"tv0"}},)"
                          R"({{"dst":"192.168.5.0/24","dev":"eth0","metric":{}}}])",
                          ExitTableMetric("tv0")));
    run.Reply("ip -j -4 route show table main", c.out, c.exit_code);
    LinuxRouteOps ops(run);
    EXPECT_EQ(ops.ExitRefresh("tv0", {}, {}), c.read) << c.why;
    Lines dels;
    for (const auto& l : run.Lines())
      if (l.starts_with("ip route del")) dels.push_back(l);
    EXPECT_EQ(dels, c.read
                        ? Lines{"ip route del table 100 192.168.5.0/24 proto 99" + MetricOf("tv0")}
                        : Lines{})
        << c.why;
  }
}

// A rule of another program that selects by more than the exit rules do (a destination, a mark
// mask, a port, a user range, a protocol of its own) is not one of them: the exit adds its own
// beside it and the teardown leaves it.
TEST(LinuxRouteOps, ARuleWithMoreSelectorsIsNoExitRule) {
  const std::string foreign[] = {
      R"({"priority":200,"src":"all","dst":"198.51.100.0","dstlen":24,"table":"100"})",
      R"({"priority":100,"src":"all","fwmark":"0x666","fwmask":"0xfff","table":"254"})",
      R"({"priority":200,"src":"all","ipproto":"tcp","dport":80,"table":"100"})",
      R"({"priority":200,"src":"all","uid_start":1,"uid_end":5,"table":"100"})",
      R"({"priority":100,"src":"all","tos":"0x10","fwmark":"0x666","table":"254"})",
      R"({"priority":200,"src":"all","table":"100","protocol":"static"})",
  };
  for (const auto& rule : foreign) {
    RecordingRunner run;
    run.Reply("ip -N -j rule show", "[" + rule + "]");
    LinuxRouteOps ops(run);
    ops.ExitOn("tv0", {}, {});
    Lines adds;
    for (const auto& l : run.Lines())
      if (l.starts_with("ip rule add")) adds.push_back(l);
    EXPECT_EQ(adds, (Lines{"ip rule add prio 100 from all fwmark 0x666 lookup main",
                           "ip rule add prio 200 from all lookup 100"}))
        << rule;
    EXPECT_TRUE(ExitPolicyTeardownCmds("[" + rule + "]", "", "").empty()) << rule;
  }
}

TEST(LinuxRouteOps, ExitPolicyRulesAreAddedOnce) {
  RecordingRunner run;
  run.Reply("ip -N -j rule show", R"([{"priority":100,"src":"all","fwmark":"0x666","table":"254"},)"
                                  R"({"priority":200,"src":"all","table":"1000"}])");
  run.Reply("nft -j list chain ip mangle PREROUTE",
            R"({"nftables":[{"rule":{"chain":"PREROUTE","handle":4,"comment":"tarnvelle"}}]})");
  LinuxRouteOps ops(run);
  ops.ExitOn("tv0", {}, {});
  Lines adds;
  for (const auto& l : run.Lines())
    if (l.starts_with("ip rule add") || l.starts_with("nft add rule")) adds.push_back(l);
  // "lookup 1000" is not the exit rule, so rule 200 is still added; the mark rule is present.
  EXPECT_EQ(adds, (Lines{"ip rule add prio 200 from all lookup 100"}));
}

// A host whose rt_tables names table 100 ("100 vpn") prints the name without -N: the rules are
// read by number, so the exit adds its rules once and the teardown finds them, as it finds a
// chain rule already there.
TEST(LinuxRouteOps, PolicyRulesAreReadByNumberWhateverTheHostNamesTheTables) {
  RecordingRunner run;
  run.Reply("ip -j rule show", R"([{"priority":100,"src":"all","fwmark":"0x666","table":"main"},)"
                               R"({"priority":200,"src":"all","table":"vpn"},)"
                               R"({"priority":50,"src":"10.99.0.5","table":"chain",)"
                               R"("protocol":"openr"}])");
  run.Reply("ip -N -j rule show", R"([{"priority":100,"src":"all","fwmark":"0x666","table":"254"},)"
                                  R"({"priority":200,"src":"all","table":"100"},)"
                                  R"({"priority":50,"src":"10.99.0.5","table":"200",)"
                                  R"("protocol":"99"}])");
  LinuxRouteOps ops(run);
  ops.ExitOn("tv0", {}, {});
  ops.ChainRuleAdd(50, "10.99.0.5", "200");
  ops.TeardownExitPolicy();
  Lines rules;
  for (const auto& l : run.Lines())
    if (l.starts_with("ip rule add") || l.starts_with("ip rule del")) rules.push_back(l);
  EXPECT_EQ(rules, (Lines{"ip rule del prio 100 from all fwmark 0x666 lookup main",
                          "ip rule del prio 200 from all lookup 100"}));
}

TEST(ExitPolicyTeardownCmds, RemovesOnlyWhatTheDaemonMade) {
  const std::string rules = R"([{"priority":0,"src":"all","table":"local"},)"
                            R"({"priority":100,"src":"all","fwmark":"0x666","table":"main"},)"
                            R"({"priority":100,"src":"all","fwmark":"0x667","table":"main"},)"
                            R"({"priority":200,"src":"all","table":"100"},)"
                            R"({"priority":200,"src":"10.0.0.0","srclen":8,"table":"100"},)"
                            R"({"priority":250,"src":"all","table":"1000"},)"
                            R"({"priority":32766,"src":"all","table":"main"}])";
  const std::string mangle =
      R"({"nftables":[{"metainfo":{}},{"table":{"family":"ip","name":"mangle"}},)"
      R"({"chain":{"name":"PREROUTE","handle":1}},)"
      R"({"rule":{"chain":"PREROUTE","handle":7,"comment":"tarnvelle"}},)"
      R"({"chain":{"name":"OTHER","handle":2}},)"
      R"({"rule":{"chain":"OTHER","handle":9}}]})";
  const std::string routes = R"([{"dst":"default","dev":"tv0"},{"dst":"10.1.1.1","dev":"eth0"}])";
  std::vector<std::string> got;
  for (const auto& c : ExitPolicyTeardownCmds(rules, mangle, routes)) {
    std::string line(c.tool.name);
    for (const auto& a : c.args) line += " " + a;
    got.push_back(line);
  }
  EXPECT_EQ(got, (Lines{
                     "ip rule del prio 100 from all fwmark 0x666 lookup main",
                     "ip rule del prio 200 from all lookup 100",
                     "nft delete rule ip mangle PREROUTE handle 7",
                     "nft delete chain ip mangle PREROUTE",
                     "ip route del table 100 0.0.0.0/0 proto 99",
                     "ip route del table 100 10.1.1.1/32 proto 99",
                 }));
  // Nothing listed: nothing to remove, and never the whole table.
  EXPECT_TRUE(ExitPolicyTeardownCmds("", "", "").empty());
  EXPECT_TRUE(ExitPolicyTeardownCmds("[]", R"({"nftables":[]})", "[]").empty());
}

TEST(ChainTableSweep, RemovesOnlyUnwantedLegDefaults) {
  RecordingRunner run;
  run.Reply("ip -j -4 route show table all proto 99",
            R"([{"dst":"default","dev":"qzchn1","table":"1001"},)"
            R"({"dst":"default","dev":"qzchn2","table":"1002"},)"
            R"({"dst":"default","dev":"tv0","table":"100"},)"
            R"({"dst":"10.0.0.0/8","dev":"qzchn3","table":"1003"}])");
  LinuxRouteOps ops(run);
  ops.ChainTableSweep({{1001, "qzchn1"}});
  Lines dels;
  for (const auto& l : run.Lines())
    if (l.starts_with("ip route del")) dels.push_back(l);
  EXPECT_EQ(dels, (Lines{"ip route del table 1002 0.0.0.0/0 dev qzchn2 proto 99"}));
}

// ---- spoke routes over recorded operations ----

class FakeOps : public RouteOps {
 public:
  std::string phys = "eth0", gw = "192.168.5.1";
  Lines calls;
  void Rec(std::string s) { calls.push_back(std::move(s)); }
  void AddHostRoute(const std::string& ip, const std::string&) override { Rec("add " + ip); }
  void ChainRuleAdd(int, const std::string&, const std::string&) override {}
  void ChainRuleDel(int, const std::string&, const std::string&) override {}
  void ChainTableApply(int, const std::string&) override {}
  void ChainTableSweep(const std::map<int, std::string>&) override {}
  void ChainRuleSweep(int, int, const std::set<std::string>&) override {}
  std::string DefaultIface() override { return phys; }
  void DelHostRoute(const std::string& ip, const std::string&) override { Rec("del " + ip); }
  void ExitOff(const std::string&) override { Rec("exit off"); }
  void ExitOn(const std::string&, const std::vector<std::string>&,
              const std::vector<std::string>&) override {
    Rec("exit on");
  }
  bool ExitRefresh(const std::string&, const std::vector<std::string>&,
                   const std::vector<std::string>&) override {
    Rec("refresh");
    return refresh_read;
  }
  bool HasHostRoute(const std::string&, const std::string&) override {
    if (during) during();
    return true;
  }
  std::pair<std::string, std::string> PhysSubnet(const std::string&) override {
    return {"192.168.5.2/24", gw};
  }
  void RouteReplace(const std::string& net, const std::string&) override { Rec("route " + net); }
  void RouteDel(const std::string& net, const std::string&) override { Rec("route del " + net); }
  bool ReplaceIfaceAddr(const std::string&, const std::string& a) override {
    Rec("addr replace " + a);
    return true;
  }
  void TeardownExitPolicy() override {}
  void TeardownSpokeNet(const std::string&) override {}
  bool HasExitDefault(const std::string&) override { return false; }
  std::optional<uint64_t> NetGeneration() override { return gen; }
  std::optional<uint64_t> gen;
  bool refresh_read = true;      // what ExitRefresh reports
  std::function<void()> during;  // runs while an apply runs, after the uplink was read
};

class SpokeRoutes : public ::testing::Test {
 protected:
  void SetUp() override { SetRouteOps(&ops_); }
  void TearDown() override { SetRouteOps(nullptr); }
  static InterfaceSpec Spec(std::vector<std::vector<std::string>> allowed) {
    InterfaceSpec s;
    s.Address = "10.99.0.5/24";
    s.HostRoutes = {"198.51.100.7"};
    for (auto& a : allowed) s.Peers.push_back(PeerSpec{.AllowedIPs = std::move(a)});
    return s;
  }
  FakeOps ops_;
};

TEST_F(SpokeRoutes, SubnetsOfThePeers) {
  EXPECT_EQ(SubnetOf(Spec({{"10.99.0.0/24"}, {"10.1.0.0/16", "0.0.0.0/0"}}).Peers), "0.0.0.0/0");
  EXPECT_EQ(SubnetOf(Spec({{"10.99.0.1"}, {"10.98.0.0/16"}}).Peers), "10.98.0.0/16");
  EXPECT_EQ(SubnetOf(Spec({{"10.99.0.1"}}).Peers), "");
  EXPECT_EQ(VpnSubnetsOf(
                Spec({{"10.99.0.0/24", "0.0.0.0/0"}, {"10.99.0.0/24", "10.5.0.0/16"}, {"10.7.7.7"}})
                    .Peers),
            (Lines{"10.99.0.0/24", "10.5.0.0/16"}));
  // A default route is one whatever its address bits; an IPv6 one is no subnet of these routes.
  EXPECT_EQ(SubnetOf(Spec({{"10.99.0.0/24"}, {"10.99.0.0/0"}}).Peers), "0.0.0.0/0");
  EXPECT_EQ(SubnetOf(Spec({{"::/0", "10.99.0.0/24"}}).Peers), "10.99.0.0/24");
  EXPECT_EQ(VpnSubnetsOf(Spec({{"10.99.0.0/24", "10.99.0.0/0", "::/0", "192.0.2.1/0"}}).Peers),
            (Lines{"10.99.0.0/24"}));
}

// The route operations canonicalise their networks: a peer's "10.99.0.0/0" once became the main
// table's default route into the tunnel. It switches the exit policy on instead.
TEST_F(SpokeRoutes, ADefaultRouteWrittenWithAddressBitsSwitchesTheExitOn) {
  auto st = ApplySpokeRoutes({}, "tv0", Spec({{"10.99.0.0/0"}, {"10.5.0.0/16"}}));
  EXPECT_EQ(ops_.calls,
            (Lines{"addr replace 10.99.0.5", "exit on", "route 10.5.0.0/16", "refresh"}));
  EXPECT_EQ(st.Subnet, "0.0.0.0/0");
}

TEST_F(SpokeRoutes, ExitSwitchesOnAndOff) {
  auto st = ApplySpokeRoutes({}, "tv0", Spec({{"10.99.0.0/24", "0.0.0.0/0"}, {"10.5.0.0/16"}}));
  EXPECT_EQ(ops_.calls, (Lines{"addr replace 10.99.0.5", "exit on", "route 10.99.0.0/24",
                               "route 10.5.0.0/16", "refresh"}));
  EXPECT_EQ(st.Subnet, "0.0.0.0/0");
  EXPECT_EQ(st.HostKey, "eth0|192.168.5.1");

  // Unchanged, the tunnel's networks are written again all the same: a tunnel device made anew
  // under the same name took them along with the old one.
  ops_.calls.clear();
  st = ApplySpokeRoutes(st, "tv0", Spec({{"10.99.0.0/24", "0.0.0.0/0"}}));
  EXPECT_EQ(ops_.calls, (Lines{"addr replace 10.99.0.5", "route 10.99.0.0/24", "refresh"}));

  ops_.calls.clear();
  st = ApplySpokeRoutes(st, "tv0", Spec({{"10.99.0.0/24"}}));
  EXPECT_EQ(ops_.calls, (Lines{"addr replace 10.99.0.5", "exit off", "route 10.99.0.0/24"}));
  EXPECT_EQ(st.Subnet, "10.99.0.0/24");
}

// With the host's change count the pass is skipped while neither the desired interface nor the
// host changed (the count itself moves now and then to have everything applied again).
TEST_F(SpokeRoutes, AnUnchangedHostIsLeftAlone) {
  ops_.gen = 7;
  const auto spec = Spec({{"10.99.0.0/24"}});
  auto st = ApplySpokeRoutes({}, "tv0", spec);
  const Lines full{"addr replace 10.99.0.5", "route 10.99.0.0/24"};
  EXPECT_EQ(ops_.calls, full);
  for (int pass = 1; pass <= 10; ++pass) {
    ops_.calls.clear();
    st = ApplySpokeRoutes(st, "tv0", spec);
    EXPECT_TRUE(ops_.calls.empty()) << "pass " << pass;
  }

  struct Case {
    const char* what;
    std::function<void()> change;
    InterfaceSpec spec;
    std::string iface;
  } cases[] = {
      {"the host changed", [&] { ++*ops_.gen; }, spec, "tv0"},
      {"another network", [] {}, Spec({{"10.98.0.0/24"}}), "tv0"},
      {"another host route", [] {},
       [&] {
         auto s = spec;
         s.HostRoutes.push_back("192.0.2.9");
         return s;
       }(),
       "tv0"},
      {"another interface", [] {}, spec, "tv1"},
  };
  for (auto& c : cases) {
    st = ApplySpokeRoutes(st, "tv0", spec);  // settled on the first spec again
    st = ApplySpokeRoutes(st, "tv0", spec);
    ops_.calls.clear();
    c.change();
    st = ApplySpokeRoutes(st, c.iface, c.spec);
    EXPECT_FALSE(ops_.calls.empty()) << c.what;
  }

  // A peer's networks moving to another peer, as a direct path comes or goes, change no route.
  st = ApplySpokeRoutes(st, "tv0", Spec({{"10.99.0.0/24"}, {"10.99.0.7/32"}}));
  ops_.calls.clear();
  st = ApplySpokeRoutes(st, "tv0", Spec({{"10.99.0.0/24", "10.99.0.7/32"}}));
  EXPECT_TRUE(ops_.calls.empty());

  // Without a count every pass applies.
  ops_.gen.reset();
  ops_.calls.clear();
  st = ApplySpokeRoutes(st, "tv0", spec);
  st = ApplySpokeRoutes(st, "tv0", spec);
  EXPECT_EQ(ops_.calls.size(), 2 * full.size());
}

// An exit pass whose refresh could not read the host is not remembered: the next pass refreshes
// again although nothing changed, and one that read it is left alone after.
TEST_F(SpokeRoutes, AnExitRefreshThatCouldNotReadTheHostIsTriedAgain) {
  ops_.gen = 3;
  ops_.refresh_read = false;
  const auto spec = Spec({{"10.99.0.0/24", "0.0.0.0/0"}});
  auto st = ApplySpokeRoutes({}, "tv0", spec);
  ops_.refresh_read = true;
  ops_.calls.clear();
  st = ApplySpokeRoutes(st, "tv0", spec);
  EXPECT_EQ(ops_.calls, (Lines{"addr replace 10.99.0.5", "route 10.99.0.0/24", "refresh"}));
  ops_.calls.clear();
  st = ApplySpokeRoutes(st, "tv0", spec);
  EXPECT_TRUE(ops_.calls.empty());
}

// The notices of what changed while an apply ran are counted with the apply's own. A new uplink
// among them is taken at the next pass; the apply's own notices alone leave the host alone.
TEST_F(SpokeRoutes, AnUplinkChangedWhileAnApplyRanIsTakenAtTheNextPass) {
  const auto spec = Spec({{"10.99.0.0/24"}});
  struct Case {
    const char* what;
    std::string gw;   // the gateway the change leaves
    std::string key;  // the uplink the next pass records
  } cases[] = {
      {"a new gateway", "192.168.5.254", "eth0|192.168.5.254"},
      {"the apply's own notices", "192.168.5.1", "eth0|192.168.5.1"},
  };
  for (const auto& c : cases) {
    ops_.gw = "192.168.5.1";
    ops_.gen = 1;
    ops_.during = [&] {
      ops_.gw = c.gw;
      ++*ops_.gen;
    };
    auto st = ApplySpokeRoutes({}, "tv0", spec);
    ops_.during = nullptr;
    EXPECT_EQ(st.HostKey, "eth0|192.168.5.1") << c.what;
    ops_.calls.clear();
    st = ApplySpokeRoutes(st, "tv0", spec);
    EXPECT_EQ(st.HostKey, c.key) << c.what;
    EXPECT_EQ(ops_.calls.empty(), c.gw == "192.168.5.1") << c.what;
    ops_.calls.clear();
    st = ApplySpokeRoutes(st, "tv0", spec);
    EXPECT_TRUE(ops_.calls.empty()) << c.what << ": quiet again";
  }
}

TEST_F(SpokeRoutes, UplinkChangeDropsRecordedHostRoutesOnce) {
  SpokeRoutesState st{"10.99.0.0/24", {"198.51.100.7", "203.0.113.1"}, "eth0|192.168.5.1"};
  ops_.gw = "192.168.5.254";
  st = ApplySpokeRoutes(st, "tv0", Spec({{"10.99.0.0/24"}}));
  EXPECT_EQ(ops_.calls, (Lines{"addr replace 10.99.0.5", "route 10.99.0.0/24", "del 198.51.100.7",
                               "del 203.0.113.1"}));
  EXPECT_EQ(st.HostKey, "eth0|192.168.5.254");
  EXPECT_EQ(st.HostRoutes, (Lines{"198.51.100.7"}));

  // Without an uplink the record keeps the old routes and key but takes the new subnet.
  ops_.phys.clear();
  ops_.calls.clear();
  st = ApplySpokeRoutes(st, "tv0", Spec({{"10.98.0.0/24"}}));
  EXPECT_EQ(st.Subnet, "10.98.0.0/24");
  EXPECT_EQ(st.HostKey, "eth0|192.168.5.254");
  EXPECT_EQ(ops_.calls, (Lines{"addr replace 10.99.0.5", "route 10.98.0.0/24"}));
}

}  // namespace
}  // namespace tarnvelle::dataplane
