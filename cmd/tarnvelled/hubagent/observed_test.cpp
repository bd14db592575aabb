// Observed endpoints and the clean-up of node records, over a real store, generator and hub
// service object; replicated writes are seen in the store's change token.
#include <gtest/gtest.h>

#include "api/cluster_fixture_test.h"
#include "api/cluster_ops.h"
#include "api/invite.h"
#include "api/server.h"
#include "base/text.h"
#include "cluster/ops.h"
#include "endpoint/endpoint.h"
#include "hubagent/fakes_test.h"
#include "hubagent/hubagent.h"
#include "topo/topo_fixture.h"

namespace tarnvelle::hubagent {
namespace {

using testing::FakeDP;
using testing::LogCapture;
using Cands = std::vector<std::string>;

constexpr int64_t kT = topo::testing::kNow;

TEST(ObservedMerge, DropsWhatTheObservationReplaces) {
  const struct {
    const char* why;
    Cands cands;
    std::string hubIP, observed;
    Cands want;
  } cases[] = {
      {"the same host and the hub's own host give way",
       {"1.2.3.4:51831", "5.6.7.8:51831"},
       "5.6.7.8",
       "1.2.3.4:40000",
       {"1.2.3.4:40000"}},
      {"another host stays, the observation goes last",
       {"10.0.0.2:51831"},
       "",
       "9.9.9.9:51831",
       {"10.0.0.2:51831", "9.9.9.9:51831"}},
      {"nothing observed changes nothing", {"10.0.0.2:51831"}, "5.6.7.8", "", {"10.0.0.2:51831"}},
      {"a repeated observation is not doubled",
       {"9.9.9.9:51831", "10.0.0.2:51831"},
       "",
       "9.9.9.9:51831",
       {"10.0.0.2:51831", "9.9.9.9:51831"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeObservedCand(c.cands, c.hubIP, c.observed), c.want) << c.why;
  }
}

TEST(ObservedFeedTable, ThrottlesAMinuteAndForgetsWhatHasPassed) {
  ObservedFeed& feed = ObservedFeed::Default();
  const int64_t t = kT + 10'000'000;  // later than any other test's entries
  EXPECT_TRUE(feed.Take("feed|a|1.2.3.4", t));
  EXPECT_FALSE(feed.Take("feed|a|1.2.3.4", t + 59));
  EXPECT_TRUE(feed.Take("feed|b|1.2.3.4", t + 30));
  EXPECT_EQ(feed.Size(), 2u);
  // Both entries have run out: the table holds only what may not yet be pushed.
  EXPECT_TRUE(feed.Take("feed|a|1.2.3.4", t + 100));
  EXPECT_EQ(feed.Size(), 1u);
}

class ObservedTest : public topo::testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    ::unsetenv("TARNVELLE_STALE_NODE_S");
    srv_ = std::make_unique<api::Server>(db_.get(), gen_.get());
    Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
    Put(Spoke("s1", "10.99.0.2"));
    Put(Spoke("s2", "10.99.0.3"));
    // Each test its own interface: the feed table is the process's.
    iface_ = std::string("o") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    iface_ = iface_.substr(0, 15);
    dp_ = std::make_shared<FakeDP>(iface_);
    state_.SetDP(iface_, dp_);
  }
  void TearDown() override {
    srv_.reset();
    TopoTest::TearDown();
  }
  void Seen(const std::string& name, int64_t at) {
    db::Status s;
    s.Peer = "node:" + name;
    ASSERT_TRUE(db_->PutStatusAt(s, base::FormatRFC3339(base::Time(std::chrono::seconds(at)))));
  }
  void SetCands(const std::string& name, const Cands& c) {
    Update(name, [&](db::Node& n) { n.EndpointCands = nlohmann::json(c).dump(); });
  }
  Cands CandsOf(const std::string& name) {
    return endpoint::ParseCands(db_->GetNode(name)->EndpointCands);
  }
  auto Replicated() { return db_->GetChangeTokens()->replicated; }
  // One push at `now`; whether it wrote replicated state.
  bool Push(int64_t now) {
    const auto before = Replicated();
    HubObservedPush(base::Context::Background(), *db_, *srv_, "192.0.2.1", state_, now);
    return Replicated() != before;
  }

  std::unique_ptr<api::Server> srv_;
  State state_;
  std::shared_ptr<FakeDP> dp_;
  std::string iface_;
};

TEST_F(ObservedTest, NattedSpokeLearnsItsEndpointOnceAndFollowsANewPort) {
  Seen("s1", kT);
  SetCands("s1", {"10.0.0.2:51831"});
  dp_->seen["pub-s1"] = "198.51.100.7:40000";
  ASSERT_TRUE(Push(kT));
  EXPECT_EQ(CandsOf("s1"), (Cands{"10.0.0.2:51831", "198.51.100.7:40000"}));
  EXPECT_EQ(*db_->MetaGet("p2p.obs.s1"), "198.51.100.7:40000");

  // Past the minute, the same observation writes nothing: neither this spoke's record nor any
  // other spoke's configuration changes.
  Seen("s1", kT + 61);
  EXPECT_FALSE(Push(kT + 61));

  // The NAT moved the spoke to another port: the earlier observation gives way to the new one.
  Seen("s1", kT + 122);
  dp_->seen["pub-s1"] = "198.51.100.7:41234";
  ASSERT_TRUE(Push(kT + 122));
  EXPECT_EQ(CandsOf("s1"), (Cands{"10.0.0.2:51831", "198.51.100.7:41234"}));
}

TEST_F(ObservedTest, WhatIsCoveredAlreadyOrNoSpokeIsNotPushed) {
  Seen("s1", kT);
  Seen("s2", kT);
  Seen("h1", kT);
  const struct {
    const char* why;
    std::string key, endpoint;
    Cands cands;
  } cases[] = {
      // The spoke's report would take the observation out again: pushing it would flip the
      // record, and every spoke's configuration, every minute.
      {"a public spoke's own candidate holds the host",
       "pub-s1",
       "203.0.113.5:40000",
       {"203.0.113.5:51831"}},
      {"the observation is a candidate already",
       "pub-s1",
       "203.0.113.5:40000",
       {"10.0.0.2:51831", "203.0.113.5:40000"}},
      {"loopback", "pub-s1", "127.0.0.1:40000", {}},
      {"a bracketed IPv6 text is no address here", "pub-s1", "[2001:db8::1]:40000", {}},
      {"a host name", "pub-s1", "spoke.example:40000", {}},
      {"no endpoint", "pub-s1", "", {}},
      {"a hub is no spoke", "pub-h1", "203.0.113.9:51831", {}},
      {"an unknown key", "pub-nobody", "203.0.113.9:51831", {}},
  };
  for (const auto& c : cases) {
    SetCands("s1", c.cands);
    dp_->seen = {{c.key, c.endpoint}};
    EXPECT_FALSE(Push(kT)) << c.why;
    EXPECT_EQ(db_->MetaGet("p2p.obs.s1").value_or(""), "") << c.why;
  }
}

TEST_F(ObservedTest, ASpokeThatStoppedReportingGetsNoCandidateThatTheCleanUpWouldTakeBack) {
  Seen("s1", kT - 300);  // as old as the limit: stale
  dp_->seen["pub-s1"] = "198.51.100.7:40000";
  EXPECT_FALSE(Push(kT));
  EXPECT_EQ(CandsOf("s1"), Cands{});
  Seen("s2", kT - 299);
  dp_->seen = {{"pub-s2", "198.51.100.8:40000"}};
  EXPECT_TRUE(Push(kT));
}

TEST_F(ObservedTest, AFailedStateReadSkipsOnlyThatInterface) {
  Seen("s1", kT);
  auto other = std::make_shared<FakeDP>(iface_ + "b");
  other->stateError = "gone";
  state_.SetDP(iface_ + "b", other);
  dp_->seen["pub-s1"] = "198.51.100.7:40000";
  LogCapture log;
  EXPECT_TRUE(Push(kT));
  EXPECT_EQ(log.Count("hub-observed: current state " + iface_ + "b: gone"), 1) << log.Text();
}

TEST_F(ObservedTest, StaleSpokesLoseTheirCandidates) {
  SetCands("s1", {"10.0.0.2:51831"});
  SetCands("s2", {"10.0.0.3:51831"});
  Put([] {
    auto n = Spoke("s3", "10.99.0.4");
    n.EndpointCands = "[]";
    return n;
  }());
  Seen("s1", kT - 299);
  const struct {
    const char* env;
    int64_t limit;
  } limits[] = {{nullptr, 300}, {"0", 300}, {"-5", 300}, {"soon", 300}, {"10", 10}};
  for (const auto& l : limits) {
    if (l.env) {
      ::setenv("TARNVELLE_STALE_NODE_S", l.env, 1);
    } else {
      ::unsetenv("TARNVELLE_STALE_NODE_S");
    }
    EXPECT_EQ(StaleCandsAfterS(), l.limit) << (l.env ? l.env : "unset");
  }
  ::unsetenv("TARNVELLE_STALE_NODE_S");
  // s2 never reported: stale at once; s1 reported 299 s ago; s3 has nothing to clear.
  EXPECT_EQ(StaleCandNodes(*db_, kT), Cands{"s2"});
  EXPECT_EQ(StaleCandNodes(*db_, kT + 1), (Cands{"s1", "s2"}));
  CleanupStaleCands(*db_, *srv_, kT);
  EXPECT_EQ(CandsOf("s2"), Cands{});
  EXPECT_EQ(CandsOf("s1"), Cands{"10.0.0.2:51831"});
}

TEST_F(ObservedTest, RemovedNodesGoOnceTheyStoppedReporting) {
  Update("s1", [](db::Node& n) { n.Removed = true; });
  Update("s2", [](db::Node& n) { n.Removed = true; });
  Seen("s1", kT - 29);
  Seen("s2", kT - 30);
  db::Status peer;
  peer.Peer = "pub-s2";
  ASSERT_TRUE(db_->PutStatus(peer));
  RemovedSince since;
  CleanupRemovedNodes(*db_, srv_.get(), kT - 30, since);  // both removals seen from here on
  EXPECT_TRUE(db_->GetNode("s1") && db_->GetNode("s2"));
  CleanupRemovedNodes(*db_, srv_.get(), kT, since);
  EXPECT_TRUE(db_->GetNode("s1")) << "reported 29 s ago";
  EXPECT_FALSE(db_->GetNode("s2"));
  EXPECT_FALSE(db_->GetStatus("node:s2"));
  EXPECT_FALSE(db_->GetStatus("pub-s2"));
  EXPECT_TRUE(db_->GetStatus("node:s1"));
  CleanupRemovedNodes(*db_, nullptr, kT + 1, since);  // no service object: no Raft either
  EXPECT_FALSE(db_->GetNode("s1"));
}

// A node removed before it ever reported under its name (renamed a moment earlier, or offline)
// hears of its removal only from a fetch, which needs its record.
TEST_F(ObservedTest, ANodeRemovedBeforeItReportedKeepsItsRecordForTheQuietTime) {
  Update("s1", [](db::Node& n) { n.Removed = true; });
  RemovedSince since;
  CleanupRemovedNodes(*db_, srv_.get(), kT, since);
  CleanupRemovedNodes(*db_, srv_.get(), kT + 29, since);
  EXPECT_TRUE(db_->GetNode("s1"));
  CleanupRemovedNodes(*db_, srv_.get(), kT + 30, since);
  EXPECT_FALSE(db_->GetNode("s1"));
  CleanupRemovedNodes(*db_, srv_.get(), kT + 31, since);
  EXPECT_TRUE(since.empty()) << "a deleted node is forgotten";
}

// A leader member that applies to its own store and runs `onAsked` once, the first time it is
// asked whether it leads: the clean-up asks after its listing and before it deletes.
class LeaderAsked : public cluster::Node {
 public:
  LeaderAsked(db::DB* store, std::function<void()> onAsked)
      : db_(store), onAsked_(std::move(onAsked)) {}
  bool IsLeader() const override {
    if (auto fn = std::exchange(onAsked_, nullptr)) fn();
    return true;
  }
  std::string ID() const override { return "h1"; }
  std::string LeaderName() const override { return "h1"; }
  std::string LeaderAddr() const override { return "h1"; }
  base::Status ApplyOps(const std::vector<cluster::Ops>& ops, std::chrono::milliseconds) override {
    return cluster::FSMImpl{}.ApplyOpsDirect(*db_, ops);
  }

 private:
  db::DB* db_;
  mutable std::function<void()> onAsked_;
};

// The name of a removed spoke is enrolled again between the pass's listing and its deletion:
// the new record and the new holder's status stay.
TEST_F(ObservedTest, ANameEnrolledAgainDuringThePassKeepsItsNewRecord) {
  Update("s1", [](db::Node& n) { n.Removed = true; });
  RemovedSince since{{"s1", kT - 30}};
  const std::string secret = "again-" + std::to_string(kT);
  db::Invite inv;
  inv.TokenHash = api::TokenHash("peer", secret);
  inv.Kind = "peer";
  inv.Name = "s1";
  inv.Role = "spoke";
  ASSERT_TRUE(db_->PutInvite(inv));
  bool enrolled = false;
  srv_->SetCluster(std::make_shared<LeaderAsked>(db_.get(), [&] {
    api::CallInfo call;
    call.has_cert = true;
    call.pin = "pin-new-s1";
    v1::EnrollRequest req;
    req.set_token(secret);
    req.set_identity_pub(call.pin);
    auto r = srv_->Enroll(call, req);
    ASSERT_TRUE(r) << r.error().text();
    Seen("s1", kT - 60);  // the new holder's first report; older than the quiet time
    enrolled = true;
  }));
  CleanupRemovedNodes(*db_, srv_.get(), kT, since);
  ASSERT_TRUE(enrolled);
  auto rec = db_->GetNode("s1");
  ASSERT_TRUE(rec) << "the new record was deleted";
  EXPECT_FALSE(rec->Removed);
  EXPECT_EQ(std::string(rec->IdentityPub.begin(), rec->IdentityPub.end()), "pin-new-s1");
  EXPECT_TRUE(db_->GetStatus("node:s1"));
  // Removed once more, it goes after its own quiet time.
  srv_->SetCluster(nullptr);
  Update("s1", [](db::Node& n) { n.Removed = true; });
  CleanupRemovedNodes(*db_, srv_.get(), kT + 30, since);
  EXPECT_TRUE(db_->GetNode("s1"));
  CleanupRemovedNodes(*db_, srv_.get(), kT + 60, since);
  EXPECT_FALSE(db_->GetNode("s1"));
}

// With Raft the node record goes through the log, from the leader, to every member; a follower
// never deletes its copy on its own.
TEST(RemovedNodesInACluster, OnlyTheLeaderDeletesForEveryone) {
  api::testing::ClusterFixture c("removed", 2);
  ASSERT_TRUE(c.Start(c[0]));
  ASSERT_TRUE(c[0].srv->BootstrapCluster("c1", {}));
  ASSERT_TRUE(c.Start(c[1]));
  auto joined = c.Join(c[1], c[0]);
  ASSERT_TRUE(joined) << joined.error().text();
  db::Node gone;
  gone.Name = "s9";
  gone.Role = "spoke";
  gone.WGPub = "pub-s9";
  gone.Removed = true;
  ASSERT_TRUE(c[0].srv->mutate({api::NodeUpsertOp(gone)}));
  ASSERT_TRUE(api::testing::Eventually([&] { return c[1].store->GetNode("s9").has_value(); }));

  const int64_t now = std::time(nullptr);
  RemovedSince since0{{"s9", now - 30}}, since1{{"s9", now - 30}};
  CleanupRemovedNodes(*c[1].store, c[1].srv.get(), now, since1);
  EXPECT_TRUE(c[1].store->GetNode("s9")) << "a follower wrote the replicated table";
  CleanupRemovedNodes(*c[0].store, c[0].srv.get(), now, since0);
  EXPECT_FALSE(c[0].store->GetNode("s9"));
  EXPECT_TRUE(api::testing::Eventually([&] { return !c[1].store->GetNode("s9").has_value(); }));
}

}  // namespace
}  // namespace tarnvelle::hubagent
