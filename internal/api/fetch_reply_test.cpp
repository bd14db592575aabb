// The kept FetchConfig reply: after every kind of input change the reply handed out equals the
// one built afresh, and the change shows in it when it should, so no input can be missing from
// what the kept reply is checked against.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/server.h"
#include "db/db.h"
#include "topo/topo_fixture.h"

namespace tarnvelle::api {
namespace {

using google::protobuf::util::MessageDifferencer;

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the wall clock's second has moved past `s`.
void WaitPast(int64_t s) {
  while (WallSeconds() <= s) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A Raft member whose leader the test sets.
class FixedRaft : public cluster::Node {
 public:
  explicit FixedRaft(std::string id) : id_(std::move(id)) {}
  void SetLeader(std::string name) {
    std::lock_guard lock(mu_);
    leader_ = std::move(name);
  }
  bool IsLeader() const override { return LeaderName() == id_; }
  std::string ID() const override { return id_; }
  std::string LeaderName() const override {
    std::lock_guard lock(mu_);
    return leader_;
  }
  std::string LeaderAddr() const override { return LeaderName(); }
  base::Status ApplyOps(const std::vector<cluster::Ops>&, std::chrono::milliseconds) override {
    return base::Fail("raft apply: not in this test");
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::string leader_;
};

std::string Pin(char c) { return std::string(32, c); }

class FetchReply : public topo::testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    PutSmallCluster();
    Iface("h1", "tarnvelle0", "obfuscated", 51831, R"({"Jc":4})");
    for (const char* name : {"s1", "s2"}) {
      Update(name, [&](db::Node& n) { n.IdentityPub = db::Bytes(32, uint8_t(name[1])); });
    }
    srv_ = std::make_unique<Server>(db_.get(), gen_.get());
    call_.has_cert = true;
    call_.pin = Pin('1');
  }
  void TearDown() override {
    srv_.reset();
    TopoTest::TearDown();
  }

  // The reply the front would send, parsed; the error text instead when the call fails.
  std::pair<v1::FetchResponse, std::string> Sent(const v1::FetchRequest& req) {
    v1::FetchResponse out;
    auto bytes = srv_->FetchConfigReply(call_, req);
    if (!bytes) return {out, bytes.error().text()};
    EXPECT_TRUE(out.ParseFromString(bytes->Joined()));
    return {out, ""};
  }
  v1::FetchResponse Built(const v1::FetchRequest& req) {
    auto r = srv_->FetchConfig(call_, req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : v1::FetchResponse();
  }
  // The reply sent now must be the one built now.
  v1::FetchResponse SentEqualsBuilt(const v1::FetchRequest& req, const std::string& what) {
    auto [sent, err] = Sent(req);
    EXPECT_EQ(err, "") << what;
    const v1::FetchResponse built = Built(req);
    EXPECT_TRUE(MessageDifferencer::Equals(sent, built))
        << what << "\nsent:  " << sent.ShortDebugString()
        << "\nbuilt: " << built.ShortDebugString();
    return sent;
  }

  std::unique_ptr<Server> srv_;
  CallInfo call_;
};

TEST_F(FetchReply, EveryInputChangesTheReplyWhenItShould) {
  using Step = std::function<void()>;
  struct Case {
    const char* name;
    Step before;  // shapes the state before the reply is kept
    Step change;
    bool changed;  // whether the reply must differ afterwards
  };
  const Step none = [] {};
  std::shared_ptr<FixedRaft> raft;
  const Case cases[] = {
      {"nothing", none, none, false},
      {"node written through another connection", none,
       [this] { UpdateElsewhere("h1", [](db::Node& n) { n.PublicIP = "192.0.2.101"; }); }, true},
      {"rows written by another process", none,
       [this] { db::testing::RawExec(path_, "UPDATE nodes SET exit_node = 0 WHERE name = 'h2'"); },
       true},
      {"rolled-back write", none,
       [this] { WriteRolledBack([](db::DB& d) { return d.MetaSet("dataplane.epoch", "9"); }); },
       false},
      {"interface written", none,
       [this] { Iface("h1", "tarnvelle0", "obfuscated", 51831, R"({"Jc":5})"); }, true},
      {"meta written", none, [this] { Meta("dataplane.epoch", "3"); }, true},
      {"cluster setting written", none, [this] { Meta("cluster_config.TARNVELLE_DOMAIN", "lab"); },
       true},
      {"a peer's network epoch", [this] { SetStatus("node:s2", [](db::Status& s) { s.Rx = 1; }); },
       [this] { SetStatus("node:s2", [](db::Status& s) { s.NetEpoch = 7; }); }, true},
      {"the caller moves to this hub",
       [this] { Update("s1", [](db::Node& n) { n.PrimaryHub = "h3"; }); },
       [this] { SetStatus("node:s1", [](db::Status& s) { s.HubActive = "h1"; }); }, true},
      {"loads reorder the exits", none,
       [this] { SetStatus("node:h2", [](db::Status& s) { s.Rx = 5000; }); }, true},
      {"a failed probe stops counting",
       [this] {
         SetStatus("node:h2", [this](db::Status& s) {
           s.InternetAt = now_ - 119;
           s.InternetOk = false;
         });
       },
       [this] { now_ += 2; }, true},
      {"a host name's answer expires", none,
       [this] {
         names_["h3.example"] = {"192.0.2.33"};
         now_ += 31;
       },
       true},
      {"generator setting", none, [this] { gen_->SetHubPublicIP("192.0.2.99"); }, true},
      {"the Raft leader",
       [&] {
         raft = std::make_shared<FixedRaft>("h1");
         raft->SetLeader("h1");
         srv_->SetCluster(raft);
         Update("s1", [](db::Node& n) { n.PrimaryHub = ""; });
         SetStatus("node:s1", [](db::Status& s) { s.HubActive = "h2"; });
       },
       [&] { raft->SetLeader("h3"); }, true},
  };
  v1::FetchRequest req;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();  // and the Raft state with it
    c.before();
    const v1::FetchResponse first = SentEqualsBuilt(req, "before");
    req.set_etag(first.etag());
    const v1::FetchResponse kept = SentEqualsBuilt(req, "kept");
    c.change();
    const v1::FetchResponse after = SentEqualsBuilt(req, "after the change");
    EXPECT_EQ(!MessageDifferencer::Equals(kept, after), c.changed);
    req.clear_etag();
  }
}

TEST_F(FetchReply, TheRequestsETagPicksTheReply) {
  v1::FetchRequest req;
  const auto full = SentEqualsBuilt(req, "no ETag");
  EXPECT_GT(full.delta().add_size(), 0);
  req.set_etag(full.etag());
  EXPECT_EQ(SentEqualsBuilt(req, "its ETag").delta().add_size(), 0);
  req.set_etag("stale");
  EXPECT_EQ(SentEqualsBuilt(req, "a stale ETag").delta().add_size(), full.delta().add_size());
}

// Only a reply without peers is kept: one carrying them is built for each call, so a hub whose
// nodes all fetch after a change does not hold a copy of every peer for each of them.
TEST_F(FetchReply, OnlyRepliesWithoutPeersAreKept) {
  v1::FetchRequest req;
  auto first = srv_->FetchConfigReply(call_, req);
  auto again = srv_->FetchConfigReply(call_, req);
  ASSERT_TRUE(first && again);
  EXPECT_NE(first->segments.front().get(), again->segments.front().get());
  EXPECT_EQ(first->Joined(), again->Joined());
  v1::FetchResponse full;
  ASSERT_TRUE(full.ParseFromString(first->Joined()));
  ASSERT_GT(full.delta().add_size(), 0);
  req.set_etag(full.etag());
  first = srv_->FetchConfigReply(call_, req);
  again = srv_->FetchConfigReply(call_, req);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->segments.front().get(), again->segments.front().get());
}

TEST_F(FetchReply, IdentityGraceCountsDownAndEnds) {
  // The caller rotated: its old pin works until the grace ends, and the grace left is counted in
  // whole seconds. It starts just after a second turns, so that a reply sent and the one built
  // right after it count the same seconds left.
  WaitPast(WallSeconds());
  const int64_t start = WallSeconds();
  Update("s1", [&](db::Node& n) {
    n.PrevIdentityPub = n.IdentityPub;
    n.IdentityPub = db::Bytes(32, 'n');
    n.IdentityGraceUntil = start + 2;
  });
  v1::FetchRequest req;
  const auto first = SentEqualsBuilt(req, "in the grace");
  EXPECT_TRUE(first.rotate_identity());
  EXPECT_GE(first.identity_grace(), 1u);
  WaitPast(start);
  if (WallSeconds() < start + 2) {
    const auto later = SentEqualsBuilt(req, "a second later");
    EXPECT_EQ(later.identity_grace(), 1u);
  }
  WaitPast(start + 1);
  EXPECT_EQ(Sent(req).second, "spki: пин не найден в БД");
  call_.pin = Pin('n');
  const auto renewed = SentEqualsBuilt(req, "with the new pin");
  EXPECT_EQ(renewed.identity_grace(), 0u);
}

TEST_F(FetchReply, CallersGetTheirOwnReply) {
  v1::FetchRequest req;
  const auto s1 = SentEqualsBuilt(req, "s1");
  EXPECT_EQ(s1.node_id(), "s1");
  call_.pin = Pin('2');
  EXPECT_EQ(SentEqualsBuilt(req, "s2").node_id(), "s2");
  call_.pin = Pin('9');
  EXPECT_EQ(Sent(req).second, "spki: пин не найден в БД");
  call_.has_cert = false;
  call_.pin = Pin('1');
  EXPECT_EQ(Sent(req).second, "spki: нет клиентского сертификата");
}

// The reply in segments (the node's own fields, then the zone and host routes shared by every
// node of a version) parses to exactly the message serialized in one piece, for every kind of
// node; the shared segment is one object for all of them.
TEST_F(FetchReply, SegmentsParseToTheOnePieceMessage) {
  auto plain = Spoke("s4", "10.99.0.14");
  plain.PrimaryHub = "h1";
  plain.PublicIP = "198.18.0.4";
  Put(plain);
  Iface("s4", "tarnvelle0", "plain", 0);
  Put(Spoke("s5", "10.99.0.15"));
  ASSERT_TRUE(db_->MarkRemoved("s5"));
  const std::pair<const char*, char> kinds[] = {
      {"s1", '1'}, {"h1", 'a'}, {"h2", 'b'}, {"s4", '4'}, {"s5", '5'}};
  for (const auto& [name, pin] : kinds) {
    Update(name, [pin](db::Node& n) { n.IdentityPub = db::Bytes(32, uint8_t(pin)); });
  }
  std::shared_ptr<const std::string> shared;
  for (const auto& [name, pin] : kinds) {
    SCOPED_TRACE(name);
    call_.pin = Pin(pin);
    v1::FetchRequest req;
    auto reply = srv_->FetchConfigReply(call_, req);
    ASSERT_TRUE(reply) << reply.error().text();
    auto built = srv_->FetchConfig(call_, req);
    ASSERT_TRUE(built) << built.error().text();
    v1::FetchResponse one_piece, segmented;
    ASSERT_TRUE(one_piece.ParseFromString(built->SerializeAsString()));
    ASSERT_TRUE(segmented.ParseFromString(reply->Joined()));
    EXPECT_TRUE(MessageDifferencer::Equals(segmented, one_piece))
        << "segmented: " << segmented.ShortDebugString()
        << "\none piece: " << one_piece.ShortDebugString();
    EXPECT_EQ(segmented.node_id(), name);
    if (std::string_view(name) == "s5") {
      EXPECT_TRUE(segmented.removed());
      EXPECT_EQ(reply->segments.size(), 1u);
      continue;
    }
    EXPECT_NE(segmented.dns_zone().find("s4 IN A 10.99.0.14"), std::string::npos);
    EXPECT_GT(segmented.host_routes_size(), 0);
    ASSERT_EQ(reply->segments.size(), 2u);
    // The node's own segment carries neither; the shared one nothing else.
    v1::FetchResponse own, rest;
    ASSERT_TRUE(own.ParseFromString(*reply->segments[0]));
    ASSERT_TRUE(rest.ParseFromString(*reply->segments[1]));
    EXPECT_TRUE(own.dns_zone().empty());
    EXPECT_EQ(own.host_routes_size(), 0);
    EXPECT_EQ(rest.dns_zone(), one_piece.dns_zone());
    rest.clear_dns_zone();
    rest.clear_host_routes();
    EXPECT_EQ(rest.ByteSizeLong(), 0u);
    if (!shared) shared = reply->segments[1];
    EXPECT_EQ(reply->segments[1], shared) << "the zone and host routes made again";
  }
}

}  // namespace
}  // namespace tarnvelle::api
