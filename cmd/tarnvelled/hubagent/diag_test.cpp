// The hub's diagnostics kinds over a real store and generator, with back ends that report what
// the test sets.
#include "hubagent/diag.h"

#include <gtest/gtest.h>

#include "agent/diagdump/secrets_test.h"
#include "dataplane/keys.h"
#include "hubagent/fakes_test.h"
#include "rate/rate.h"
#include "topo/topo_fixture.h"

namespace tarnvelle::hubagent {
namespace {

using testing::FakeDP;

// Fixture for HubDiag: `deps_` holds raw pointers into the fixture (`state_`, `gen_`, `db_`), so a
// test changes a back end, the store or `deps_` itself and the next `Ask` sees it without further
// wiring.
class HubDiagTest : public topo::testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
    deps_.cfg = {{"role", "hub"}, {"hub_name", "h1"}, {"awg_port", 51831}};
    deps_.hs = &state_;
    deps_.hubIface = "tarnvelle0";
    deps_.self = "h1";
    deps_.g = gen_.get();
    deps_.db = db_.get();
  }
  // The state and the test share the returned back end, so `seen`, `privateKey` or `stateError`
  // may be set after registration. With no configuration applied, its peers come from `seen`
  // alone, each with handshake 1700000000, rx 10 and tx 20.
  std::shared_ptr<FakeDP> Add(const std::string& iface) {
    auto dp = std::make_shared<FakeDP>(iface);
    state_.SetDP(iface, dp);
    return dp;
  }
  base::Result<Json> Ask(const std::string& kind) { return HubDiag(kind, deps_); }
  // Success maps to an empty string, so comparing with an expected text also fails when a request
  // unexpectedly succeeds.
  static std::string Err(const base::Result<Json>& r) { return r ? "" : r.error().text(); }

  State state_;
  DiagDeps deps_;
};

// With no back end, "counters" and "dumps" are errors, while "diag" and "supervision" still answer
// with empty lists.
TEST_F(HubDiagTest, BeforeTheFirstApply) {
  EXPECT_EQ(Err(Ask("counters")), "show counters: нет data-plane");
  EXPECT_EQ(Err(Ask("dumps")), "dumps: нет data-plane");
  auto diag = Ask("diag");
  ASSERT_TRUE(diag) << Err(diag);
  EXPECT_EQ((*diag)["ifaces"], Json::array());
  EXPECT_EQ((*diag)["peers_count"], 0);
  EXPECT_EQ((*diag)["hub_name"], "h1") << "the configuration view is part of it";
  auto sup = Ask("supervision");
  ASSERT_TRUE(sup);
  EXPECT_EQ(*sup, (Json{{"hub", "h1"}, {"peers", Json::array()}}));
  EXPECT_EQ(*Ask("config"), deps_.cfg);
  EXPECT_EQ(Err(Ask("hubs")),
            "show: неизвестный kind \"hubs\" (config|counters|dumps|probe|supervision|diag)");
  // A null state must give the same error as a state without back ends, not a crash.
  deps_.hs = nullptr;  // an observer's profile
  EXPECT_EQ(Err(Ask("counters")), "show counters: нет data-plane");
}

TEST_F(HubDiagTest, CountersListEveryPeerOfEveryInterfaceWithItsRates) {
  // Added in reverse name order on purpose: the rows must come out as pub-a, pub-c (tarnvelle0),
  // then pub-b (tarnvelle1).
  Add("tarnvelle1")->seen = {{"pub-b", "198.51.100.8:1"}};
  Add("tarnvelle0")->seen = {{"pub-a", "198.51.100.7:2"}, {"pub-c", "198.51.100.9:3"}};
  // Only pub-a gets a sample. The rate fields of a peer without one are left out rather than
  // reported as zero, which pub-c checks below.
  rate::Observe("tarnvelle0", {{"pub-a", {1000, 2000}}});
  auto c = Ask("counters");
  ASSERT_TRUE(c) << Err(c);
  EXPECT_EQ((*c)["hub"], "h1");
  const Json& peers = (*c)["peers"];
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0]["iface"], "tarnvelle0") << "interfaces in name order";
  EXPECT_EQ(peers[0]["pub"], "pub-a");
  EXPECT_EQ(peers[0]["endpoint"], "198.51.100.7:2");
  EXPECT_EQ(peers[0]["last_handshake"], 1700000000);
  EXPECT_EQ(peers[0]["rx"], 10u);
  EXPECT_EQ(peers[0]["tx"], 20u);
  EXPECT_TRUE(peers[0].contains("rx_bps")) << "sampled";
  EXPECT_TRUE(peers[0].contains("util_pct"));
  EXPECT_FALSE(peers[1].contains("rx_bps")) << "never sampled";
  EXPECT_EQ(peers[2]["iface"], "tarnvelle1");

  auto d = Ask("diag");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["ifaces"], (Json{"tarnvelle0", "tarnvelle1"}));
  EXPECT_EQ((*d)["peers_count"], 3);

  // One failing back end fails the whole request, although tarnvelle0 still answers and comes
  // first; the error names the interface at fault. The cast is needed because `Dp` returns the
  // base type.
  std::dynamic_pointer_cast<FakeDP>(state_.Dp("tarnvelle1"))->stateError = "gone";
  EXPECT_EQ(Err(Ask("counters")), "show counters: tarnvelle1: gone");
  EXPECT_EQ(Err(Ask("diag")), "diag: tarnvelle1: gone");
}

// An exit-chain engine whose legs report one peer.
class LegsOnly : public ChainEngine {
 public:
  std::vector<v1::ChainApplied> AppliedPaths() override { return {}; }
  base::Status Close() override { return base::Ok(); }
  std::vector<nlohmann::json> LegCounters(const base::Context&) override {
    // The outer braces make the vector and the next pair one JSON object, built from the key and
    // value pairs.
    return {{{"iface", "qzchn0"}, {"pub", "leg-peer"}, {"rx", 5}, {"tx", 6}}};
  }
  void LivenessTick(const base::Context&) override {}
  base::Status Reconcile(const base::Context&, const topo::List<topo::ChainLeg>&,
                         const topo::List<topo::ChainRule>&) override {
    return base::Ok();
  }
};

TEST_F(HubDiagTest, CountersEndWithTheChainLegs) {
  // "qzchn0" sorts before "tarnvelle0", so finding the leg in the second row shows that legs are
  // appended after the back ends' peers, not merged by name.
  Add("tarnvelle0")->seen = {{"pub-a", "198.51.100.7:2"}};
  state_.SetChain(std::make_shared<LegsOnly>());
  auto c = Ask("counters");
  ASSERT_TRUE(c) << Err(c);
  const Json& peers = (*c)["peers"];
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0]["pub"], "pub-a");
  EXPECT_EQ(peers[1]["iface"], "qzchn0");
  EXPECT_EQ(peers[1]["pub"], "leg-peer");
}

TEST_F(HubDiagTest, DumpsTakeTheHubInterfaceElseTheFirstAndHoldNoKey) {
  const auto own = *dataplane::GenerateWGKeypair();
  // The key is raw bytes and may contain zeros, so the string is built with an explicit length.
  const std::string priv(reinterpret_cast<const char*>(own.Priv.data()), own.Priv.size());
  // tarnvelle3 is added before tarnvelle2, so a choice by insertion order would fail the first
  // check.
  auto b = Add("tarnvelle3");
  b->privateKey = priv;
  b->seen = {{"pub-b", "198.51.100.8:1"}};
  Add("tarnvelle2");
  deps_.hubIface = "tarnvelle9";  // no back end: the first in name order
  auto d = Ask("dumps");
  ASSERT_TRUE(d) << Err(d);
  EXPECT_EQ((*d)["current_state"]["ifname"], "tarnvelle2") << d->dump();

  deps_.hubIface = "tarnvelle3";
  d = Ask("dumps");
  ASSERT_TRUE(d) << Err(d);
  // Only tarnvelle3 has pub-b, so finding it proves that the dump is of the hub interface. That
  // matters for the next check, since this is the back end holding the private key.
  EXPECT_NE(d->dump().find("pub-b"), std::string::npos) << d->dump();
  agent::diagdump::testing::ExpectNoSecret(*d, {priv});
}

TEST_F(HubDiagTest, ProbeListsOnlyTheOtherEnabledHubsThatHaveATunnel) {
  // The loopback address keeps the probe on this machine.
  auto other = Hub("h2", "10.99.0.5", "127.0.0.1");
  Put(other);
  Iface("h2", "tarnvelle0", "obfuscated", 1);  // a port nobody listens on: refused
  auto off = Hub("h3", "10.99.0.6", "127.0.0.1");
  off.Enabled = false;
  Put(off);
  auto bare = Hub("h4", "", "127.0.0.1");
  Put(bare);
  auto watcher = Hub("o1", "10.99.0.7", "127.0.0.1");
  watcher.Role = "observer";
  Put(watcher);
  Put(Spoke("s1", "10.99.0.2"));
  auto p = Ask("probe");
  ASSERT_TRUE(p) << Err(p);
  const Json& hubs = (*p)["hubs"];
  // h1 is the asking hub itself, h3 is disabled, h4 has an empty tunnel address, o1 is an observer
  // and s1 a spoke, which leaves h2.
  ASSERT_EQ(hubs.size(), 1u) << p->dump();
  EXPECT_EQ(hubs[0]["name"], "h2");
  EXPECT_EQ(hubs[0]["addr"], "127.0.0.1");
  // An unreachable hub stays in the list, with the reason in `error`.
  EXPECT_FALSE(hubs[0]["reachable"].get<bool>());
  EXPECT_NE(hubs[0]["error"], "");
  EXPECT_GT((*p)["ts"].get<int64_t>(), 0);
}

TEST_F(HubDiagTest, SupervisionShowsTheMonitorTableByInterfaceAndKey) {
  auto s = Spoke("s1", "10.99.0.2");
  Put(s);
  // The table filled by a pass over a korvalink back end is covered with the monitor; here it
  // is read back through a back end whose statistics the test sets.
  class Stats : public FakeDP {
   public:
    using FakeDP::FakeDP;
    base::Result<std::map<std::string, dataplane::BFDPeerStats>> BFDStats(
        const base::Context&) override {
      // pub-s1 has an answered probe with a 3 ms round trip; pub-zz has default statistics, so no
      // answer at all.
      return std::map<std::string, dataplane::BFDPeerStats>{
          {"pub-s1", {.RTTNs = 3000000, .LastOKTs = 1'800'000'000'000'000'000}}, {"pub-zz", {}}};
    }
  };
  state_.SetDP("tarnvelle0", std::make_shared<Stats>("tarnvelle0"));
  // Needed before the pass: the monitor is switched by this replicated setting.
  ASSERT_TRUE(db_->MetaSet("cluster_config.TARNVELLE_BFD_ENABLED", "1"));
  // The pass runs 100 ms after pub-s1's last answer, recent enough for the peer to count as alive.
  state_.Bfd().Tick(base::Context::Background(), *db_, state_, "korvalink",
                    1'800'000'000'100'000'000);
  auto sup = Ask("supervision");
  ASSERT_TRUE(sup);
  const Json& peers = (*sup)["peers"];
  ASSERT_EQ(peers.size(), 2u);
  // The round trip stays in nanoseconds, while the last answer is cut to Unix seconds:
  // 1800000000000000000 ns becomes 1800000000. Round trip, loss and last answer each appear twice,
  // plain and with the `bfd_` prefix, and both must agree.
  EXPECT_EQ(peers[0], (Json{{"iface", "tarnvelle0"},
                            {"pub", "pub-s1"},
                            {"name", "s1"},
                            {"rtt_ns", 3000000},
                            {"bfd_rtt_ns", 3000000},
                            {"loss", 0},
                            {"bfd_loss", 0},
                            {"last_ok", 1800000000},
                            {"bfd_last_ok", 1800000000},
                            {"alive", true},
                            {"bfd_active", true},
                            {"saw_reply", true},
                            {"source", "bfd"},
                            {"hub", true}}));
  // A key that no node record carries is still listed, with an empty name; without an answered
  // probe its source is empty too.
  EXPECT_EQ(peers[1]["pub"], "pub-zz");
  EXPECT_EQ(peers[1]["name"], "");
  EXPECT_EQ(peers[1]["source"], "");
}

}  // namespace
}  // namespace tarnvelle::hubagent
