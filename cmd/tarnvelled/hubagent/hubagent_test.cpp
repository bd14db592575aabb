// The hub agent's passes over a real store and generator, with a back end that records what it
// is given and the host's commands recorded instead of run.
#include "hubagent/hubagent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "agent/agent.h"
#include "agent/host/host.h"
#include "api/server.h"
#include "chain/chain.h"
#include "config/cluster_keys.h"
#include "dataplane/datapath_testing.h"
#include "dataplane/host_testing.h"
#include "hubagent/fakes_test.h"
#include "rate/rate.h"
#include "topo/topo_fixture.h"

namespace tarnvelle::hubagent {
namespace {

using dataplane::testing::RecordingRunner;
using testing::FakeDP;
using Lines = std::vector<std::string>;

// The host's route operations over recorded commands, with a change count that only the test
// moves, as the kernel's notices would.
class CountedRoutes : public dataplane::LinuxRouteOps {
 public:
  using LinuxRouteOps::LinuxRouteOps;
  std::optional<uint64_t> NetGeneration() override { return gen; }
  uint64_t gen = 1;
};

class HubAgentTest : public topo::testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    run_.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"eth0"}])");
    run_.Reply("sysctl -n net.ipv4.ip_forward", "0\n");
    run_.Reply("iptables -C", "", 1);
    run_.Reply("iptables -D", "", 1);
    nat_ = std::make_unique<nat::Manager>(run_, nat::NewBackend(run_, true));
    agent::host::SetExitNATBackendForTesting(nat_.get());

    auto hub = Hub("h1", "10.99.0.1", "192.0.2.1");
    hub.WGPub = dataplane::GenerateWGKeypair()->PubBase64();
    Put(hub);
    Iface("h1", "tarnvelle0", "obfuscated", 51831, R"({"jc":3,"jmin":10,"jmax":50})");
    Iface("h1", "tarnvelle1", "plain", 51830);
    Put(Spoke("s1", "10.99.0.2"));
    Put(Spoke("s2", "10.99.0.3"));
    Iface("s2", "tarnvelle0", "plain", 0);

    Options o;
    o.routes = &routes_;
    o.newDatapath =
        [this](std::string_view kind,
               std::string_view iface) -> base::Result<std::shared_ptr<dataplane::Datapath>> {
      EXPECT_EQ(kind, "userspace");
      ++made_;
      auto dp = std::make_shared<FakeDP>(std::string(iface));
      dp->ensureFails = ensureFails_;
      dps_[std::string(iface)] = dp;
      return std::shared_ptr<dataplane::Datapath>(dp);
    };
    agent_ = std::make_unique<Agent>(o);
    ctx_.Cancel();  // the passes are run by the test, one by one
    agent_->Start(ParamsOn(ctx_, wg_));
  }
  // The hub h1 of cluster c1 over the fixture's store and generator.
  Params ParamsOn(base::Context ctx, std::shared_ptr<base::WaitGroup> wg) {
    Params p;
    p.ctx = ctx;
    p.wg = std::move(wg);
    p.db = std::shared_ptr<db::DB>(db_.get(), [](db::DB*) {});
    p.g = std::shared_ptr<topo::Generator>(gen_.get(), [](topo::Generator*) {});
    p.cluster = "c1";
    p.hubName = "h1";
    p.dir = dir_.path();
    p.kind = "userspace";
    return p;
  }
  void TearDown() override {
    agent_->CloseAll();
    wg_->Wait();
    agent::host::SetExitNATBackendForTesting(nullptr);
    TopoTest::TearDown();
  }
  // What the host reports for a hub interface from now on: its flags and IPv4 addresses as
  // `ip -j` lists them (by default the interface has none).
  void HostHolds(const std::string& iface, const std::string& flags, const std::string& addrs) {
    run_.Reply("ip -j -4 addr show dev " + iface, R"([{"ifname":")" + iface + R"(","flags":[)" +
                                                      flags + R"(],"addr_info":[)" + addrs + "]}]");
  }
  // The main table's routes through `iface`, as `ip -j` lists them.
  void RoutesThrough(const std::string& iface, const std::string& routes) {
    run_.Reply("ip -j -4 route show table main dev " + iface, routes);
  }
  // The host commands of one pass, but for the chain engine's reading of the chain tables,
  // which every pass does and which changes nothing.
  Lines Pass() {
    run_.calls.clear();
    agent_->Pass();
    Lines out = run_.Lines();
    std::erase(out, "ip -j -4 route show table all proto 99");
    return out;
  }

  RecordingRunner run_;
  CountedRoutes routes_{run_};
  std::unique_ptr<nat::Manager> nat_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
  std::unique_ptr<Agent> agent_;
  std::map<std::string, std::shared_ptr<FakeDP>> dps_;
  int made_ = 0;
  bool ensureFails_ = false;
};

constexpr const char* kHubAddr = R"({"local":"10.99.0.1","prefixlen":32})";

int Count(const Lines& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const auto& l) { return l.starts_with(prefix); }));
}

TEST_F(HubAgentTest, FirstPassBringsBothInterfacesUpAndAnUnchangedStateTouchesNothing) {
  const Lines first = Pass();
  ASSERT_EQ(dps_.size(), 2u);
  const auto& obf = dps_["tarnvelle0"]->applied.at(0);
  EXPECT_TRUE(obf.Server);
  EXPECT_EQ(obf.ListenPort, 51831);
  EXPECT_EQ(obf.Obfusc.Jc, 3u);
  EXPECT_EQ(obf.PrivateKey.size(), 32u);
  ASSERT_EQ(obf.Peers.size(), 1u);
  EXPECT_EQ(obf.Peers[0].PublicKey, "pub-s1");
  const auto& plain = dps_["tarnvelle1"]->applied.at(0);
  EXPECT_EQ(plain.Obfusc.Jc, 0u);
  ASSERT_EQ(plain.Peers.size(), 1u);
  EXPECT_EQ(plain.Peers[0].PublicKey, "pub-s2");
  EXPECT_EQ(Count(first, "ip addr add 10.99.0.1/32 dev tarnvelle0"), 1);
  EXPECT_EQ(Count(first, "ip addr add 10.99.0.1/32 dev tarnvelle1"), 1);
  EXPECT_EQ(Count(first, "ip route replace 10.99.0.0/16 dev tarnvelle0"), 1);
  EXPECT_EQ(Count(first, "ip route replace 10.99.0.3/32 dev tarnvelle1"), 1);
  EXPECT_EQ(Count(first, "iptables -A FORWARD -i tarnvelle0 -m comment"), 1) << "relay";
  EXPECT_EQ(Count(first, "nft add rule ip nat POSTROUTING"), 0) << "not an exit";

  EXPECT_EQ(Pass(), Lines{}) << "nothing changed: no host command, not even a reading";
  EXPECT_EQ(dps_["tarnvelle0"]->applied.size(), 1u);
  EXPECT_EQ(dps_["tarnvelle1"]->applied.size(), 1u);
}

// A changed interface has its address read and its routes written again; the host changes only
// where it differs.
TEST_F(HubAgentTest, AChangeTouchesOnlyTheInterfaceThatChanged) {
  Pass();
  HostHolds("tarnvelle0", R"("UP")", kHubAddr);
  HostHolds("tarnvelle1", R"("UP")", kHubAddr);
  Update("s2", [](db::Node& n) { n.Enabled = false; });  // the plain peer blocked
  const Lines lines = Pass();
  ASSERT_EQ(dps_["tarnvelle1"]->applied.size(), 2u);
  EXPECT_TRUE(dps_["tarnvelle1"]->applied[1].Peers.empty());
  EXPECT_EQ(dps_["tarnvelle0"]->applied.size(), 1u);
  EXPECT_EQ(made_, 2) << "no back end made again";
  EXPECT_EQ(lines, (Lines{"ip -j -4 addr show dev tarnvelle1",
                          "ip route del 10.99.0.3/32 dev tarnvelle1"}));

  RoutesThrough("tarnvelle0", R"([{"dst":"10.99.0.0/16","dev":"tarnvelle0","scope":"link"}])");
  Put(Spoke("s3", "10.99.0.4"));
  Lines added = Pass();
  EXPECT_EQ(dps_["tarnvelle0"]->applied.back().Peers.size(), 2u);
  std::erase_if(added, [](const auto& l) { return l.find("tarnvelle0") == std::string::npos; });
  EXPECT_EQ(added, (Lines{"ip -j -4 addr show dev tarnvelle0",
                          "ip -j -4 route show table main dev tarnvelle0"}))
      << "address and route in place: only read";
}

// What an apply put on the host may go meanwhile (a flush, the link downed by another tool; the
// last address takes the routes through the device with it): the next change of the state puts
// it back, and so does a change the host's count shows while the state stays the same.
TEST_F(HubAgentTest, WhatTheHostLostIsPutBackAtTheNextChangeOfTheStateOrOfTheHost) {
  Pass();
  HostHolds("tarnvelle1", R"("UP")", kHubAddr);
  RoutesThrough("tarnvelle0", "[]");  // gone with the address or the link
  const Lines put = {"ip -j -4 addr show dev tarnvelle0",
                     "ip -4 addr flush dev tarnvelle0",
                     "ip addr add 10.99.0.1/32 dev tarnvelle0",
                     "ip link set tarnvelle0 up",
                     "ip -j -4 route show table main dev tarnvelle0",
                     "ip route replace 10.99.0.0/16 dev tarnvelle0"};
  struct {
    const char *why, *flags, *addrs;
    bool hostMoved;  // the host's change count moved, not the state
    Lines want;
  } cases[] = {
      {"address flushed", R"("UP")", "", false, put},
      {"link down",
       "",
       kHubAddr,
       false,
       {"ip -j -4 addr show dev tarnvelle0", "ip link set tarnvelle0 up",
        "ip -j -4 route show table main dev tarnvelle0",
        "ip route replace 10.99.0.0/16 dev tarnvelle0"}},
      // The link was downed and brought up again: the address stayed, the route did not.
      {"route lost, quiet cluster",
       R"("UP")",
       kHubAddr,
       true,
       {"ip -j -4 addr show dev tarnvelle0", "ip -j -4 route show table main dev tarnvelle0",
        "ip route replace 10.99.0.0/16 dev tarnvelle0"}},
      {"address flushed, quiet cluster", R"("UP")", "", true, put},
  };
  int spokes = 3;
  for (const auto& c : cases) {
    HostHolds("tarnvelle0", c.flags, c.addrs);
    EXPECT_EQ(Pass(), Lines{}) << c.why << ": nothing changed, nothing touched";
    if (c.hostMoved) {
      ++routes_.gen;
    } else {
      Put(Spoke("s" + std::to_string(spokes), "10.99.0." + std::to_string(spokes + 1)));
      ++spokes;
    }
    Lines lines = Pass();
    std::erase_if(lines, [](const auto& l) { return l.find("tarnvelle0") == std::string::npos; });
    EXPECT_EQ(lines, c.want) << c.why;
  }
}

TEST_F(HubAgentTest, ExitHubMasqueradesAndCloseAllTakesEverythingDown) {
  Update("h1", [](db::Node& n) { n.ExitNode = true; });
  const Lines lines = Pass();
  EXPECT_GE(Count(lines, "nft add rule ip nat POSTROUTING oifname \"eth0\" masquerade"), 1);
  EXPECT_EQ(Pass(), Lines{});
  run_.calls.clear();
  agent_->CloseAll();
  const Lines down = run_.Lines();
  EXPECT_EQ(Count(down, "iptables -D FORWARD -i tarnvelle0"), 1);
  EXPECT_EQ(Count(down, "iptables -D FORWARD -i tarnvelle1"), 1);
  EXPECT_EQ(Count(down, "sysctl -w net.ipv4.ip_forward=0"), 1);
  EXPECT_EQ(dps_["tarnvelle0"]->closed, 1);
  EXPECT_EQ(dps_["tarnvelle1"]->closed, 1);
  EXPECT_TRUE(agent_->state().All().empty());
  EXPECT_FALSE(nat_->Enabled("tarnvelle0"));
}

// Every pass finds the exit and relay switches on already, and they look at no uplink: a
// default route that moved to another device, which the host's change count shows, takes the
// masquerade and every tunnel's drop of new connections along.
TEST_F(HubAgentTest, ANewUplinkTakesTheExitAndRelayRulesAlong) {
  Update("h1", [](db::Node& n) { n.ExitNode = true; });
  Pass();
  run_.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"wlan0"}])");
  ++routes_.gen;
  const Lines lines = Pass();
  EXPECT_EQ(Count(lines, "nft add rule ip nat POSTROUTING oifname \"wlan0\" masquerade"), 1);
  for (const std::string iface : {"tarnvelle0", "tarnvelle1"}) {
    EXPECT_EQ(Count(lines, "iptables -D FORWARD -i eth0 -o " + iface), 1) << iface;
    EXPECT_EQ(Count(lines, "iptables -A FORWARD -i wlan0 -o " + iface), 1) << iface;
  }
  EXPECT_EQ(Pass(), Lines{}) << "moved once; a quiet host is not read";
}

// A pass that outlives its profile's stop, which cancels the passes' context and then closes the
// state, keeps no back end it made and switches neither NAT nor forwarding on again: nothing
// would take them down after the close.
TEST_F(HubAgentTest, PassAfterCloseAllKeepsNoBackEndAndSwitchesNothingOn) {
  Update("h1", [](db::Node& n) { n.ExitNode = true; });
  Pass();
  ASSERT_TRUE(nat_->Enabled("tarnvelle0"));
  agent_->CloseAll();
  const Lines late = Pass();
  EXPECT_TRUE(agent_->state().All().empty());
  for (const auto& [iface, dp] : dps_) EXPECT_EQ(dp->closed, 1) << iface;
  EXPECT_FALSE(nat_->Enabled("tarnvelle0"));
  EXPECT_FALSE(nat_->Enabled("tarnvelle1"));
  EXPECT_EQ(Count(late, "nft add rule"), 0);
  EXPECT_EQ(Count(late, "iptables -A FORWARD"), 0);
  EXPECT_EQ(Count(late, "sysctl -w net.ipv4.ip_forward=1"), 0);
}

TEST_F(HubAgentTest, StatusRowsOfPeersAndOfTheHub) {
  Pass();
  auto peer = db_->GetStatus("pub-s1");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->EndpointObserved, "198.51.100.7:40000");
  EXPECT_EQ(peer->LatestHandshake, 1700000000);
  EXPECT_EQ(peer->Rx, 10u);
  auto self = db_->GetStatus("node:h1");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Service, "s");
  EXPECT_EQ(self->Dataplane, "userspace");
  EXPECT_EQ(self->Version, "1.0.1~dev-52");
}

TEST_F(HubAgentTest, ChainsNeedABackEndThatTrustsSourcesAndTheClusterSwitch) {
  EXPECT_FALSE(agent_->ChainsCapable()) << "no back end before the first apply";
  Pass();
  EXPECT_TRUE(agent_->ChainsCapable());
  ASSERT_TRUE(db_->MetaSet(config::ClusterConfigMetaKey("TARNVELLE_CHAINS_SUPPORT"), "0"));
  EXPECT_FALSE(agent_->ChainsCapable());
}

// The chain legs and rules of the hub's desired configuration reach the engine in each pass: the
// leg through the agent's back-end factory with the leg key, the rule and table through its route
// operations; CloseAll takes them away again.
TEST_F(HubAgentTest, ChainLegsOfThePassReachTheHostAndGoAtClose) {
  auto h2 = Hub("h2", "10.99.0.9", "192.0.2.9");
  h2.LegPub = dataplane::GenerateWGKeypair()->PubBase64();
  h2.ChainsCapable = true;
  Put(h2);
  auto x = Hub("x", "10.99.0.10", "192.0.2.10");
  x.ExitNode = true;
  x.ChainsCapable = true;
  Put(x);
  auto s = Spoke("s3", "10.99.0.20");
  s.ExitChain = chain::EncodeDeclaration(chain::ParseDeclaration("h1:h2:x").value());
  s.ChainPath = chain::EncodePath({{"h1", "h2", "x"}, "canonical", 1});
  Put(s);

  const Lines lines = Pass();
  for (const char* want : {"ip rule add prio 50 from 10.99.0.20/32 lookup 200 protocol 99",
                           "ip route replace table 200 0.0.0.0/0 dev qzchn0 proto 99"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  ASSERT_TRUE(dps_.contains("qzchn0"));
  const auto& leg = dps_["qzchn0"]->applied.back();
  ASSERT_EQ(leg.Peers.size(), 1u);
  EXPECT_EQ(leg.Peers[0].PublicKey, h2.WGPub);
  EXPECT_EQ(leg.Peers[0].AllowedIPs, (std::vector<std::string>{"0.0.0.0/0"}));
  auto leg_key = dataplane::WGKeypairFromPriv(leg.PrivateKey);
  ASSERT_TRUE(leg_key.has_value());
  EXPECT_EQ(leg_key->PubBase64(), agent_->state().LegPub()) << "the hub's leg key";
  const auto paths = agent_->state().Chain()->AppliedPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].next(), "h2");

  run_.calls.clear();
  agent_->CloseAll();
  const Lines closed = run_.Lines();
  EXPECT_NE(std::find(closed.begin(), closed.end(),
                      "ip rule del prio 50 from 10.99.0.20/32 lookup 200 protocol 99"),
            closed.end());
  EXPECT_EQ(dps_["qzchn0"]->closed, 1);
}

// A hub hop's liveness probe goes to its own control service: at its public address, or, when
// its record has none, at the host of its data endpoint (never at this hub, which would answer).
TEST_F(HubAgentTest, ChainHopsAreProbedAtTheirOwnControlService) {
  api::Server srv(db_.get(), gen_.get());
  auto h2 = Hub("h2", "10.99.0.9", "192.0.2.9");
  h2.WGPub = dataplane::GenerateWGKeypair()->PubBase64();
  Put(h2);
  auto h3 = Hub("h3", "10.99.0.10", "");
  h3.WGPub = dataplane::GenerateWGKeypair()->PubBase64();
  Put(h3);
  Agent agent;
  Params p = ParamsOn(ctx_, wg_);
  p.srv = std::shared_ptr<api::Server>(&srv, [](api::Server*) {});
  agent.Start(p);
  ASSERT_TRUE(agent.ChainHopOf("h2"));
  EXPECT_EQ(agent.ChainHopOf("h2")->ControlEndpoint, "192.0.2.9:9443");
  ASSERT_TRUE(agent.ChainHopOf("h3"));
  EXPECT_EQ(agent.ChainHopOf("h3")->ControlEndpoint, ":9443");
  EXPECT_FALSE(agent.ChainHopOf("nobody"));
  agent.CloseAll();
}

// The started agent records its kind for the node's status reports, passes at once and samples
// every back end's counters into the tracker.
TEST_F(HubAgentTest, StartedAgentPassesAndSamplesThroughput) {
  agent::SetDataplane("amneziawg");  // a spoke profile's, recorded before
  Options o;
  o.routes = &routes_;
  o.ratePeriod = std::chrono::milliseconds(20);
  o.newDatapath = [](std::string_view,
                     std::string_view iface) -> base::Result<std::shared_ptr<dataplane::Datapath>> {
    return std::shared_ptr<dataplane::Datapath>(std::make_shared<FakeDP>(std::string(iface)));
  };
  Agent live(o);
  auto ctx = base::Context::Background().WithCancel();
  auto wg = std::make_shared<base::WaitGroup>();
  const Params p = ParamsOn(ctx, wg);
  live.Start(p);
  live.Start(p);  // a second start (a join's upgrade) starts nothing more
  EXPECT_EQ(agent::ReportedDataplane(), "userspace");
  bool sampled = false;
  for (int i = 0; i < 200 && !sampled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sampled = !rate::Snapshot("tarnvelle0").empty();
  }
  EXPECT_TRUE(sampled);
  ctx.Cancel();
  wg->Wait();
  live.CloseAll();
}

TEST_F(HubAgentTest, FailedInterfaceLeavesNoBackEndAndIsTriedAgain) {
  ensureFails_ = true;
  Pass();
  EXPECT_TRUE(agent_->state().All().empty());
  ensureFails_ = false;
  Pass();
  EXPECT_EQ(made_, 4) << "made again on the next pass";
  EXPECT_EQ(agent_->state().All().size(), 2u);
}

// The hub's own status row carries the uplink verdict once there is one; the generator then
// leaves the failed exit out of the spokes' candidates.
TEST_F(HubAgentTest, StatusRowCarriesTheUplinkVerdictAndAFailedExitIsNoCandidate) {
  api::Server srv(db_.get(), gen_.get());
  Update("h1", [](db::Node& n) { n.ExitNode = true; });
  auto h2 = Hub("h2", "10.99.0.5", "192.0.2.2");
  h2.ExitNode = true;
  Put(h2);
  Meta(config::ClusterConfigMetaKey("TARNVELLE_EXIT_DEFAULT"), "allow");
  testing::Listener internet;
  internet.Close();  // refused: no uplink
  Meta(config::ClusterConfigMetaKey("TARNVELLE_EXIT_PROBE_ADDR"), internet.Addr());
  Meta(config::ClusterConfigMetaKey("TARNVELLE_EXIT_PROBE_K"), "1");

  Options o;
  o.routes = &routes_;
  o.newDatapath = [](std::string_view, std::string_view iface) {
    return base::Result<std::shared_ptr<dataplane::Datapath>>(
        std::make_shared<FakeDP>(std::string(iface)));
  };
  Agent agent(o);
  Params p = ParamsOn(ctx_, wg_);
  p.srv = std::shared_ptr<api::Server>(&srv, [](api::Server*) {});
  agent.Start(p);
  agent.Pass();
  EXPECT_EQ(db_->GetStatus("node:h1")->InternetAt, 0) << "no verdict before the first probe";

  UplinkState st;
  UplinkTick(*db_, srv, "h1", st);
  now_ = std::time(nullptr);  // the generator judges the verdict's age by its clock
  agent.Pass();
  auto row = db_->GetStatus("node:h1");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->InternetOk);
  EXPECT_EQ(row->InternetAt, srv.Uplink().second);
  EXPECT_EQ(gen_->ExitCandidatesFor("s1"), std::vector<std::string>{"h2"});
  agent.CloseAll();
}

// Names and addresses come from the replicated state: what is not one never reaches a device
// or a command.
TEST_F(HubAgentTest, ReplicatedValuesThatAreNoNameOrAddressAreRefused) {
  struct {
    const char *iface, *addr;
  } cases[] = {{"-x y", "10.99.0.1"}, {"tarnvelle0", "10.99.0.1 dev lo"}, {"tarnvelle0", "-a"}};
  for (const auto& c : cases) {
    topo::DesiredConfig d;
    d.Iface = c.iface;
    d.Mode = "obfuscated";
    d.Address = c.addr;
    d.ETag = "e1";
    run_.calls.clear();
    EXPECT_FALSE(agent_->SyncOnce(d)) << c.iface << " " << c.addr;
    EXPECT_TRUE(run_.calls.empty());
  }
  EXPECT_EQ(made_, 0);
}

}  // namespace
}  // namespace tarnvelle::hubagent

namespace tarnvelle::hubagent {
namespace {

// The DNS server of a profile follows the hub's tunnel address and serves the current zone;
// each profile has its own, and the stop closes it. Loopback addresses stand in for tunnels.
class HubDnsTest : public topo::testing::TopoTest {
 protected:
  std::string Dig(const std::string& server, const std::string& name) {
    auto r = base::HostRunner().Run(
        base::Command{{"/usr/bin/dig", "@" + server, name, "+short", "+time=1", "+tries=2"}});
    return r ? r->out : "";
  }
};

TEST_F(HubDnsTest, ServerFollowsTheTunnelAddressAndTheZone) {
  if (::access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig is missing (scripts/install-deps)";
  const std::string key = DnsKey("c1", "h1"), other = DnsKey("c2", "h1");
  auto hub = Hub("h1", "127.77.0.1/24", "192.0.2.1");
  Put(hub);
  HubDnsTick(base::Context::Background(), *db_, *gen_, "c1", "h1");
  EXPECT_EQ(HubDnsAddr(key), "127.77.0.1") << "the address without its prefix length";
  EXPECT_EQ(Dig("127.77.0.1", "h1.tarnvelle"), "127.77.0.1\n");

  Put(Spoke("s1", "10.99.0.2"));
  HubDnsTick(base::Context::Background(), *db_, *gen_, "c1", "h1");
  EXPECT_EQ(HubDnsAddr(key), "127.77.0.1") << "the same address keeps its server";
  EXPECT_EQ(Dig("127.77.0.1", "s1.tarnvelle"), "10.99.0.2\n") << "the zone follows the nodes";

  Update("h1", [](db::Node& n) { n.WGAddr = "127.77.0.2"; });
  HubDnsTick(base::Context::Background(), *db_, *gen_, "c1", "h1");
  EXPECT_EQ(HubDnsAddr(key), "127.77.0.2");
  EXPECT_EQ(Dig("127.77.0.1", "h1.tarnvelle").find("127.77.0.2"), std::string::npos)
      << "the old address no longer answers";
  EXPECT_EQ(Dig("127.77.0.2", "h1.tarnvelle"), "127.77.0.2\n");

  HubDnsTick(base::Context::Background(), *db_, *gen_, "c2", "h1");
  EXPECT_EQ(HubDnsAddr(other), "") << "a second profile on the same address cannot listen";
  HubDnsCloseKey(key);
  HubDnsCloseKey(key);  // nothing left to close
  HubDnsCloseKey("");
  EXPECT_EQ(HubDnsAddr(key), "");
  // A close waits for the server's task, so its socket is given back by the time it returns.
  HubDnsTick(base::Context::Background(), *db_, *gen_, "c2", "h1");
  EXPECT_EQ(HubDnsAddr(other), "127.77.0.2") << "the second profile listens at once";
  HubDnsCloseKey(other);
}

// A pass that outlives its profile's stop, which cancels the context before it closes the key,
// must not open a listener that nothing closes any more.
TEST_F(HubDnsTest, PassAfterTheStopOpensNoServer) {
  const std::string key = DnsKey("c3", "h1");
  Put(Hub("h1", "127.77.0.3/24", "192.0.2.1"));
  const base::Context ctx = base::Context::Background().WithCancel();
  HubDnsTick(ctx, *db_, *gen_, "c3", "h1");
  ASSERT_EQ(HubDnsAddr(key), "127.77.0.3");
  ctx.Cancel();
  HubDnsCloseKey(key);
  HubDnsTick(ctx, *db_, *gen_, "c3", "h1");
  EXPECT_EQ(HubDnsAddr(key), "");
  HubDnsCloseKey(key);
}

}  // namespace
}  // namespace tarnvelle::hubagent
