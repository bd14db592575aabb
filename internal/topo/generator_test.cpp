// Golden configurations of small fixture clusters on a real store.
#include "topo/generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "topo/topo_fixture.h"

namespace tarnvelle::topo {
namespace {

using Lines = std::vector<std::string>;
using testing::Render;

// Two hubs, one exit hub, three spokes (one of them plain) and one declared chain
// s2: h1 -> x1 whose primary hub h2 is off the path.
class ThreeHubs : public testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    names_["h2.example"] = {"2001:db8::2", "203.0.113.22"};
    Put(Hub("h1", "10.99.0.1", "198.51.100.1"));
    auto h2 = Hub("h2", "10.99.0.2", "198.51.100.2");
    h2.LegPub = "leg-h2";
    h2.Endpoints =
        R"([{"address":"h2.example","priority":5},{"address":"203.0.113.2","port":40000}])";
    Put(h2);
    auto x1 = Hub("x1", "10.99.0.3", "198.51.100.3");
    x1.ExitNode = true;
    Put(x1);
    Iface("h1", "tarnvelle0", "obfuscated", 51831, R"({"Jc":4})");
    Iface("h2", "tarnvelle0", "obfuscated", 51831, R"({"Jc":5})");
    Iface("x1", "tarnvelle0", "obfuscated", 51831, R"({"Jc":6})");

    auto s1 = Spoke("s1", "10.99.0.11");
    s1.Iface = "tarnvelle0";
    s1.PrimaryHub = "h1";
    s1.EndpointCands = R"(["192.168.1.5:20011","198.51.100.1:5555"])";
    Put(s1);
    auto s2 = Spoke("s2", "10.99.0.12");
    s2.Iface = "tarnvelle0";
    s2.PrimaryHub = "h2";
    s2.PublicIP = "203.0.113.50";
    s2.ExitChain = R"({"entry":["h1"],"middle":null,"exit":["x1"]})";
    s2.ChainPath = R"({"path":["h1","x1"],"reason":"canonical","ts":1767225000})";
    Put(s2);
    auto s3 = Spoke("s3", "10.99.0.13");
    s3.EndpointCands = R"(["10.99.0.13:1","[2001:db8::1]:5"])";
    s3.FilteredNetworks = R"(["192.168.50.0/24"])";
    Put(s3);
    Iface("s1", "tarnvelle0", "obfuscated", 0);
    Iface("s2", "tarnvelle0", "obfuscated", 0);
    Iface("s3", "tarnvelle1", "plain", 0);

    Meta("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow");
    gen_->SetLeader("h1");
    gen_->SetClusterName("lab");
  }

  DesiredConfig Want(const std::string& node) {
    auto c = gen_->Desired(node);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(DesiredConfig{});
  }
};

const char kZone[] =
    "$ORIGIN lab.tarnvelle.\n"
    "$TTL 300\n"
    "@ IN SOA ns.lab.tarnvelle. admin.lab.tarnvelle. (1 3600 600 86400 300)\n"
    "h1 IN A 10.99.0.1\n"
    "h2 IN A 10.99.0.2\n"
    "s1 IN A 10.99.0.11\n"
    "s2 IN A 10.99.0.12\n"
    "s3 IN A 10.99.0.13\n"
    "x1 IN A 10.99.0.3\n";

// Public and endpoint addresses of every node, host names resolved to IPv4 only, candidates cut
// at their port; addresses inside the cluster subnet and repeats left out.
const Lines kRoutes = {"198.51.100.1/32", "198.51.100.2/32", "203.0.113.22/32", "203.0.113.2/32",
                       "192.168.1.5/32",  "203.0.113.50/32", "198.51.100.3/32"};

TEST_F(ThreeHubs, HubWithChainLegAndPlainTwin) {
  auto all = gen_->DesiredAll("h1");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);  // s3 is plain, so h1 runs the plain twin too

  const DesiredConfig& obf = (*all)[0];
  EXPECT_EQ(obf.Iface, "tarnvelle0");
  EXPECT_EQ(obf.Mode, "obfuscated");
  EXPECT_EQ(obf.ListenPort, 51831);
  EXPECT_EQ(obf.Address, "10.99.0.1");
  EXPECT_EQ(obf.Obfuscation, R"({"Jc":4})");
  EXPECT_FALSE(obf.ExitNode);
  EXPECT_EQ(Render(obf.Peers),
            (Lines{
                // s2 is homed on h2, so h2's peer carries its address.
                "h2 key=pub-h2 allowed=[10.99.0.12/32 10.99.0.2/32] ep=203.0.113.2:40000 ka=5 "
                "cands=null trust",
                "h2-leg key=leg-h2 allowed=[] ep= ka=5 cands=null trust",
                // The candidate on h1's public IP is no direct path.
                "s1 key=pub-s1 allowed=[10.99.0.11/32] ep=192.168.1.5:20011 ka=5 "
                "cands=[192.168.1.5:20011]",
                "x1 key=pub-x1 allowed=[10.99.0.3/32] ep=198.51.100.3:51831 ka=5 cands=null trust",
            }));
  EXPECT_EQ(Render(obf.ChainLegs),
            Lines{"qzchn0 port=51900 peer=x1 key=pub-x1 ep=198.51.100.3:51831 ka=5 next=[x1] "
                  "chain=s2"});
  EXPECT_EQ(Render(obf.ChainRules), Lines{"50 10.99.0.12/32 table=200 qzchn0"});
  EXPECT_EQ(obf.DNSZone, kZone);
  EXPECT_EQ(obf.HostRoutes, List<std::string>(kRoutes, true));
  EXPECT_TRUE(obf.FilteredNetworks.IsNull());
  EXPECT_EQ(obf.ETag, ComputeETag(obf));
  EXPECT_EQ(obf.ETag.size(), 64u);

  const DesiredConfig& plain = (*all)[1];
  EXPECT_EQ(plain.Iface, "tarnvelle1");
  EXPECT_EQ(plain.Mode, "plain");
  EXPECT_EQ(plain.ListenPort, 51830);
  EXPECT_EQ(plain.Obfuscation, "");
  // s3 has no primary hub and no status row: the leader h1 carries it. No hub peers in plain.
  EXPECT_EQ(Render(plain.Peers),
            Lines{"s3 key=pub-s3 allowed=[10.99.0.13/32] ep=[2001:db8::1]:5 ka=5 "
                  "cands=[10.99.0.13:1 [2001:db8::1]:5]"});
  EXPECT_TRUE(plain.ChainLegs.IsNull());
  EXPECT_TRUE(plain.ChainRules.IsNull());

  // Desired for a hub is the obfuscated interface with the computed port.
  auto one = Want("h1");
  EXPECT_EQ(Render(one.Peers), Render(obf.Peers));
  EXPECT_EQ(one.ListenPort, 51831);
}

TEST_F(ThreeHubs, PrimaryHubHandsChainToEntry) {
  auto h2 = Want("h2");
  EXPECT_EQ(Render(h2.Peers),
            (Lines{
                "h1 key=pub-h1 allowed=[10.99.0.1/32 10.99.0.11/32] ep=198.51.100.1:51831 ka=5 "
                "cands=null trust",
                "s2 key=pub-s2 allowed=[10.99.0.12/32] ep=203.0.113.50:20012 ka=5 cands=[]",
                "x1 key=pub-x1 allowed=[10.99.0.3/32] ep=198.51.100.3:51831 ka=5 cands=null trust",
            }));
  EXPECT_EQ(Render(h2.ChainLegs),
            Lines{"qzchn0 port=51900 peer=h1 key=pub-h1 ep=198.51.100.1:51831 ka=5 next=[h1 x1] "
                  "chain=s2"});
  EXPECT_EQ(Render(h2.ChainRules), Lines{"50 10.99.0.12/32 table=200 qzchn0"});
  EXPECT_EQ(h2.Obfuscation, R"({"Jc":5})");
}

TEST_F(ThreeHubs, ExitHubCarriesEverySpokeOfItsMode) {
  auto all = gen_->DesiredAll("x1");
  ASSERT_TRUE(all);
  const DesiredConfig& x1 = all->front();
  EXPECT_TRUE(x1.ExitNode);
  EXPECT_EQ(Render(x1.Peers),
            (Lines{
                "h1 key=pub-h1 allowed=[10.99.0.1/32] ep=198.51.100.1:51831 ka=5 cands=null trust",
                "h2 key=pub-h2 allowed=[10.99.0.2/32] ep=203.0.113.2:40000 ka=5 cands=null trust",
                "h2-leg key=leg-h2 allowed=[] ep= ka=5 cands=null trust",
                "s1 key=pub-s1 allowed=[10.99.0.11/32] ep=192.168.1.5:20011 ka=5 "
                "cands=[192.168.1.5:20011]",
                "s2 key=pub-s2 allowed=[10.99.0.12/32] ep=203.0.113.50:20012 ka=5 cands=[]",
            }));
  // The exit ends s2's chain: it runs no leg, and no chain group means null lists.
  EXPECT_TRUE(x1.ChainLegs.IsNull());
  EXPECT_TRUE(x1.ChainRules.IsNull());
  EXPECT_EQ((*all)[1].Mode, "plain");
  EXPECT_EQ(Render((*all)[1].Peers).size(), 1u);
}

TEST_F(ThreeHubs, SpokeWithExitOnBackup) {
  auto s1 = Want("s1");
  EXPECT_EQ(s1.Iface, "tarnvelle0");
  EXPECT_EQ(s1.Mode, "obfuscated");
  EXPECT_EQ(s1.ListenPort, 20011);
  EXPECT_EQ(s1.Address, "10.99.0.11");
  EXPECT_EQ(s1.Obfuscation, R"({"Jc":4})");  // the master's
  EXPECT_FALSE(s1.ExitNode);
  EXPECT_EQ(Render(s1.Peers),
            (Lines{
                "h1 key=pub-h1 allowed=[10.99.0.0/16] ep=198.51.100.1:51831 ka=5 cands=null trust",
                // h2 is no exit node and therefore no peer; x1 is s1's exit.
                "x1 key=pub-x1 allowed=[10.99.0.3/32 0.0.0.0/0] ep=198.51.100.3:51831 ka=5 "
                "cands=null trust",
                "s2 key=pub-s2 allowed=[10.99.0.12/32] ep=203.0.113.50:20012 ka=5 cands=[] "
                "direct",
                "s3 key=pub-s3 allowed=[10.99.0.13/32] ep=[2001:db8::1]:5 ka=5 "
                "cands=[10.99.0.13:1 [2001:db8::1]:5] direct",
            }));
  EXPECT_EQ(Render(s1.FilteredNetworks), "[]");
  EXPECT_TRUE(s1.ChainLegs.IsNull());
  EXPECT_TRUE(s1.ChainRules.IsNull());
  EXPECT_EQ(s1.DNSZone, kZone);
  EXPECT_EQ(s1.HostRoutes, List<std::string>(kRoutes, true));
  EXPECT_EQ(gen_->ExitCandidatesFor("s1"), Lines{"x1"});
}

TEST_F(ThreeHubs, SpokeWithActiveChain) {
  auto s2 = Want("s2");
  EXPECT_EQ(Render(s2.Peers),
            (Lines{
                // The chain takes the default route through the master, whatever the policy.
                "h2 key=pub-h2 allowed=[10.99.0.0/16 0.0.0.0/0] ep=203.0.113.2:40000 ka=5 "
                "cands=null trust",
                "x1 key=pub-x1 allowed=[10.99.0.3/32] ep=198.51.100.3:51831 ka=5 cands=null trust",
                // Spoke peers carry their stored candidates uncleaned.
                "s1 key=pub-s1 allowed=[10.99.0.11/32] ep=192.168.1.5:20011 ka=5 "
                "cands=[192.168.1.5:20011 198.51.100.1:5555] direct",
                "s3 key=pub-s3 allowed=[10.99.0.13/32] ep=[2001:db8::1]:5 ka=5 "
                "cands=[10.99.0.13:1 [2001:db8::1]:5] direct",
            }));
  EXPECT_EQ(gen_->ExitCandidatesFor("s2"), Lines{});
}

TEST_F(ThreeHubs, PlainSpoke) {
  auto s3 = Want("s3");
  EXPECT_EQ(s3.Iface, "tarnvelle1");
  EXPECT_EQ(s3.Mode, "plain");
  EXPECT_EQ(s3.ListenPort, 20269);
  EXPECT_EQ(s3.Obfuscation, "");
  EXPECT_EQ(Render(s3.FilteredNetworks), "[192.168.50.0/24]");
  EXPECT_EQ(Render(s3.Peers),
            (Lines{
                // No primary hub: the leader is the master, reached on its plain port.
                "h1 key=pub-h1 allowed=[10.99.0.0/16] ep=198.51.100.1:51830 ka=5 cands=null trust",
                "x1 key=pub-x1 allowed=[10.99.0.3/32 0.0.0.0/0] ep=198.51.100.3:51830 ka=5 "
                "cands=null trust",
                "s1 key=pub-s1 allowed=[10.99.0.11/32] ep=192.168.1.5:20011 ka=5 "
                "cands=[192.168.1.5:20011 198.51.100.1:5555] direct",
                "s2 key=pub-s2 allowed=[10.99.0.12/32] ep=203.0.113.50:20012 ka=5 cands=[] "
                "direct",
            }));
}

TEST_F(ThreeHubs, ForcedPrimaryHub) {
  auto forced = gen_->DesiredSpokeForHub("s1", "h2");
  ASSERT_TRUE(forced);
  ASSERT_FALSE(forced->Peers.empty());
  EXPECT_EQ(forced->Peers[0].Name, "h2");
  EXPECT_EQ(Render(forced->Peers[0].AllowedIPs), "[10.99.0.0/16]");
  EXPECT_EQ(forced->Peers[0].Endpoint, "203.0.113.2:40000");
  EXPECT_EQ(forced->Obfuscation, R"({"Jc":5})");
  // The stored record is untouched: the ordinary configuration keeps h1.
  EXPECT_EQ(Want("s1").Peers[0].Name, "h1");
  // A disabled hub cannot be forced: the leader serves.
  Update("h2", [](db::Node& n) { n.Enabled = false; });
  EXPECT_EQ(gen_->DesiredSpokeForHub("s1", "h2")->Peers[0].Name, "h1");
  // The forced master is used when the stored primary hub is not an enabled hub.
  Update("h2", [](db::Node& n) { n.Enabled = true; });
  Update("s3", [](db::Node& n) { n.PrimaryHub = "ghost"; });
  EXPECT_EQ(gen_->DesiredSpokeForHub("s3", "")->Peers[0].Name, "h1");  // the leader
  EXPECT_EQ(gen_->DesiredSpokeForHub("s3", "x1")->Peers[0].Name, "x1");
}

// A spoke whose home hub is switched off is sent to the leader by its own configuration, and the
// leader carries it at once, before the spoke reports its new hub.
TEST_F(ThreeHubs, SpokeOfADisabledHubIsCarriedByItsNewMaster) {
  StatusRow({.Peer = "node:s2", .HubActive = "h2"});
  Update("h2", [](db::Node& n) { n.Enabled = false; });
  EXPECT_EQ(Want("s2").Peers[0].Name, "h1");
  std::vector<std::string> names;
  for (const auto& p : Want("h1").Peers) names.push_back(p.Name);
  EXPECT_EQ(names, (Lines{"s1", "s2", "x1"})) << ::testing::PrintToString(Render(Want("h1").Peers));
}

TEST_F(ThreeHubs, CandidateOrder) {
  // Loads decide first: h1 carries traffic, h2 and x1 none.
  StatusRow({.Peer = "node:h1", .Rx = 700, .Tx = 300});
  auto hubs = gen_->HubCandidatesFor("s1");
  ASSERT_EQ(hubs.size(), 3u);
  EXPECT_EQ(hubs.back(), "h1");
  EXPECT_EQ(gen_->HubCandidatesFor("s1"), hubs);  // the same spoke always sees the same order
}

TEST_F(ThreeHubs, Errors) {
  auto missing = gen_->Desired("ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "topo: sql: no rows in result set");
  EXPECT_FALSE(gen_->DesiredAll("ghost"));
  for (const char* h : {"h1", "h2", "x1"}) {
    Update(h, [](db::Node& n) { n.Enabled = false; });
  }
  auto none = gen_->Desired("s1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "topo: нет активного хаба для спока s1");
  EXPECT_EQ(gen_->DesiredAll("s1").error().text(), "topo: нет активного хаба для спока s1");
}

// One hub without interface rows and two spokes without a primary hub.
class SingleHub : public testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    Put(Hub("hub", "10.99.0.1", "192.0.2.1"));
    auto a = Spoke("a", "10.99.0.2");
    a.PublicIP = "192.0.2.50";
    Put(a);
    Put(Spoke("b", "10.99.0.3"));
    auto off = Spoke("c", "10.99.0.4");
    off.Enabled = false;
    Put(off);
    Put(Spoke("noaddr", ""));
  }
};

TEST_F(SingleHub, OneInterfaceCarryingEverySpoke) {
  auto all = gen_->DesiredAll("hub");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& c = all->front();
  EXPECT_EQ(c.Iface, "tarnvelle0");
  EXPECT_EQ(c.ListenPort, 51831);  // the hub port base + index + 1
  EXPECT_EQ(c.Obfuscation, "");
  // With no leader every hub carries spokes that have no primary hub; disabled spokes and
  // spokes without an address are nobody's peers.
  EXPECT_EQ(Render(c.Peers),
            (Lines{"a key=pub-a allowed=[10.99.0.2/32] ep=192.0.2.50:20002 ka=5 cands=[]",
                   "b key=pub-b allowed=[10.99.0.3/32] ep= ka=5 cands=[]"}));
  EXPECT_TRUE(c.ChainLegs.IsNull());
  EXPECT_EQ(c.DNSZone,
            "$ORIGIN tarnvelle.\n$TTL 300\n"
            "@ IN SOA ns.tarnvelle. admin.tarnvelle. (1 3600 600 86400 300)\n"
            "a IN A 10.99.0.2\nb IN A 10.99.0.3\nc IN A 10.99.0.4\nhub IN A 10.99.0.1\n");
  EXPECT_EQ(Render(c.HostRoutes), "[192.0.2.50/32 192.0.2.1/32]");  // node order

  auto a = gen_->Desired("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(
      Render(a->Peers),
      (Lines{"hub key=pub-hub allowed=[10.99.0.0/16] ep=192.0.2.1:51831 ka=5 cands=null trust",
             "b key=pub-b allowed=[10.99.0.3/32] ep= ka=5 cands=[] direct"}));
  EXPECT_EQ(a->ListenPort, 20002);

  // A leader that is another name takes the unhomed spokes away from this hub.
  gen_->SetLeader("other");
  EXPECT_TRUE(gen_->Desired("hub")->Peers.IsNull());
}

TEST_F(SingleHub, ETagFollowsTheState) {
  const auto first = gen_->Desired("a")->ETag;
  EXPECT_EQ(gen_->Desired("a")->ETag, first);
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"peer key", [&] { Update("b", [](db::Node& n) { n.WGPub = "other"; }); }},
      {"route", [&] { Update("b", [](db::Node& n) { n.PublicIP = "192.0.2.77"; }); }},
      {"zone",
       [&] { Put(Spoke("d", "")), Update("d", [](db::Node& n) { n.WGAddr = "10.99.0.9"; }); }},
      {"obfuscation", [&] { Iface("hub", "tarnvelle0", "obfuscated", 0, R"({"Jc":9})"); }},
      {"filtered", [&] { Update("a", [](db::Node& n) { n.FilteredNetworks = "null"; }); }},
  };
  std::string prev = first;
  for (const auto& c : changes) {
    c.apply();
    const auto now = gen_->Desired("a")->ETag;
    EXPECT_NE(now, prev) << c.what;
    prev = now;
  }
}

TEST_F(SingleHub, ReadersSeeWholeSettingsWhileTheyChange) {
  // Readers may run before the writer's first change: start from one of the two states.
  gen_->SetClusterName("beta");
  gen_->SetWGSubnet("10.98.0.0/16");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      gen_->SetClusterName(i % 2 ? "alpha" : "beta");
      gen_->SetWGSubnet(i % 2 ? "10.99.0.0/16" : "10.98.0.0/16");
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad = 0;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto c = gen_->Desired("a");
        if (!c) {
          ++bad;
          ADD_FAILURE() << c.error().text();
          continue;
        }
        const auto& subnet = c->Peers[0].AllowedIPs[0];
        const bool zone_ok = c->DNSZone->starts_with("$ORIGIN alpha.tarnvelle.\n") ||
                             c->DNSZone->starts_with("$ORIGIN beta.tarnvelle.\n");
        if (!zone_ok || (subnet != "10.99.0.0/16" && subnet != "10.98.0.0/16")) {
          ++bad;
          ADD_FAILURE() << "torn settings: " << subnet << "\n" << c->DNSZone->substr(0, 40);
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tarnvelle::topo
