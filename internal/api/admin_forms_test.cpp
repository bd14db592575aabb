// The argument and result forms of the administrative operations: JSON in, JSON out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/admin_fixture_test.h"

namespace tarnvelle::api {
namespace {

using namespace admin_testing;
using nlohmann::json;

TEST(AdminForms, ArgumentsReadLenientlyAndRequireTheirKeys) {
  auto args = [](const char* text) { return json::parse(text); };
  // Required keys: a key of another type counts as missing.
  EXPECT_EQ(ErrText(removeNodeFromJSON(args(R"({"name": 5})"))), "remove_node: нужен name");
  EXPECT_EQ(ErrText(renameNodeFromJSON(args(R"({"name": "a"})"))),
            "rename_node: нужны name и new_name");
  EXPECT_EQ(ErrText(configExportFromJSON(args("{}"))), "config_export: нужен name");
  EXPECT_EQ(ErrText(clusterAcceptDenyFromJSON(args("{}"))), "cluster: нужен id");

  EXPECT_EQ(addJoinKeyFromJSON(args(R"({"name":"a","mode":"PLAIN"})"))->mode(), v1::PLAIN);
  EXPECT_EQ(addJoinKeyFromJSON(args(R"({"name":"a","mode":true})"))->mode(), v1::OBFUSCATED);
  EXPECT_EQ(addJoinKeyFromJSON(args(R"({"name":"a"})"))->mode(), v1::OBFUSCATED);
  EXPECT_EQ(authIssueFromJSON(args(R"({"name":"a","ttl":3600.9})"))->ttl(), 3600);
  EXPECT_EQ(authIssueFromJSON(args(R"({"name":"a","ttl":"3600"})"))->ttl(), 0);
  // A number that does not fit is refused, never clamped into a lifetime.
  EXPECT_EQ(ErrText(authIssueFromJSON(args(R"({"name":"a","ttl":1e19})"))),
            "auth issue: ttl: число 1e+19 вне допустимого диапазона");
  EXPECT_FALSE(nodeEndpointsFromJSON(args(R"({"endpoints":[{"port":4294967296}]})")));
  EXPECT_FALSE(nodeEndpointsFromJSON(args(R"({"endpoints":[{"priority":-3e9}]})")));

  auto ex = configExportFromJSON(
      args(R"({"name":"c","route":"Full-Tunnel","allowed_ips":["10.1.0.0/16",7]})"));
  EXPECT_EQ(ex->route(), v1::ROUTE_FULL_TUNNEL);
  ASSERT_EQ(ex->allowed_ips_size(), 1);
  EXPECT_EQ(configExportFromJSON(args(R"({"name":"c","route":"vpn"})"))->route(), v1::ROUTE_VPN);
  EXPECT_EQ(configExportFromJSON(args(R"({"name":"c","route":"moon"})"))->route(), v1::ROUTE_VPN);

  auto eps =
      nodeEndpointsFromJSON(args(R"({"name":"n","endpoints":[{"address":"a","port":51820},"x"]})"));
  ASSERT_EQ(eps->endpoints_size(), 2);
  EXPECT_EQ(eps->endpoints(0).port(), 51820u);
  EXPECT_EQ(eps->endpoints(0).transport(), "");
  EXPECT_EQ(eps->endpoints(1).address(), "");

  auto set = setNodeSettingsFromJSON(
      args(R"({"node":"n","profile_dns":false,"profile_lan":"false","exit_use":""})"));
  EXPECT_TRUE(set->has_profile_dns());
  EXPECT_FALSE(set->profile_dns());
  EXPECT_FALSE(set->has_profile_lan());
  EXPECT_TRUE(set->has_exit_use());
  EXPECT_FALSE(set->has_exit_preferred());

  auto join = clusterJoinFromJSON(args(R"({"token":"t","identity_pub":"%%%"})"));
  ASSERT_TRUE(join);
  EXPECT_TRUE(join->identity_pub().empty());
}

TEST(AdminForms, NodeListingKeys) {
  v1::ListNodesResponse r;
  r.add_nodes()->set_name("bare");
  v1::NodeInfo* rich = r.add_nodes();
  rich->set_name("rich");
  rich->set_profile_lan(true);
  rich->set_chains_capable(true);
  auto* ep = rich->add_endpoints();
  ep->set_address("198.51.100.1");
  ep->set_port(51820);
  json out = nodesToJSON(r);
  const json& bare = out["nodes"][0];
  EXPECT_EQ(bare.size(), 19u) << bare.dump();
  for (const char* k : {"name", "role", "iface", "endpoint", "wg_addr", "enabled", "exit",
                        "exit_active", "exit_policy", "primary_hub", "hub_rtt", "version", "leader",
                        "last_seen", "offline", "local", "service", "platform", "dataplane"}) {
    EXPECT_TRUE(bare.contains(k)) << k;
  }
  const json& full = out["nodes"][1];
  EXPECT_EQ(full["profile_lan"], "true");
  EXPECT_FALSE(full.contains("profile_dns"));
  EXPECT_EQ(full["chains_capable"], true);
  EXPECT_EQ(full["endpoints"][0].dump(), R"({"address":"198.51.100.1","port":51820,"priority":0})");
  EXPECT_EQ(nodesToJSON(v1::ListNodesResponse()).dump(), R"({"nodes":[]})");
  EXPECT_EQ(obfsStatusToJSON(v1::ObfuscationStatusResponse())["pending_nodes"], json::array());
}

}  // namespace
}  // namespace tarnvelle::api
