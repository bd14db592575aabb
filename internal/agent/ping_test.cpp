// The choice of the path a ping takes (the interface and the peer that carry an address, a
// direct path only while it is alive) and the limits of the ping itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/spoke.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

dataplane::PeerSpec Peer(const std::string& name, std::vector<std::string> allowed, bool direct) {
  return {
      .Name = name, .PublicKey = "key-" + name, .AllowedIPs = std::move(allowed), .Direct = direct};
}

TEST(PingPath, TheLongestPrefixDecidesAndADeadDirectPathGoesThroughTheHub) {
  const std::vector<IfacePeers> entries = {
      {"tarnvelle0",
       {Peer("hub", {"10.99.0.0/24"}, false), Peer("s2", {"10.99.0.12/32"}, true),
        Peer("s3", {"10.99.0.13/32"}, true)}}};
  const DirectCheck alive = [](const std::string& pub) { return pub == "key-s3"; };
  const struct {
    const char* why;
    std::string addr;
    DirectCheck check;
    PingPath want;
  } cases[] = {
      {"a hub-only address", "10.99.0.7", alive, {"tarnvelle0", "hub", false, true}},
      {"a direct peer whose path is dead", "10.99.0.12", alive, {"tarnvelle0", "s2", false, true}},
      {"a direct peer whose path is alive", "10.99.0.13", alive, {"tarnvelle0", "s3", true, true}},
      {"no check: the flag stands", "10.99.0.12", nullptr, {"tarnvelle0", "s2", true, true}},
      {"nobody holds it", "192.0.2.1", alive, {"tarnvelle0", "", false, false}},
  };
  for (const auto& c : cases) {
    const PingPath got = selectPingPath(entries, c.addr, c.check);
    EXPECT_EQ(got.iface, c.want.iface) << c.why;
    EXPECT_EQ(got.via, c.want.via) << c.why;
    EXPECT_EQ(got.direct, c.want.direct) << c.why;
    EXPECT_EQ(got.found, c.want.found) << c.why;
  }
  EXPECT_EQ(exitRttAddr({Peer("x", {"10.0.0.0/24", "10.0.0.7/32"}, false)}, "x"), "10.0.0.7");
  EXPECT_EQ(exitRttAddr({Peer("x", {"10.0.0.0/24"}, false)}, "x"), "");
  EXPECT_EQ(exitRttAddr({Peer("", {"10.0.0.9/32"}, false)}, ""), "") << "an unnamed peer";
  EXPECT_EQ(viaPeerKey(entries, "tarnvelle0", "s3"), "key-s3");
  EXPECT_EQ(viaPeerKey(entries, "tarnvelle1", "s3"), "") << "another interface";
  // Peers whose keys name no node: a path through one names none of them.
  const std::vector<IfacePeers> unnamed = {
      {"tarnvelle0",
       {{.PublicKey = "key-a", .AllowedIPs = {"10.99.0.21/32"}, .Direct = true},
        {.PublicKey = "key-b", .AllowedIPs = {"10.99.0.22/32"}, .Direct = true}}}};
  const PingPath second = selectPingPath(unnamed, "10.99.0.22", nullptr);
  EXPECT_EQ(viaPeerKey(unnamed, second.iface, second.via), "");
  EXPECT_EQ(medianFloat({3, 1, 2}), 2);
  EXPECT_EQ(medianFloat({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(medianFloat({}), 0);
}

TEST(PingPath, AHugeCountEndsWithItsRequestsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw ICMP needs root";
  auto r = doPing(base::Context::Background().WithTimeout(300ms), "127.0.0.1", INT32_MAX, 1,
                  {{"lo", {}}}, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ping 127.0.0.1: context deadline exceeded");
  auto unknown =
      doPing(base::Context::Background(), "nobody", 1, 1, {{"lo", {}}}, nullptr, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "ping: узел \"nobody\" не найден");

  // A tunnel address that is a name is no tunnel address: it is never looked up and pinged.
  v1::ListNodesResponse nodes;
  auto* n = nodes.add_nodes();
  n->set_name("named");
  n->set_wg_addr("localhost/32");
  auto named = doPing(base::Context::Background(), "named", 1, 1, {{"lo", {}}}, &nodes, nullptr);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "ping: узел \"named\" без wg-адреса (observer?)");
}

}  // namespace
}  // namespace tarnvelle::agent
