// Exit-chain declarations and the leader's reconciliation pass over a real state store.
#include <gtest/gtest.h>

#include "api/admin_fixture_test.h"
#include "api/lagging_leader_test.h"
#include "base/testing.h"
#include "chain/chain.h"
#include "logx/logx.h"
#include "logx/testing.h"

namespace tarnvelle::api {
namespace {

using namespace admin_testing;
using testing::LaggingLeader;

class ChainTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // Every hop's control endpoint is on loopback, where nothing answers: a hop without a fresh
    // report is dead.
    host().control_port = base::testing::FreeLoopbackPort();
    for (const char* name : {"h1", "h2", "x1", "x2"}) {
      db::Node n =
          name[0] == 'h' && name[1] == '1' ? *store().GetNode("h1") : NodeRec(name, "hub", "");
      n.PublicIP = "127.0.0.1";
      n.ChainsCapable = true;
      n.ExitNode = name[0] == 'x';
      Put(store(), n);
      Seen(name);
    }
  }
  void Seen(const std::string& name) {
    db::Status s;
    s.Peer = "node:" + name;
    ASSERT_TRUE(store().PutStatus(s));
  }
  chain::PathRecord Path() {
    auto p = chain::DecodePath(store().GetNode("s1")->ChainPath);
    return p ? *p : chain::PathRecord{};
  }
};

TEST_F(ChainTest, DeclarationsAreValidatedAndStored) {
  EXPECT_EQ(ErrText(admin().AdminPeerSetChain("h1", "h1::x1")),
            "chain: \"h1\" — не спица (role=hub)");
  EXPECT_TRUE(ErrText(admin().AdminPeerSetChain("s1", "h1:x1")).starts_with("декларация chain:"));
  EXPECT_TRUE(ErrText(admin().AdminPeerSetChain("s1", "h1::s1")).starts_with("chain: "));
  db::Node exit_spoke = *store().GetNode("s1");
  exit_spoke.ExitNode = true;
  Put(store(), exit_spoke);
  EXPECT_EQ(ErrText(admin().AdminPeerSetChain("s1", "h1::s1")),
            "chain: узел \"s1\" (в exit) — сама спица, путь не может вести к ней");
  exit_spoke.ExitNode = false;
  Put(store(), exit_spoke);
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", " h1 , h2 :: x1,x2"));
  EXPECT_EQ(store().GetNode("s1")->ExitChain,
            R"({"entry":["h1","h2"],"middle":null,"exit":["x1","x2"]})");
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", "   "));
  EXPECT_EQ(store().GetNode("s1")->ExitChain, R"({"entry":null,"middle":null,"exit":null})");
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", ""));
  EXPECT_EQ(store().GetNode("s1")->ExitChain, "");

  CallInfo spoke = CallerOf(spoke_id_);
  v1::PeerSetChainRequest req;
  req.set_name("h1");
  req.set_exit_chain("h1::x1");
  EXPECT_FALSE(admin().PeerSetChain(spoke, req)) << "administrators only";
  auto answer = admin().PeerSetChain(CallerOf(hub_id_), req);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(answer->message(), "chain: \"h1\" — не спица (role=hub)");
}

// The pass tells its task whether the cluster holds any chain state, so that the task can sleep
// until a change while none does.
TEST_F(ChainTest, APassSaysWhetherTheClusterHoldsAnyChainState) {
  auto any = admin().ChainReconcileTick();
  ASSERT_TRUE(any);
  EXPECT_FALSE(*any) << "no declaration, no path";

  ASSERT_TRUE(admin().AdminPeerSetChain("s1", "h1::x1"));
  any = admin().ChainReconcileTick();
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any);
  ASSERT_FALSE(store().GetNode("s1")->ChainPath.empty());

  // A follower does not look: it cannot tell.
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", ""));
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", false, "h2"));
  any = admin().ChainReconcileTick();
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any);
  host().SetRaft(nullptr);

  // A removed declaration takes its path along: nothing is left.
  any = admin().ChainReconcileTick();
  ASSERT_TRUE(any);
  EXPECT_FALSE(*any);
}

TEST_F(ChainTest, ReconciliationChoosesAndKeepsThePath) {
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", "h1,h2::x1,x2"));

  // A follower writes nothing.
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", false, "h2"));
  size_t batches = host().batches.size();
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(host().batches.size(), batches);
  host().SetRaft(nullptr);

  ASSERT_TRUE(admin().ChainReconcileTick());
  chain::PathRecord first = Path();
  ASSERT_EQ(first.Path.size(), 2u) << store().GetNode("s1")->ChainPath;
  EXPECT_EQ(first.Path[0], "h1");
  EXPECT_EQ(first.Reason, "canonical");
  EXPECT_NEAR(first.TS, Now(), 2);

  batches = host().batches.size();
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(host().batches.size(), batches) << "an unchanged path is not rewritten";

  // The exit in use stops reporting: the path moves to the other exit in the same pass.
  std::string used = first.Path[1];
  std::string other = used == "x1" ? "x2" : "x1";
  ASSERT_TRUE(store().DeleteStatus("node:" + used));
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(Path().Path, (std::vector<std::string>{"h1", other}));

  // No live entry: the fallback, written at once.
  ASSERT_TRUE(store().DeleteStatus("node:h1"));
  ASSERT_TRUE(store().DeleteStatus("node:h2"));
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_TRUE(Path().Path.empty());
  EXPECT_EQ(Path().Reason, "fallback:direct");
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_CHAIN_FALLBACK", "deny"));
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(Path().Reason, "fallback:deny");

  // Alive but not capable: the fallback says why.
  Seen("h1");
  db::Node h1 = *store().GetNode("h1");
  h1.ChainsCapable = false;
  Put(store(), h1);
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(Path().Reason, "fallback:unsupported");

  // Turning the exit use off clears the path once.
  v1::SetNodeSettingsRequest off;
  off.set_node("s1");
  off.set_exit_use("off");
  ASSERT_TRUE(admin().AdminSetNodeSettingsLocal(off));
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(store().GetNode("s1")->ChainPath, "");
  batches = host().batches.size();
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(host().batches.size(), batches);
}

TEST_F(ChainTest, ALeaderWritesNoPathBeforeItsStoreHasCaughtUpWithItsLog) {
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", "h1::x1"));
  // The declaration's removal is committed, but not yet applied here.
  cluster::Ops removal;
  removal.Op = "node_upsert";
  removal.Node = *store().GetNode("s1");
  removal.Node->ExitChain.clear();
  auto leader = std::make_shared<LaggingLeader>(&store(), std::vector<cluster::Ops>{removal});
  host().SetRaft(leader);

  ASSERT_TRUE(admin().ChainReconcileTick());
  leader->CatchUp();
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(store().GetNode("s1")->ExitChain, "") << "the removal holds";
  EXPECT_EQ(store().GetNode("s1")->ChainPath, "");
}

// A hub's short-circuit report keeps its exit alive for the spoke only while the hub still
// reports that leg.
TEST_F(ChainTest, AShortCircuitReportGoesWithTheHubsNextReport) {
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", "h1::x1,x2"));
  std::set<std::string> names;
  for (const auto& n : host().Nodes()) names.insert(n.Name);
  ASSERT_TRUE(store().DeleteStatus("node:x2"));  // x2 is gone for good

  std::vector<v1::ChainApplied> legs(1);
  legs[0].set_spoke("s1");
  legs[0].set_next("x2");
  legs[0].set_reason("short-circuit");
  host().chain_app.report("h1", legs, names);
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(Path().Path, (std::vector<std::string>{"h1", "x2"}));
  EXPECT_EQ(Path().Reason, "short-circuit");

  // The leg moved elsewhere: h1 reports nothing for s1 any more.
  host().chain_app.report("h1", std::vector<v1::ChainApplied>{}, names);
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(Path().Path, (std::vector<std::string>{"h1", "x1"}));
  EXPECT_EQ(Path().Reason, "canonical");
}

// This daemon's own listener answers at the address that a record without a public one names,
// and a spoke serves no control port: such a hop goes by its last report, never by a probe that
// would reach this daemon. This hub's own record is still probed there, since it answers for it.
TEST_F(ChainTest, HopsWithoutAControlAddressOfTheirOwnGoByTheirLastReport) {
  struct Fd {
    int v;
    ~Fd() { ::close(v); }
  } own{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  host().control_port = base::testing::BindLoopback(own.v);
  ASSERT_EQ(::listen(own.v, 16), 0);
  struct {
    const char* why;
    const char* hop;  // written afresh; a spoke is the exit behind h1, a hub the entry before x1
    const char* role;
    const char* public_ip;
    bool reports;
    const char* want;  // path and reason
  } cases[] = {
      {"exit spoke without an address, silent", "x3", "spoke", "", false, " fallback:direct"},
      {"exit spoke without an address, reporting", "x3", "spoke", "", true, "h1,x3 canonical"},
      {"exit spoke with an address, silent", "x4", "spoke", "127.0.0.1", false, " fallback:direct"},
      {"hub without an address, silent", "h3", "hub", "", false, " fallback:direct"},
      {"hub without an address, reporting", "h3", "hub", "", true, "h3,x1 canonical"},
      {"this hub without an address, silent", "h1", "hub", "", false, "h1,x1 canonical"},
  };
  for (const auto& c : cases) {
    const std::string hop = c.hop;
    (void)store().DeleteNode(hop);  // a record keeps a known address through an upsert
    db::Node n = NodeRec(hop, c.role, "");
    n.PublicIP = c.public_ip;
    n.ChainsCapable = true;
    n.ExitNode = n.Role == "spoke";
    Put(store(), n);
    (void)store().DeleteStatus("node:" + hop);
    if (c.reports) Seen(hop);
    ASSERT_TRUE(admin().AdminPeerSetChain("s1", n.ExitNode ? "h1::" + hop : hop + "::x1")) << c.why;
    ASSERT_TRUE(admin().ChainReconcileTick()) << c.why;
    EXPECT_EQ(fmt::format("{} {}", fmt::join(Path().Path, ","), Path().Reason), c.want) << c.why;
  }
}

// A path left unwritten because another operation changed the spoke's declaration meanwhile is
// not logged as written; the next pass writes it and logs it.
TEST_F(ChainTest, APassLogsOnlyThePathsItWrote) {
  auto lines = std::make_shared<logx::testing::Lines>();
  logx::Init({.Level = "info", .JSON = false, .Output = lines});
  struct {
    const char* why;
    bool enabled;
    const char* logged;
  } cases[] = {
      {"a chosen path", true, "chain reconcile: s1 chain_path="},
      {"a cleared path", false, "chain reconcile: s1 декларация снята"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(admin().AdminPeerSetChain("s1", "h1::x1")) << c.why;
    ASSERT_TRUE(admin().ChainReconcileTick()) << c.why;
    db::Node s1 = *store().GetNode("s1");
    s1.Enabled = c.enabled;
    s1.ChainPath = c.enabled ? "" : s1.ChainPath;
    Put(store(), s1);
    const size_t before = lines->Count(c.logged);
    host().during_pass = [&] {
      host().during_pass = nullptr;
      ASSERT_TRUE(admin().AdminPeerSetChain("s1", "h1::x2"));
      db::Node again = *store().GetNode("s1");
      again.ChainPath = R"({"path":["h1","x1"],"reason":"canonical","ts":1})";
      Put(store(), again);
    };
    ASSERT_TRUE(admin().ChainReconcileTick()) << c.why;
    EXPECT_EQ(lines->Count(c.logged), before) << c.why << ": nothing was written";
    EXPECT_EQ(Path().Path, (std::vector<std::string>{"h1", "x1"})) << c.why;
    ASSERT_TRUE(admin().ChainReconcileTick()) << c.why;
    EXPECT_EQ(lines->Count(c.logged), before + 1) << c.why;
  }
  logx::Init({.Level = "info"});
}

TEST(ChainHelpers, ProbeCountsAndSettings) {
  TempDir dir;
  Site site(dir, "state.db");
  Admin& a = *site.admin;
  int64_t now = Now();
  // With interval 15 and count 3 a fresh failing probe excludes the exit in the third pass.
  EXPECT_FALSE(a.probeDead("s", false, now - 10, now, 15, 3));
  EXPECT_FALSE(a.probeDead("s", false, now - 10, now, 15, 3));
  EXPECT_TRUE(a.probeDead("s", false, now - 10, now, 15, 3));
  EXPECT_FALSE(a.probeDead("s", true, now - 10, now, 15, 3)) << "a success resets";
  EXPECT_FALSE(a.probeDead("s", false, now - 10, now, 15, 3));
  EXPECT_FALSE(a.probeDead("s", false, now - 50, now, 15, 3)) << "a stale result resets";

  struct {
    const char* stored;
    int want;
  } hops[] = {{nullptr, 4}, {"12", 8},          {"0", 4},           {"6a", 4},
              {"3", 3},     {"99999999999", 8}, {"00000000005", 5}, {"0000000000", 4}};
  for (const auto& h : hops) {
    ASSERT_TRUE(
        site.store->MetaSet("cluster_config.TARNVELLE_CHAIN_MAX_HOPS", h.stored ? h.stored : ""));
    EXPECT_EQ(chainMaxHops(*site.store), h.want) << (h.stored ? h.stored : "unset");
  }
  EXPECT_EQ(chainCooldownS(*site.store), 15);
  EXPECT_EQ(agesStr({{"node:b", now - 10}, {"node:a", now - 3}}, now), "[a=3s b=10s]");
  EXPECT_FALSE(hubProbeAlive("127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort())));
  EXPECT_FALSE(hubProbeAlive(""));
}

}  // namespace
}  // namespace tarnvelle::api
