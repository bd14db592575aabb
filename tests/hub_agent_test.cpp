// The hub agent of a real daemon in a network namespace: its tunnels carry an outside WireGuard
// client (Debian's wireguard-go) exported with the real tool, follow the cluster state, serve the
// cluster's DNS zone on the tunnel address only, switch exit NAT on, and leave the namespace as
// they found it on cluster leave and on stop.
#include <gtest/gtest.h>

#include "harness/net.h"

namespace tarnvelle::harness {
namespace {

// The hub agent's pass comes every 10 s; a change shows within one period and some slack.
constexpr auto kPass = 15s;

class HubAgentNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/dig"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/install-deps)";
    }
    cluster_ = "c" + net_.id();
  }

  // Exports the plain client `name` and loads it into the client's wireguard-go; the client's
  // tunnel address.
  std::string LoadClient(Daemon& d, const Host& client, const std::string& name) {
    const std::string addr = LoadWgClient(net_, d, client, name, "tvwg" + net_.id());
    EXPECT_NE(addr, "") << name << ": " << net_.Error() << d.Log();
    return addr;
  }

  Net net_;
  std::string cluster_;
};

TEST_F(HubAgentNet, PlainClientReachesTheHubAndFollowsTheClusterState) {
  auto& hub = net_.AddHost("hub", "10.77.0.1");
  auto& client = net_.AddHost("cl", "10.77.0.2");
  auto& d = net_.AddDaemon(hub, "hub1");
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.InitCluster(cluster_).ok()) << d.Log();

  LoadClient(d, client, "phone");
  EXPECT_TRUE(client.PingEventually("10.99.0.1", kPass)) << d.Log();
  // The obfuscated twin is up beside the plain interface, on its own port.
  EXPECT_TRUE(hub.Exec({kIP, "link", "show", "tarnvelle0", "up"}).ok());
  EXPECT_NE(hub.Exec({"/usr/bin/ss", "-Huan", "sport", "= :51831"}).out, "");
  EXPECT_TRUE(d.LogHas("hub-agent: dataplane=userspace sync-start")) << "auto found no module";

  // The zone answers on the tunnel address, never on the uplink.
  // (The zone carries the cluster's name once a spoke's fetch has told the generator; an
  // exported client fetches nothing.)
  auto dig = [&](const std::string& server) {
    std::string out;
    for (const std::string name :
         {"hub1." + cluster_ + ".tarnvelle", std::string("hub1.tarnvelle")}) {
      out += client.Exec({"/usr/bin/dig", "@" + server, name, "+short", "+time=1", "+tries=2"}).out;
    }
    return out;
  };
  EXPECT_EQ(dig("10.99.0.1"), "10.99.0.1\n") << d.Log();
  EXPECT_EQ(dig("10.77.0.1").find("10.99.0.1"), std::string::npos);

  // Blocked: the hub drops the client within a pass; a newly added client gets through.
  ASSERT_TRUE(d.Tool({"peers", "block", "phone"}).ok());
  EXPECT_TRUE(Eventually([&] { return !client.Ping("10.99.0.1"); }, kPass, 500ms));
  LoadClient(d, client, "tablet");
  EXPECT_TRUE(client.PingEventually("10.99.0.1", kPass)) << d.Log();

  // Passes with nothing new apply nothing.
  const auto applied = [&] {
    const std::string log = d.Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("(etag changed)", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t before = applied();
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(applied(), before) << "an unchanged cluster state was applied again";
  EXPECT_TRUE(d.Stop()) << d.Log();
}

TEST_F(HubAgentNet, ExitHubNatsAndLeaveAndStopTakeEverythingDown) {
  auto& hub = net_.AddHost("hub", "10.77.0.1", 24, "10.77.0.254");
  auto& d = net_.AddDaemon(hub, "hub1");
  const auto untouched = hub.Snapshot();
  ASSERT_TRUE(d.Start()) << d.Log();
  const auto serving = hub.Snapshot();
  ASSERT_TRUE(d.InitCluster(cluster_).ok()) << d.Log();
  ASSERT_TRUE(d.Tool({"set", "--exit-node", "on", "--node", "hub1"}).ok()) << d.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        return hub.Snapshot()["nft"].find("masquerade") != std::string::npos &&
               hub.Exec({"/usr/sbin/sysctl", "-n", "net.ipv4.ip_forward"}).out == "1\n";
      },
      kPass))
      << hub.Snapshot()["nft"] << d.Log();
  EXPECT_NE(hub.Snapshot()["nft"].find("tarnvelle0"), std::string::npos) << "forward rules";

  auto leave = d.Tool({"cluster", "leave", cluster_});
  ASSERT_TRUE(leave.ok()) << leave.err << d.Log();
  // A closed listener gives its socket back once its task has seen the close.
  Eventually([&] { return hub.Snapshot() == serving; }, 5s);
  const auto left = hub.Snapshot();
  for (const auto& [what, text] : serving) EXPECT_EQ(left.at(what), text) << what << " after leave";

  ASSERT_TRUE(d.InitCluster(cluster_ + "b").ok()) << d.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        return hub.Exec({kIP, "link", "show", "tarnvelle0"}).ok();
      },
      kPass));
  EXPECT_TRUE(d.Stop()) << d.Log();
  const auto stopped = hub.Snapshot();
  for (const auto& [what, text] : untouched) {
    EXPECT_EQ(stopped.at(what), text) << what << " after stop";
  }
}

// A kernel module named outright must work: the daemon does not fall back to another data plane
// ("kernel" is its old name of amneziawg).
TEST_F(HubAgentNet, NamedModuleThatIsMissingStopsTheStart) {
  auto& hub = net_.AddHost("hub", "10.77.0.1");
  auto& d = net_.AddDaemon(hub, "hub1");
  for (const char* kind : {"korvalink", "kernel"}) {
    d.extra = {"-dataplane", kind};
    EXPECT_FALSE(d.Start(10s)) << kind;
    const int status = d.Signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << kind << " " << status;
  }
  EXPECT_TRUE(d.LogHas("TARNVELLE_DATAPLANE=korvalink, но kernel-модуль korvalink не установлен"))
      << d.Log();
  EXPECT_TRUE(d.LogHas("TARNVELLE_DATAPLANE=amneziawg, но kernel-модуль amneziawg не установлен"))
      << d.Log();
}

TEST_F(HubAgentNet, UnreadableIdentityStopsTheStartAndStaysAsItWas) {
  auto& hub = net_.AddHost("hub", "10.77.0.1");
  auto& d = net_.AddDaemon(hub, "hub1");
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.Stop()) << d.Log();
  const std::string cert = d.data() + "/identity.cert", key = d.data() + "/identity.key";
  std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
  const std::string key_before = ReadFile(key);
  EXPECT_FALSE(d.Start(10s));
  const int status = d.Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(d.LogHas("identity: ")) << d.Log();
  EXPECT_EQ(ReadFile(cert), "not a certificate\n");
  EXPECT_EQ(ReadFile(key), key_before);
}

}  // namespace
}  // namespace tarnvelle::harness
