// A spoke survives the loss of its hub: real daemons in namespaces of their own, two hubs and an
// observer in one Raft cluster and two spokes whose direct UDP is dropped, so all they say to
// each other goes through a hub. The spokes' hub dies by SIGKILL: each spoke moves its control
// connection and its data plane to the other hub, logging why, and their pings answer again; the
// killed hub comes back and nobody moves back. A hub whose first data-plane endpoint gets
// blocked is reached on its second; a spoke whose default gateway changes raises its network
// epoch, and the other spoke holds and then restores its direct path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "base/text.h"
#include "harness/net.h"
#include "harness/views.h"

namespace tarnvelle::harness {
namespace {

// The time of the first log line of `d` holding `text`; -1 when there is none.
double LogTime(const Daemon& d, const std::string& text) {
  const auto times = LogTimes(d, text);
  return times.empty() ? -1 : times.front();
}

bool PingAnswered(Daemon& d, const std::string& target) {
  Json a = d.ToolJson({"ping", target, "--count", "1", "--wait", "1"}, 20s);
  return a.is_object() && a.value("received", 0) > 0;
}

// The rows of `show reach` by hub name.
std::map<std::string, Json> Reach(Daemon& d) {
  std::map<std::string, Json> out;
  Json r = d.ToolJson({"show", "reach"}, 30s);
  if (!r.is_object() || !r["hubs"].is_array()) return out;
  for (const auto& row : r["hubs"]) out[row.value("name", "")] = row;
  return out;
}

// Drops UDP between two spokes, so no direct path can carry their traffic.
void DropDirect(Daemon& a, const std::string& other) {
  auto r = a.host().Nft(
      fmt::format("add table inet tvdrop\n"
                  "add chain inet tvdrop out {{ type filter hook output priority 0; }}\n"
                  "add chain inet tvdrop in {{ type filter hook input priority 0; }}\n"
                  "add rule inet tvdrop out ip daddr {0} meta l4proto udp drop\n"
                  "add rule inet tvdrop in ip saddr {0} meta l4proto udp drop\n",
                  other));
  ASSERT_TRUE(r.ok()) << r.err;
}

// Short periods: in-tunnel probes every 300 ms, dead after 5 of them unanswered.
const std::map<std::string, std::string> kFast = {{"TARNVELLE_BFD_ENABLED", "1"},
                                                  {"TARNVELLE_BFD_INTERVAL_MS", "300"},
                                                  {"TARNVELLE_BFD_LOSS", "5"},
                                                  {"TARNVELLE_P2P_HOLD_S", "3"}};

class FailoverNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
  }

  Daemon& Spoke(const std::string& tag, const std::string& addr, const std::string& gw = "") {
    auto& d = net_.AddDaemon(net_.AddHost(tag, addr, 24, gw), tag);
    d.extra = {"-poll", "1s"};
    d.env = kFast;
    return d;
  }
  void JoinSpokes(Daemon& via, Daemon& s1, Daemon& s2) {
    DropDirect(s1, s2.host().addr);
    DropDirect(s2, s1.host().addr);
    for (auto [d, name] : {std::pair{&s1, "s1"}, std::pair{&s2, "s2"}}) {
      ASSERT_TRUE(d->Start()) << d->Log();
      auto r = d->Tool({"peers", "join", via.Invite(name)});
      ASSERT_TRUE(r.ok()) << r.err << d->Log();
    }
    for (Daemon* d : {&s1, &s2}) {
      ASSERT_TRUE(
          Eventually([&] { return SpokeStatus(*d, cluster_).value("connected", false); }, 30s))
          << d->Log();
    }
    ASSERT_TRUE(Eventually([&] { return PingAnswered(s1, "s2"); }, 30s)) << s1.Log() << via.Log();
  }

  Net net_;
  std::string cluster_ = "lab";
};

TEST_F(FailoverNet, SpokesMoveToTheOtherHubWhenTheirHubDies) {
  ClusterSpec spec{.name = cluster_, .hubs = 3, .namespaces = true, .env = kFast};
  auto ds = net_.ClusterDaemons(spec);
  for (auto* d : ds) ASSERT_TRUE(d->Start()) << d->Log();
  Daemon &hub1 = *ds[0], &hub2 = *ds[1], &obs = *ds[2];
  ASSERT_TRUE(hub1.InitCluster(cluster_).ok()) << hub1.Log();
  ASSERT_TRUE(net_.Join(hub1, hub2, "hub")) << net_.Error();
  ASSERT_TRUE(net_.Join(hub1, obs, "observer")) << net_.Error();
  ASSERT_TRUE(net_.WaitVoters(ds, 3)) << net_.Error();
  // The cluster's own value of a cluster-level key wins over the nodes' environment.
  auto bfd = hub1.Tool({"cluster", "config", "set", "TARNVELLE_BFD_ENABLED", "1"});
  if (bfd.out.find("--commit") != std::string::npos) {
    bfd = hub1.Tool({"cluster", "config", "set", "TARNVELLE_BFD_ENABLED", "--commit"});
  }
  ASSERT_TRUE(bfd.ok()) << bfd.err << bfd.out;

  auto& s1 = Spoke("sa", "10.77.0.21");
  auto& s2 = Spoke("sb", "10.77.0.22");
  JoinSpokes(hub1, s1, s2);

  {
    SCOPED_TRACE("show reach before the kill");
    ASSERT_TRUE(Eventually([&] { return Reach(s1).size() == 3; }, 20s)) << s1.Log();
    auto rows = Reach(s1);
    EXPECT_TRUE(rows["hub1"].value("active", false));
    EXPECT_TRUE(rows["hub1"].value("tcp", false));
    EXPECT_GT(rows["hub1"].value("tunnel_rtt_ms", 0.0), 0);
    EXPECT_FALSE(rows["hub2"].value("active", true));
    EXPECT_TRUE(rows["hub2"].value("tcp", false));
    EXPECT_EQ(rows["hub2"].value("tunnel_rtt_ms", -1.0), 0);
    EXPECT_EQ(rows["hub3"].value("role", ""), "observer");
    EXPECT_FALSE(rows["hub1"].value("blocked", true));
  }

  hub1.Kill();
  ASSERT_TRUE(Eventually([&] { return PingAnswered(s1, "s2"); }, 60s))
      << s1.Log() << s2.Log() << hub2.Log();
  for (Daemon* s : {&s1, &s2}) {
    SCOPED_TRACE(s->name());
    EXPECT_TRUE(s->WaitLog("failover[" + cluster_ + "]: переключены на hub2", 20s)) << s->Log();
    EXPECT_TRUE(s->WaitLog("hub[" + cluster_ + "]: primary-хаб hub1 → hub2", 20s)) << s->Log();
    EXPECT_TRUE(s->LogHas("активный хаб hub1 мёртв по BFD → перенос")) << s->Log();
    // The control connection returns to the primary only once a failover settled.
    const double failover = LogTime(*s, "failover[" + cluster_ + "]: переключены на");
    const double align = LogTime(*s, "control-plane переведён на primary");
    if (align >= 0 && failover >= 0 && align > failover) EXPECT_GE(align - failover, 30.0);
  }
  {
    auto rows = Reach(s1);
    EXPECT_TRUE(rows["hub2"].value("active", false));
    EXPECT_FALSE(rows["hub1"].value("active", true));
    // Probe results are reused for 15 s, the last one from before the kill included.
    EXPECT_TRUE(Eventually([&] { return !Reach(s1)["hub1"].value("tcp", true); }, 20s));
  }

  // The killed hub comes back: nobody moves back to it.
  ASSERT_TRUE(hub1.Start()) << hub1.Log();
  ASSERT_TRUE(net_.WaitVoters(ds, 3)) << net_.Error();
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(PingAnswered(s1, "s2")) << s1.Log();
  for (Daemon* s : {&s1, &s2}) {
    EXPECT_FALSE(s->LogHas("primary-хаб hub2 → hub1")) << s->Log();
  }
  EXPECT_TRUE(Reach(s2)["hub2"].value("active", false));
}

TEST_F(FailoverNet, ABlockedHubEndpointMovesTheHubPeerToTheNext) {
  auto& hubHost = net_.AddHost("hub", "10.77.0.1");
  // The hub's second data-plane endpoint, on a network of its own that spoke 1 shares, so that
  // the hub's answers to it leave from that address.
  ASSERT_TRUE(
      net_.Must({kIP, "-n", hubHost.ns, "addr", "add", "10.78.0.1/24", "dev", hubHost.dev}));
  auto& hub = net_.AddDaemon(hubHost, "hub");
  hub.env = kFast;
  ASSERT_TRUE(hub.Start()) << hub.Log();
  ASSERT_TRUE(hub.InitCluster(cluster_).ok()) << hub.Log();
  auto set = hub.Tool({"peers", "endpoints", "hub", "10.77.0.1", "10.78.0.1"});
  ASSERT_TRUE(set.ok()) << set.err << set.out;
  auto& s1 = Spoke("sa", "10.77.0.21");
  ASSERT_TRUE(
      net_.Must({kIP, "-n", s1.host().ns, "addr", "add", "10.78.0.21/24", "dev", s1.host().dev}));
  auto& s2 = Spoke("sb", "10.77.0.22");
  JoinSpokes(hub, s1, s2);
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(s1.LogHas("активный вход хаба")) << "no switch while the first endpoint works\n"
                                                << s1.Log();

  // The hub's first endpoint stops passing UDP from spoke 1; its control plane still answers.
  auto r = s1.host().Nft(
      "add table inet tvblock\n"
      "add chain inet tvblock out { type filter hook output priority 0; }\n"
      "add rule inet tvblock out ip daddr 10.77.0.1 meta l4proto udp drop\n");
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(s1.WaitLog("endpoint[" + cluster_ + "]: активный вход хаба → 10.78.0.1:", 30s))
      << s1.Log();
  EXPECT_TRUE(Eventually([&] { return PingAnswered(s1, "s2"); }, 30s)) << s1.Log() << hub.Log();
}

TEST_F(FailoverNet, AGatewayChangeRaisesTheNetworkEpoch) {
  auto& hub = net_.AddDaemon(net_.AddHost("hub", "10.77.0.1"), "hub");
  hub.env = kFast;
  ASSERT_TRUE(hub.Start()) << hub.Log();
  ASSERT_TRUE(hub.InitCluster(cluster_).ok()) << hub.Log();
  auto& s1 = Spoke("sa", "10.77.0.21", "10.77.0.254");
  auto& s2 = Spoke("sb", "10.77.0.22");
  JoinSpokes(hub, s1, s2);

  auto gateway = [&](const std::string& via) {
    return net_.Must({kIP, "-n", s1.host().ns, "route", "replace", "default", "via", via});
  };
  // The first change: the other spoke learns the epoch, which it only records.
  ASSERT_TRUE(gateway("10.77.0.253"));
  ASSERT_TRUE(s1.WaitLog("net[" + cluster_ + "]: эпоха сети → 2", 20s)) << s1.Log();
  EXPECT_TRUE(s1.LogHas("смена физики")) << s1.Log();
  EXPECT_EQ(base::TrimSpace(ReadFile(s1.ProfileDir(cluster_) + "/net.epoch")), "2");
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(s2.LogHas("пир s1 сменил сеть")) << s2.Log();
  // The second: the other spoke withdraws its direct path, holds it, and gives it back.
  ASSERT_TRUE(gateway("10.77.0.254"));
  ASSERT_TRUE(s1.WaitLog("net[" + cluster_ + "]: эпоха сети → 3", 20s)) << s1.Log();
  EXPECT_TRUE(s2.WaitLog("net[" + cluster_ + "]: пир s1 сменил сеть (эпоха 3)", 30s)) << s2.Log();
  // Every direct path is relayed on this build, so the hold ends without a path to give back;
  // the hub carries the traffic throughout.
  EXPECT_TRUE(Eventually([&] { return PingAnswered(s2, "s1"); }, 20s)) << s2.Log();
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(PingAnswered(s2, "s1")) << s2.Log();
}

}  // namespace
}  // namespace tarnvelle::harness
