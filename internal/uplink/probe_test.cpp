// Every probe here goes to loopback only; the default internet target is never used.
#include "uplink/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tarnvelle::uplink {
namespace {

// A bound loopback socket of `type` (IPv4, or IPv6 when `v6`) and its port; a stream socket also
// listens.
std::pair<int, int> Bound(int type, bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
  sockaddr_in a{};
  sockaddr_in6 a6{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  sockaddr* sa = v6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a);
  socklen_t len = v6 ? sizeof a6 : sizeof a;
  ::bind(fd, sa, len);
  if (type == SOCK_STREAM) ::listen(fd, 4);
  ::getsockname(fd, sa, &len);
  return {fd, ntohs(v6 ? a6.sin6_port : a.sin_port)};
}

// A loopback port with nothing behind it: bound once, then given back.
int ClosedPort(int type, bool v6 = false) {
  auto [fd, port] = Bound(type, v6);
  ::close(fd);
  return port;
}

TEST(ProbeUDP, RefusedIsUnreachableAndSilenceIsReachable) {
  struct Case {
    const char* host;
    bool v6;
  } cases[] = {
      {"127.0.0.1", false}, {"::1", true}, {"[::1]", true},  // as an endpoint's host keeps it
  };
  for (const auto& c : cases) {
    const auto refused = ProbeUDP(c.host, ClosedPort(SOCK_DGRAM, c.v6), 2s);
    EXPECT_FALSE(refused.Reachable) << c.host;
    EXPECT_NE(refused.Err.find("connection refused"), std::string::npos)
        << c.host << ": " << refused.Err;

    auto [silent, port] = Bound(SOCK_DGRAM, c.v6);
    const auto quiet = ProbeUDP(c.host, port, 200ms);
    EXPECT_TRUE(quiet.Reachable) << c.host;
    EXPECT_EQ(quiet.Err, "") << c.host;
    char buf[64];
    EXPECT_EQ(::recv(silent, buf, sizeof buf, MSG_DONTWAIT), 16)
        << c.host << ": 16 random bytes were sent";
    ::close(silent);
  }
}

TEST(UplinkSplit, AddressForms) {
  struct Case {
    const char* in;
    const char* host;
    int port;
    bool explicit_port;
    bool ok;
  } cases[] = {
      {"1.1.1.1", "1.1.1.1", 0, false, true},
      {" 1.1.1.1:80 ", "1.1.1.1", 80, true, true},
      {"[fd00::1]", "fd00::1", 0, false, true},
      {"[fd00::1]:443", "fd00::1", 443, true, true},
      {"fd00::1", "fd00::1", 0, false, true},
      {"example.org:0", "", 0, false, false},
      {"example.org:65536", "", 0, false, false},
      {"example.org:http", "", 0, false, false},
      {"  ", "", 0, false, false},
  };
  for (const auto& c : cases) {
    auto s = Split(c.in);
    ASSERT_EQ(s.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(s->host, c.host) << c.in;
    EXPECT_EQ(s->port, c.port) << c.in;
    EXPECT_EQ(s->explicit_port, c.explicit_port) << c.in;
  }
  EXPECT_EQ(Split("").error().text(), "uplink: пустой адрес пробы");
  EXPECT_EQ(Split("h:0").error().text(), "uplink: неверный порт в \"h:0\"");
  EXPECT_EQ(HostPort("fd00::1", 53), "[fd00::1]:53");
  EXPECT_EQ(HostPort("[fd00::1]", 53), "[fd00::1]:53");
  EXPECT_EQ(HostPort("10.0.0.1", 53), "10.0.0.1:53");
}

TEST(UplinkProbe, TcpFirstThenEchoOnlyWithoutAPort) {
  auto [listener, port] = Bound(SOCK_STREAM);
  const std::string open = "127.0.0.1:" + std::to_string(port);
  auto r = Probe("", open, 2s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.method, "tcp");
  r = Probe("lo", open, 0ms);  // bound to the interface; a zero time-out means the default
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.method, "tcp");
  ::close(listener);

  // An explicit port is probed by TCP only.
  r = Probe("", "127.0.0.1:" + std::to_string(ClosedPort(SOCK_STREAM)), 1s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.method, "");
  EXPECT_FALSE(Probe("", "", 1s).ok);
  // A failed bind to the interface fails the dial.
  EXPECT_FALSE(Probe("tvnosuch0", open, 1s).ok);
}

TEST(UplinkProbe, EchoFallbackWithoutAPort) {
  if (geteuid() != 0) GTEST_SKIP() << "ICMP echo needs a raw socket (root)";
  if (Probe("", "127.0.0.2:443", 1s).ok)
    GTEST_SKIP() << "something listens on port 443 of loopback, so TCP would answer first";
  const auto r = Probe("", "127.0.0.2", 1s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.method, "icmp");
}

}  // namespace
}  // namespace tarnvelle::uplink
