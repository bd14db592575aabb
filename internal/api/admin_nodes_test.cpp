// Node listing and network status over a real state store, and the administration of single node
// records: removal, renaming, blocking, endpoints, exit policy and filtered networks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "api/admin_fixture_test.h"
#include "db/node_settings.h"

namespace tarnvelle::api {
namespace {

using namespace admin_testing;

// --- Node listing and status ----------------------------------------------------------------

TEST_F(AdminTest, ListingLivenessAndRemovedNodes) {
  db::Node s2 = NodeRec("s2", "spoke", "10.77.0.6/16");
  Put(store(), s2);
  db::Node gone = NodeRec("gone", "spoke", "10.77.0.7/16");
  Put(store(), gone);
  ASSERT_TRUE(store().MarkRemoved("gone"));
  db::Status observed;  // a hub's view of s2's key; s2 itself never reported
  observed.Peer = s2.WGPub;
  ASSERT_TRUE(store().PutStatusAt(
      observed, base::FormatRFC3339(base::Time(base::Clock::now()) - std::chrono::seconds(100))));
  db::Status bad;
  bad.Peer = "node:s1";
  ASSERT_TRUE(store().PutStatusAt(bad, "not a time"));

  unsetenv("TARNVELLE_OFFLINE_S");
  auto r = admin().AdminListNodes("");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->nodes_size(), 3) << "the removed node is not listed";
  const auto& s1 = r->nodes(1);
  const auto& s2info = r->nodes(2);
  EXPECT_FALSE(s1.offline()) << "an unreadable report time counts as now";
  EXPECT_NEAR(s2info.last_seen(), Now() - 100, 2);
  EXPECT_TRUE(s2info.offline());
  for (const auto& n : r->nodes()) EXPECT_FALSE(n.local());

  setenv("TARNVELLE_OFFLINE_S", "120", 1);
  EXPECT_FALSE(admin().AdminListNodes("")->nodes(2).offline());
  for (const char* bad_value : {"0", "-5", "abc"}) {
    setenv("TARNVELLE_OFFLINE_S", bad_value, 1);
    EXPECT_EQ(nodeOfflineAfterS(), 60) << bad_value;
  }
  unsetenv("TARNVELLE_OFFLINE_S");

  auto status = admin().AdminNetworkStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->nodes_size(), 4) << "the removed node is in the status";
}

TEST_F(AdminTest, ListingsFollowEveryWriteLikeAFreshRead) {
  using Write = std::function<void()>;
  const std::pair<const char*, Write> writes[] = {
      {"node added", [&] { Put(store(), NodeRec("s2", "spoke", "10.77.0.6/16")); }},
      {"node changed", [&] { ASSERT_TRUE(store().SetNodeEndpoint("s1", "198.51.100.9:1")); }},
      {"own report", [&] { ASSERT_TRUE(store().PutStatus({.Peer = "node:s1", .Version = "2"})); }},
      {"node renamed", [&] { ASSERT_TRUE(store().RenameNode("s2", "s3")); }},
      {"another process",
       [&] {
         db::testing::RawExec(dir_.File("state.db"),
                              "UPDATE nodes SET exit_node = 1 WHERE name = 'h1'; "
                              "UPDATE status SET rx = 77 WHERE peer = 'node:s1'");
       }},
      {"rolled back",
       [&] {
         ASSERT_FALSE(store().InTx([](db::DB& d) -> base::Status {
           if (auto st = d.SetNodeEnabled("s1", false); !st) return st;
           return base::Fail("abandoned");
         }));
       }},
      {"node deleted", [&] { ASSERT_TRUE(store().DeleteNode("s3")); }},
  };
  ASSERT_TRUE(admin().AdminListNodes(""));  // the copy in memory is taken before the writes
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    write();
    Site fresh(dir_, "state.db");  // reads every row from the file
    auto nodes = admin().AdminListNodes(""), want_nodes = fresh.admin->AdminListNodes("");
    auto status = admin().AdminNetworkStatus(), want_status = fresh.admin->AdminNetworkStatus();
    ASSERT_TRUE(nodes && want_nodes && status && want_status);
    EXPECT_EQ(nodes->DebugString(), want_nodes->DebugString());
    EXPECT_EQ(status->DebugString(), want_status->DebugString());
  }
}

// --- Node administration ---------------------------------------------------------------------

TEST_F(AdminTest, RemoveRenameBlock) {
  v1::RemoveNodeRequest rm;
  rm.set_name("h1");
  EXPECT_EQ(ErrText(admin().AdminRemoveNode(rm)),
            "peers remove: \"h1\" — hub, серверный узел; удаляйте через cluster remove (или "
            "cluster leave на самом узле)");
  EXPECT_TRUE(host().batches.empty());
  rm.set_name("ghost");
  ASSERT_TRUE(admin().AdminRemoveNode(rm));
  ASSERT_EQ(host().batches.size(), 1u);
  EXPECT_EQ(host().batches[0].at(0).Op, "node_mark_removed");
  EXPECT_EQ(host().batches[0].at(1).Op, "peer_remove");
  EXPECT_EQ(host().batches[0].at(1).PeerIface, "tarnvelle0");

  struct {
    const char* from;
    const char* to;
    std::string want;
  } renames[] = {
      {"s1", "s1", "node rename: нужны name и new_name (разные)"},
      {"s1", "Spoke-1",
       R"(node rename: невалидное имя "Spoke-1" (DNS-label [a-z0-9][a-z0-9-]* ≤63))"},
      {"s1", "-x", R"(node rename: невалидное имя "-x" (DNS-label [a-z0-9][a-z0-9-]* ≤63))"},
      {"nobody", "x1", R"(node rename: узел "nobody" не найден)"},
      {"h1", "x1",
       R"(node rename: "h1" — hub, серверный узел; переименовывать можно только спицу)"},
      {"s1", "h1", R"(node rename: имя "h1" занято)"},
      {"s1", "spoke-", "ok"},
  };
  for (const auto& c : renames) {
    v1::RenameNodeRequest r;
    r.set_name(c.from);
    r.set_new_name(c.to);
    EXPECT_EQ(ErrText(admin().AdminRenameNode(r)), c.want) << c.from << " -> " << c.to;
  }
  v1::RenameNodeRequest long_name;
  long_name.set_name("spoke-");
  long_name.set_new_name(std::string(64, 'a'));
  EXPECT_TRUE(ErrText(admin().AdminRenameNode(long_name)).starts_with("node rename: невалидное"));
  EXPECT_TRUE(store().GetNode("spoke-")) << "the rename was replicated";

  size_t batches = host().batches.size();
  v1::PeerRef ref;
  ref.set_name("missing");
  EXPECT_TRUE(admin().AdminPeerBlock(ref).error().IsNotFound());
  EXPECT_EQ(host().batches.size(), batches);
  ref.set_name("spoke-");
  ASSERT_TRUE(admin().AdminPeerBlock(ref));
  EXPECT_FALSE(store().GetNode("spoke-")->Enabled);
  ASSERT_TRUE(admin().AdminPeerUnblock(ref));
  EXPECT_TRUE(store().GetNode("spoke-")->Enabled);
  v1::ExitNodeRequest ex;
  ex.set_name("spoke-");
  ex.set_enable(true);
  ASSERT_TRUE(admin().AdminNodeSetExitNode(ex));
  EXPECT_TRUE(store().GetNode("spoke-")->ExitNode);

  // A removed node's record is not written back: unblocking it would put its key back on the
  // hubs while it stays hidden and removed.
  rm.set_name("spoke-");
  ASSERT_TRUE(admin().AdminRemoveNode(rm));
  batches = host().batches.size();
  v1::NodeEndpointsRequest eps;
  eps.set_name("spoke-");
  struct {
    const char* op;
    std::function<std::string()> call;
  } removed[] = {
      {"peers unblock", [&] { return ErrText(admin().AdminPeerUnblock(ref)); }},
      {"peers block", [&] { return ErrText(admin().AdminPeerBlock(ref)); }},
      {"set exit-node", [&] { return ErrText(admin().AdminNodeSetExitNode(ex)); }},
      {"node endpoints", [&] { return ErrText(admin().AdminNodeSetEndpoints(eps)); }},
  };
  for (const auto& c : removed) {
    EXPECT_EQ(c.call(), std::string(c.op) + ": узел \"spoke-\" удалён") << c.op;
  }
  EXPECT_EQ(host().batches.size(), batches);
  EXPECT_FALSE(store().GetNode("spoke-")->Enabled);
  EXPECT_TRUE(store().GetNode("spoke-")->Removed);
}

TEST_F(AdminTest, RemovingAPreferredExitClearsTheReferencesThroughReplication) {
  ASSERT_TRUE(store().MetaSet("cluster.name", "c1"));
  // s5, a spoke of another cluster too, prefers that cluster's exit of the same name.
  const std::pair<const char*, const char*> prefs[] = {
      {"s2", "c1/x"}, {"s3", "c1/x"}, {"s5", "other/x"}};
  for (const auto& [name, pref] : prefs) {
    db::Node s = NodeRec(name, "spoke", "");
    db::NodeSettings st;
    st.ApplySelf("exit_preferred", pref);
    s.NodeSettings = *st.Marshal();
    Put(store(), s);
  }
  db::Node locked = NodeRec("s4", "spoke", "");
  db::NodeSettings none;
  none.ApplyAdmin("exit_preferred", "", true);  // the administrator's "no preferred exit"
  locked.NodeSettings = *none.Marshal();
  Put(store(), locked);
  Put(store(), NodeRec("x", "spoke", ""));
  v1::RemoveNodeRequest rm;
  EXPECT_EQ(ErrText(admin().AdminRemoveNode(rm)), "remove_node: нужен name");
  EXPECT_TRUE(host().batches.empty());
  rm.set_name("x");
  ASSERT_TRUE(admin().AdminRemoveNode(rm));
  ASSERT_EQ(host().batches.size(), 3u) << "the removal and one record per referring spoke";
  for (size_t i = 1; i < 3; ++i) {
    const auto& op = host().batches[i].at(0);
    EXPECT_EQ(op.Op, "node_upsert");
    auto st = db::ParseNodeSettings(op.Node->NodeSettings);
    EXPECT_EQ(st->Get("exit_preferred")->Value, "") << op.Node->Name;
  }
  EXPECT_FALSE(
      db::ParseNodeSettings(store().GetNode("s3")->NodeSettings)->AppliedValues().ExitPreferredSet);
  EXPECT_TRUE(
      db::ParseNodeSettings(store().GetNode("s4")->NodeSettings)->Get("exit_preferred")->Hard);
  EXPECT_EQ(
      db::ParseNodeSettings(store().GetNode("s5")->NodeSettings)->Get("exit_preferred")->Value,
      "other/x");
}

TEST_F(AdminTest, EndpointsPolicyAndFilteredNetworks) {
  v1::NodeEndpointsRequest eps;
  eps.set_name("s1");
  eps.add_endpoints();  // empty address
  auto bad = admin().AdminNodeSetEndpoints(eps);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("endpoint : ")) << bad.error().text();
  EXPECT_TRUE(host().batches.empty());
  eps.mutable_endpoints(0)->set_address("198.51.100.7");
  eps.mutable_endpoints(0)->set_port(51820);
  ASSERT_TRUE(admin().AdminNodeSetEndpoints(eps));
  auto listed = admin().AdminListNodes("");
  EXPECT_EQ(listed->nodes(1).endpoints(0).address(), "198.51.100.7");
  eps.clear_endpoints();
  ASSERT_TRUE(admin().AdminNodeSetEndpoints(eps));
  EXPECT_EQ(store().GetNode("s1")->Endpoints, "[]");

  EXPECT_EQ(ErrText(admin().AdminPeerSetExitPolicy("s1", "Auto")),
            R"(exit-политика "Auto": нужен auto|none|allow или имя узла)");
  EXPECT_TRUE(admin().AdminPeerSetExitPolicy("s1", "h1"));
  EXPECT_EQ(store().GetNode("s1")->ExitPolicy, "h1");
  EXPECT_TRUE(admin().AdminPeerSetExitPolicy("s1", ""));
  EXPECT_EQ(store().GetNode("s1")->ExitPolicy, "");
  EXPECT_TRUE(ErrText(admin().AdminPeerSetExitPolicy("nobody", "auto"))
                  .starts_with("exit-политика: узел \"nobody\" не найден: "));

  struct {
    std::vector<std::string> in;
    std::string want;  // stored text or the error
  } nets[] = {
      {{"172.17.2.3/12", "172.16.0.0/12", "192.168.1.0/24"},
       R"(["172.16.0.0/12","192.168.1.0/24"])"},
      {{"192.168.1.0/24", "9.0.0.0/8"}, R"(["192.168.1.0/24","9.0.0.0/8"])"},
      {{"1.2.3.4/0"}, "filtered-networks: 0.0.0.0/0 запрещён (перекрывается с exit-default)"},
      {{"::/0", "2001:db8::1/32"}, R"(["2001:db8::/32","::/0"])"},
      {{"10.0.0.0/8", "10.77.0.0/16"},
       "filtered-networks: 10.0.0.0/8 перекрывается с WG_SUBNET 10.77.0.0/16"},
      {{"  ", ""}, "null"},
      {{}, "[]"},
      {{"10.1.0.0"}, R"(filtered-networks: некорректный CIDR "10.1.0.0")"},
  };
  for (const auto& c : nets) {
    auto st = admin().AdminPeerSetFilteredNetworks("s1", c.in);
    std::string got = st ? store().GetNode("s1")->FilteredNetworks : st.error().text();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarnvelle::api
