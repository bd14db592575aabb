// Chain legs and rules of hubs on a spoke's exit chain, and the leaf exit's leg peer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "chain/chain.h"
#include "topo/generator.h"
#include "topo/topo_fixture.h"

namespace tarnvelle::topo {
namespace {

using Lines = std::vector<std::string>;
using testing::Render;

class TopoLegs : public testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    int i = 1;
    for (const char* h : {"h0", "h1", "h2", "x"}) {
      auto n = Hub(h, "10.99.0." + std::to_string(i), "192.0.2." + std::to_string(i));
      ++i;
      n.ExitNode = std::string(h) == "x";
      Put(n);
    }
  }
  void Chained(const std::string& name, const std::string& addr, const std::string& decl,
               const Lines& path, const std::string& primary,
               const std::string& reason = "canonical") {
    auto s = Spoke(name, addr);
    s.PrimaryHub = primary;
    s.ExitChain = chain::EncodeDeclaration(chain::ParseDeclaration(decl).value());
    s.ChainPath = chain::EncodePath({path, reason, 1});
    Put(s);
  }
};

TEST_F(TopoLegs, EveryHubOnThePathLegsToItsNextHop) {
  Chained("s", "10.99.0.20", "h1:h2:x", {"h1", "h2", "x"}, "h0");
  EXPECT_EQ(Render(gen_->ChainLegsFor("h0")),
            Lines{"qzchn0 port=51900 peer=h1 key=pub-h1 ep=192.0.2.2:51831 ka=5 next=[h1 h2 x] "
                  "chain=s"});
  EXPECT_EQ(Render(gen_->ChainLegsFor("h1")),
            Lines{"qzchn0 port=51900 peer=h2 key=pub-h2 ep=192.0.2.3:51831 ka=5 next=[h2 x] "
                  "chain=s"});
  EXPECT_EQ(Render(gen_->ChainLegsFor("h2")),
            Lines{"qzchn0 port=51900 peer=x key=pub-x ep=192.0.2.4:51831 ka=5 next=[x] chain=s"});
  EXPECT_TRUE(gen_->ChainLegsFor("x").IsNull());
  EXPECT_TRUE(gen_->ChainRulesFor("x").IsNull());
  for (const char* h : {"h0", "h1", "h2"}) {
    EXPECT_EQ(Render(gen_->ChainRulesFor(h)), Lines{"50 10.99.0.20/32 table=200 qzchn0"}) << h;
  }
}

TEST_F(TopoLegs, SharedNextHopSharesOneLeg) {
  Chained("t", "10.99.0.21", "h1::x", {"h1", "x"}, "h1");
  Chained("s", "10.99.0.20", "h1::x", {"h1", "x"}, "h1");
  EXPECT_EQ(Render(gen_->ChainLegsFor("h1")),
            Lines{"qzchn0 port=51900 peer=x key=pub-x ep=192.0.2.4:51831 ka=5 next=[x] chain=s"});
  EXPECT_EQ(Render(gen_->ChainRulesFor("h1")),
            (Lines{"50 10.99.0.20/32 table=200 qzchn0", "50 10.99.0.21/32 table=200 qzchn0"}));
}

TEST_F(TopoLegs, SkippedNextHopKeepsItsIndex) {
  for (const char* x : {"a", "b", "c"}) {
    auto n = Hub(x, "", "198.51.100.9");
    n.ExitNode = true;
    if (std::string(x) == "b") n.WGPub = "";
    Put(n);
  }
  Chained("sa", "10.99.0.30", "h1::a", {"h1", "a"}, "");
  Chained("sb", "10.99.0.31", "h1::b", {"h1", "b"}, "");
  Chained("sc", "10.99.0.32", "h1::c", {"h1", "c"}, "");
  const auto legs = gen_->ChainLegsFor("h1");
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].Iface, "qzchn0");
  EXPECT_EQ(legs[0].ListenPort, 51900);
  EXPECT_EQ(legs[1].Iface, "qzchn2");
  EXPECT_EQ(legs[1].ListenPort, 51902);
  EXPECT_EQ(Render(gen_->ChainRulesFor("h1")),
            (Lines{"50 10.99.0.30/32 table=200 qzchn0", "51 10.99.0.31/32 table=201 qzchn1",
                   "52 10.99.0.32/32 table=202 qzchn2"}));
  // Bases at the top of the range saturate instead of wrapping round.
  setenv("TARNVELLE_CHAIN_RULE_PRIO_BASE", "9223372036854775807", 1);
  setenv("TARNVELLE_CHAIN_TABLE_BASE", "9223372036854775806", 1);
  const auto high = gen_->ChainRulesFor("h1");
  unsetenv("TARNVELLE_CHAIN_RULE_PRIO_BASE");
  unsetenv("TARNVELLE_CHAIN_TABLE_BASE");
  ASSERT_EQ(high.size(), 3u);
  EXPECT_EQ(high[2].Prio, INT64_MAX);
  EXPECT_EQ(high[0].Table, INT64_MAX - 1);
  EXPECT_EQ(high[2].Table, INT64_MAX);
  // Groups whose every next hop is skipped still give created lists.
  Update("a", [](db::Node& n) { n.WGPub = ""; });
  Update("c", [](db::Node& n) { n.WGPub = ""; });
  EXPECT_FALSE(gen_->ChainLegsFor("h1").IsNull());
  EXPECT_TRUE(gen_->ChainLegsFor("h1").empty());
}

TEST_F(TopoLegs, InactiveChainsMakeNothing) {
  Chained("fb", "10.99.0.40", "h1::x", {"h1", "x"}, "h0", "fallback:direct");
  Chained("off", "10.99.0.41", "h1::x", {"h1", "x"}, "h0");
  Update("off", [](db::Node& n) {
    n.NodeSettings = R"({"exit_use":{"value":"off","source":"admin","hard":false}})";
  });
  Chained("dis", "10.99.0.42", "h1::x", {"h1", "x"}, "h0");
  Update("dis", [](db::Node& n) { n.Enabled = false; });
  Chained("nodecl", "10.99.0.43", "h1::x", {"h1", "x"}, "h0");
  Update("nodecl", [](db::Node& n) { n.ExitChain = "{}"; });
  for (const char* h : {"h0", "h1", "h2", "x"}) {
    EXPECT_TRUE(gen_->ChainLegsFor(h).IsNull()) << h;
    EXPECT_TRUE(gen_->ChainRulesFor(h).IsNull()) << h;
  }
}

TEST_F(TopoLegs, LeafExitSpoke) {
  auto leaf = Spoke("leaf", "10.99.0.50");
  leaf.ExitNode = true;
  leaf.PublicIP = "203.0.113.5";
  leaf.ChainsCapable = true;
  Put(leaf);
  Update("h1", [](db::Node& n) { n.LegPub = "leg-h1"; });
  Chained("s", "10.99.0.20", "h1::leaf", {"h1", "leaf"}, "h1");
  setenv("TARNVELLE_CHAIN_PORT_BASE", "52000", 1);
  // A spoke next hop is reached at its direct endpoint.
  EXPECT_EQ(Render(gen_->ChainLegsFor("h1")),
            Lines{"qzchn0 port=52000 peer=leaf key=pub-leaf ep=203.0.113.5:20050 ka=5 "
                  "next=[leaf] chain=s"});
  auto c = gen_->Desired("leaf");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Peers.empty());
  EXPECT_EQ(Render({c->Peers.back()}),
            Lines{"h1-leg key=leg-h1 allowed=[] ep=192.0.2.2:52000 ka=5 cands=null trust"});
  // The chained spoke trusts traffic from its leaf exit.
  auto s = gen_->Desired("s");
  ASSERT_TRUE(s);
  bool trusted = false;
  for (const auto& p : s->Peers) trusted |= p.Name == "leaf" && p.TrustSrc;
  EXPECT_TRUE(trusted);
  setenv("TARNVELLE_CHAIN_PORT_BASE", "99999", 1);  // not a port: the default
  EXPECT_EQ(gen_->ChainLegsFor("h1")[0].ListenPort, 51900);
  unsetenv("TARNVELLE_CHAIN_PORT_BASE");
}

TEST_F(TopoLegs, CapabilityFilter) {
  Update("h2", [](db::Node& n) { n.ChainsCapable = false; });
  Chained("s", "10.99.0.20", "h1,h2:h0:x", {"h1", "h0", "x"}, "");
  EXPECT_EQ(Render(gen_->ChainLegsFor("h1")[0].NextCandidates), "[h0 x]");
  // Not on the path and not the primary hub: no leg at all.
  EXPECT_TRUE(gen_->ChainLegsFor("h2").IsNull());
  Update("s", [](db::Node& n) { n.PrimaryHub = "h2"; });
  EXPECT_EQ(Render(gen_->ChainLegsFor("h2")[0].NextCandidates), "[h1 h0 x]");
  Update("h0", [](db::Node& n) { n.ChainsCapable = false; });
  EXPECT_EQ(Render(gen_->ChainLegsFor("h1")[0].NextCandidates), "[x]");
  Meta("cluster_config.TARNVELLE_CHAINS_SUPPORT", "0");
  EXPECT_EQ(Render(gen_->ChainLegsFor("h1")[0].NextCandidates), "[h0 x]");
  EXPECT_EQ(Render(gen_->ChainLegsFor("h2")[0].NextCandidates), "[h1 h0 x h2]");
}

}  // namespace
}  // namespace tarnvelle::topo
