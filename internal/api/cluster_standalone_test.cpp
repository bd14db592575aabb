// A hub profile without Raft, a single-node cluster reached through the dispatch table:
// membership rows, decline and removal, cluster settings and re-addressing, a hub's join.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "api/admin.h"
#include "api/cluster_ops.h"
#include "api/invite.h"
#include "api/server.h"
#include "base/base64.h"
#include "db/store_fixture.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

// A profile without Raft: a single-node cluster, reached through the dispatch table.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tv-standalone-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(dir_);
    db_ = std::move(*db::DB::Open((dir_ / "state.db").string()));
    gen_ = std::make_unique<topo::Generator>(db_.get());
    srv_ = std::make_unique<Server>(db_.get(), gen_.get());
    for (auto [name, role] : {std::pair{"hub1", "hub"}, {"hub2", "hub"}, {"sp1", "spoke"}}) {
      db::Node n;
      n.Name = name;
      n.Role = role;
      n.Enabled = true;
      EXPECT_TRUE(db_->PutNode(n));
    }
    db::ClusterMember m;
    m.Name = "obs1";
    m.Roles = "observer";
    m.IdentityPub = db::Bytes(32, 'o');
    EXPECT_TRUE(db_->PutClusterMember(m));
  }
  void TearDown() override {
    srv_.reset();
    gen_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  base::Result<JSONMap> Call(std::string_view method, JSONMap args = JSONMap::object()) {
    ServerHandler h{&srv_->admin(), "c1", nullptr};
    return h.callAdmin(CallInfo{}, method, args);
  }

  std::filesystem::path dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<topo::Generator> gen_;
  std::unique_ptr<Server> srv_;
};

TEST_F(StandaloneTest, DispatchRowsOfMembership) {
  auto st = Call("ClusterStatus");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ((*st)["has_quorum"], true);
  EXPECT_EQ((*st)["voters"], 0);
  EXPECT_EQ((*st)["leader"], "hub1");
  ASSERT_EQ((*st)["members"].size(), 2u);
  EXPECT_EQ((*st)["members"][0]["name"], "hub1");
  EXPECT_EQ((*st)["members"][0]["voter"], true);
  EXPECT_EQ((*st)["members"][1]["name"], "obs1");
  EXPECT_EQ((*st)["members"][1]["role"], "observer");

  struct Case {
    std::string method;
    JSONMap args;
    std::string err;
  };
  const std::vector<Case> refused = {
      {"ClusterDeny", JSONMap::object(), "cluster: нужен id"},
      {"ClusterAccept", {{"id", "obs1"}}, "cluster accept: single-node, вы не кластер"},
      {"ClusterRemove",
       {{"name", "sp1"}},
       "cluster remove: \"sp1\" не является hub/observer (нет записи в cluster_members); спицу "
       "удаляйте через peers remove"},
      {"ClusterTransferLeader",
       {{"name", "obs1"}},
       "cluster leader: \"obs1\" — observer, передача лидерства только hub (observer вернёт "
       "лидерство обратно)"},
      {"ClusterJoin", {{"token", "x"}}, "enroll: недействительный токен"},
  };
  for (const auto& c : refused) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().text(), c.err) << c.method;
  }
  auto deny = Call("ClusterDeny", {{"id", "nobody"}});
  ASSERT_TRUE(deny);
  EXPECT_EQ((*deny)["ok"], true);
  auto obfs = Call("ObfuscationStatus");
  ASSERT_TRUE(obfs) << obfs.error().text();
  EXPECT_EQ((*obfs)["state"], "idle");
}

// Declining a request takes the node record its join wrote with the member; a server whose member
// record is already gone is removed by cluster remove, never sent back to peers remove.
TEST_F(StandaloneTest, DeclineAndRemoveTakeTheWholeMember) {
  db::Node obs;
  obs.Name = "obs1";
  obs.Role = "observer";
  obs.IdentityPub = db::Bytes(32, 'o');
  obs.Enabled = true;
  ASSERT_TRUE(db_->PutNode(obs));
  auto deny = Call("ClusterDeny", {{"id", "obs1"}});
  ASSERT_TRUE(deny) << deny.error().text();
  EXPECT_EQ((*deny)["ok"], true);
  EXPECT_TRUE(db_->GetClusterMember("obs1").error().IsNotFound());
  EXPECT_TRUE(db_->GetNode("obs1").error().IsNotFound());

  ASSERT_TRUE(db_->GetNode("hub2"));
  ASSERT_FALSE(db_->GetClusterMember("hub2"));
  auto rm = Call("ClusterRemove", {{"name", "hub2"}});
  ASSERT_TRUE(rm) << rm.error().text();
  EXPECT_TRUE(db_->GetNode("hub2").error().IsNotFound());
  EXPECT_TRUE(db_->GetNode("sp1"));
}

// A member table that cannot be read is no missing record: the removal fails and leaves the
// member and its node, instead of taking the node alone and answering that all went well.
TEST_F(StandaloneTest, RemoveFailsWhileTheMemberTableCannotBeRead) {
  db::ClusterMember m;
  m.Name = "hub2";
  m.Roles = "hub";
  ASSERT_TRUE(db_->PutClusterMember(m));
  const std::string file = (dir_ / "state.db").string();
  ASSERT_NO_FATAL_FAILURE(db::testing::RawExec(
      file, "PRAGMA busy_timeout=5000; ALTER TABLE cluster_members RENAME TO members_away"));
  auto rm = Call("ClusterRemove", {{"name", "hub2"}});
  ASSERT_NO_FATAL_FAILURE(db::testing::RawExec(
      file, "PRAGMA busy_timeout=5000; ALTER TABLE members_away RENAME TO cluster_members"));
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().text().rfind("cluster remove: \"hub2\": ", 0), 0u) << rm.error().text();
  EXPECT_TRUE(db_->GetClusterMember("hub2"));
  EXPECT_TRUE(db_->GetNode("hub2"));

  // Nor does a node record that cannot be read count as gone.
  ASSERT_NO_FATAL_FAILURE(db::testing::RawExec(
      file, "PRAGMA busy_timeout=5000; ALTER TABLE nodes RENAME TO nodes_away"));
  rm = Call("ClusterRemove", {{"name", "hub2"}});
  ASSERT_NO_FATAL_FAILURE(db::testing::RawExec(
      file, "PRAGMA busy_timeout=5000; ALTER TABLE nodes_away RENAME TO nodes"));
  EXPECT_FALSE(rm) << "the node record was never removed";
  EXPECT_TRUE(db_->GetNode("hub2"));
}

TEST_F(StandaloneTest, ClusterSettingsPrepareCommitAndReaddress) {
  auto all = Call("ClusterConfigGet");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE((*all)["values"].empty());
  EXPECT_EQ((*all)["version"], 0);

  // A dynamic key commits on the driver's second pass.
  auto prep = Call("ClusterConfigSet",
                   {{"key", "TARNVELLE_EXIT_DEFAULT"}, {"value", "allow"}, {"prepare", true}});
  ASSERT_TRUE(prep) << prep.error().text();
  EXPECT_EQ((*prep)["message"],
            "TARNVELLE_EXIT_DEFAULT подготовлен (категория dynamic); применение автоматическое");
  ASSERT_TRUE(srv_->ClusterConfigTick());
  EXPECT_EQ(*db_->MetaGet("cluster_config.TARNVELLE_EXIT_DEFAULT"), "");
  ASSERT_TRUE(srv_->ClusterConfigTick());
  EXPECT_EQ(*db_->MetaGet("cluster_config.TARNVELLE_EXIT_DEFAULT"), "allow");
  EXPECT_EQ(srv_->clusterConfigFetchValues().version, 1u);

  // The subnet must hold every hub and spoke; the commit re-addresses them in one batch.
  ASSERT_TRUE(Call("ClusterConfigSet",
                   {{"key", "TARNVELLE_WG_SUBNET"}, {"value", "10.20.0.0/30"}, {"prepare", true}}));
  auto other = Call("ClusterConfigSet", {{"key", "TARNVELLE_DOMAIN"}, {"value", "x"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "cluster config: подготовлен другой ключ (TARNVELLE_WG_SUBNET), коммитьте его");
  // A prepare of another key replaces the pending one whole: the earlier value is no longer
  // offered to the nodes, which acknowledge one key at a time and could stage it instead.
  ASSERT_TRUE(Call("ClusterConfigSet",
                   {{"key", "TARNVELLE_DOMAIN"}, {"value", "corp"}, {"prepare", true}}));
  ASSERT_TRUE(Call("ClusterConfigSet",
                   {{"key", "TARNVELLE_WG_SUBNET"}, {"value", "10.20.0.0/30"}, {"prepare", true}}));
  EXPECT_EQ(*db_->MetaGet("cluster_config.TARNVELLE_DOMAIN.next"), "");
  auto pending = Call("ClusterConfigGet");
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ((*pending)["next"], JSONMap({{"TARNVELLE_WG_SUBNET", "10.20.0.0/30"}}));
  auto small = Call("ClusterConfigSet", {{"key", "TARNVELLE_WG_SUBNET"}});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(),
            "cluster config: TARNVELLE_WG_SUBNET 10.20.0.0/30: подсеть вмещает 2 адресов, узлов 3 "
            "— commit отменён");
  EXPECT_EQ(db_->GetNode("hub1")->WGAddr, "");
  // The spoke's address is in its peer row too.
  auto sp1 = *db_->GetNode("sp1");
  sp1.WGAddr = "10.99.0.7";
  ASSERT_TRUE(db_->PutNode(sp1));
  db::Peer row;
  row.Scope = "sp1";
  row.Iface = "tarnvelle0";
  row.Name = "sp1";
  row.AllowedIPs = "10.99.0.7/32";
  row.State = "active";
  ASSERT_TRUE(db_->PutPeer(row));
  gen_->SetWGSubnet("10.99.0.0/24");
  ASSERT_TRUE(Call("ClusterConfigSet",
                   {{"key", "TARNVELLE_WG_SUBNET"}, {"value", "10.20.0.5/29"}, {"prepare", true}}));
  auto done = Call("ClusterConfigSet", {{"key", "TARNVELLE_WG_SUBNET"}});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ((*done)["message"], "TARNVELLE_WG_SUBNET=10.20.0.5/29 применён (version 2)");
  EXPECT_EQ(db_->GetNode("hub1")->WGAddr, "10.20.0.1");
  EXPECT_EQ(db_->GetNode("hub2")->WGAddr, "10.20.0.2");
  EXPECT_EQ(db_->GetNode("sp1")->WGAddr, "10.20.0.3");
  EXPECT_EQ(db_->ListPeers("sp1")->at(0).AllowedIPs, "10.20.0.3/32");
  // Everything that hands out addresses now works in the new subnet.
  EXPECT_EQ(srv_->WGSubnet(), "10.20.0.5/29");
  EXPECT_EQ(gen_->WGSubnet(), "10.20.0.5/29");
}

// A new subnet is committed with re-addressed copies of every node record; an operator's edit
// of a node that lands while it commits stays.
TEST_F(StandaloneTest, ReaddressingKeepsANodeEditMadeMeanwhile) {
  std::string last;  // the policy of the last edit that returned; a round may make none
  for (int round = 0; round < 10; ++round) {
    const std::string subnet = "10." + std::to_string(30 + round) + ".0.0/24";
    ASSERT_TRUE(Call("ClusterConfigSet",
                     {{"key", "TARNVELLE_WG_SUBNET"}, {"value", subnet}, {"prepare", true}}));
    std::atomic<bool> committed{false};
    std::thread edit([&] {
      for (int i = 0; !committed.load(); ++i) {
        const std::string policy = i % 2 == 0 ? "none" : "allow";
        if (srv_->admin().AdminPeerSetExitPolicy("sp1", policy)) last = policy;
      }
    });
    auto done = Call("ClusterConfigSet", {{"key", "TARNVELLE_WG_SUBNET"}});
    committed = true;
    edit.join();
    ASSERT_TRUE(done) << done.error().text();
    const auto sp1 = db_->GetNode("sp1");
    ASSERT_TRUE(sp1);
    EXPECT_EQ(sp1->WGAddr, "10." + std::to_string(30 + round) + ".0.3") << "round " << round;
    EXPECT_EQ(sp1->ExitPolicy, last) << "round " << round;
  }
}

TEST_F(StandaloneTest, HubJoinWritesItsRecordsAndTakesTheClusterParameters) {
  gen_->SetWGSubnet("10.99.0.0/24");
  auto h1 = *db_->GetNode("hub1");
  h1.WGAddr = "10.99.0.1";
  ASSERT_TRUE(db_->PutNode(h1));
  auto h2 = *db_->GetNode("hub2");
  h2.WGAddr = "10.99.0.2/32";
  ASSERT_TRUE(db_->PutNode(h2));
  db::Interface theirs;
  theirs.Node = "hub1";
  theirs.Iface = "tarnvelle0";
  theirs.Mode = "obfuscated";
  theirs.Obfuscation = R"({"jc":4})";
  ASSERT_TRUE(db_->UpsertInterface(theirs));

  // The join itself runs without Raft too; the invite is stored as a hub with Raft stores it.
  db::Invite inv;
  inv.Kind = "cluster";
  inv.Name = "hub9";
  inv.Role = "hub";
  inv.TokenHash = TokenHash("cluster", "secret9");
  inv.TTL = UnixSeconds() + 900;
  ASSERT_TRUE(db_->PutInvite(inv));
  v1::ClusterJoinRequest req;
  req.set_token("secret9");
  req.set_endpoint("192.0.2.9:9443");
  req.set_iface("tarnvelle4");
  req.set_obfuscation(R"({"jc":9})");
  req.set_awg_port(51835);
  req.set_plain_port(51834);
  CallInfo call;
  call.has_cert = true;
  call.pin = std::string(32, '9');
  // A WireGuard key that is no key is refused, and the invite stays good.
  req.set_wg_pub("wgpub9");
  auto refused = srv_->AdminClusterJoin(call, req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cluster join: wg_pub: wg: публичный ключ должен быть 32 байтами в стандартном "
            "base64 (44 символа)");
  EXPECT_FALSE(db_->GetNode("hub9"));
  const std::string wgpub9 = base::Base64Encode(std::string(32, '9'));
  req.set_wg_pub(wgpub9);
  const int64_t before = UnixSeconds();
  auto joined = srv_->AdminClusterJoin(call, req);
  ASSERT_TRUE(joined) << joined.error().text();

  auto n = db_->GetNode("hub9");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Role, "hub");
  EXPECT_EQ(n->WGAddr, "10.99.0.3");
  EXPECT_EQ(n->WGPub, wgpub9);
  EXPECT_EQ(n->PublicIP, "192.0.2.9");
  EXPECT_EQ(BytesView(n->IdentityPub), call.pin);
  auto ifaces = db_->ListInterfaces("hub9");
  ASSERT_TRUE(ifaces);
  ASSERT_EQ(ifaces->size(), 2u);
  for (const auto& i : *ifaces) {
    if (i.Mode == "obfuscated") {
      EXPECT_EQ(i.Iface, "tarnvelle4");
      EXPECT_EQ(i.ListenPort, 51835);
      EXPECT_EQ(i.Obfuscation, R"({"jc":4})") << "the cluster's parameters, not the joiner's";
    } else {
      EXPECT_EQ(i.Iface, "tarnvelle5");
      EXPECT_EQ(i.ListenPort, 51834);
    }
  }
  auto m = db_->GetClusterMember("hub9");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Accepted);
  EXPECT_EQ(m->Endpoint, "192.0.2.9:9443");
  EXPECT_EQ(joined->member_id(), "hub9");
  EXPECT_EQ(joined->wg_subnet(), "10.99.0.0/24");
  ASSERT_EQ(joined->members_size(), 2);
  for (const auto& e : joined->members()) EXPECT_GE(e.created_at(), before);
}

// A hub that joins while a rotation is prepared takes the next parameters too: the commit moves
// it along with the others, instead of leaving it alone on the parameters nobody else uses.
TEST_F(StandaloneTest, HubJoinDuringARotationMovesWithTheCommit) {
  gen_->SetWGSubnet("10.99.0.0/24");
  db::Interface theirs;
  theirs.Node = "hub1";
  theirs.Iface = "tarnvelle0";
  theirs.Mode = "obfuscated";
  theirs.Obfuscation = R"({"jc":4})";
  ASSERT_TRUE(db_->UpsertInterface(theirs));
  auto rotated = srv_->AdminObfuscationRotate({});
  ASSERT_TRUE(rotated) << rotated.error().text();

  db::Invite inv;
  inv.Kind = "cluster";
  inv.Name = "hub9";
  inv.Role = "hub";
  inv.TokenHash = TokenHash("cluster", "secret9");
  inv.TTL = UnixSeconds() + 900;
  ASSERT_TRUE(db_->PutInvite(inv));
  v1::ClusterJoinRequest req;
  req.set_token("secret9");
  req.set_endpoint("192.0.2.9:9443");
  req.set_awg_port(51835);
  CallInfo call;
  call.has_cert = true;
  call.pin = std::string(32, '9');
  auto joined = srv_->AdminClusterJoin(call, req);
  ASSERT_TRUE(joined) << joined.error().text();

  ASSERT_TRUE(srv_->ObfuscationTick());  // stamps the start
  ASSERT_TRUE(srv_->ObfuscationTick());  // every hub is staged: commits
  const auto h1 = db_->ListInterfaces("hub1");
  const auto h9 = db_->ListInterfaces("hub9");
  ASSERT_TRUE(h1 && !h1->empty() && h9 && !h9->empty());
  ASSERT_NE(h1->front().Obfuscation, R"({"jc":4})") << "the rotation was not committed";
  EXPECT_EQ(h9->front().Obfuscation, h1->front().Obfuscation);
  EXPECT_EQ(h9->front().ObfuscationNext, "");
}

}  // namespace
}  // namespace tarnvelle::api
