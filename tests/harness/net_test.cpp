// The harness itself: a hub daemon in a namespace of its own answers its tool, is reached over
// the switch from another namespace, and stops in order; the net removes what it made.
#include "harness/net.h"

#include <gtest/gtest.h>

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
    auto init = d.Tool({"cluster", "init", "c" + net.id()});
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

}  // namespace
}  // namespace tarnvelle::harness
