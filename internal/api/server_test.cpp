// The hub service's caller checks, hub selection and coordination helpers over a real state.db,
// with calls built by hand (no network).
#include "api/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>

#include "api/invite.h"
#include "api/lagging_leader_test.h"
#include "base/base64.h"
#include "cluster/ops.h"
#include "dataplane/obfs.h"
#include "db/db.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

namespace fs = std::filesystem;

db::Bytes Pin(char c) { return db::Bytes(32, uint8_t(c)); }

CallInfo Caller(char c) {
  CallInfo call;
  call.has_cert = true;
  call.pin = std::string(32, c);
  return call;
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() /
           ("tv-server-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_);
    auto store = db::DB::Open((dir_ / "state.db").string());
    ASSERT_TRUE(store) << store.error().text();
    db_ = std::move(*store);
    gen_ = std::make_unique<topo::Generator>(db_.get());
    srv_ = std::make_unique<Server>(db_.get(), gen_.get());
  }
  void TearDown() override {
    srv_.reset();
    gen_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  db::Node& Add(std::string name, std::string role, char pin, bool enabled = true) {
    db::Node n;
    n.Name = std::move(name);
    n.Role = std::move(role);
    n.Enabled = enabled;
    n.IdentityPub = Pin(pin);
    EXPECT_TRUE(db_->PutNode(n));
    nodes_.push_back(n);
    return nodes_.back();
  }
  void Put(const db::Node& n) {
    db::Node copy = n;
    ASSERT_TRUE(db_->PutNode(copy));
  }

  fs::path dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<topo::Generator> gen_;
  std::unique_ptr<Server> srv_;
  std::deque<db::Node> nodes_;
};

TEST_F(ServerFixture, CallerChecksFollowTheAuthorisationMatrix) {
  Add("hub1", "hub", 'h');
  Add("obs1", "observer", 'o');
  Add("sp1", "spoke", 's');
  auto& rotated = Add("sp2", "spoke", 'n');
  rotated.PrevIdentityPub = Pin('p');  // previous pin, still in grace
  rotated.IdentityGraceUntil = UnixSeconds() + 60;
  Put(rotated);
  auto& expired = Add("sp3", "spoke", 'N');
  expired.PrevIdentityPub = Pin('x');  // previous pin whose grace ended
  expired.IdentityGraceUntil = UnixSeconds();
  Put(expired);
  Add("hub9", "hub", 'r', /*enabled=*/false);
  auto& removed = Add("hub8", "hub", 'R');
  removed.Removed = true;
  Put(removed);
  db::ClusterMember m;
  m.Name = "obs2";
  m.IdentityPub = Pin('m');
  m.Roles = "observer";
  ASSERT_TRUE(db_->PutClusterMember(m));
  ASSERT_TRUE(db_->MetaSet("admin.pin", std::string(64, '6')));  // hex of 32 bytes 'f'

  const std::string notFound = "spki: пин не найден в БД";
  struct Case {
    const char* who;
    CallInfo call;
    std::string node;   // authorizeNode
    std::string admin;  // authorize
    bool known;         // pinKnown
  } cases[] = {
      {"no certificate", CallInfo{}, "spki: нет клиентского сертификата",
       "spki: нет клиентского сертификата", false},
      {"administrator identity", Caller('f'), notFound, "", true},
      {"hub", Caller('h'), "", "", true},
      {"observer", Caller('o'), "",
       "spki: узел \"obs1\" (role=observer) не админ (нужен hub или PAT)", true},
      {"spoke", Caller('s'), "", "spki: узел \"sp1\" (role=spoke) не админ (нужен hub или PAT)",
       true},
      {"previous pin in grace", Caller('p'), "",
       "spki: узел \"sp2\" (role=spoke) не админ (нужен hub или PAT)", true},
      {"previous pin after grace", Caller('x'), notFound, notFound, false},
      {"member without node", Caller('m'), "", notFound, true},
      {"disabled hub", Caller('r'), "",
       "spki: узел \"hub9\" (role=hub) не админ (нужен hub или PAT)", true},
      {"removed hub", Caller('R'), "",
       "spki: узел \"hub8\" (role=hub) не админ (нужен hub или PAT)", true},
      {"stranger", Caller('z'), notFound, notFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto node = srv_->authorizeNode(c.call);
    EXPECT_EQ(node ? "" : node.error().text(), c.node);
    auto admin = srv_->authorize(c.call);
    EXPECT_EQ(admin ? "" : admin.error().text(), c.admin);
    if (c.call.has_cert) EXPECT_EQ(srv_->pinKnown(c.call.pin), c.known);
  }
  EXPECT_EQ(srv_->nodeByPin(Caller('p')), std::make_pair(std::string("sp2"), std::string("spoke")));
  EXPECT_EQ(srv_->nodeByPin(Caller('m')),
            std::make_pair(std::string("obs2"), std::string("observer")));
  EXPECT_EQ(srv_->nodeByPin(Caller('z')), std::make_pair(std::string(), std::string()));
}

TEST_F(ServerFixture, PersonalAccessTokens) {
  auto put = [&](const std::string& name, const std::string& token, int64_t ttl, bool revoked) {
    db::PAT p;
    p.Name = name;
    p.TokenHash = TokenHash("pat", token);
    p.TTL = ttl;
    p.Revoked = revoked;
    ASSERT_TRUE(db_->PutPAT(p));
  };
  put("forever", "t0", 0, false);
  put("now", "t1", UnixSeconds() + 1, false);
  put("past", "t2", UnixSeconds() - 5, false);
  put("revoked", "t3", 0, true);
  struct Case {
    std::string token, want;
  } cases[] = {
      {"t0", ""},
      {"t1", ""},
      {"t2", "auth: PAT истёк"},
      {"t3", "auth: PAT отозван"},
      {"nope", "auth: PAT недействителен"},
      {"", "auth: пустой PAT"},
  };
  for (const auto& c : cases) {
    auto st = srv_->authorizePAT(c.token);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.token;
  }
}

TEST_F(ServerFixture, MasterAndServingHub) {
  Add("a-hub", "hub", '1', /*enabled=*/false);
  Add("b-hub", "hub", '2');
  Add("c-hub", "hub", '3');
  auto& sp = Add("sp1", "spoke", '4');
  // Without Raft the master is the first enabled hub; a disabled hub never is.
  EXPECT_EQ(srv_->masterNode(), "b-hub");
  EXPECT_EQ(srv_->selfName(), "a-hub");  // first hub record, enabled or not
  EXPECT_TRUE(srv_->IsLeader());

  // A recorded primary hub that is enabled serves the spoke.
  sp.PrimaryHub = "c-hub";
  Put(sp);
  EXPECT_EQ(srv_->primaryHubFor(*db_->ReadMirror().value(), "sp1"), "c-hub");
  // A disabled primary hub: this hub ("a-hub", disabled) cannot serve, so the master does.
  sp.PrimaryHub = "a-hub";
  Put(sp);
  const auto m = db_->ReadMirror().value();
  EXPECT_EQ(srv_->primaryHubFor(*m, "sp1"), "b-hub");
  const db::Node* hub = srv_->findHubFor(*m, "sp1");
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->Name, "b-hub");

  // The control endpoint falls back to the generator's address, then to loopback and 9443.
  db::Node bare;
  EXPECT_EQ(srv_->nodeControlEp(bare), "127.0.0.1:9443");
  srv_->SetControlPort(7443);
  bare.PublicIP = "192.0.2.4";
  EXPECT_EQ(srv_->nodeControlEp(bare), "192.0.2.4:7443");
  EXPECT_EQ(srv_->hubAddr(), "127.0.0.1:7443");
}

TEST_F(ServerFixture, CoordinationHelpers) {
  EXPECT_EQ(srv_->DataplaneEpoch(), 0u);
  ASSERT_TRUE(srv_->BumpDataplaneEpoch());
  EXPECT_EQ(*db_->MetaGet("dataplane.epoch"), "1");
  ASSERT_TRUE(db_->MetaSet("dataplane.epoch", "7x"));
  EXPECT_EQ(srv_->DataplaneEpoch(), 7u);
  ASSERT_TRUE(srv_->BumpDataplaneEpoch());
  EXPECT_EQ(srv_->DataplaneEpoch(), 8u);

  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(srv_->capFalseStrike("h")) << i;
  EXPECT_TRUE(srv_->capFalseStrike("h"));
  srv_->capFalseClear("h");
  EXPECT_FALSE(srv_->capFalseStrike("h"));

  auto& hub = Add("hub1", "hub", 'h');
  hub.PublicIP = "198.51.100.1";
  Put(hub);
  const std::vector<std::string> reported = {"198.51.100.1:5000", "127.0.0.1:5000", "10.0.0.5:1",
                                             "10.0.0.5:1", "10.0.0.6:1"};
  const auto records = db_->ReadMirror().value();
  EXPECT_EQ(srv_->mergeKeepExternal(*records, reported, "203.0.113.1:9"),
            (std::vector<std::string>{"10.0.0.5:1", "10.0.0.6:1", "203.0.113.1:9"}));
  // The observed endpoint is not added when a kept candidate shares its host.
  EXPECT_EQ(srv_->mergeKeepExternal(*records, {"203.0.113.1:1"}, "203.0.113.1:9"),
            (std::vector<std::string>{"203.0.113.1:1"}));

  srv_->SetNode(nullptr, dir_.string(), "hub1");
  srv_->SetChainsCapable(true);
  EXPECT_TRUE(db_->GetNode("hub1")->ChainsCapable);
  // A leg key that is no WireGuard key is never published.
  srv_->SetLegPub("leg-key");
  EXPECT_EQ(db_->GetNode("hub1")->LegPub, "");
  const std::string leg = base::Base64Encode(std::string(32, 'l'));
  srv_->SetLegPub(leg);
  EXPECT_EQ(db_->GetNode("hub1")->LegPub, leg);
}

TEST_F(ServerFixture, AnswersWhatTheAdministrativeOperationsAsk) {
  EXPECT_FALSE(srv_->runClusterRemovedNotify());
  int removed = 0;
  srv_->SetClusterRemovedNotify([&] { ++removed; });
  EXPECT_TRUE(srv_->runClusterRemovedNotify());
  EXPECT_EQ(removed, 1);

  Add("hub1", "hub", 'h');
  EXPECT_FALSE(srv_->hubObfuscation("hub1"));  // no interface row
  auto params = dataplane::GenerateObfuscation();
  ASSERT_TRUE(params);
  db::Interface i;
  i.Node = "hub1";
  i.Iface = "tarnvelle0";
  i.Mode = "obfuscated";
  i.Obfuscation = dataplane::ObfuscationToJSON(*params);
  ASSERT_TRUE(db_->UpsertInterface(i));
  auto got = srv_->hubObfuscation("hub1");
  ASSERT_TRUE(got);
  EXPECT_EQ(dataplane::ObfuscationToJSON(*got), i.Obfuscation);
  i.Obfuscation = "{broken";
  ASSERT_TRUE(db_->UpsertInterface(i));
  EXPECT_FALSE(srv_->hubObfuscation("hub1"));
}

TEST_F(ServerFixture, ChainApplicationReportsKeepTheLatestPerHubAndSpoke) {
  v1::ChainApplied a, b, c;
  a.set_spoke("sp1");
  a.set_next("x1");
  b.set_spoke("sp1");
  b.set_next("x2");
  c.set_spoke("sp1");
  c.set_next("y1");
  srv_->chainApp().store("hub1", a);
  const auto before = srv_->chainApp().snapshot();
  srv_->chainApp().store("hub1", b);
  srv_->chainApp().store("hub2", c);
  const auto after = srv_->chainApp().snapshot();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before.at("hub1/sp1").next(), "x1");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at("hub1/sp1").next(), "x2");
  EXPECT_EQ(after.at("hub2/sp1").next(), "y1");
}

// The Admin RPCs of the real hub service reach its administrative operations, with the
// service's own caller checks.
TEST_F(ServerFixture, AdminCallsReachTheOperationsThroughTheServer) {
  Add("hub1", "hub", 'h');
  Add("sp1", "spoke", 's');

  v1::AuthIssueRequest issue;
  issue.set_name("ops");
  auto token = srv_->AuthIssue(Caller('h'), issue);
  ASSERT_TRUE(token) << token.error().text();
  ASSERT_FALSE(token->token().empty());

  auto forward = [&](char who, std::string method, std::string args, std::string pat) {
    v1::AdminForwardRequest req;
    req.set_method(std::move(method));
    req.set_args_json(std::move(args));
    req.set_pat(std::move(pat));
    auto r = srv_->ForwardAdmin(Caller(who), req);
    return r ? r->result_json() : "error: " + r.error().text();
  };
  const std::string block = R"({"name":"sp1"})";
  EXPECT_TRUE(forward('s', "ListNodes", "", "").starts_with("{\"nodes\":["));
  EXPECT_EQ(forward('s', "PeerBlock", block, ""),
            "error: spki: узел \"sp1\" (role=spoke) не админ (нужен hub или PAT)");
  EXPECT_EQ(forward('s', "PeerBlock", block, token->token()), R"({"ok":true})");
  EXPECT_FALSE(db_->GetNode("sp1")->Enabled);
  EXPECT_TRUE(forward('h', "AuthIssue", R"({"name":"x"})", token->token()).starts_with("error: "));
  EXPECT_EQ(forward('z', "ListNodes", "", ""), "error: spki: пин не найден в БД");

  auto nodes = srv_->ListNodes(Caller('s'), v1::ListNodesRequest());
  ASSERT_TRUE(nodes) << nodes.error().text();
  EXPECT_EQ(nodes->nodes_size(), 2);
  auto list = srv_->AuthList(Caller('s'), v1::AuthListRequest());
  EXPECT_FALSE(list) << "listing tokens needs the administrator";
  list = srv_->AuthList(Caller('h'), v1::AuthListRequest());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->pats_size(), 1);
}

// A leader elected with a committed entry it has not applied yet: an edit that reads a node
// record from its store and writes it back whole would be applied after that entry and undo it.
// The edit is refused until the store has caught up, and then keeps both changes.
TEST_F(ServerFixture, ALeaderEditsNoRecordBeforeItsStoreHasCaughtUpWithItsLog) {
  struct Case {
    std::string method, args;
    std::function<bool(const db::Node&)> edited;
  };
  const std::vector<Case> cases = {
      {"PeerBlock", R"({"name":"sp1"})", [](const db::Node& n) { return !n.Enabled; }},
      {"NodeSetExitNode", R"({"name":"sp1","enable":true})",
       [](const db::Node& n) { return n.ExitNode; }},
      {"PeerSetExitPolicy", R"({"name":"sp1","policy":"none"})",
       [](const db::Node& n) { return n.ExitPolicy == "none"; }},
  };
  Add("h1", "hub", 'h');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Add("sp1", "spoke", 's');
    // The previous leader moved the spoke to another hub; this one has not applied that yet.
    cluster::Ops moved;
    moved.Op = "node_upsert";
    moved.Node = *db_->GetNode("sp1");
    moved.Node->PrimaryHub = "h2";
    auto leader = std::make_shared<testing::LaggingLeader>(db_.get(), std::vector{moved});
    srv_->SetCluster(leader);
    v1::AdminForwardRequest req;
    req.set_method(c.method);
    req.set_args_json(c.args);

    EXPECT_FALSE(srv_->ForwardAdmin(Caller('h'), req)) << "refused before the store caught up";
    leader->CatchUp();
    auto late = srv_->ForwardAdmin(Caller('h'), req);
    ASSERT_TRUE(late) << late.error().text();
    const db::Node n = *db_->GetNode("sp1");
    EXPECT_TRUE(c.edited(n));
    EXPECT_EQ(n.PrimaryHub, "h2") << "the change committed under the previous leader holds";
  }
}

}  // namespace
}  // namespace tarnvelle::api
