// The harness itself: a hub daemon in a namespace of its own answers its tool, is reached over
// the switch from another namespace, and stops in order; the net removes what it made.
#include "harness/net.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnvelle::harness {
namespace {

TEST(NetHarness, DaemonInANamespaceAnswersItsToolAndStops) {
  std::string ns;
  {
    Net net;
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
    auto& hub = net.AddHost("hub", "10.77.0.1");
    auto& peer = net.AddHost("peer", "10.77.0.2");
    ns = hub.ns;
    EXPECT_TRUE(peer.Ping(hub.addr)) << net.Error();

    auto& d = net.AddDaemon(hub, "hub1");
    ASSERT_TRUE(d.Start()) << d.Log();
    auto init = d.InitCluster("c" + net.id());
    ASSERT_TRUE(init.ok()) << init.err << d.Log();
    auto clusters = d.Call("list_clusters");
    ASSERT_TRUE(clusters) << clusters.error().text();
    EXPECT_EQ((*clusters)["clusters"], Json::array({"c" + net.id()}));
    // The gRPC port listens on the namespace's own address, reachable over the switch.
    EXPECT_TRUE(
        peer.Exec({"/usr/bin/bash", "-c",
                   "exec 3<>/dev/tcp/" + d.listen().substr(0, d.listen().find(':')) + "/9443"})
            .ok());
    EXPECT_TRUE(d.Stop()) << d.Log();
  }
  auto list = harness::Run({kIP, "netns", "list"});
  EXPECT_EQ(list.out.find(ns), std::string::npos) << list.out;
}

// Three hubs on loopback addresses of their own on one port form one Raft cluster through the
// tool; every member sees all three as voters and as nodes of the replicated state, and the
// cluster's own probe address is the harness's, never the default one on the internet.
TEST(NetHarness, ThreeHubsOnLoopbackFormOneCluster) {
  Net net;
  auto hubs = net.RaftCluster({});
  ASSERT_EQ(hubs.size(), 3u) << net.Error();
  for (auto* d : hubs) {
    EXPECT_EQ(d->listen().substr(d->listen().rfind(':')),
              hubs[0]->listen().substr(hubs[0]->listen().rfind(':')));
    auto nodes = d->Admin("ListNodes");
    ASSERT_TRUE(nodes) << nodes.error().text();
    std::set<std::string> names;
    for (const auto& n : (*nodes)["nodes"]) names.insert(n["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"hub1", "hub2", "hub3"})) << d->name();
    auto conf = d->Admin("ClusterConfigGet");
    ASSERT_TRUE(conf) << conf.error().text();
    EXPECT_EQ((*conf)["values"].value("TARNVELLE_EXIT_PROBE_ADDR", ""), Daemon::kProbeAddr)
        << d->name();
  }
  EXPECT_NE(Net::Leader(hubs), nullptr);
}

}  // namespace
}  // namespace tarnvelle::harness
