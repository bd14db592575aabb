// Status reports through the Node service of hub profiles over real gRPC and TLS on 127.0.0.1:
// what a report may write, pulling, chain reports, and a follower passing reports to its leader.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/admin.h"
#include "api/node_fixture_test.h"
#include "config/cluster_keys.h"
#include "db/node_settings.h"

namespace tarnvelle::api {
namespace {

using namespace node_testing;

TEST(NodeService, StatusReportIsPulledAndCandidatesMergeTheObservedEndpoint) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  hub.server().SetObserved("sp1", "203.0.113.9:4444");

  v1::ReportStatusRequest rep;
  rep.set_node_id("hub1");  // a spoke cannot report for another node
  rep.add_peers()->set_peer("node:sp1");
  rep.set_version("1.0.1~dev-52");
  rep.set_hub_active("hub1");
  rep.add_local_candidates("198.51.100.7:51820");
  rep.add_local_candidates("127.0.0.1:51820");  // loopback never counts
  rep.add_local_candidates("198.51.100.7:51820");
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));

  auto pulled = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::PullStatus, v1::PullStatusRequest());
  ASSERT_TRUE(pulled) << pulled.error().text();
  const v1::StatusRow* own = nullptr;
  for (const auto& r : pulled->rows()) {
    if (r.peer() == "node:sp1") own = &r;
    EXPECT_NE(r.peer(), "node:hub1");
  }
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->version(), "1.0.1~dev-52");
  EXPECT_EQ(own->hub_active(), "hub1");

  auto rec = hub.store().GetNode("sp1");
  EXPECT_EQ(rec->PrimaryHub, "hub1");
  EXPECT_EQ(nlohmann::json::parse(rec->EndpointCands),
            nlohmann::json({"198.51.100.7:51820", "203.0.113.9:4444"}));
  EXPECT_EQ(*hub.store().MetaGet("p2p.obs.sp1"), "203.0.113.9:4444");

  // The same report again changes nothing that kept answers rest on, not even for a moment
  // inside its commit; other candidates do, and so does a report that no longer names a hub.
  const auto tokens = hub.store().GetChangeTokens();
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_EQ(*hub.store().GetChangeTokens(), *tokens);
  rep.add_local_candidates("198.51.100.8:51820");
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_NE(hub.store().GetChangeTokens()->replicated, tokens->replicated);
  EXPECT_EQ(nlohmann::json::parse(hub.store().GetNode("sp1")->EndpointCands),
            nlohmann::json({"198.51.100.7:51820", "198.51.100.8:51820", "203.0.113.9:4444"}));
  EXPECT_EQ(hub.store().GetChangeTokens()->status, tokens->status);
  rep.clear_hub_active();
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_NE(hub.store().GetChangeTokens()->status, tokens->status);
  EXPECT_EQ(hub.store().GetStatus("node:sp1")->HubActive, "");
  EXPECT_EQ(hub.store().GetStatus("node:sp1")->Version, "1.0.1~dev-52");
}

// A removed node keeps its record, and so its pin, until the clean-up deletes it; the cluster's
// status rows are no longer its to read.
// A removed node keeps its record and pin until the clean-up; it reads none of the cluster's
// state meanwhile.
TEST(NodeService, ARemovedNodeReadsNoClusterState) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  // Each read, as an error text: empty when it was answered. The front serves the cluster's
  // reads through the same calls of the service.
  const CallInfo call = CallOf(sp);
  Server& srv = hub.server();
  const auto text = [](const auto& r) { return r ? std::string() : r.error().text(); };
  const std::map<std::string, std::function<std::string()>> reads = {
      {"PullStatus",
       [&] {
         return text(
             sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::PullStatus, v1::PullStatusRequest()));
       }},
      {"ClusterStatus", [&] { return text(srv.ClusterStatus(call, {})); }},
      {"ObfuscationStatus", [&] { return text(srv.ObfuscationStatus(call, {})); }},
      {"ClusterConfigGet", [&] { return text(srv.ClusterConfigGet(call, {})); }},
  };
  for (const auto& [name, read] : reads) EXPECT_EQ(read(), "") << name;
  ASSERT_TRUE(hub.store().MarkRemoved("sp1"));
  for (const auto& [name, read] : reads) {
    EXPECT_EQ(read(), R"(spki: узел "sp1" удалён из кластера)") << name;
  }
}

// A staging node acknowledges in every report until the change commits: only its first
// acknowledgement is a write, since every write renews the token that kept answers rest on.
TEST(NodeService, AStageAcknowledgedAgainWritesNothing) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  const struct {
    const char* why;
    std::function<void(v1::ReportStatusRequest&)> ack;
    std::string key;
  } cases[] = {
      {"obfuscation parameters", [](auto& r) { r.set_obfuscation_staged(true); },
       "obfs.staged:sp1"},
      {"cluster setting", [](auto& r) { r.set_cluster_config_staged("TARNVELLE_DOMAIN"); },
       config::ClusterConfigStagedMetaKey("TARNVELLE_DOMAIN", "sp1")},
  };
  for (const auto& c : cases) {
    v1::ReportStatusRequest rep;
    c.ack(rep);
    ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep)) << c.why;
    EXPECT_EQ(hub.store().MetaGet(c.key).value_or(""), "1") << c.why;
    const auto tokens = hub.store().GetChangeTokens();
    ASSERT_TRUE(tokens);
    ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep)) << c.why;
    EXPECT_EQ(*hub.store().GetChangeTokens(), *tokens) << c.why;
  }
}

// Candidates reach other nodes' configurations and exported client files: a reported text that
// is no host with a port, nor a bare host, is not stored.
TEST(NodeService, ReportedCandidatesThatAreNoEndpointAreDropped) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  v1::ReportStatusRequest rep;
  rep.add_peers()->set_peer("node:sp1");
  for (const char* c : {"198.51.100.10:51822\n[Interface]\nPreUp = touch /tmp/x #",
                        "198.51.100.7:51820", "198.51.100.8:+80", "198.51.100.9:70000",
                        "bad host:1", "[2001:db8::7]:51820", "sp1.example", "198.51.100.6\r"}) {
    rep.add_local_candidates(c);
  }
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_EQ(nlohmann::json::parse(hub.store().GetNode("sp1")->EndpointCands),
            nlohmann::json({"198.51.100.7:51820", "[2001:db8::7]:51820", "sp1.example"}));

  // A report of nothing usable leaves no candidate of the node's own.
  rep.clear_local_candidates();
  rep.add_local_candidates("198.51.100.10:51822\nPreUp = id");
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_EQ(hub.store().GetNode("sp1")->EndpointCands, "[]");
}

// A round-trip time that is no number, or is infinite, counts as none measured: the rest of the
// node's row is still written.
TEST(NodeService, ARoundTripTimeThatIsNoFiniteNumberIsStoredAsZero) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  v1::ReportStatusRequest rep;
  rep.add_peers()->set_peer("node:sp1");
  rep.set_version("1.0.1~dev-52");
  rep.set_exit_rtt(std::numeric_limits<double>::infinity());
  rep.set_hub_active("hub1");
  rep.set_hub_rtt(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  auto row = hub.store().GetStatus("node:sp1");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->HubActive, "hub1");
  EXPECT_EQ(row->HubRtt, 0);
  EXPECT_EQ(row->Version, "1.0.1~dev-52");
  EXPECT_EQ(row->ExitRtt, 0);
}

// hub1 leading a cluster of its own with the spoke sp1 enrolled; each write takes 60 ms to commit,
// as a real member's round trip to its peers, so that two writes overlap.
struct SlowLeader {
  SlowLeader() {
    enrolled = static_cast<bool>(sp.Enroll(hub.Invite("sp1")));
    raft->Set(true, "hub1");
    hub.server().SetCluster(raft);
    raft->commitTime = std::chrono::milliseconds(60);
  }
  Hub hub{"hub1"};
  Spoke sp{hub.addr()};
  std::shared_ptr<FakeRaft> raft = std::make_shared<FakeRaft>(&hub.store(), "hub1");
  bool enrolled = false;
};

// A report that changes a spoke's record and the spoke's own settings, written while the other is
// still committing: each writes the record whole, and neither may undo the other.
TEST(NodeService, StatusReportsAndOwnSettingsAtOnceKeepBothChanges) {
  SlowLeader h;
  ASSERT_TRUE(h.enrolled);
  Hub& hub = h.hub;
  Spoke& sp = h.sp;
  Admin admin(hub.server());
  CallInfo asSpoke;
  asSpoke.has_cert = true;
  asSpoke.pin = PinOf(sp.id);
  for (int round = 0; round < 3; ++round) {
    const std::string cand = "198.51.100." + std::to_string(1 + round) + ":51820";
    const std::string use = round % 2 == 0 ? "on" : "off";
    std::thread report([&] {
      v1::ReportStatusRequest rep;
      rep.add_peers()->set_peer("node:sp1");
      rep.add_local_candidates(cand);
      EXPECT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v1::SetSelfSettingsRequest set;
    set.set_exit_use(use);
    auto r = admin.SetSelfSettings(asSpoke, set);
    report.join();
    ASSERT_TRUE(r) << r.error().text();
    auto rec = hub.store().GetNode("sp1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(db::ParseNodeSettings(rec->NodeSettings)->Get("exit_use")->Value, use) << round;
    EXPECT_EQ(rec->EndpointCands, nlohmann::json({cand}).dump()) << round;
  }
}

// A removal or rename that is still committing when a report reads the record: the report,
// which writes the record whole, must not bring back what the administrator changed.
TEST(NodeService, AReportDuringARemovalOrRenameDoesNotUndoIt) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename" : "remove");
    SlowLeader h;
    ASSERT_TRUE(h.enrolled);
    Hub& hub = h.hub;
    Spoke& sp = h.sp;
    Admin admin(hub.server());
    std::thread change([&] {
      if (rename) {
        v1::RenameNodeRequest r;
        r.set_name("sp1");
        r.set_new_name("sp9");
        EXPECT_TRUE(admin.AdminRenameNode(r));
      } else {
        v1::RemoveNodeRequest r;
        r.set_name("sp1");
        EXPECT_TRUE(admin.AdminRemoveNode(r));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v1::ReportStatusRequest rep;
    rep.add_peers()->set_peer("node:sp1");
    rep.add_local_candidates("198.51.100.1:51820");  // a change the report writes
    (void)sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
    change.join();
    auto rec = hub.store().GetNode("sp1");
    if (rename) {
      EXPECT_FALSE(rec) << "the old name came back";
      EXPECT_TRUE(hub.store().GetNode("sp9"));
    } else {
      ASSERT_TRUE(rec);
      EXPECT_TRUE(rec->Removed);
    }
  }
}

// hub1 wrote its chain capability and leg key as leader; while it followed, the leader changed
// its record. Leading again, it writes them again instead of trusting what it wrote before.
TEST(NodeService, AHubLeadingAgainRewritesItsOwnChainFlagAndLegKey) {
  Hub hub("hub1");
  auto raft = std::make_shared<FakeRaft>(&hub.store(), "hub1");
  raft->Set(true, "hub1");
  hub.server().SetCluster(raft);
  const std::string leg = base::Base64Encode(std::string(32, 'l'));
  hub.server().SetChainsCapable(true);
  hub.server().SetLegPub(leg);
  ASSERT_TRUE(hub.store().GetNode("hub1")->ChainsCapable);
  raft->Set(false, "hub2");
  hub.server().SetChainsCapable(true);
  hub.server().SetLegPub(leg);
  auto rec = *hub.store().GetNode("hub1");
  rec.ChainsCapable = false;
  rec.LegPub = "";
  ASSERT_TRUE(hub.store().PutNode(rec));
  raft->Set(true, "hub1");
  hub.server().SetChainsCapable(true);
  hub.server().SetLegPub(leg);
  EXPECT_TRUE(hub.store().GetNode("hub1")->ChainsCapable);
  EXPECT_EQ(hub.store().GetNode("hub1")->LegPub, leg);
}

// A leader hub1 and a follower hub2 that know each other, and the spoke sp1 enrolled on the
// leader, its record on both sides as replication would have left it; `viaFollower` is the
// spoke's connection to the follower, which reaches the leader on the leader's control port.
class TwoHubs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sp.Enroll(leader.Invite("sp1")));
    leader.AddHubRecord("hub2", PinOf(follower.id()), "10.9.0.3/24");
    follower.AddHubRecord("hub1", PinOf(leader.id()), "10.9.0.1/24");
    auto rec = leader.store().GetNode("sp1");
    ASSERT_TRUE(follower.store().PutNode(*rec));
    follower.server().SetControlPort(leader.port());
    raft->Set(false, "hub1");
    follower.server().SetCluster(raft);
    viaFollower.id = sp.id;
    viaFollower.Connect(follower.addr());
  }

  Hub leader{"hub1"};
  Hub follower{"hub2"};
  Spoke sp{leader.addr()};
  std::shared_ptr<FakeRaft> raft = std::make_shared<FakeRaft>(&follower.store(), "hub2");
  Spoke viaFollower{follower.addr()};
};

TEST_F(TwoHubs, FollowerPassesStatusOnToTheLeader) {
  v1::ReportStatusRequest rep;
  rep.add_peers()->set_peer("node:sp1");
  rep.add_peers()->set_peer("node:hub2");  // forwarded, it still names only the spoke's row
  rep.set_version("v-forwarded");
  auto sent = viaFollower.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  ASSERT_TRUE(sent) << sent.error().text();
  auto row = leader.store().GetStatus("node:sp1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Version, "v-forwarded");
  EXPECT_FALSE(leader.store().GetStatus("node:hub2"));
  EXPECT_FALSE(follower.store().GetStatus("node:sp1"));

  auto pullOnFollower =
      viaFollower.client->Call(Spoke::Ctx(), &v1::Node::Stub::PullStatus, v1::PullStatusRequest());
  ASSERT_FALSE(pullOnFollower);
  EXPECT_EQ(pullOnFollower.error().text(), "pull status: не лидер — звоните на лидера");

  // The follower's heartbeat mirrors the leader's rows with the leader hub's uplink verdict, so
  // that the follower stops offering an exit that lost its internet; its own verdict stays.
  db::Status verdict;
  verdict.Peer = "node:hub1";
  verdict.InternetAt = 1700000100;
  ASSERT_TRUE(leader.store().PutStatus(verdict));
  verdict.InternetOk = true;
  verdict.InternetAt = 1700000000;
  ASSERT_TRUE(follower.store().PutStatus(verdict));
  verdict.Peer = "node:hub2";
  verdict.InternetAt = 1700000200;
  ASSERT_TRUE(follower.store().PutStatus(verdict));
  ASSERT_TRUE(
      leader.store().PutStatus({.Peer = "node:sp1", .NetEpoch = 3, .NetEpochAt = 1700000300}));
  auto beat = follower.server().Heartbeat(Spoke::Ctx());
  ASSERT_TRUE(beat) << beat.error().text();
  auto mirrored = follower.store().GetStatus("node:hub1");
  ASSERT_TRUE(mirrored);
  EXPECT_FALSE(mirrored->InternetOk);
  EXPECT_EQ(mirrored->InternetAt, 1700000100);
  auto own = follower.store().GetStatus("node:hub2");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->InternetOk);
  EXPECT_EQ(own->InternetAt, 1700000200);
  // A spoke's network epoch comes along with the time the leader first saw it: the follower's
  // fetches hand it out, and its exit rule holds a moved spoke by it.
  auto moved = follower.store().GetStatus("node:sp1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->NetEpoch, 3u);
  EXPECT_EQ(moved->NetEpochAt, 1700000300);

  raft->Set(false, "");
  auto lost = viaFollower.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "status: нет лидера кластера (кворум потерян)");

  // Writes on a follower fail with the replication error and change nothing.
  auto epoch = follower.server().BumpDataplaneEpoch();
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().text().rfind("cluster: raft apply: ", 0), 0u) << epoch.error().text();
  EXPECT_EQ(follower.server().DataplaneEpoch(), 0u);
}

// A spoke that moved to a follower hub is carried by it from its next fetch on, whether or not a
// leader took the report; the leader's older copy of the spoke's row does not undo the move.
TEST_F(TwoHubs, AFollowerCarriesASpokeThatNamesItAtOnce) {
  // Replication and the status mirror left the spoke on hub1 on both sides.
  auto spRec = leader.store().GetNode("sp1");
  spRec->PrimaryHub = "hub1";
  ASSERT_TRUE(leader.store().PutNode(*spRec));
  ASSERT_TRUE(follower.store().PutNode(*spRec));
  db::Status before;
  before.Peer = "node:sp1";
  before.HubActive = "hub1";
  ASSERT_TRUE(leader.store().PutStatusAt(before, "2020-01-01T00:00:00Z"));
  ASSERT_TRUE(follower.store().PutStatusAt(before, "2020-01-01T00:00:00Z"));
  raft->Set(false, "");  // the leader died: no leader yet
  Spoke& moved = viaFollower;
  auto masterHub = [&] {
    auto got = moved.Fetch("");
    EXPECT_TRUE(got) << got.error().text();
    const auto names = got ? PeerNames(*got) : std::vector<std::string>{};
    return names.empty() ? std::string() : names.front();
  };
  ASSERT_EQ(masterHub(), "hub1");

  auto report = [&](const std::string& hub) {
    v1::ReportStatusRequest rep;
    rep.add_peers()->set_peer("node:sp1");
    rep.set_hub_active(hub);
    return moved.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  };
  EXPECT_FALSE(report("sp1")) << "no leader: the report itself still fails";
  EXPECT_EQ(masterHub(), "hub1") << "a name that is no hub is not taken";
  EXPECT_FALSE(report("hub2"));
  EXPECT_EQ(follower.store().GetStatus("node:sp1")->HubActive, "hub2");
  EXPECT_EQ(masterHub(), "hub2");

  // A new leader still holds the spoke's row from before the move: the mirror keeps the move.
  raft->Set(false, "hub1");
  ASSERT_TRUE(follower.server().Heartbeat(Spoke::Ctx()));
  EXPECT_EQ(follower.store().GetStatus("node:sp1")->HubActive, "hub2");
  // A row the leader wrote after the spoke's word (it moved on and said so elsewhere) wins.
  ASSERT_TRUE(leader.store().PutStatusAt(
      before, base::FormatRFC3339(base::Clock::now() + std::chrono::seconds(5))));
  ASSERT_TRUE(follower.server().Heartbeat(Spoke::Ctx()));
  EXPECT_EQ(follower.store().GetStatus("node:sp1")->HubActive, "hub1");
  EXPECT_EQ(masterHub(), "hub1");
}

// A spoke reports rows for another node, for keys the cluster does not know and for more peers
// than the cluster has: only its own row and the rows of known WireGuard keys are written.
TEST(NodeService, StatusReportWritesOnlyTheCallersOwnRowAndKnownKeys) {
  Hub hub("hub1");
  Spoke sp(hub.addr()), victim(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  ASSERT_TRUE(victim.Enroll(hub.Invite("sp2")));
  db::Status before;
  before.Peer = "node:sp2";
  before.HubActive = "hub1";
  before.Rx = 10;
  ASSERT_TRUE(hub.store().PutStatus(before));

  // Outside clients' peer records: their keys are the cluster's too.
  db::Peer client;
  client.Scope = "laptop";
  client.Iface = "tarnvelle0";
  client.Name = "laptop";
  client.Pubkey = base::Base64Encode(std::string(32, 'c'));
  client.State = "active";
  auto put = hub.store().PutPeer(client);
  ASSERT_TRUE(put) << put.error().text();
  db::Peer phone = client;
  phone.Scope = phone.Name = "phone";
  phone.Pubkey = base::Base64Encode(std::string(32, 'p'));
  ASSERT_TRUE(hub.store().PutPeer(phone));

  const std::string hubKey = hub.store().GetNode("hub1")->WGPub;
  v1::ReportStatusRequest rep;
  rep.add_peers()->set_peer("node:sp1");
  for (const std::string& peer :
       {std::string("node:sp2"), std::string("bm90IGEga2V5"), hubKey, client.Pubkey}) {
    auto* e = rep.add_peers();
    e->set_peer(peer);
    e->set_rx(uint64_t(1) << 60);
    e->set_endpoint_observed("198.51.100.66:1");
  }
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));

  std::set<std::string> keys;
  auto rows = hub.store().ListStatus();
  for (const auto& r : *rows) keys.insert(r.Peer);
  EXPECT_EQ(keys, (std::set<std::string>{"node:sp1", "node:sp2", hubKey, client.Pubkey}));
  auto victimRow = hub.store().GetStatus("node:sp2");
  EXPECT_EQ(victimRow->Rx, 10u);
  EXPECT_EQ(victimRow->HubActive, "hub1");
  EXPECT_EQ(victimRow->EndpointObserved, "");
  EXPECT_EQ(hub.store().GetStatus(hubKey)->Rx, uint64_t(1) << 60);

  // Three nodes and two peer records: a sixth entry is more than the cluster can have.
  rep.add_peers()->set_peer("node:sp1");
  auto flood = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().text(),
            "status: 6 записей о пирах в отчёте sp1 — больше, чем узлов и пиров в кластере (5)");
}

// A hub speaks for other nodes only while it is an enabled, current member: one that was
// disabled or removed keeps its pin for a while, and with it must not rewrite a spoke's record,
// rows or acknowledgements. Its reports about itself still count.
TEST(NodeService, OnlyAnEnabledCurrentHubReportsForAnotherNode) {
  struct Case {
    const char* name;
    std::function<void(db::Node&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"removed", [](db::Node& n) { n.Removed = true; }, false},
      {"disabled", [](db::Node& n) { n.Enabled = false; }, false},
      {"enabled", [](db::Node&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub leader("hub1");
    Hub other("hub2");
    leader.AddHubRecord("hub2", PinOf(other.id()), "10.9.0.3/24");
    Spoke sp(leader.addr());
    ASSERT_TRUE(sp.Enroll(leader.Invite("sp1")));
    auto spRec = *leader.store().GetNode("sp1");
    spRec.PrimaryHub = "";
    ASSERT_TRUE(leader.store().PutNode(spRec));
    db::Status spRow;
    spRow.Peer = "node:sp1";
    spRow.Version = "1.0.0";
    spRow.HubActive = "";
    ASSERT_TRUE(leader.store().PutStatus(spRow));
    spRow = *leader.store().GetStatus("node:sp1");
    auto hubRec = *leader.store().GetNode("hub2");
    c.change(hubRec);
    ASSERT_TRUE(leader.store().PutNode(hubRec));
    hubRec = *leader.store().GetNode("hub2");

    auto asHub = Dial(leader.addr(), TempDir().str() + "-pin", other.id());
    ASSERT_TRUE(asHub) << asHub.error().text();
    v1::ReportStatusRequest rep;
    rep.set_node_id("sp1");
    rep.add_peers()->set_peer("node:sp1");
    rep.set_version("forged");
    rep.set_hub_active("hub1");
    rep.set_hub_rtt(5);
    rep.add_local_candidates("198.51.100.7:51820");
    rep.set_chains_capable(true);
    rep.set_leg_pub(base::Base64Encode(std::string(32, 'l')));
    rep.set_obfuscation_staged(true);
    auto sent = (*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
    auto rec = *leader.store().GetNode("sp1");
    auto row = *leader.store().GetStatus("node:sp1");
    if (c.accepted) {
      ASSERT_TRUE(sent) << sent.error().text();
      EXPECT_EQ(rec.PrimaryHub, "hub1");
      EXPECT_EQ(rec.EndpointCands, nlohmann::json({"198.51.100.7:51820"}).dump());
      EXPECT_TRUE(rec.ChainsCapable);
      EXPECT_EQ(row.Version, "forged");
      EXPECT_EQ(row.HubActive, "hub1");
      EXPECT_EQ(*leader.store().MetaGet("obfs.staged:sp1"), "1");
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(),
              "status: узел \"hub2\" отключён или удалён и не сообщает за \"sp1\"");
    EXPECT_EQ(rec, spRec);
    EXPECT_EQ(row, spRow);
    EXPECT_FALSE(leader.store().GetStatus("node:hub2"));
    auto staged = leader.store().MetaGet("obfs.staged:sp1");
    EXPECT_TRUE(!staged || staged->empty());
    EXPECT_EQ(*leader.store().GetNode("hub2"), hubRec);

    // Its report about itself is taken as before.
    rep.set_node_id("hub2");
    rep.mutable_peers(0)->set_peer("node:hub2");
    sent = (*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(leader.store().GetStatus("node:hub2"));
    EXPECT_EQ(leader.store().GetStatus("node:hub2")->Version, "forged");
    EXPECT_EQ(*leader.store().GetNode("sp1"), spRec);
  }
}

// Chain application reports come from hubs only, checked on the node a report is about, and
// entries of nodes that are gone are dropped.
TEST(NodeService, ChainReportsAreKeptOnlyFromHubsAndForCurrentNodes) {
  Hub leader("hub1");
  Hub other("hub2");
  leader.AddHubRecord("hub2", PinOf(other.id()), "10.9.0.3/24");
  Spoke sp(leader.addr()), sp2(leader.addr());
  ASSERT_TRUE(sp.Enroll(leader.Invite("sp1")));
  ASSERT_TRUE(sp2.Enroll(leader.Invite("sp2")));

  v1::ReportStatusRequest rep;
  auto* entry = rep.add_chain_applied();
  entry->set_spoke("sp2");
  entry->set_next("hub1");
  entry->set_reason("direct");
  // A spoke's report about another spoke's chain is not kept.
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_TRUE(leader.server().chainApp().snapshot().empty());

  // A hub's own report is; one for an unknown spoke is not.
  rep.add_chain_applied()->set_spoke("ghost");
  auto asHub = Dial(leader.addr(), TempDir().str() + "-pin", other.id());
  ASSERT_TRUE(asHub) << asHub.error().text();
  ASSERT_TRUE((*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  auto snap = leader.server().chainApp().snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, "hub2/sp2");
  EXPECT_EQ(snap.begin()->second.next(), "hub1");

  // The same hub forwarding the spoke's report gets no more than the spoke would.
  rep.set_node_id("sp1");
  rep.mutable_chain_applied(0)->set_next("hub2");
  ASSERT_TRUE((*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_EQ(leader.server().chainApp().snapshot().begin()->second.next(), "hub1");

  // sp2 is removed: its entries go with the next hub report.
  ASSERT_TRUE(leader.store().DeleteNode("sp2"));
  rep.set_node_id("");
  rep.mutable_chain_applied(0)->set_spoke("sp1");
  ASSERT_TRUE((*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  snap = leader.server().chainApp().snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, "hub2/sp1");

  // The hub no longer carries a leg: its report names none, and none of its entries is left.
  rep.clear_chain_applied();
  ASSERT_TRUE((*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_TRUE(leader.server().chainApp().snapshot().empty());
}

}  // namespace
}  // namespace tarnvelle::api
