// `ForwardAdmin` and the Admin RPC over real TLS on 127.0.0.1 through the gRPC front: who may call
// what, the forms the listings take on the wire, and a follower passing changes to its leader.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "api/admin_fixture_test.h"
#include "api/front.h"
#include "db/node_settings.h"

namespace tarnvelle::api {
namespace {

using namespace admin_testing;
using namespace std::chrono_literals;
using nlohmann::json;

// The front's view of a profile: routing questions and the operations the tests reach.
class FrontProfile : public Profile {
 public:
  explicit FrontProfile(Site& p) : p_(p) {}
  base::Result<std::string> ClusterName() override { return std::string("default"); }
  bool PinKnown(std::string_view pin) override {
    CallInfo c;
    c.has_cert = true;
    c.pin = std::string(pin);
    auto admin = p_.store->MetaGet("admin.pin");
    return !p_.host->nodeByPin(c).first.empty() || (admin && *admin == pki::PinHex(pin));
  }
  bool IsMember(std::string_view) override { return false; }
  std::optional<InviteView> FindInvite(std::string_view) override { return std::nullopt; }
  base::Result<v1::AdminForwardResponse> ForwardAdmin(const CallInfo& call,
                                                      const v1::AdminForwardRequest& req) override {
    return p_.admin->ForwardAdmin(call, req);
  }
  base::Result<v1::ListNodesResponse> ListNodes(const CallInfo& call,
                                                const v1::ListNodesRequest& req) override {
    return p_.admin->ListNodes(call, req);
  }
  base::Result<v1::NetworkStatusResponse> NetworkStatus(
      const CallInfo& call, const v1::NetworkStatusRequest& req) override {
    return p_.admin->NetworkStatus(call, req);
  }
  base::Result<v1::SetSettingsResponse> SetSelfSettings(
      const CallInfo& call, const v1::SetSelfSettingsRequest& req) override {
    return p_.admin->SetSelfSettings(call, req);
  }
  base::Result<v1::RemoveNodeResponse> RemoveNode(const CallInfo& call,
                                                  const v1::RemoveNodeRequest& req) override {
    return p_.admin->RemoveNode(call, req);
  }

 private:
  Site& p_;
};

// A served front on 127.0.0.1 with one profile.
class Served {
 public:
  Served(Site& p, const pki::Identity& server_id) : server_id_(server_id) {
    front_.AddProfile(std::make_shared<FrontProfile>(p));
    serving_ = std::async(std::launch::async, [this] {
      return front_.Serve("127.0.0.1:0", ServerCredentials(server_id_));
    });
    addr = front_.WaitAddr(10s);
  }
  ~Served() {
    front_.Stop();
    serving_.wait();
  }
  std::unique_ptr<Client> Dial(const pki::Identity& id) {
    auto c = DialPinned(addr, pki::PinHex(PinOf(server_id_)), id);
    EXPECT_TRUE(c) << c.error().text();
    (*c)->SetCluster("default");
    return std::move(*c);
  }
  std::string addr;

 private:
  const pki::Identity& server_id_;
  MultiServer front_;
  std::future<base::Status> serving_;
};

// Forwards one operation as `id` and answers the result text or the error text.
std::string Forward(Client& c, const std::string& method, const std::string& args = "",
                    const std::string& pat = "") {
  v1::AdminForwardRequest req;
  req.set_method(method);
  req.set_args_json(args);
  req.set_pat(pat);
  auto r = c.Call(base::Context::Background().WithTimeout(10s), &v1::Node::Stub::ForwardAdmin, req);
  return r ? r->result_json() : "error: " + r.error().text();
}

TEST_F(AdminTest, ForwardAdminAccessMatrixOverTLS) {
  auto server_id = *pki::Generate("front");
  Served front(*p_, server_id);
  ASSERT_FALSE(front.addr.empty());
  auto spoke = front.Dial(spoke_id_);
  auto hub = front.Dial(hub_id_);
  auto adm = front.Dial(admin_id_);
  // A removed spoke: its record, and so its pin, stays until the clean-up deletes it.
  auto gone_id = *pki::Generate("s9");
  db::Node s9 = NodeRec("s9", "spoke", "10.77.0.9/16");
  s9.IdentityPub = BytesOf(PinOf(gone_id));
  Put(store(), s9);
  ASSERT_TRUE(store().MarkRemoved("s9"));
  auto gone = front.Dial(gone_id);
  // An observer forwards what its operator ran on its own socket while another member leads.
  auto observer_id = *pki::Generate("o1");
  db::Node o1 = NodeRec("o1", "observer", "");
  o1.IdentityPub = BytesOf(PinOf(observer_id));
  Put(store(), o1);
  auto observer = front.Dial(observer_id);
  // A blocked observer keeps its record and pin, not the administrator's rights.
  auto blocked_id = *pki::Generate("o2");
  db::Node o2 = NodeRec("o2", "observer", "");
  o2.IdentityPub = BytesOf(PinOf(blocked_id));
  o2.Enabled = false;
  Put(store(), o2);
  auto blocked = front.Dial(blocked_id);

  // Tokens: a valid one and one that expired.
  auto valid = admin().AdminAuthIssue([] {
    v1::AuthIssueRequest r;
    r.set_name("ops");
    return r;
  }());
  ASSERT_TRUE(valid);
  db::PAT old;
  old.Name = "old";
  old.TokenHash = TokenHash("pat", "expired-token");
  old.TTL = Now() - 10;
  ASSERT_TRUE(store().PutPAT(old));

  const std::string block_s1 = R"({"name":"s1"})";
  const std::string spoke_not_admin =
      R"(spki: узел "s1" (role=spoke) не админ (нужен hub или PAT))";
  const std::string s9_removed = R"(spki: узел "s9" удалён из кластера)";
  struct Case {
    const char* why;
    Client* who;
    std::string method, args, pat;
    std::string want;  // "error: ..." or a prefix of the result
  } cases[] = {
      {"read-only needs only the node check", spoke.get(), "ListNodes", "", "", "{\"nodes\":["},
      {"a token with a read-only operation is not examined", spoke.get(), "ListNodes", "",
       "expired-token", "{\"nodes\":["},
      {"other operations need a token or the administrator", spoke.get(), "PeerBlock", block_s1, "",
       "error: " + spoke_not_admin},
      {"an expired token is refused", spoke.get(), "PeerBlock", block_s1, "expired-token",
       "error: auth: PAT истёк"},
      {"a valid token lets a spoke through", spoke.get(), "PeerUnblock", block_s1, valid->token(),
       R"({"ok":true})"},
      {"an observer needs no token", observer.get(), "PeerUnblock", block_s1, "", R"({"ok":true})"},
      {"a blocked observer is no administrator", blocked.get(), "PeerUnblock", block_s1, "",
       R"(error: spki: узел "o2" (role=observer) не админ (нужен hub или PAT))"},
      {"a hub needs no token", hub.get(), "PeerBlock", block_s1, "", R"({"ok":true})"},
      {"AuthIssue refuses any token", hub.get(), "AuthIssue", R"({"name":"x"})", valid->token(),
       "error: auth AuthIssue: только на сервере (hub), PAT не принимается"},
      {"AuthRevoke from a spoke", spoke.get(), "AuthRevoke", R"({"name":"ops"})", "",
       "error: auth AuthRevoke: только на сервере (hub): " + spoke_not_admin},
      {"AuthIssue from a hub", hub.get(), "AuthIssue", R"({"name":"ci","ttl":60})", "",
       "{\"token\":"},
      {"AuthIssue from an observer", observer.get(), "AuthIssue", R"({"name":"ci2"})", "",
       "{\"token\":"},
      {"the administrator's certificate is no node", adm.get(), "ListNodes", "", "",
       "error: spki: пин не найден в БД"},
      {"unknown names fail in the table", hub.get(), "listnodes", "", "",
       "error: forward_admin: неизвестный метод \"listnodes\""},
      {"unknown names from a spoke fail the check first", spoke.get(), "listnodes", "", "",
       "error: " + spoke_not_admin},
      {"arguments must be an object", hub.get(), "PeerBlock", "[]", "",
       "error: forward: args_json: "},
      {"a spoke removing itself needs no token", spoke.get(), "ClusterRemove", R"({"name":"s1"})",
       "", "{}"},
      {"a broken self-removal is no self-removal", spoke.get(), "ClusterRemove", "{name:s1}", "",
       "error: " + spoke_not_admin},
      {"removing another node is no self-removal", spoke.get(), "ClusterRemove", R"({"name":"h1"})",
       "", "error: " + spoke_not_admin},
      {"the removal notice is refused from a spoke", spoke.get(), "ClusterRemovedNotify", "", "",
       "error: spki: пин не найден в БД"},
      {"the removal notice from a hub answers empty", hub.get(), "ClusterRemovedNotify", "", "",
       ""},
      {"a removed node reads nothing", gone.get(), "NetworkStatus", "", "", "error: " + s9_removed},
      {"a removed node gets nothing done with a token", gone.get(), "PeerUnblock", block_s1,
       valid->token(), "error: " + s9_removed},
  };
  for (const auto& c : cases) {
    std::string got = Forward(*c.who, c.method, c.args, c.pat);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.why;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.why << "\n got: " << got;
    }
  }
  EXPECT_EQ(host().removed_notices, 1);
  EXPECT_EQ(host().cluster_removed, std::vector<std::string>{"s1"});
  EXPECT_FALSE(store().GetNode("s1")->Enabled) << "the hub's block is the last change";
  EXPECT_TRUE(store().GetPATByName("ci")) << "AuthIssue from a hub stored its token";
  EXPECT_TRUE(store().GetPATByName("ci2")) << "and from an observer";

  // The administrator's certificate passes the Admin RPC's own administrator check.
  auto st = adm->Call(base::Context::Background().WithTimeout(10s), &v1::Admin::Stub::NetworkStatus,
                      v1::NetworkStatusRequest());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->nodes_size(), 5);  // h1, o1, o2, s1 and the removed s9
  auto refused = spoke->Call(base::Context::Background().WithTimeout(10s),
                             &v1::Admin::Stub::NetworkStatus, v1::NetworkStatusRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), spoke_not_admin);
  // The listing the node check alone lets through is not a removed node's either.
  auto listed = gone->Call(base::Context::Background().WithTimeout(10s),
                           &v1::Admin::Stub::ListNodes, v1::ListNodesRequest());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), s9_removed);
}

TEST_F(AdminTest, ListingAndStatusFormsOverTLS) {
  auto server_id = *pki::Generate("front");
  Served front(*p_, server_id);
  auto spoke = front.Dial(spoke_id_);
  db::Status self;
  self.Peer = "node:s1";
  self.Version = "1.0";
  self.HubRtt = 1.5;
  self.ExitActive = "h1";
  ASSERT_TRUE(store().PutStatus(self));
  json list = json::parse(Forward(*spoke, "ListNodes"));
  ASSERT_EQ(list["nodes"].size(), 2u);
  const json& h1 = list["nodes"][0];
  const json& s1 = list["nodes"][1];
  EXPECT_EQ(h1["endpoint"], "203.0.113.5:7443");
  EXPECT_EQ(h1["leader"], true);
  EXPECT_EQ(h1["offline"], true) << "never reported";
  EXPECT_EQ(s1["wg_addr"], "10.77.0.5");
  EXPECT_EQ(s1["local"], true) << "the caller's own node";
  EXPECT_EQ(h1["local"], false);
  EXPECT_EQ(s1["offline"], false);
  EXPECT_EQ(s1["version"], "1.0");
  EXPECT_EQ(s1["hub_rtt"], 1.5);
  EXPECT_EQ(s1["profile_enabled"], "true");
  json status = json::parse(Forward(*spoke, "NetworkStatus"));
  const json& ss1 = status["nodes"][1];
  EXPECT_EQ(ss1.size(), 17u) << ss1.dump();
  EXPECT_EQ(ss1["wg_addr"], "10.77.0.5/16");
  EXPECT_EQ(ss1["exit_active"], "h1");
  EXPECT_EQ(ss1["endpoint_candidates"], json::array());
}

TEST_F(AdminTest, FollowerPassesChangesToTheLeader) {
  // The leader: this fixture's profile, serving on 127.0.0.1 with a leading Raft stand-in.
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", true, "h1"));
  auto leader_id = *pki::Generate("h1-front");
  Served leader(*p_, leader_id);

  // The follower: its own store with the same nodes, a Raft stand-in following h1.
  TempDir fdir;
  Site follower(fdir, "state.db");
  auto h2_id = *pki::Generate("h2");
  for (const auto& n : host().Nodes()) {
    auto full = store().GetNode(n.Name);
    Put(*follower.store, *full);
  }
  db::Node h2 = NodeRec("h2", "hub", "10.77.0.2/16");
  h2.IdentityPub = BytesOf(PinOf(h2_id));
  Put(*follower.store, h2);
  Put(store(), h2);
  follower.host->SetRaft(std::make_shared<FakeRaft>(follower.store.get(), "h2", false, "h1"));
  follower.host->identity = &h2_id;
  follower.host->leader_addr = leader.addr;
  follower.host->leader_pin = PinOf(leader_id);
  auto follower_id = *pki::Generate("h2-front");
  Served served(follower, follower_id);
  auto spoke = served.Dial(spoke_id_);

  std::string got = Forward(*spoke, "PeerInvite", R"({"name":"newbie"})", "");
  EXPECT_EQ(got.rfind("error", 0), 0u) << "a spoke without token is refused on the follower";
  auto pat = admin().AdminAuthIssue([] {
    v1::AuthIssueRequest r;
    r.set_name("ops");
    return r;
  }());
  // The token lives in the leader's store; the follower's check needs its own copy, which
  // replication would have brought.
  ASSERT_TRUE(follower.store->PutPAT(*store().GetPATByName("ops")));
  got = Forward(*spoke, "PeerInvite", R"({"name":"newbie"})", pat->token());
  ASSERT_TRUE(got.starts_with("{\"token\":\"tarnvelled:peer:v1:")) << got;
  auto invites = store().ListInvites();
  ASSERT_EQ(invites->size(), 1u);
  EXPECT_EQ((*invites)[0].Name, "newbie");
  EXPECT_TRUE(follower.store->ListInvites()->empty()) << "the follower wrote nothing itself";

  // Read-only operations stay on the follower.
  EXPECT_TRUE(Forward(*spoke, "Dns").starts_with("{\"internal_domain\":"));

  // Without a known leader the call fails before anything is written.
  follower.host->leader_addr.clear();
  got = Forward(*spoke, "PeerInvite", R"({"name":"other"})", pat->token());
  EXPECT_EQ(got, "error: forward to leader: нет лидера");
  EXPECT_EQ(store().ListInvites()->size(), 1u);

  // The node settings a node changes itself go to the leader too.
  follower.host->leader_addr = leader.addr;
  CallInfo as_spoke = CallerOf(spoke_id_);
  v1::SetSelfSettingsRequest self;
  self.set_exit_use("off");
  auto set = follower.admin->SetSelfSettings(as_spoke, self);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->exit_use(), "off");
  EXPECT_EQ(db::ParseNodeSettings(store().GetNode("s1")->NodeSettings)->Get("exit_use")->Value,
            "off");

  // A spoke leaving asks the hub it talks to for its own removal, which the leader carries out.
  v1::RemoveNodeRequest rm;
  rm.set_name("s1");
  auto removed = follower.admin->RemoveNode(as_spoke, rm);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(store().GetNode("s1")->Removed);
  EXPECT_FALSE(store().GetNode("s1")->Enabled);
  rm.set_name("h1");
  EXPECT_EQ(ErrText(follower.admin->RemoveNode(as_spoke, rm)),
            R"(spki: узел "s1" (role=spoke) не админ (нужен hub или PAT))")
      << "another node's removal is checked on the follower before it goes on";
}

}  // namespace
}  // namespace tarnvelle::api
