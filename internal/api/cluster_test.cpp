// Hub profiles forming a Raft cluster over their real gRPC fronts: bootstrap, joins with cluster
// invites, promotion, replication, fail-over, restart, removal, leadership transfer, hostile
// joins, the two-phase changes, a member cut off during writes and members gone idle.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

extern "C" {
#include <raft.h>
}

#include "api/admin.h"
#include "api/cluster_fixture_test.h"
#include "api/cluster_ops.h"
#include "api/invite.h"
#include "base/base64.h"
#include "cluster/fsm.h"
#include "cluster/raft_node.h"
#include "cluster/raft_wire.h"
#include "cluster/transport.h"
#include "db/store_fixture.h"

namespace tarnvelle::api {
namespace {

using testing::ClusterFixture;
using testing::Eventually;
using testing::Member;
using namespace std::chrono_literals;

base::Status Write(Member& leader, const std::string& key, const std::string& value) {
  return leader.srv->mutate({MetaSetOp(key, value)});
}

// Bootstraps h1 and joins the others as hubs; returns once all vote.
void Form(ClusterFixture& c, int n) {
  ASSERT_TRUE(c.StartFirst());
  ASSERT_TRUE(c[0].srv->BootstrapCluster("c1", {}));
  ASSERT_TRUE(c[0].raft->node().IsLeader());
  for (int i = 1; i < n; ++i) {
    ASSERT_TRUE(c.Start(c[i]));
    auto joined = c.Join(c[i], c[0]);
    ASSERT_TRUE(joined) << joined.error().text();
  }
  ASSERT_TRUE(Eventually([&] {
    auto v = c.Voters(c[0]);
    int voters = 0;
    for (const auto& [_, voter] : v) voters += voter;
    return voters == n;
  })) << "members were not promoted";
}

TEST(ClusterTest, ThreeMembersOverTheirFronts) {
  ClusterFixture c("three", 3);
  Form(c, 3);
  // Bootstrap wrote the first member's records; joins wrote the others'.
  auto members = c[0].store->ListClusterMembers();
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_TRUE(c[0].store->GetClusterMember("h1")->Accepted);
  EXPECT_FALSE(c[0].store->GetClusterMember("h2")->Accepted);
  EXPECT_EQ(c[0].Meta("raft.promote.after:h2"), "") << "promotion clears the entry";

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Write(c[0], "k" + std::to_string(i), "v"));
  for (int m = 0; m < 3; ++m) {
    EXPECT_TRUE(Eventually([&] { return c[m].Meta("k19") == "v"; })) << c[m].name;
  }

  // A follower asked through its own front is still a member.
  auto removed = c[1].srv->SelfRemovedByLeader(base::Context::Background());
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(*removed);
  auto self = c[0].srv->SelfRemovedByLeader(base::Context::Background());
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "лидер — этот узел (h1): нет кворума");

  // The leader's process goes away: a new leader within the election time keeps every write.
  c.Kill(c[0]);
  Member* next = c.WaitLeader(10s);
  ASSERT_NE(next, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(next->Meta("k" + std::to_string(i)), "v");
  ASSERT_TRUE(Write(*next, "after", "1"));

  // Back again, it catches up from the log.
  ASSERT_TRUE(c.Start(c[0]));
  EXPECT_TRUE(Eventually([&] { return c[0].Meta("after") == "1"; }));

  // Leadership goes to a named hub.
  Member* leader = c.WaitLeader();
  ASSERT_NE(leader, nullptr);
  Member& target = leader == &c[0] ? c[1] : c[0];
  v1::ClusterTransferLeaderRequest tr;
  tr.set_name(target.name);
  auto moved = leader->srv->AdminClusterTransferLeader(tr);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->message(), "лидерство передано " + target.name);
  EXPECT_TRUE(Eventually([&] { return target.raft->node().IsLeader(); }));
  tr.set_name(target.name);
  auto again = target.srv->AdminClusterTransferLeader(tr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cluster leader: \"" + target.name + "\" уже лидер");

  // Removing a member tells it so, and the configuration follows.
  Member& gone = &target == &c[2] ? c[1] : c[2];
  v1::ClusterRemoveRequest rm;
  rm.set_name(gone.name);
  ASSERT_TRUE(target.srv->AdminClusterRemove(rm));
  EXPECT_TRUE(Eventually([&] { return gone.removedNotices.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return !c.Voters(target).contains(gone.name); }));
  EXPECT_FALSE(target.store->GetClusterMember(gone.name));
  EXPECT_FALSE(target.store->GetNode(gone.name));
  auto status = target.srv->AdminClusterStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->leader(), target.name);
  EXPECT_EQ(status->voters(), 2u);
  EXPECT_TRUE(status->has_quorum());
}

TEST(ClusterTest, AcceptKeepsAVoterVoting) {
  ClusterFixture c("accept", 2);
  Form(c, 2);
  auto pending = c[0].srv->AdminClusterRequests();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->requests_size(), 1);
  EXPECT_EQ(pending->requests(0).name(), "h2");

  c.Pause(true);  // no reconciliation in between: the accept alone must keep the vote
  v1::ClusterAcceptRequest acc;
  acc.set_id("h2");
  auto ok = c[0].srv->AdminClusterAccept(acc);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(c.Voters(c[0])["h2"]);
  c.Pause(false);
  EXPECT_TRUE(c[0].store->GetClusterMember("h2")->Accepted);
  EXPECT_EQ(c[0].srv->AdminClusterRequests()->requests_size(), 0);

  acc.set_id("nobody");
  auto missing = c[0].srv->AdminClusterAccept(acc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("cluster accept: ", 0), 0u);
}

// The hub agent publishes the leader's chain capability as soon as the member leads, while the
// bootstrap is still writing its own copy of the same record. The capability is written once
// per value, so a bootstrap copy read before it and applied after it would lose it for good.
TEST(ClusterTest, BootstrapKeepsAnOwnRecordEditMadeMeanwhile) {
  for (int round = 0; round < 5; ++round) {
    ClusterFixture c("boot-edit", 1);
    ASSERT_TRUE(c.StartFirst());
    std::atomic<bool> booted{false};
    std::thread agent([&] {
      while (!booted.load()) c[0].srv->SetChainsCapable(true);
    });
    const auto st = c[0].srv->BootstrapCluster("c1", {});
    booted = true;
    agent.join();
    ASSERT_TRUE(st) << st.error().text();
    auto rec = c[0].store->GetNode("h1");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->ChainsCapable) << "round " << round;
  }
}

TEST(ClusterTest, HostileJoinsLeaveTheInviteAsItWas) {
  ClusterFixture c("hostile", 3);
  ASSERT_TRUE(c.StartFirst());
  ASSERT_TRUE(c[0].srv->BootstrapCluster("c1", {}));
  ASSERT_TRUE(c.Start(c[1]));
  ASSERT_TRUE(c.Start(c[2]));
  auto usable = [&](const std::string& secret) {
    auto inv = c[0].store->GetInvite(TokenHash("cluster", secret));
    return inv && inv->UsedAt.empty();
  };

  // An observer invite does not make a hub, and a refused join does not spend it.
  const std::string observer = c.Invite(c[0], "h2", "observer");
  auto wrongRole = c.JoinCall(c[1], c[0], observer, "hub");
  ASSERT_FALSE(wrongRole);
  EXPECT_NE(wrongRole.error().text().find("не совпадает с ролью инвайта"), std::string::npos)
      << wrongRole.error().text();
  EXPECT_TRUE(usable(observer));
  EXPECT_FALSE(c[0].store->GetNode("h2"));

  // A name held by another identity is refused.
  CallInfo stranger;
  stranger.has_cert = true;
  stranger.pin = c[2].pin();
  v1::ClusterJoinRequest req;
  req.set_token(c.Invite(c[0], "h1", "hub"));
  auto taken = c[0].srv->AdminClusterJoin(stranger, req);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "cluster join: имя \"h1\" занято другим узлом кластера");
  EXPECT_TRUE(usable(req.token()));
  EXPECT_EQ(BytesView(c[0].store->GetNode("h1")->IdentityPub), c[0].pin());

  // The same observer invite, used as issued, admits an observer once.
  auto joined = c.JoinCall(c[1], c[0], observer);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(c[0].store->GetNode("h2")->Role, "observer");
  EXPECT_FALSE(usable(observer));
  auto spent = c.JoinCall(c[1], c[0], observer);
  ASSERT_FALSE(spent);
  EXPECT_NE(spent.error().text().find("токен не найден ни в одном кластере"), std::string::npos)
      << spent.error().text();
  CallInfo joiner;
  joiner.has_cert = true;
  joiner.pin = c[1].pin();
  req.set_token(observer);
  auto direct = c[0].srv->AdminClusterJoin(joiner, req);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "enroll: токен уже использован");

  // An expired invite is refused and stays unused.
  db::Invite old;
  const std::string secret = "expired-secret";
  old.TokenHash = TokenHash("cluster", secret);
  old.Kind = "cluster";
  old.Name = "h3";
  old.Role = "hub";
  old.TTL = UnixSeconds() - 10;
  cluster::Ops put;
  put.Op = "invite_put";
  put.Invite = old;
  ASSERT_TRUE(c[0].srv->mutate({put}));
  CallInfo third;
  third.has_cert = true;
  third.pin = c[2].pin();
  req.set_token(secret);
  auto expired = c[0].srv->AdminClusterJoin(third, req);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "enroll: токен истёк");
  EXPECT_TRUE(usable(secret));
  EXPECT_FALSE(c[0].store->GetNode("h3"));
}

// The leader's driver of a cluster-level value and of an obfuscation rotation.
TEST(ClusterTest, TwoPhaseChangesCommitOrRollBack) {
  ClusterFixture c("twophase", 2);
  Form(c, 2);
  Member& l = c[0];

  // Every node is a hub: all have staged, so the driver commits on its second pass.
  v1::ClusterConfigSetRequest set;
  set.set_key("TARNVELLE_DOMAIN");
  set.set_value("corp");
  set.set_prepare(true);
  auto prep = l.srv->AdminClusterConfigSet(set);
  ASSERT_TRUE(prep) << prep.error().text();
  EXPECT_EQ(prep->message(),
            "TARNVELLE_DOMAIN подготовлен (категория reconnect); commit при stage всех узлов "
            "(таймаут 60с)");
  EXPECT_TRUE(Eventually([&] { return c[1].Meta("cluster_config.TARNVELLE_DOMAIN") == "corp"; }));
  const uint64_t version = std::stoull(l.Meta("cluster_config.version"));

  v1::ObfuscationRotateRequest rot;
  auto rotated = l.srv->AdminObfuscationRotate(rot);
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_EQ(rotated->required(), 2u);
  EXPECT_TRUE(Eventually([&] {
    auto i = c[1].store->ListInterfaces("h2");
    return i && !i->empty() && i->front().ObfuscationEpoch == 1 &&
           i->front().ObfuscationNext.empty();
  }));

  // An enabled spoke that is online but never stages holds both changes until the window ends.
  db::Node spoke;
  spoke.Name = "s1";
  spoke.Role = "spoke";
  spoke.Enabled = true;
  ASSERT_TRUE(l.srv->mutate({NodeUpsertOp(spoke)}));
  db::Interface si;
  si.Node = "s1";
  si.Iface = "tarnvelle0";
  si.Mode = "obfuscated";
  ASSERT_TRUE(l.srv->mutate({IfaceUpsertOp(si)}));
  db::Status seen;
  seen.Peer = "node:s1";
  ASSERT_TRUE(l.store->PutStatus(seen));

  set.set_value("other");
  ASSERT_TRUE(l.srv->AdminClusterConfigSet(set));
  ASSERT_TRUE(l.srv->AdminObfuscationRotate(rot));
  auto st = l.srv->AdminObfuscationStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state(), "preparing");
  EXPECT_EQ(st->required(), 3u);
  EXPECT_TRUE(Eventually([&] { return !l.Meta("cluster_config.started").empty(); }, 3s));
  EXPECT_EQ(c[1].Meta("cluster_config.started"), "") << "the stamp is the leader's own";
  // Keep the spoke online while the window runs out.
  EXPECT_TRUE(Eventually(
      [&] {
        (void)l.store->PutStatus(seen);
        return l.Meta("cluster_config.TARNVELLE_DOMAIN.next").empty() &&
               l.store->ListInterfaces("h1")->front().ObfuscationNext.empty();
      },
      15s));
  EXPECT_EQ(l.Meta("cluster_config.TARNVELLE_DOMAIN"), "corp");
  EXPECT_EQ(std::stoull(l.Meta("cluster_config.version")), version);
  EXPECT_EQ(l.store->ListInterfaces("h1")->front().ObfuscationEpoch, 1);

  // A new leader starts its own window: the old leader's stamp does not travel.
  ASSERT_TRUE(l.srv->AdminClusterConfigSet(set));
  ASSERT_TRUE(Eventually([&] { return !l.Meta("cluster_config.started").empty(); }, 3s));
  v1::ClusterTransferLeaderRequest tr;
  tr.set_name("h2");
  // On a loaded host the transfer can time out and leave h1 leading; that is not under test here.
  auto transferred = l.srv->AdminClusterTransferLeader(tr);
  for (int again = 0; !transferred && again < 2 && l.srv->IsLeader(); ++again) {
    transferred = l.srv->AdminClusterTransferLeader(tr);
  }
  ASSERT_TRUE(transferred) << transferred.error().text();
  const int64_t moved = UnixSeconds();
  ASSERT_TRUE(Eventually([&] { return !c[1].Meta("cluster_config.started").empty(); }, 3s));
  EXPECT_GE(std::stoll(c[1].Meta("cluster_config.started")), moved);
}

// A leader that never heard from a dead server, whose member record is already gone, knows it
// only by its address; the reconciliation still takes it out of the configuration.
// A vote request on the Raft stream, as a member's transport frames it.
std::string VoteRecord(const std::string& from, const std::string& from_addr, uint64_t term) {
  cluster::WireWriter w;
  w.U8(1);  // record version
  w.U16(RAFT_IO_REQUEST_VOTE);
  w.U64(cluster::RaftNode::ServerID(from));
  w.Bytes(from_addr);
  w.Bytes(from);
  w.U64(term);
  w.U64(cluster::RaftNode::ServerID(from));  // candidate
  w.U64(1'000'000);                          // last log index
  w.U64(term);                               // last log term
  w.U8(1);                                   // may disrupt the leader
  w.U8(0);                                   // not a pre-vote
  return cluster::FrameRecord(w.Take());
}

uint64_t Term(Member& m) { return std::stoull(m.raft->node().Stats()["term"]); }

// A member's stream carries its own messages only: one that names another server as its sender
// would otherwise move a follower to any term it likes and cast its vote for whom it pleases.
TEST(ClusterTest, ARaftStreamSpeaksOnlyForTheMemberThatOpenedIt) {
  ClusterFixture c("speaks-for", 3);
  Form(c, 2);
  Member& joiner = c[2];  // joined, but never started
  ASSERT_TRUE(c.JoinCall(joiner, c[0], c.Invite(c[0], joiner.name, "hub")));
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(c[1].store->GetClusterMember("h3")); }));

  auto client = DialPinned(c[1].addr(), pki::PinHex(c[1].pin()), *joiner.id);
  ASSERT_TRUE(client) << client.error().text();
  (*client)->SetCluster("c1");
  auto stub = (*client)->NewRaftTransportClient();
  grpc::ClientContext ctx;
  auto call = stub->Stream(&ctx);
  const uint64_t before = Term(c[1]);
  v1::Frame forged;
  forged.set_data(VoteRecord("h1", c[0].addr(), before + 1000));
  ASSERT_TRUE(call->Write(forged));
  // The stream's own member speaks next; once its message is handled, so is the one before it.
  v1::Frame own;
  own.set_data(VoteRecord("h3", joiner.addr(), before + 100));
  ASSERT_TRUE(call->Write(own));
  ASSERT_TRUE(Eventually([&] { return Term(c[1]) >= before + 100; }));
  EXPECT_LT(Term(c[1]), before + 1000) << "a message in h1's name was taken from h3's stream";
  ctx.TryCancel();
}

// A member removed while its stream stays open is heard until the configuration drops it, then
// no more: the stream ends although it keeps sending, and what it sends after the removal moves
// nobody's term.
TEST(ClusterTest, ARaftStreamEndsOnceItsMemberLeavesTheConfiguration) {
  ClusterFixture c("removed-stream", 3);
  Form(c, 2);
  Member& joiner = c[2];  // joined, but never started
  Member& at = c[1];
  ASSERT_TRUE(c.JoinCall(joiner, c[0], c.Invite(c[0], joiner.name, "hub")));
  auto configured = [&] {
    auto conf = at.raft->node().Configuration();
    return conf && std::any_of(conf->begin(), conf->end(), [](const auto& s) {
             return s.RaftID == cluster::RaftNode::ServerID("h3");
           });
  };
  ASSERT_TRUE(Eventually([&] {
    if (Member* l = c.Leader()) (void)l->srv->ReconcileVotingSet();
    return configured();
  })) << "h3 never entered the configuration";

  auto client = DialPinned(at.addr(), pki::PinHex(at.pin()), *joiner.id);
  ASSERT_TRUE(client) << client.error().text();
  (*client)->SetCluster("c1");
  auto stub = (*client)->NewRaftTransportClient();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);  // ends a stream left open
  auto call = stub->Stream(&ctx);
  const uint64_t before = Term(at);
  auto vote = [&](uint64_t rise) {
    v1::Frame f;
    f.set_data(VoteRecord("h3", joiner.addr(), before + rise));
    return call->Write(f);
  };
  ASSERT_TRUE(vote(100));
  ASSERT_TRUE(Eventually([&] { return Term(at) >= before + 100; }));

  v1::ClusterRemoveRequest rm;
  rm.set_name("h3");
  ASSERT_TRUE(Eventually([&] {
    if (Member* l = c.Leader()) (void)l->srv->AdminClusterRemove(rm);
    return !configured();
  })) << "h3 stays in the configuration";
  // It keeps speaking, so only its removal can end the stream: an idle one would end anyway.
  while (vote(1000)) std::this_thread::sleep_for(100ms);
  v1::Frame in;
  while (call->Read(&in)) {
  }
  EXPECT_NE(call->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << "the stream of a removed member stays open";
  EXPECT_LT(Term(at), before + 1000) << "a removed member's message was taken from its stream";
}

TEST(ClusterTest, ReconcileRemovesAServerWhoseNameTheLeaderNeverLearnt) {
  ClusterFixture c("unnamed", 3);
  Form(c, 3);
  // No pass of the leader, which still knows the name, runs from here on; Kill waits for the one
  // under way.
  c.Pause(true);
  c.Kill(c[2]);
  // The member record goes, and the leader loses leadership before the server is removed.
  ASSERT_TRUE(c[0].srv->mutate({NameOp("member_remove", "h3")}));
  // h2 restarts, so the names it learnt are gone, and takes over; h3 sends it nothing again.
  c.Kill(c[1]);
  ASSERT_TRUE(c.Start(c[1]));
  auto h2Leads = [&] {
    if (c.Leader() == &c[0]) {
      v1::ClusterTransferLeaderRequest tr;
      tr.set_name("h2");
      (void)c[0].srv->AdminClusterTransferLeader(tr);
    }
    return c[1].raft->node().IsLeader();
  };
  ASSERT_TRUE(Eventually(h2Leads)) << "h2 did not take over";
  ASSERT_TRUE(Eventually([&] { return c.Voters(c[1]).contains(c[2].addr()); }))
      << "h2 knows h3 by its name";

  const uint64_t dead = cluster::RaftNode::ServerID("h3");
  auto gone = [&] {
    auto conf = c[1].raft->node().Configuration();
    return conf && std::none_of(conf->begin(), conf->end(),
                                [&](const auto& s) { return s.RaftID == dead; });
  };
  EXPECT_TRUE(Eventually([&] {
    if (h2Leads()) (void)c[1].srv->ReconcileVotingSet();
    return gone();
  })) << "h3 stays in the configuration";
  EXPECT_EQ(c.Voters(c[1]), (std::map<std::string, bool>{{"h1", true}, {"h2", true}}));
}

// A member table that cannot be read is not a table without members: the pass leaves the
// configuration as it is, where an empty voting set would demote every voter but the last.
TEST(ClusterTest, ReconcileChangesNothingWhileTheMemberTableCannotBeRead) {
  ClusterFixture c("unreadable", 3);
  Form(c, 3);
  c.Pause(true);
  Member* leader = c.WaitLeader();
  ASSERT_NE(leader, nullptr);
  const std::string file = (leader->dir / "state.db").string();
  ASSERT_NO_FATAL_FAILURE(db::testing::RawExec(
      file, "PRAGMA busy_timeout=5000; ALTER TABLE cluster_members RENAME TO members_away"));
  ASSERT_FALSE(leader->store->ListClusterMembers());
  (void)leader->srv->ReconcileVotingSet();
  ASSERT_NO_FATAL_FAILURE(db::testing::RawExec(
      file, "PRAGMA busy_timeout=5000; ALTER TABLE members_away RENAME TO cluster_members"));
  EXPECT_EQ(c.Voters(*leader),
            (std::map<std::string, bool>{{"h1", true}, {"h2", true}, {"h3", true}}));
}

// A member's front that answers the promotion probe, running `onProbe` before it does.
class ProbedMember : public Profile {
 public:
  std::function<void()> onProbe;
  std::atomic<int> probes{0};
  std::atomic<bool> answeredInTime{false};

  base::Result<std::string> ClusterName() override { return std::string("c1"); }
  bool PinKnown(std::string_view) override { return true; }
  bool IsMember(std::string_view) override { return false; }
  std::optional<InviteView> FindInvite(std::string_view) override { return std::nullopt; }
  base::Result<v1::FetchResponse> FetchConfig(const CallInfo& call,
                                              const v1::FetchRequest&) override {
    ++probes;
    if (onProbe) onProbe();
    answeredInTime = !call.ctx.Done();
    return v1::FetchResponse();
  }
};

// The promotion probe waits on the member; a member removed meanwhile is not made a voter once
// it answers.
TEST(ClusterTest, AMemberRemovedDuringItsProbeIsNotMadeAVoter) {
  ClusterFixture c("probe-race", 2);
  Form(c, 2);
  c.Pause(true);
  Member& l = c[0];
  ASSERT_TRUE(l.raft->node().IsLeader());

  const auto xid = std::make_shared<pki::Identity>(*pki::Generate("x1"));
  auto probed = std::make_shared<ProbedMember>();
  struct Front {
    MultiServer server;
    std::thread serving;
    ~Front() {
      server.Shutdown(1s);
      if (serving.joinable()) serving.join();
    }
  } front;
  front.server.AddProfile(probed);
  const std::string addr = fmt::format("127.0.0.1:{}", base::testing::FreeLoopbackPort());
  front.serving =
      std::thread([&] { (void)front.server.ServeRateLimited(addr, ServerCredentials(*xid), {}); });
  ASSERT_EQ(front.server.WaitAddr(10s), addr);

  db::ClusterMember x;
  x.Name = "x1";
  x.Roles = "observer";
  const std::string pin = pki::SPKIFingerprintFromCert(xid->Cert);
  x.IdentityPub.assign(pin.begin(), pin.end());
  x.Endpoint = addr;
  ASSERT_TRUE(l.srv->mutate({MemberUpsertOp(x), MetaSetOp("raft.promote.after:x1", "1")}));
  // A non-voter whose delay is over: the next pass probes it. While the probe runs, the member
  // is removed as a removal does it.
  ASSERT_TRUE(l.raft->node().AddNonvoter("x1", addr, 5s));
  probed->onProbe = [&] {
    (void)l.srv->mutate({NameOp("member_remove", "x1")});
    (void)l.raft->node().RemoveServer("x1", 2s);
  };
  (void)l.srv->ReconcileVotingSet();
  ASSERT_EQ(probed->probes.load(), 1);
  if (!probed->answeredInTime) GTEST_SKIP() << "the probe ran out of time before the answer";
  EXPECT_FALSE(l.store->GetClusterMember("x1"));
  EXPECT_EQ(c.Voters(l), (std::map<std::string, bool>{{"h1", true}, {"h2", true}}));
}

TEST(ClusterTest, MemberCutOffDuringWritesCatchesUp) {
  ClusterFixture c("cut", 3);
  Form(c, 3);
  std::atomic<bool> done{false};
  std::vector<std::string> acked;
  std::mutex mu;
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      const std::string key = "w" + std::to_string(i);
      Member* l = c.Leader();
      if (l && Write(*l, key, "x")) {
        std::lock_guard lk(mu);
        acked.push_back(key);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.CutOff(c[2], 2s));
  std::this_thread::sleep_for(300ms);
  done = true;
  writer.join();
  ASSERT_GT(acked.size(), 50u);
  const std::string last = acked.back();
  for (int m = 0; m < 3; ++m) {
    EXPECT_TRUE(Eventually([&] { return c[m].Meta(last) == "x"; })) << c[m].name;
  }
  for (int m = 0; m < 3; ++m) {
    for (const auto& k : acked) ASSERT_EQ(c[m].Meta(k), "x") << c[m].name << " " << k;
    auto list = c[m].store->ListMeta();
    ASSERT_TRUE(list);
    size_t written = 0;
    for (const auto& [k, v] : *list) written += k.starts_with("w");
    EXPECT_GE(written, acked.size());
  }
  // Apart from each member's own entries, the replicated meta tables are the same.
  auto replicated = [&](Member& m) {
    std::vector<std::pair<std::string, std::string>> out;
    auto meta = m.store->ListMeta();
    for (auto& [k, v] : *meta) {
      if (!cluster::IsLocalMeta(k)) out.emplace_back(k, v);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return replicated(c[1]) == replicated(c[0]); }));
  EXPECT_TRUE(Eventually([&] { return replicated(c[2]) == replicated(c[0]); }));
}

// Appenders answered together wake one another; one whose wake-up is lost sleeps until its
// accept limit (5 s) runs out, so every write of a burst must be answered well before that. Once
// the writes stop, every task on the write path of every member (loop, log and store writers,
// the streams) goes back to sleep: one that polls instead shows up as seconds of CPU.
TEST(ClusterTest, IdleMembersUseNoCpuAfterABurstOfWrites) {
  ClusterFixture c("idle", 3);
  Form(c, 3);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  std::mutex mu;
  std::chrono::steady_clock::duration slowest{};
  for (int w = 0; w < 32; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!Write(c[0], "burst." + std::to_string(w), std::to_string(i))) ++failed;
        const auto took = std::chrono::steady_clock::now() - t0;
        std::lock_guard lk(mu);
        slowest = std::max(slowest, took);
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(slowest, 3s) << "the slowest write took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  // The periodic cluster work of the test's ticker is not the members' own.
  c.SetTicking(false);
  std::this_thread::sleep_for(300ms);
  const auto before = cpu();
  std::this_thread::sleep_for(4s);
  const auto used = cpu() - before;
  EXPECT_LT(used, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                      << " ms of CPU in 4 s of idling";
}

}  // namespace
}  // namespace tarnvelle::api
