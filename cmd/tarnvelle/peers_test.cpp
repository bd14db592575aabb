// The peers commands against the daemon stand-in, and the endpoint arguments.
#include "peers.h"

#include <gtest/gtest.h>

#include "fake_daemon_test.h"

namespace tarnvelle::cli {
namespace {

TEST(PeersEndpoints, ArgumentsAsHostAndPort) {
  const struct {
    const char* arg;
    const char* host;
    int64_t port;
  } cases[] = {
      {"1.2.3.4:51820", "1.2.3.4", 51820},         {" 5.6.7.8 ", "5.6.7.8", 0},
      {"vpn.example.org:x", "vpn.example.org", 0}, {"[2001:db8::1]:51820", "2001:db8::1", 51820},
      {"[2001:db8::1]", "2001:db8::1", 0},         {"2001:db8::1", "2001:db8::1", 0}};
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.arg);
    ASSERT_TRUE(ep) << c.arg;
    EXPECT_EQ(ep->first, c.host) << c.arg;
    EXPECT_EQ(ep->second, c.port) << c.arg;
  }
  for (const char* bad : {"   ", "[]:1", "[2001:db8::1", "[::1]x"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
}

TEST(PeersCommands, RequestsAndLines) {
  FakeDaemon d;
  d.Answer("forward_admin/PeerInvite", R"({"token":"tvinv_1"})");
  d.Answer("peer_join", R"({"node_id":"s9"})");
  for (const char* op : {"RemoveNode", "RenameNode", "PeerBlock", "PeerUnblock", "PeerSetChain",
                         "PeerSetExitPolicy", "PeerSetFilteredNetworks", "NodeSetEndpoints"}) {
    d.Answer(std::string("forward_admin/") + op, R"({"ok":true})");
  }
  const struct {
    std::vector<std::string> args;
    const char* key;
    const char* out;
    const char* params;
  } cases[] = {
      {{"peers", "add", "s1"},
       "forward_admin/PeerInvite",
       "инвайт для s1:\n  tarnvelle peers join tvinv_1\n",
       R"({"name":"s1","role":"spoke","mode":"obfuscated"})"},
      {{"peers", "add", "s1", "--mode", "PLAIN"},
       "forward_admin/PeerInvite",
       nullptr,
       R"({"name":"s1","role":"spoke","mode":"PLAIN"})"},
      {{"peers", "join", "T"}, "peer_join", "присоединён: s9\n", R"({"token":"T"})"},
      {{"--json", "peers", "remove", "s1"},
       "forward_admin/RemoveNode",
       "удалён: s1\n",
       R"({"name":"s1"})"},
      {{"peers", "rename", "a", "b"},
       "forward_admin/RenameNode",
       "переименован: a → b\n",
       R"({"name":"a","new_name":"b"})"},
      {{"peers", "block", "s1"},
       "forward_admin/PeerBlock",
       "заблокирован: s1\n",
       R"({"name":"s1"})"},
      {{"peers", "unblock", "s1"},
       "forward_admin/PeerUnblock",
       "разблокирован: s1\n",
       R"({"name":"s1"})"},
      {{"peers", "routes", "s1", "--exit", "auto", "--filtered-networks", "10.0.0.0/8"},
       "forward_admin/PeerSetExitPolicy",
       "exit-политика s1: auto\n",
       R"({"name":"s1","policy":"auto"})"},
      {{"peers", "routes", "s1", "--exit-chain", "", "--exit", "auto"},
       "forward_admin/PeerSetChain",
       "exit-chain s1: (сброс)\n",
       R"({"name":"s1","exit_chain":""})"},
      {{"peers", "routes", "s1", "--filtered-networks", " 10.0.0.0/8 ,, 192.168.0.0/16 "},
       "forward_admin/PeerSetFilteredNetworks",
       "filtered-networks s1:  10.0.0.0/8 ,, 192.168.0.0/16 \n",
       R"({"name":"s1","networks":["10.0.0.0/8","192.168.0.0/16"]})"},
      {{"peers", "routes", "s1", "--filtered-networks", ""},
       "forward_admin/PeerSetFilteredNetworks",
       "filtered-networks s1: (сброс)\n",
       R"({"name":"s1","networks":null})"},
      {{"peers", "endpoints", "s2", "1.2.3.4:51820", "[2001:db8::1]:51821", "--priority", "5"},
       "forward_admin/NodeSetEndpoints",
       "endpoints s2: 2\n",
       R"({"name":"s2","endpoints":[
           {"address":"1.2.3.4","port":51820,"transport":"","priority":5},
           {"address":"2001:db8::1","port":51821,"transport":"","priority":5}]})"},
      {{"peers", "endpoints", "s2"},
       "forward_admin/NodeSetEndpoints",
       "endpoints s2: (сброс, legacy public_ip)\n",
       R"({"name":"s2","endpoints":null})"},
  };
  for (const auto& c : cases) {
    auto r = RunToolAt(d, c.args);
    ASSERT_EQ(r.exit_code, 0) << c.args[1] << r.err;
    if (c.out) EXPECT_EQ(r.out, c.out) << c.args[2];
    auto req = d.Requests().back();
    EXPECT_EQ(FakeDaemon::Key(req), c.key);
    const auto params = req.method == "forward_admin" ? req.params["args"] : req.params;
    EXPECT_EQ(params, nlohmann::json::parse(c.params)) << c.args[2];
  }
}

TEST(PeersCommands, RefusalsSendNothing) {
  FakeDaemon d;
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"peers", "routes", "s1"},
       "peers routes: нужен --exit <name|auto|none> или --filtered-networks <cidr,…>\n"},
      {{"peers", "endpoints", "s2", "1.2.3.4", "  "},
       "endpoints: не разобрал адрес \"  \" (нужен host или host:port)\n"},
  };
  for (const auto& c : cases) {
    auto r = RunToolAt(d, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(d.Requests().empty());
  d.Refuse("forward_admin/RenameNode", "node rename: имя \"b\" занято");
  auto r = RunToolAt(d, {"peers", "rename", "a", "b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "node rename: имя \"b\" занято\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tarnvelle::cli
