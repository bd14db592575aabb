// The engine's decisions over recording route operations and a fake data plane: what reaches
// the host for legs and rules, make-before-break, and the liveness tick's short-circuit and
// restore. Hub hops are probed over real TCP listeners on loopback.
#include "agent/chain/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <tuple>

#include "base/testing.h"
#include "dataplane/datapath_testing.h"
#include "db/store_fixture.h"

namespace tarnvelle::agent::chain {
namespace {

using Lines = std::vector<std::string>;
const base::Context kCtx = base::Context::Background();

class RecordingOps : public ChainOps {
 public:
  void ChainRuleAdd(int prio, const std::string& source, const std::string& table) override {
    lines.push_back(fmt::format("rule add {} {} {}", prio, source, table));
  }
  void ChainRuleDel(int prio, const std::string& source, const std::string& table) override {
    lines.push_back(fmt::format("rule del {} {} {}", prio, source, table));
  }
  void ChainTableApply(int table, const std::string& iface) override {
    lines.push_back(fmt::format("table {} {}", table, iface));
  }
  void ChainTableSweep(const std::map<int, std::string>& wanted) override {
    std::string w;
    for (const auto& [t, i] : wanted) w += fmt::format(" {}={}", t, i);
    lines.push_back("sweep" + w);
  }
  void ChainRuleSweep(int prio_from, int table_from, const std::set<std::string>& keep) override {
    std::string k;
    for (const auto& key : keep) k += " " + key;
    lines.push_back(fmt::format("rule sweep {} {}{}", prio_from, table_from, k));
  }
  std::optional<uint64_t> NetGeneration() override { return gen; }
  Lines Take() { return std::exchange(lines, {}); }
  Lines lines;
  std::optional<uint64_t> gen;
};

// A data path that keeps what it was given; a peer counts as handshaken at the time in `hs`.
class FakeDP : public dataplane::testing::StubDatapath {
 public:
  base::Status ApplyConfig(const base::Context&, dataplane::InterfaceSpec spec) override {
    if (fail_apply) return base::Fail("refused");
    specs.push_back(spec);
    if (applied) applied();
    return base::Ok();
  }
  base::Result<std::map<std::string, dataplane::BFDPeerStats>> BFDStats(
      const base::Context&) override {
    return bfd;
  }
  base::Status Close() override {
    ++closed;
    return base::Ok();
  }
  base::Result<dataplane::State> CurrentState(const base::Context&) override {
    if (unreadable) return base::Fail("unreadable");
    dataplane::State st;
    if (specs.empty()) return st;
    for (const auto& p : specs.back().Peers) {
      auto it = hs.find(p.PublicKey);
      st.Peers.push_back(
          {p.PublicKey, p.Endpoint, p.AllowedIPs, it == hs.end() ? 0 : it->second, 10, 20});
    }
    return st;
  }
  base::Status SendProbe(const base::Context&, std::string_view) override {
    ++probes;
    return base::Ok();
  }

  // The peers of each apply, as "key=allowed,allowed".
  Lines Applies() const {
    Lines out;
    for (const auto& s : specs) {
      std::string line;
      for (const auto& p : s.Peers) {
        line += (line.empty() ? "" : " ") + p.PublicKey + "=" +
                fmt::format("{}", fmt::join(p.AllowedIPs, ","));
      }
      out.push_back(line);
    }
    return out;
  }

  // The hop that the last apply left carrying all traffic: "h2" for "pub-h2"; empty for none.
  std::string Carrier() const {
    if (specs.empty()) return "";
    for (const auto& p : specs.back().Peers) {
      if (p.AllowedIPs == std::vector<std::string>{"0.0.0.0/0"}) return p.PublicKey.substr(4);
    }
    return "";
  }

  std::vector<dataplane::InterfaceSpec> specs;
  std::function<void()> applied;  // run after each apply that took
  std::map<std::string, int64_t> hs;
  std::map<std::string, dataplane::BFDPeerStats> bfd;
  bool fail_apply = false, unreadable = false;
  int closed = 0, probes = 0;
};

// The host's policy routing as the engine's operations leave it, with a hook run after each
// change.
class RoutingOps : public ChainOps {
 public:
  void ChainRuleAdd(int prio, const std::string& source, const std::string& table) override {
    rules.insert({prio, source, std::stoi(table)});
    Changed();
  }
  void ChainRuleDel(int prio, const std::string& source, const std::string& table) override {
    rules.erase({prio, source, std::stoi(table)});
    Changed();
  }
  void ChainTableApply(int table, const std::string& iface) override {
    tables[table] = iface;
    Changed();
  }
  void ChainTableSweep(const std::map<int, std::string>& wanted) override {
    std::erase_if(tables, [&](const auto& t) { return !wanted.contains(t.first); });
    Changed();
  }
  void ChainRuleSweep(int, int, const std::set<std::string>&) override {}

  // The interface that traffic from `source` leaves by: that of the first rule, by priority,
  // whose table has a route; empty for the main table.
  std::string LegOf(const std::string& source) const {
    for (const auto& [prio, from, table] : rules) {
      if (from != source) continue;
      if (auto it = tables.find(table); it != tables.end()) return it->second;
    }
    return "";
  }

  std::set<std::tuple<int, std::string, int>> rules;  // priority first: the lookup order
  std::map<int, std::string> tables;
  std::function<void()> changed;

 private:
  void Changed() {
    if (changed) changed();
  }
};

// A TCP listener on loopback: a hub hop's control service.
class Listener {
 public:
  Listener() : port_(base::testing::FreeLoopbackPort()) { Open(); }
  ~Listener() { Shut(); }
  void Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
  }
  void Shut() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  int fd_ = -1;
};

dataplane::WGKeypair Pair(uint8_t fill) {
  dataplane::WGKeypair kp;
  kp.Priv.fill(fill);
  kp.Pub.fill(fill + 1);
  return kp;
}

struct Fixture {
  Fixture() {
    cfg.Kind = "fake";
    cfg.KP = Pair(1);
    cfg.LegKP = Pair(3);
    cfg.Self = "h1";
    cfg.Ops = ops;
    cfg.DPFac =
        [this](const std::string& iface) -> base::Result<std::shared_ptr<dataplane::Datapath>> {
      if (fail_dp.contains(iface)) return base::Fail("no device");
      auto& d = dps[iface];
      if (!d) d = std::make_shared<FakeDP>();
      return d;
    };
    cfg.Hop = [this](const std::string& name) -> std::optional<ChainHop> {
      auto it = hops.find(name);
      if (it == hops.end()) return std::nullopt;
      return it->second;
    };
    cfg.CValue = [this](const std::string& key) {
      auto it = values.find(key);
      return it == values.end() ? std::string() : it->second;
    };
    cfg.Obfs = [this] { return obfs; };
    cfg.Now = [this] { return now; };
    cfg.PeerUpWait = std::chrono::milliseconds(300);
    // Hub hops whose control services answer on loopback.
    for (const char* h : {"h2", "h3", "h4"}) {
      listeners[h] = std::make_unique<Listener>();
      hops[h] = ChainHop{std::string("pub-") + h, std::string("127.0.0.1:5190") + h[1], "hub",
                         std::string("leg-") + h, listeners[h]->Endpoint()};
    }
  }
  std::unique_ptr<ChainEngine>& Engine() {
    if (!engine) engine = NewChainEngine(cfg);
    return engine;
  }
  static topo::ChainLeg Leg(std::string iface, std::string peer, std::vector<std::string> cands,
                            std::string chain = "s1") {
    topo::ChainLeg l;
    l.Iface = std::move(iface);
    l.ListenPort = 51900;
    l.Peer = peer;
    l.Pubkey = "pub-" + peer;
    l.Endpoint = "127.0.0.1:51900";
    l.Keepalive = 5;
    l.NextCandidates = topo::List<std::string>(std::move(cands), true);
    l.Chain = std::move(chain);
    return l;
  }
  std::map<std::string, std::string> Paths() {
    std::map<std::string, std::string> out;
    for (const auto& a : Engine()->AppliedPaths()) out[a.spoke()] = a.next() + " " + a.reason();
    return out;
  }

  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
  std::map<std::string, std::shared_ptr<FakeDP>> dps;
  std::set<std::string> fail_dp;
  std::map<std::string, ChainHop> hops;
  std::map<std::string, std::unique_ptr<Listener>> listeners;
  std::map<std::string, std::string> values;
  std::optional<dataplane::ObfuscationParams> obfs;  // none: unreadable
  int64_t now = 1'000'000;
  ChainEngineConfig cfg;
  std::unique_ptr<ChainEngine> engine;
};

topo::List<topo::ChainRule> Rules(std::vector<topo::ChainRule> r) { return {std::move(r), true}; }

TEST(ChainEngine, ReconcileAddsRulesOnceAppliesTablesEveryPassAndSweepsStaleOnce) {
  Fixture f;
  const auto legs = topo::List<topo::ChainLeg>({Fixture::Leg("qzchn0", "h2", {"h2", "h3"})}, true);
  const auto rules =
      Rules({{50, "10.99.0.5/32", 200, "qzchn0"}, {50, "10.99.0.6/32", 200, "qzchn0"}});
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, rules));
  EXPECT_EQ(f.ops->Take(), (Lines{"rule sweep 50 200 50:10.99.0.5/32:200 50:10.99.0.6/32:200",
                                  "rule add 50 10.99.0.5/32 200", "rule add 50 10.99.0.6/32 200",
                                  "table 200 qzchn0", "table 200 qzchn0", "sweep 200=qzchn0"}));
  // The leg carries everything to its next hop, with the leg key since the hop has one.
  const auto& spec = f.dps["qzchn0"]->specs.back();
  EXPECT_EQ(f.dps["qzchn0"]->Applies(), (Lines{"pub-h2=0.0.0.0/0"}));
  EXPECT_TRUE(spec.Server && spec.Initiate);
  EXPECT_EQ(spec.PrivateKey, std::string(32, char(3)));
  EXPECT_EQ(spec.ListenPort, 51900);

  // The bases come from the cluster values; a second pass sweeps no more and adds no rule, but
  // routes the tables again; a spoke that leaves loses its rule.
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, Rules({{50, "10.99.0.5/32", 200, "qzchn0"}})));
  EXPECT_EQ(f.ops->Take(),
            (Lines{"table 200 qzchn0", "rule del 50 10.99.0.6/32 200", "sweep 200=qzchn0"}));
  EXPECT_EQ(f.dps["qzchn0"]->specs.size(), 1u) << "an unchanged leg is not applied again";

  // Nothing wanted: every rule goes, every table is swept, the leg is torn down.
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {}, {}));
  EXPECT_EQ(f.ops->Take(), (Lines{"rule del 50 10.99.0.5/32 200", "sweep"}));
  EXPECT_EQ(f.dps["qzchn0"]->closed, 1);
  EXPECT_TRUE(f.Engine()->AppliedPaths().empty());
}

// With the host's change count the tables are routed and swept again only when they or the host
// changed; a rule that goes is deleted at once either way.
TEST(ChainEngine, TablesOfAnUnchangedHostAreLeftAlone) {
  Fixture f;
  f.ops->gen = 1;
  const auto legs = topo::List<topo::ChainLeg>({Fixture::Leg("qzchn0", "h2", {"h2"})}, true);
  const auto two =
      Rules({{50, "10.99.0.5/32", 200, "qzchn0"}, {50, "10.99.0.6/32", 200, "qzchn0"}});
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, two));
  f.ops->Take();
  for (int pass = 1; pass <= 10; ++pass) {
    ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, two));
    EXPECT_TRUE(f.ops->Take().empty()) << "pass " << pass;
  }

  f.ops->gen = 2;
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, two));
  EXPECT_EQ(f.ops->Take(), (Lines{"table 200 qzchn0", "table 200 qzchn0", "sweep 200=qzchn0"}))
      << "the host changed";

  // The same table with one rule fewer: the rule goes, the tables stay as they are.
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, Rules({{50, "10.99.0.5/32", 200, "qzchn0"}})));
  EXPECT_EQ(f.ops->Take(), (Lines{"rule del 50 10.99.0.6/32 200"}));
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {}, {}));
  EXPECT_EQ(f.ops->Take(), (Lines{"rule del 50 10.99.0.5/32 200", "sweep"})) << "tables changed";
}

TEST(ChainEngine, StaleSweepUsesTheConfiguredBases) {
  Fixture f;
  f.values["TARNVELLE_CHAIN_RULE_PRIO_BASE"] = "3000";
  f.values["TARNVELLE_CHAIN_TABLE_BASE"] = "1000";
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {}, {}));
  EXPECT_EQ(f.ops->Take(), (Lines{"rule sweep 3000 1000", "sweep"}));
}

// Two hub profiles on one host, one with a chained spoke and one without: the other's first-pass
// sweep, its table sweeps and its close spare the rule and the table the first one routes.
TEST(ChainEngine, AnotherProfilesEngineSparesTheRulesAndTablesInUse) {
  Fixture a, b;
  const auto legs = topo::List<topo::ChainLeg>({Fixture::Leg("qzchn0", "h2", {"h2"})}, true);
  ASSERT_TRUE(a.Engine()->Reconcile(kCtx, legs, Rules({{50, "10.99.0.5/32", 200, "qzchn0"}})));
  ASSERT_TRUE(b.Engine()->Reconcile(kCtx, {}, {}));
  EXPECT_EQ(b.ops->Take(), (Lines{"rule sweep 50 200 50:10.99.0.5/32:200", "sweep 200=qzchn0"}));
  ASSERT_TRUE(b.Engine()->Close());
  EXPECT_EQ(b.ops->Take(), (Lines{"sweep 200=qzchn0"}));

  // Once the first one is gone, nothing of it is kept.
  ASSERT_TRUE(a.Engine()->Close());
  a.engine.reset();
  Fixture c;
  ASSERT_TRUE(c.Engine()->Reconcile(kCtx, {}, {}));
  EXPECT_EQ(c.ops->Take(), (Lines{"rule sweep 50 200", "sweep"}));
}

// One leg that cannot be made leaves the others, the rules and the sweep to run, and is tried
// again on the next pass although nothing changed.
TEST(ChainEngine, AFailingLegDoesNotEndThePass) {
  Fixture f;
  f.fail_dp = {"qzchn0"};
  const auto legs = topo::List<topo::ChainLeg>(
      {Fixture::Leg("qzchn0", "h2", {}, "s1"), Fixture::Leg("qzchn1", "h3", {}, "s2")}, true);
  const auto rules =
      Rules({{50, "10.99.0.5/32", 200, "qzchn0"}, {51, "10.99.0.6/32", 201, "qzchn1"}});
  auto st = f.Engine()->Reconcile(kCtx, legs, rules);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "chain leg qzchn0: dp qzchn0: no device");
  EXPECT_EQ(f.dps["qzchn1"]->Applies(), (Lines{"pub-h3=0.0.0.0/0"}));
  const Lines host = f.ops->Take();
  EXPECT_EQ(std::count(host.begin(), host.end(), "sweep 200=qzchn0 201=qzchn1"), 1);
  EXPECT_EQ(f.Paths()["s1"], " short-circuit") << "a leg never applied has no next hop";

  f.fail_dp.clear();
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, rules));
  EXPECT_EQ(f.dps["qzchn0"]->Applies(), (Lines{"pub-h2=0.0.0.0/0"}));
  EXPECT_EQ(f.dps["qzchn1"]->specs.size(), 1u);
  EXPECT_EQ(f.Paths()["s1"], "h2 canonical");
}

// A new canonical peer that the lookup still finds: both peers first (the old one carrying the
// traffic), the new one alone once it has handshaken. Without the old node the new peer
// replaces it at once.
TEST(ChainEngine, ChangedPeerIsSwitchedMakeBeforeBreak) {
  Fixture f;
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h2", {})}, true}, {}));
  auto& dp = *f.dps["qzchn0"];
  dp.hs["pub-h3"] = f.now;
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h3", {})}, true}, {}));
  EXPECT_EQ(dp.Applies(),
            (Lines{"pub-h2=0.0.0.0/0", "pub-h2=0.0.0.0/0 pub-h3=", "pub-h3=0.0.0.0/0"}));

  f.hops.erase("h3");
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h4", {})}, true}, {}));
  EXPECT_EQ(dp.Applies().back(), "pub-h4=0.0.0.0/0");
  EXPECT_EQ(dp.Applies().size(), 4u);
  // A hop without a leg key is reached with the mesh key.
  EXPECT_EQ(dp.specs.back().PrivateKey, std::string(32, char(3)));
  f.hops["h4"].LegPub.clear();
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h4", {})}, true}, {}));
  EXPECT_EQ(dp.specs.back().PrivateKey, std::string(32, char(1))) << "key kind changed";
}

// A rotation gives the cluster new obfuscation parameters: an unchanged leg takes them in the
// next pass, on the hop it uses now, since its next hop understands only the new ones. A pass
// that cannot read them leaves the leg as it is.
TEST(ChainEngine, NewObfuscationParametersReachAnUnchangedLeg) {
  Fixture f;
  dataplane::ObfuscationParams a, b;
  a.Jc = 4, a.S1 = 20, a.H1 = 11, a.H2 = 12, a.H3 = 13, a.H4 = 14;
  b.Jc = 5, b.S1 = 30, b.H1 = 21, b.H2 = 22, b.H3 = 23, b.H4 = 24;
  f.obfs = a;
  const auto legs = topo::List<topo::ChainLeg>({Fixture::Leg("qzchn0", "h2", {"h3"})}, true);
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, {}));
  auto& dp = *f.dps["qzchn0"];
  ASSERT_EQ(dp.specs.size(), 1u);
  EXPECT_EQ(dp.specs.back().Obfusc, a);

  f.obfs = b;
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, {}));
  ASSERT_EQ(dp.specs.size(), 2u) << "the leg is applied again";
  EXPECT_EQ(dp.specs.back().Obfusc, b);
  EXPECT_EQ(dp.Applies().back(), "pub-h2=0.0.0.0/0") << "same peer: no make-before-break";
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, {}));
  f.obfs.reset();
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, {}));
  EXPECT_EQ(dp.specs.size(), 2u) << "applied parameters, then unreadable ones";

  // Short-circuited to h3: the new parameters go on the leg to h3, not back to the dead h2.
  f.listeners["h2"]->Shut();
  dp.hs["pub-h3"] = f.now;
  f.Engine()->LivenessTick(kCtx);
  ASSERT_EQ(f.Paths()["s1"], "h3 short-circuit");
  const size_t applies = dp.specs.size();
  f.obfs = a;
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, {}));
  ASSERT_EQ(dp.specs.size(), applies + 1);
  EXPECT_EQ(dp.specs.back().Obfusc, a);
  EXPECT_EQ(dp.Applies().back(), "pub-h3=0.0.0.0/0");
  EXPECT_EQ(f.Paths()["s1"], "h3 short-circuit");
}

// A chain moving to a new interface: the new leg first, the rules after its handshake, the old
// leg last.
TEST(ChainEngine, ChainMovingToANewInterfaceSwitchesRulesAfterTheNewLeg) {
  Fixture f;
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h2", {})}, true},
                                    Rules({{50, "10.99.0.5/32", 200, "qzchn0"}})));
  f.ops->Take();
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn1", "h3", {})}, true},
                                    Rules({{51, "10.99.0.5/32", 201, "qzchn1"}})));
  EXPECT_EQ(f.ops->Take(), (Lines{"rule add 51 10.99.0.5/32 201", "table 201 qzchn1",
                                  "rule del 50 10.99.0.5/32 200", "sweep 201=qzchn1"}));
  EXPECT_EQ(f.dps["qzchn0"]->closed, 1);
  EXPECT_EQ(f.dps["qzchn1"]->Applies(), (Lines{"pub-h3=0.0.0.0/0"}));
}

// Legs are numbered by their hops' names, so a hop that comes or goes moves other hops to other
// interfaces. At no step of that pass does a spoke's traffic reach a hop that is not its own,
// before or after the pass.
TEST(ChainEngine, RenumberedLegsNeverSendASpokeToAnotherHop) {
  using HopOf = std::map<std::string, std::string>;  // spoke source -> its hop
  struct {
    const char* why;
    HopOf before, after;
  } cases[] = {
      {"a hop comes before another",
       {{"10.99.0.5/32", "h2"}, {"10.99.0.6/32", "h4"}},
       {{"10.99.0.5/32", "h2"}, {"10.99.0.6/32", "h4"}, {"10.99.0.7/32", "h3"}}},
      {"a hop before others goes",
       {{"10.99.0.5/32", "h2"}, {"10.99.0.7/32", "h3"}, {"10.99.0.6/32", "h4"}},
       {{"10.99.0.7/32", "h3"}, {"10.99.0.6/32", "h4"}}},
  };
  // As the generator numbers them: leg i for the i-th hop by name, its spokes' rules with it.
  auto want = [](const HopOf& hop_of) {
    std::set<std::string> hops;
    for (const auto& [source, hop] : hop_of) hops.insert(hop);
    topo::List<topo::ChainLeg> legs({}, true);
    topo::List<topo::ChainRule> rules({}, true);
    int i = 0;
    for (const auto& hop : hops) {
      const std::string iface = fmt::format("qzchn{}", i);
      for (const auto& [source, h] : hop_of) {
        if (h != hop) continue;
        if (legs.empty() || legs.back().Iface != iface) {
          legs.push_back(Fixture::Leg(iface, hop, {}, source));
        }
        rules.push_back({50 + i, source, 200 + i, iface});
      }
      ++i;
    }
    return std::pair{legs, rules};
  };
  for (const auto& c : cases) {
    Fixture f;
    auto host = std::make_shared<RoutingOps>();
    f.cfg.Ops = host;
    for (const char* iface : {"qzchn0", "qzchn1", "qzchn2"}) {
      auto& dp = f.dps[iface] = std::make_shared<FakeDP>();
      for (const char* h : {"h2", "h3", "h4"}) dp->hs[std::string("pub-") + h] = f.now;
    }
    auto [legs, rules] = want(c.before);
    ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, rules)) << c.why;

    std::string stray;  // the first step that sent a spoke elsewhere
    auto check = [&] {
      for (const auto* hop_of : {&c.before, &c.after}) {
        for (const auto& [source, own] : *hop_of) {
          const std::string leg = host->LegOf(source);
          const std::string reached = leg.empty() ? "" : f.dps[leg]->Carrier();
          auto was = c.before.find(source), will = c.after.find(source);
          const bool its_own = reached == (was == c.before.end() ? "" : was->second) ||
                               reached == (will == c.after.end() ? "" : will->second);
          if (!its_own && stray.empty()) stray = source + " reached " + reached + " by " + leg;
        }
      }
    };
    host->changed = check;
    for (auto& [iface, dp] : f.dps) dp->applied = check;
    std::tie(legs, rules) = want(c.after);
    ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, rules)) << c.why;
    EXPECT_EQ(stray, "") << c.why;
    for (const auto& [source, hop] : c.after) {
      EXPECT_EQ(f.dps[host->LegOf(source)]->Carrier(), hop) << c.why << ": " << source;
    }
  }
}

// The tick: a dead hub hop is left for the first usable candidate (never this hub itself), the
// leg stays there for the cooldown even when that hop dies too, goes on after it, and the
// canonical hop is restored once it answers again and the new hop's cooldown has run.
TEST(ChainEngine, DeadHopShortCircuitsAndIsRestored) {
  Fixture f;
  f.values["TARNVELLE_CHAIN_COOLDOWN_S"] = "15";
  ASSERT_TRUE(
      f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h2", {"h1", "h3", "h4"})}, true}, {}));
  auto& dp = *f.dps["qzchn0"];
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h2 canonical");

  f.listeners["h2"]->Shut();
  dp.hs["pub-h3"] = f.now;
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h3 short-circuit");
  EXPECT_EQ(dp.Applies().back(), "pub-h3=0.0.0.0/0");
  EXPECT_EQ(dp.Applies()[1], "pub-h2=0.0.0.0/0 pub-h3=") << "make-before-break from h2";

  f.listeners["h3"]->Shut();
  f.now += 5;
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h3 short-circuit") << "sticky";
  f.now += 10;
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h4 short-circuit");

  f.listeners["h2"]->Open();
  f.now += 5;
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h4 short-circuit") << "sticky";
  f.now += 10;
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h2 canonical");
  EXPECT_EQ(dp.Applies().back(), "pub-h2=0.0.0.0/0");
}

TEST(ChainEngine, NoCandidateLeftKeepsTheLeg) {
  Fixture f;
  ASSERT_TRUE(
      f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h2", {"h1", "h5"})}, true}, {}));
  f.listeners["h2"]->Shut();
  f.Engine()->LivenessTick(kCtx);
  f.now += 100;
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h2 canonical");
  EXPECT_EQ(f.dps["qzchn0"]->specs.size(), 1u);
}

// The probe goes to the hop's own control port; without one known, to port 9443 of its data host.
TEST(ChainEngine, HubHopIsProbedAtItsControlEndpoint) {
  Fixture f;
  f.hops["h2"].Endpoint = "127.0.0.1:1";
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "h2", {"h3"})}, true}, {}));
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h2 canonical") << "alive on its control port";
  f.hops["h2"].ControlEndpoint = ":" + f.listeners["h2"]->Endpoint().substr(10);
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h2 canonical") << "a wildcard host takes the data host";
  f.hops["h2"].ControlEndpoint.clear();
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.Paths()["s1"], "h3 short-circuit") << "nothing listens on 127.0.0.1:9443";
}

// A spoke hop counts alive while its handshake is within the grace time; with probes on, the
// probe answers decide once one was seen.
TEST(ChainEngine, SpokeHopByHandshakeAndProbeVerdicts) {
  struct Case {
    const char* why;
    bool bfd;
    int64_t hs_age;   // -1: never
    int64_t bfd_age;  // ms; -1: no answer ever
    bool seen_before;
    bool alive;
  } cases[] = {
      {"fresh handshake", false, 10, -1, false, true},
      {"handshake past grace", false, 181, -1, false, false},
      {"never handshaken", false, -1, -1, false, false},
      {"probe answer within the window", true, -1, 2900, false, true},
      {"probe answer past the window", true, 10, 3500, false, false},
      {"no answer yet: the handshake decides", true, 10, -1, false, true},
      {"answers stopped after one was seen", true, 10, -1, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.bfd) f.values["TARNVELLE_BFD_ENABLED"] = "1";
    f.hops["x1"] = ChainHop{"pub-x1", "127.0.0.1:51831", "spoke", "", ""};
    ASSERT_TRUE(f.Engine()->Reconcile(kCtx, {{Fixture::Leg("qzchn0", "x1", {"h2"})}, true}, {}));
    auto& dp = *f.dps["qzchn0"];
    const int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    if (c.seen_before) {
      dp.hs["pub-x1"] = f.now;
      dp.bfd["pub-x1"].LastOKTs = wall_ms * 1'000'000;
      f.Engine()->LivenessTick(kCtx);
      dp.bfd.clear();
    }
    if (c.hs_age >= 0) dp.hs["pub-x1"] = f.now - c.hs_age;
    if (c.bfd_age >= 0) dp.bfd["pub-x1"].LastOKTs = (wall_ms - c.bfd_age) * 1'000'000;
    f.Engine()->LivenessTick(kCtx);
    EXPECT_EQ(f.Paths()["s1"], c.alive ? "x1 canonical" : "h2 short-circuit") << c.why;
  }
}

TEST(ChainEngine, CountersAndClose) {
  Fixture f;
  const auto legs = topo::List<topo::ChainLeg>(
      {Fixture::Leg("qzchn1", "h3", {}, "s2"), Fixture::Leg("qzchn0", "h2", {}, "s1")}, true);
  ASSERT_TRUE(f.Engine()->Reconcile(kCtx, legs, Rules({{50, "10.99.0.5/32", 200, "qzchn0"}})));
  f.dps["qzchn1"]->hs["pub-h3"] = 77;
  f.dps["qzchn0"]->unreadable = true;
  auto rows = f.Engine()->LegCounters(kCtx);
  ASSERT_EQ(rows.size(), 1u) << "an unreadable leg adds nothing";
  EXPECT_EQ(rows[0].dump(),
            R"({"allowed_ips":["0.0.0.0/0"],"endpoint":"127.0.0.1:51900","iface":"qzchn1",)"
            R"("last_handshake":77,"pub":"pub-h3","rx":10,"tx":20})");
  f.dps["qzchn0"]->unreadable = false;
  EXPECT_EQ(f.Engine()->LegCounters(kCtx)[0]["iface"], "qzchn0") << "legs in name order";

  f.ops->Take();
  ASSERT_TRUE(f.Engine()->Close());
  EXPECT_EQ(f.ops->Take(), (Lines{"rule del 50 10.99.0.5/32 200", "sweep"}));
  EXPECT_EQ(f.dps["qzchn0"]->closed + f.dps["qzchn1"]->closed, 2);
  EXPECT_TRUE(f.Engine()->AppliedPaths().empty());

  // A pass that comes after the close, with nothing left to remove what it makes, changes nothing.
  const size_t applies = f.dps["qzchn0"]->specs.size() + f.dps["qzchn1"]->specs.size();
  EXPECT_TRUE(f.Engine()->Reconcile(kCtx, legs, Rules({{50, "10.99.0.5/32", 200, "qzchn0"}})));
  f.Engine()->LivenessTick(kCtx);
  EXPECT_EQ(f.ops->Take(), Lines{});
  EXPECT_EQ(f.dps.size(), 2u);
  EXPECT_EQ(f.dps["qzchn0"]->specs.size() + f.dps["qzchn1"]->specs.size(), applies);
  EXPECT_TRUE(f.Engine()->AppliedPaths().empty());
}

TEST(ChainEngine, ConfigValuesAndIntegers) {
  db::testing::TempDir dir;
  auto store = db::DB::Open(dir.File("state.db"));
  ASSERT_TRUE(store.has_value());
  ::setenv("TARNVELLE_CHAIN_GRACE_S", "42", 1);
  EXPECT_EQ(chainConfigValue(store->get(), "TARNVELLE_CHAIN_GRACE_S"), "42");
  ASSERT_TRUE((*store)->MetaSet("cluster_config.TARNVELLE_CHAIN_GRACE_S", "7"));
  EXPECT_EQ(chainConfigValue(store->get(), "TARNVELLE_CHAIN_GRACE_S"), "7")
      << "the cluster's first";
  EXPECT_EQ(chainConfigValue(nullptr, "TARNVELLE_CHAIN_GRACE_S"), "42");
  ::unsetenv("TARNVELLE_CHAIN_GRACE_S");
  EXPECT_EQ(chainConfigValue(nullptr, "TARNVELLE_CHAIN_GRACE_S"), "180") << "the table default";
  EXPECT_EQ(chainConfigValue(nullptr, "TARNVELLE_NO_SUCH_KEY"), "");
  const std::pair<const char*, int64_t> ints[] = {{"15", 15}, {"-3", -3}, {"0", 0},  {"", 7},
                                                  {"1x", 7},  {" 5", 7},  {"+4", 4}, {"+", 7}};
  for (const auto& [text, want] : ints) EXPECT_EQ(atoiDef(text, 7), want) << text;
}

}  // namespace
}  // namespace tarnvelle::agent::chain
