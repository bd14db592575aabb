// NAT on an exit, with the real nft (and iptables), in three namespaces this test makes: a
// client behind the exit's tunnel stand-in, the exit, and an "internet" beyond its uplink.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "dataplane/host_testing.h"
#include "dataplane/nat/nat.h"

namespace tarnvelle::nat {
namespace {

using Json = nlohmann::json;

// A socket that lives in the namespace: made on a thread that entered it.
int SocketIn(const std::string& ns, int type = SOCK_STREAM) {
  int fd = -1;
  std::thread([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0)
      fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (nsfd >= 0) ::close(nsfd);
  }).join();
  return fd;
}

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Listens in `ns` on an ephemeral port of `ip`; returns the socket and the port.
std::pair<int, uint16_t> Listen(const std::string& ns, const char* ip) {
  const int fd = SocketIn(ns);
  sockaddr_in a = Addr(ip, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
    return {-1, 0};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// Connects from `ns`; the source address the listener saw when it connected, empty when the
// connection did not come about within two seconds (a dropped SYN gets no answer).
std::string ConnectFrom(const std::string& ns, int listener, const char* ip, uint16_t port) {
  const int fd = SocketIn(ns);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  sockaddr_in a = Addr(ip, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{listener, POLLIN, 0};
  std::string seen;
  if (::poll(&p, 1, 2000) == 1) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    seen = text;
    if (c >= 0) ::close(c);
  }
  ::close(fd);
  return seen;
}

class NatNetns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(getpid());
    client_ = "tvhn-cl-" + id;
    exit_ = "tvhn-ex-" + id;
    inet_ = "tvhn-in-" + id;
    for (const auto& ns : {client_, exit_, inet_}) {
      auto made = host_.Run({.argv = {"ip", "netns", "add", ns}});
      if (!made || !made->ok())
        GTEST_SKIP() << "cannot make a network namespace (needs root with CAP_NET_ADMIN): "
                     << (made ? made->err : made.error().text());
      made_.push_back(ns);
    }
    if (GetParam() && !base::FindTool("iptables", base::kSbinDirs))
      GTEST_SKIP() << "iptables is not installed (scripts/install-deps installs it)";
    Sh({"ip", "link", "add", "tvc0", "netns", client_, "type", "veth", "peer", "name", "tarnvelle7",
        "netns", exit_});
    Sh({"ip", "link", "add", "up0", "netns", exit_, "type", "veth", "peer", "name", "wan0", "netns",
        inet_});
    In(client_, {"ip", "addr", "add", "10.200.1.2/24", "dev", "tvc0"});
    In(client_, {"ip", "link", "set", "tvc0", "up"});
    In(client_, {"ip", "route", "add", "default", "via", "10.200.1.1"});
    In(exit_, {"ip", "addr", "add", "10.200.1.1/24", "dev", "tarnvelle7"});
    In(exit_, {"ip", "link", "set", "tarnvelle7", "up"});
    In(exit_, {"ip", "addr", "add", "198.18.0.1/24", "dev", "up0"});
    In(exit_, {"ip", "link", "set", "up0", "up"});
    In(exit_, {"ip", "route", "add", "default", "via", "198.18.0.2"});
    In(inet_, {"ip", "addr", "add", "198.18.0.2/24", "dev", "wan0"});
    In(inet_, {"ip", "link", "set", "wan0", "up"});
    // The internet side knows a way to the client, so only the exit's rules can stop it.
    In(inet_, {"ip", "route", "add", "10.200.1.0/24", "via", "198.18.0.1"});
    // A rule of another program in the exit's FORWARD chain, which must survive.
    In(exit_, {"nft", "add table ip filter"});
    In(exit_, {"nft", "add chain ip filter FORWARD { type filter hook forward priority filter; }"});
    In(exit_, {"nft", "add rule ip filter FORWARD tcp dport 9 drop"});
  }
  void TearDown() override {
    for (const auto& ns : made_) host_.Run({.argv = {"ip", "netns", "del", ns}});
  }
  void Sh(std::vector<std::string> argv) {
    auto r = host_.Run({.argv = argv});
    ASSERT_TRUE(r && r->ok()) << argv[1] << ": " << (r ? r->err : r.error().text());
  }
  void In(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    Sh(std::move(argv));
  }
  int TaggedRules() {
    auto r = dataplane::testing::NetnsRunner(exit_).Run({.argv = {"nft", "-j", "list", "ruleset"}});
    const Json ruleset = Json::parse(r->out);
    int n = 0;
    for (const auto& item : ruleset["nftables"])
      n += item.contains("rule") && item["rule"].value("comment", "") == "tarnvelle";
    return n;
  }

  base::SystemRunner host_;
  std::string client_, exit_, inet_;
  std::vector<std::string> made_;
};

TEST_P(NatNetns, ClientReachesTheInternetAndNewConnectionsInAreBlocked) {
  dataplane::testing::NetnsRunner run(exit_);
  auto [to_inet, inet_port] = Listen(inet_, "198.18.0.2");
  auto [to_client, client_port] = Listen(client_, "10.200.1.2");
  ASSERT_GE(to_inet, 0);
  ASSERT_GE(to_client, 0);

  // Plain forwarding lets the internet in: the block below is the exit's doing.
  In(exit_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  ASSERT_EQ(ConnectFrom(inet_, to_client, "10.200.1.2", client_port), "198.18.0.2");
  In(exit_, {"sysctl", "-qw", "net.ipv4.ip_forward=0"});

  Manager mgr(run, NewBackend(run, GetParam()));
  ASSERT_TRUE(mgr.Enable("tarnvelle7"));
  EXPECT_EQ(mgr.PhysIface(), "up0");
  // The client's connection leaves masqueraded behind the exit's uplink address.
  EXPECT_EQ(ConnectFrom(client_, to_inet, "198.18.0.2", inet_port), "198.18.0.1");
  EXPECT_EQ(ConnectFrom(inet_, to_client, "10.200.1.2", client_port), "");

  ASSERT_TRUE(mgr.Disable("tarnvelle7"));
  EXPECT_EQ(TaggedRules(), 0);
  auto fwd = run.Run({.argv = {"sysctl", "-n", "net.ipv4.ip_forward"}});
  EXPECT_EQ(fwd->out, "0\n");
  auto chain = run.Run({.argv = {"nft", "list", "chain", "ip", "filter", "FORWARD"}});
  EXPECT_NE(chain->out.find("tcp dport 9 drop"), std::string::npos) << chain->out;
  ::close(to_inet);
  ::close(to_client);
}

// The policy of the host's own FORWARD chain is the host's: an exit adds its rules to the chain
// and takes them out again, but never opens the chain to everything.
TEST_P(NatNetns, TheHostsForwardPolicyStays) {
  dataplane::testing::NetnsRunner run(exit_);
  In(exit_, {"nft",
             "add chain ip filter FORWARD { type filter hook forward priority filter; "
             "policy drop; }"});
  auto policy = [&] {
    auto r = run.Run({.argv = {"nft", "-j", "list", "chain", "ip", "filter", "FORWARD"}});
    const Json listing = Json::parse(r->out);
    for (const auto& item : listing["nftables"])
      if (item.contains("chain")) return item["chain"].value("policy", "");
    return std::string();
  };
  ASSERT_EQ(policy(), "drop");
  Manager mgr(run, NewBackend(run, GetParam()));
  ASSERT_TRUE(mgr.Enable("tarnvelle7"));
  EXPECT_EQ(policy(), "drop");
  ASSERT_TRUE(mgr.Disable("tarnvelle7"));
  EXPECT_EQ(policy(), "drop");
}

// The nat table the exit needed goes again with the last exit on a host that had none.
TEST_P(NatNetns, TheNatTableMadeForAnExitGoesWithIt) {
  dataplane::testing::NetnsRunner run(exit_);
  auto nat_table = [&] {
    auto r = run.Run({.argv = {"nft", "list", "tables"}});
    return r->out.find("table ip nat") != std::string::npos;
  };
  ASSERT_FALSE(nat_table());
  Manager mgr(run, NewBackend(run, GetParam()));
  ASSERT_TRUE(mgr.Enable("tarnvelle7"));
  ASSERT_TRUE(nat_table());
  ASSERT_TRUE(mgr.Disable("tarnvelle7"));
  EXPECT_FALSE(nat_table());
}

// A relay forwards for its tunnel, but the internet beyond the uplink cannot open a connection
// into the tunnel's network through it; the relay's rules go with it.
TEST_P(NatNetns, RelayKeepsNewConnectionsFromTheUplinkOut) {
  dataplane::testing::NetnsRunner run(exit_);
  auto [to_client, client_port] = Listen(client_, "10.200.1.2");
  ASSERT_GE(to_client, 0);
  Manager mgr(run, NewBackend(run, GetParam()));
  ASSERT_TRUE(mgr.EnableRelay("tarnvelle7"));
  EXPECT_EQ(ConnectFrom(inet_, to_client, "10.200.1.2", client_port), "");
  ASSERT_TRUE(mgr.DisableRelay("tarnvelle7"));
  EXPECT_EQ(TaggedRules(), 0);
  ::close(to_client);
}

// The alternative data port reaches the listening port; after the redirect is gone it does not.
TEST_P(NatNetns, AltPortRedirectsToTheListenPort) {
  dataplane::testing::NetnsRunner run(exit_);
  Manager mgr(run, NewBackend(run, GetParam()));
  const int listener = SocketIn(exit_, SOCK_DGRAM);
  sockaddr_in a = Addr("10.200.1.1", 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int listen_port = ntohs(a.sin_port);
  const int alt = listen_port == 40443 ? 40444 : 40443;

  auto arrives = [&] {
    const int fd = SocketIn(client_, SOCK_DGRAM);
    sockaddr_in to = Addr("10.200.1.1", uint16_t(alt));
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    pollfd p{listener, POLLIN, 0};
    char b[8];
    const bool got = ::poll(&p, 1, 2000) == 1 && ::recv(listener, b, sizeof b, 0) == 1;
    return got;
  };
  ASSERT_TRUE(mgr.EnableAltPortRedirect(alt, listen_port));
  ASSERT_TRUE(mgr.EnableAltPortRedirect(alt, listen_port));  // made afresh, not doubled
  EXPECT_TRUE(arrives());
  mgr.DisableAltPortRedirect();
  EXPECT_FALSE(arrives());
  auto tables = run.Run({.argv = {"nft", "list", "tables"}});
  EXPECT_EQ(tables->out.find("qz_altport"), std::string::npos) << tables->out;
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Backends, NatNetns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "iptables" : "nft"; });

}  // namespace
}  // namespace tarnvelle::nat
