// Traffic end to end: a hub and two spokes, real daemons in namespaces of their own driven by
// their real tools, with direct UDP between the spokes dropped, so everything they say to each
// other goes through the hub. The spokes join, bring their tunnels up, ping and speed-test each
// other; the network survives a hub restart, an obfuscation rotation and a staged cluster
// setting; split DNS answers the cluster's names; a rename and a removal reach the spoke; a
// spoke that stops leaves its namespace's networking as it found it; the speed-test responder
// ignores a datagram that did not come through a tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "harness/net.h"
#include "harness/views.h"
#include "speedtest/wire.h"

namespace tarnvelle::harness {
namespace {

namespace fs = std::filesystem;

const char* kCluster = "lab";

// The entry of cluster `name` in a daemon's local "status"; null when it is not listed.
// The tunnel address of node `name` as the hub lists it.
std::string TunnelAddr(Daemon& hub, const std::string& name) {
  Json all = hub.ToolJson({"show", "nodes"});
  if (!all.is_object()) return "";
  for (const auto& n : all["nodes"])
    if (n.value("name", "") == name) return n.value("wg_addr", "");
  return "";
}

// The tool's ping of `target` from `d`: its answer, or null when it failed.
Json ToolPing(Daemon& d, const std::string& target) {
  return d.ToolJson({"ping", target, "--count", "1", "--wait", "1"}, 20s);
}
bool PingAnswered(Daemon& d, const std::string& target) {
  Json a = ToolPing(d, target);
  return a.is_object() && a.value("received", 0) > 0;
}

// Sends one speed-test HELLO from `src` (an address of namespace `ns`) to `dst`:51999 and waits
// `wait` for any answer; whether one came. The thread that does it enters the namespace alone.
bool HelloAnswered(const std::string& ns, const std::string& src, const std::string& dst,
                   std::chrono::milliseconds wait) {
  bool answered = false;
  std::thread([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET};
    ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(speedtest::Port)};
    ::inet_pton(AF_INET, dst.c_str(), &to.sin_addr);
    const uint64_t id = 0x7465737468656c6c;
    const auto hello = speedtest::EncodeHello(
        {.TestID = id, .DurationMs = 200, .Size = 64, .RateBps = 0, .Direction = speedtest::DirTX});
    ::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{.fd = fd, .events = POLLIN};
    answered = ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    // End what an accepted hello started, so the responder is free again at once.
    const auto stop = speedtest::EncodeStop(speedtest::MsgStop, id, 0);
    ::sendto(fd, stop.data(), stop.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }).join();
  return answered;
}

// Unpaced UDP from `from` to `addr` in `to` with iperf3, in datagrams of `size` bytes: Mbit/s
// of payload that iperf3's server received, 0 when it did not run. The figure is the server's:
// under heavy loss the client's own count (sent less the gaps the server saw) takes everything as
// delivered when the server saw nothing.
double IperfUdpMbps(Net& net, const Host& from, const Host& to, const std::string& addr, int size) {
  const pid_t server = net.Spawn(
      {kIP, "netns", "exec", to.ns, "/usr/bin/iperf3", "-s", "-1", "-B", addr, "-p", "5201"});
  if (server <= 0) return 0;
  const Json::json_pointer received("/end/sum_received");
  Json j;
  // A client that came before the server listened answers with an "error" and an empty "end".
  Eventually(
      [&] {
        auto r = from.Exec({"/usr/bin/iperf3", "-c", addr, "-p", "5201", "-u", "-b", "0", "-l",
                            std::to_string(size), "-t", "2", "-J"},
                           30s);
        j = Json::parse(r.out, nullptr, false);
        return j.is_object() && !j.contains("error") && j.contains(received) &&
               j[received].is_object();
      },
      10s, 300ms);
  if (!j.is_object() || !j.contains(received) || !j[received].is_object()) return 0;
  return j[received].value("bits_per_second", 0.0) / 1e6;
}

// What a spoke's networking holds apart from sockets, which the test's own tools open.
std::map<std::string, std::string> Networking(const Host& h) {
  auto all = h.Snapshot();
  all.erase("udp sockets");
  all.erase("tcp listeners");
  return all;
}

class SpokeLoopNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* t : {"/usr/bin/iperf3", "/usr/sbin/dnsmasq", "/usr/bin/dig"}) {
      if (::access(t, X_OK) != 0) GTEST_SKIP() << t << " is not installed";
    }
  }
  void TearDown() override {
    for (const auto& pidfile : pidfiles_) {
      const std::string pid = ReadFile(pidfile);
      if (!pid.empty()) harness::Run({"/usr/bin/kill", std::string(base::TrimSpace(pid))});
    }
  }

  Daemon& StartSpoke(const std::string& tag, const std::string& addr) {
    auto& d = net_.AddDaemon(net_.AddHost(tag, addr), tag);
    d.extra = {"-poll", "1s"};
    return d;
  }

  Net net_;
  std::vector<std::string> pidfiles_;
};

TEST_F(SpokeLoopNet, TrafficFlowsThroughTheHub) {
  auto& hub = net_.AddDaemon(net_.AddHost("hub", "10.77.0.1"), "hub");
  ASSERT_TRUE(hub.Start()) << hub.Log();
  ASSERT_TRUE(hub.InitCluster(kCluster).ok()) << hub.Log();
  auto& s1 = StartSpoke("sa", "10.77.0.2");
  auto& s2 = StartSpoke("sb", "10.77.0.3");
  // No direct path between the spokes: only the hub carries their traffic.
  for (auto [d, peer] : {std::pair{&s1, "10.77.0.3"}, std::pair{&s2, "10.77.0.2"}}) {
    auto r = d->host().Nft(
        fmt::format("add table inet tvdrop\n"
                    "add chain inet tvdrop out {{ type filter hook output priority 0; }}\n"
                    "add chain inet tvdrop in {{ type filter hook input priority 0; }}\n"
                    "add rule inet tvdrop out ip daddr {0} meta l4proto udp drop\n"
                    "add rule inet tvdrop in ip saddr {0} meta l4proto udp drop\n",
                    peer));
    ASSERT_TRUE(r.ok()) << r.err;
  }
  const auto before = Networking(s1.host());
  ASSERT_TRUE(s1.Start()) << s1.Log();
  ASSERT_TRUE(s2.Start()) << s2.Log();

  // Both join and come up.
  for (auto [d, name] : {std::pair{&s1, "s1"}, std::pair{&s2, "s2"}}) {
    auto r = d->Tool({"peers", "join", hub.Invite(name)});
    ASSERT_TRUE(r.ok()) << r.err << d->Log();
  }
  for (Daemon* d : {&s1, &s2}) {
    ASSERT_TRUE(
        Eventually([&] { return SpokeStatus(*d, kCluster).value("connected", false); }, 20s))
        << d->Log();
  }
  const std::string a2 = TunnelAddr(hub, "s2");
  ASSERT_FALSE(a2.empty()) << hub.Log();

  {
    SCOPED_TRACE("ping through the hub");
    ASSERT_TRUE(Eventually([&] { return PingAnswered(s1, "s2"); }, 20s)) << s1.Log() << hub.Log();
    Json a = ToolPing(s1, "s2");
    EXPECT_EQ(a.value("addr", ""), a2);
    EXPECT_EQ(a.value("path", ""), "hub");
    EXPECT_EQ(a.value("via", ""), "hub");
    EXPECT_EQ(a.value("iface", ""), "tarnvelle0");
    // The hub pings a spoke directly, through its own interface.
    Json fromHub = ToolPing(hub, "s1");
    EXPECT_GT(fromHub.value("received", 0), 0) << hub.Log();
    EXPECT_EQ(fromHub.value("path", ""), "direct");
    EXPECT_EQ(fromHub.value("via", ""), "s1");
    auto text = s1.Tool({"ping", "s2", "--count", "1"});
    EXPECT_NE(text.out.find("pong s2 (" + a2 + ") · via hub (relay)"), std::string::npos)
        << text.out << text.err;
  }

  {
    SCOPED_TRACE("speed test against iperf3 over the same tunnel");
    // Datagrams that fit the tunnel: a larger one goes as two fragments, and a flood of them
    // that loses many leaves the receiver's reassembly memory full of halves for half a minute,
    // in which the next test's fragments are all dropped.
    const int size = 1200;
    Json st = s1.ToolJson(
        {"speedtest", "s2", "--duration", "2", "--direction", "tx", "--size", std::to_string(size)},
        40s);
    ASSERT_TRUE(st.is_object()) << s1.Log() << s2.Log();
    EXPECT_EQ(st.value("path", ""), "hub");
    EXPECT_EQ(st.value("kind", ""), "userspace");
    const double ours = st["tx"].value("mbps", 0.0);
    EXPECT_EQ(st.value("size", 0), size);
    const double iperf = IperfUdpMbps(net_, s1.host(), s2.host(), a2, size);
    EXPECT_GT(ours, 0);
    EXPECT_GT(iperf, 0);
    // The same tunnel, both unpaced UDP: within a factor of three, on a host under any load.
    if (ours > 0 && iperf > 0) {
      EXPECT_LT(std::max(ours, iperf) / std::min(ours, iperf), 3.0)
          << "speedtest " << ours << " Mbit/s, iperf3 " << iperf << " Mbit/s";
    }
  }

  {
    SCOPED_TRACE("a speed-test hello from outside the tunnel gets no answer");
    // Through the tunnel, from the hub's tunnel address: answered.
    const std::string hubAddr = TunnelAddr(hub, "hub");
    EXPECT_TRUE(HelloAnswered(hub.host().ns, hubAddr, a2, 3s));
    // The same hello on the wire, from a cluster address the hub's namespace does not tunnel.
    ASSERT_TRUE(net_.Must(
        {kIP, "-n", hub.host().ns, "addr", "add", "10.99.0.250/32", "dev", hub.host().dev}));
    EXPECT_FALSE(HelloAnswered(hub.host().ns, "10.99.0.250", s2.host().addr, 2s));
    net_.Must({kIP, "-n", hub.host().ns, "addr", "del", "10.99.0.250/32", "dev", hub.host().dev});
  }

  {
    SCOPED_TRACE("the hub restarts: a new data-plane epoch, fresh sessions, traffic again");
    ASSERT_TRUE(hub.Stop()) << hub.Log();
    ASSERT_TRUE(hub.Start()) << hub.Log();
    for (Daemon* d : {&s1, &s2}) {
      EXPECT_TRUE(d->WaitLog("(хаб перезапустился), rekey", 30s)) << d->Log();
    }
    EXPECT_TRUE(Eventually([&] { return PingAnswered(s1, "s2"); }, 30s)) << s1.Log();
  }

  {
    SCOPED_TRACE("obfuscation rotation: staged, acknowledged, committed");
    const std::string staged = s1.ProfileDir(kCluster) + "/obfs.next";
    auto r = hub.Tool({"obfuscation", "rotate"});
    ASSERT_TRUE(r.ok()) << r.err << hub.Log();
    EXPECT_TRUE(Eventually([&] { return fs::exists(staged); }, 20s)) << s1.Log();
    EXPECT_TRUE(Eventually([&] { return !fs::exists(staged); }, 40s)) << s1.Log() << hub.Log();
    EXPECT_TRUE(Eventually([&] { return PingAnswered(s1, "s2"); }, 30s)) << s1.Log();
  }

  {
    SCOPED_TRACE("a staged cluster setting");
    auto r = hub.Tool({"cluster", "config", "set", "TARNVELLE_P2P_FALLBACK_S", "20", "--prepare"});
    ASSERT_TRUE(r.ok()) << r.err << hub.Log();
    EXPECT_TRUE(s1.WaitLog("cluster-config stage TARNVELLE_P2P_FALLBACK_S=20 (ack на лидер)", 20s))
        << s1.Log();
    EXPECT_TRUE(s1.WaitLog("cluster-config stage снят (commit/rollback)", 30s)) << s1.Log();
    // The new fallback can make a direct-path trial due at once; the blocked direct path then
    // loses pings until the trial falls back to the hub.
    EXPECT_TRUE(Eventually([&] { return PingAnswered(s1, "s2"); }, 30s)) << s1.Log();
  }

  {
    SCOPED_TRACE("split DNS: the drop-in, dnsmasq --test, a dnsmasq that resolves a node");
    std::string dropin;
    ASSERT_TRUE(Eventually(
        [&] {
          std::error_code ec;
          for (fs::directory_iterator it(s1.dnsmasqDir(), ec), end; !ec && it != end; ++it)
            dropin = it->path().string();
          return !dropin.empty();
        },
        10s));
    const std::string line = ReadFile(dropin);
    const std::string hubAddr = TunnelAddr(hub, "hub");
    ASSERT_TRUE(line.starts_with("server=/") && line.ends_with("/" + hubAddr + "\n")) << line;
    const std::string zone = line.substr(8, line.size() - 8 - hubAddr.size() - 2);
    auto test = s1.host().Exec(
        {"/usr/sbin/dnsmasq", "--test", "--conf-file=/dev/null", "--conf-dir=" + s1.dnsmasqDir()});
    EXPECT_TRUE(test.ok()) << test.out << test.err;
    const std::string pidfile = s1.dir() + "/dnsmasq.pid";
    pidfiles_.push_back(pidfile);
    auto started = s1.host().Exec({"/usr/sbin/dnsmasq", "--conf-file=/dev/null",
                                   "--conf-dir=" + s1.dnsmasqDir(), "--no-resolv", "--no-hosts",
                                   "--listen-address=127.0.0.1", "--bind-interfaces", "--port=5353",
                                   "--pid-file=" + pidfile, "--user=root"});
    ASSERT_TRUE(started.ok()) << started.err;
    std::string answer;
    EXPECT_TRUE(Eventually(
        [&] {
          answer = s1.host()
                       .Exec({"/usr/bin/dig", "+short", "+time=1", "+tries=1", "-p", "5353",
                              "@127.0.0.1", "s2." + zone, "A"})
                       .out;
          return base::TrimSpace(answer) == a2;
        },
        10s))
        << "s2." << zone << " -> " << answer;
  }

  {
    SCOPED_TRACE("a rename on the hub rewrites the spoke's node name");
    auto r = hub.Tool({"peers", "rename", "s2", "s2b"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(
        Eventually([&] { return ReadFile(s2.ProfileDir(kCluster) + "/node.name") == "s2b"; }, 20s))
        << s2.Log();
  }

  {
    SCOPED_TRACE("a spoke that stops takes its routes and tables with it");
    ASSERT_TRUE(s1.Stop()) << s1.Log();
    EXPECT_EQ(Networking(s1.host()), before);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(s1.dnsmasqDir(), ec)) << "the drop-in stays";
  }

  {
    // Removed before it reported under its new name: the hub keeps the record long enough for
    // the spoke to hear of it.
    SCOPED_TRACE("removed on the hub: the spoke removes its profile");
    auto r = hub.Tool({"peers", "remove", "s2b"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(Eventually([&] { return !fs::exists(s2.ProfileDir(kCluster)); }, 20s))
        << s2.Log() << hub.Log();
    EXPECT_TRUE(SpokeStatus(s2, kCluster).is_null());
  }
}

}  // namespace
}  // namespace tarnvelle::harness
