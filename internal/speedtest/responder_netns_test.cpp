// The responder's admission in network namespaces: a client namespace joined to the responder's
// by two veth links, one of which the responder is told is a tunnel. A hello forged with a
// cluster address on the other link, or sent through the tunnel from outside the cluster
// subnets, gets no answer, though a route back exists for both; the same datagrams are answered
// once admitted. A receive phase ends on time, and on a stop, while a cluster source keeps the
// socket full. Every name carries the process id; the lab removes what it made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "dataplane/userspace/nstest.h"
#include "speedtest/client.h"
#include "speedtest/clock_test.h"
#include "speedtest/io.h"
#include "speedtest/responder.h"

namespace tarnvelle::speedtest {
namespace {

using namespace std::chrono_literals;
using userspace::nstest::InNamespace;
using userspace::nstest::kIP;
using userspace::nstest::Lab;

constexpr const char* kSubnet = "10.96.1.0/24";
constexpr const char* kResponder = "10.96.1.2";  // through the tunnel link

// A UDP socket in `ns` bound to `src`; it takes answers from any address, so that an answer sent
// from another of the responder's addresses is seen too.
Fd peerIn(const std::string& ns, const char* src) {
  Fd fd;
  InNamespace(ns, [&] {
    fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in self{.sin_family = AF_INET};
    ::inet_pton(AF_INET, src, &self.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) fd = Fd();
  });
  return fd;
}

// Sends a hello for a data-less send test to `dst` and returns the answer's type, 0 on silence.
uint8_t hello(const Fd& fd, const char* dst, int port, uint64_t id) {
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  ::inet_pton(AF_INET, dst, &to.sin_addr);
  EXPECT_TRUE(SendTo(fd.get(),
                     EncodeHello({.TestID = id, .DurationMs = 100, .Size = 64, .Direction = DirTX}),
                     &to));
  Receiver rx(fd.get());
  auto n = rx.Recv(base::Context::Background(), SteadyClock::now() + 1s);
  if (!n) return 0;
  auto m = Parse(rx[0].bytes);
  if (!m || m->TestID != id) return 0;
  if (m->Type == MsgAck) {
    // Ends the admitted test at once, so the next one is not busy.
    EXPECT_TRUE(SendTo(fd.get(), EncodeStop(MsgStop, id, 0), &to));
    auto rep = rx.Recv(base::Context::Background(), SteadyClock::now() + 2s);
    EXPECT_TRUE(rep && Parse(rx[0].bytes)->Type == MsgReport);
  }
  return m->Type;
}

TEST(ResponderNetns, AnswersOnlyTunnelDatagramsFromClusterSubnets) {
  if (auto why = Lab::Missing({}); !why.empty()) GTEST_SKIP() << why;
  Lab lab;
  const std::string srv = lab.Namespace("stS");
  const std::string cli = lab.Namespace("stC");
  // Named from the responder's side: the first is the tunnel, the second a plain link.
  const std::string tunnel = lab.Link(srv, kResponder, cli, "10.96.1.1");
  const std::string plain = lab.Link(srv, "10.96.2.2", cli, "10.96.2.1");
  const std::string cli_tunnel = "tvb0x" + lab.Id();
  const std::string cli_plain = "tvb1x" + lab.Id();
  // A cluster address forged on the plain link, and an outside address on the tunnel link;
  // the responder has a route back to each, so silence is its own choice.
  ASSERT_TRUE(lab.Must({kIP, "-n", cli, "addr", "add", "10.96.1.50/32", "dev", cli_plain}));
  ASSERT_TRUE(lab.Must({kIP, "-n", cli, "addr", "add", "10.95.0.1/32", "dev", cli_tunnel}));
  ASSERT_TRUE(lab.Must({kIP, "-n", srv, "route", "add", "10.95.0.0/24", "dev", tunnel}));
  ASSERT_TRUE(lab.Error().empty()) << lab.Error();

  testing::TestClock clock;
  std::atomic<bool> plain_is_tunnel{false};
  Server server(Server::Options{
      .Port = 0,
      .Admit = {.IsTunnel =
                    [&](std::string_view ifname) {
                      return ifname == tunnel || (plain_is_tunnel && ifname == plain);
                    },
                .Subnets = [] { return std::vector<std::string>{kSubnet}; }},
      .Now = [&] { return clock.Now(); }});
  bool started = false;
  // The responder's task is made inside the namespace and stays there.
  InNamespace(srv, [&] { started = server.Start(base::Context::Background()).has_value(); });
  ASSERT_TRUE(started);
  const int port = server.BoundPort();
  // A test's end is recorded by the responder's task, possibly after its peer saw the report.
  auto tracked = [&](size_t n) {
    for (int i = 0; i < 300 && server.Tracked() != n; ++i) std::this_thread::sleep_for(10ms);
    return server.Tracked();
  };

  Fd forged = peerIn(cli, "10.96.1.50");
  Fd outsider = peerIn(cli, "10.95.0.1");
  ASSERT_TRUE(forged && outsider);
  EXPECT_EQ(hello(forged, "10.96.2.2", port, 1), 0)
      << "a cluster source on a plain link was answered";
  EXPECT_EQ(hello(outsider, kResponder, port, 2), 0)
      << "a source outside the cluster subnets was answered";
  EXPECT_EQ(server.Tracked(), 0u);

  // A real client through the tunnel from the cluster subnet is served.
  base::Result<Result> r = base::Fail("not run");
  InNamespace(cli, [&] {
    r = speedtest::Run(base::Context::Background(), {.Addr = kResponder,
                                                     .Duration = 200ms,
                                                     .Size = 1200,
                                                     .Direction = "both",
                                                     .RateBps = 20'000'000,
                                                     .Port = port});
  });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Tx && r->Rx);
  EXPECT_GT(r->Rx->Packets, 0u);
  EXPECT_EQ(tracked(1), 1u);

  // The forged datagram is answered once its link counts as a tunnel: the route back was there.
  plain_is_tunnel = true;
  EXPECT_EQ(hello(forged, "10.96.2.2", port, 3), MsgAck);
  EXPECT_EQ(tracked(2), 2u);

  // Past the cooldown, a new test leaves only its own source in the table.
  clock.Advance(31s);
  Fd member = peerIn(cli, "10.96.1.1");
  EXPECT_EQ(hello(member, kResponder, port, 4), MsgAck);
  EXPECT_EQ(tracked(1), 1u);
  server.Stop();
}

// A cluster source that keeps the responder's socket full through a receive phase: each hello
// with the test's identifier that the responder looks at (asking whether its link is a tunnel)
// sends eight more, so the socket never runs dry however fast it is read. The phase still ends
// at its deadline with its report, and a stop still ends it and the loop.
TEST(ResponderNetns, ASocketThatNeverRunsDryEndsThePhaseAtItsDeadlineOrAStop) {
  if (auto why = Lab::Missing({}); !why.empty()) GTEST_SKIP() << why;
  Lab lab;
  const std::string srv = lab.Namespace("stFs");
  const std::string cli = lab.Namespace("stFc");
  const std::string tunnel = lab.Link(srv, kResponder, cli, "10.96.1.1");
  ASSERT_TRUE(lab.Error().empty()) << lab.Error();
  Fd feeder = peerIn(cli, "10.96.1.1");
  ASSERT_TRUE(feeder);

  constexpr uint64_t kID = 7;
  const auto hello_bytes =
      EncodeHello({.TestID = kID, .DurationMs = 100, .Size = 64, .Direction = DirTX});
  sockaddr_in to{.sin_family = AF_INET};
  ::inet_pton(AF_INET, kResponder, &to.sin_addr);
  std::atomic<bool> feeding{false};
  auto feed = [&] {
    for (int i = 0; feeding && i < 8; ++i)
      ::sendto(feeder.get(), hello_bytes.data(), hello_bytes.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };

  const struct {
    const char* why;
    bool stop;
  } cases[] = {
      {"the phase ends at its deadline and reports", false},
      {"a stop ends the phase and the loop", true},
  };
  for (const auto& c : cases) {
    Server server(
        Server::Options{.Port = 0,
                        .Admit = {.IsTunnel =
                                      [&](std::string_view ifname) {
                                        feed();
                                        return ifname == tunnel;
                                      },
                                  .Subnets = [] { return std::vector<std::string>{kSubnet}; }}});
    bool started = false;
    InNamespace(srv, [&] { started = server.Start(base::Context::Background()).has_value(); });
    ASSERT_TRUE(started) << c.why;
    to.sin_port = htons(static_cast<uint16_t>(server.BoundPort()));

    Fd client = peerIn(cli, "10.96.1.1");
    ASSERT_TRUE(client) << c.why;
    ASSERT_TRUE(SendTo(client.get(), hello_bytes, &to)) << c.why;
    Receiver rx(client.get());
    auto n = rx.Recv(base::Context::Background(), SteadyClock::now() + 2s);
    ASSERT_TRUE(n && Parse(rx[0].bytes)->Type == MsgAck) << c.why;
    // The client never sends its stop; the first fed hello starts the chain. The feeding ends
    // before the server is stopped on any way out.
    struct Fed {
      std::atomic<bool>& on;
      ~Fed() { on = false; }
    } fed{feeding};
    feeding = true;
    feed();
    // The report is due after the phase's 100 ms and its 5 s of slack, the stop's end at once;
    // the bounds only keep a responder that never ends its phase from holding the test for ever.
    if (!c.stop) {
      n = rx.Recv(base::Context::Background(), SteadyClock::now() + 20s);
      EXPECT_TRUE(n && Parse(rx[0].bytes)->Type == MsgReport)
          << c.why << ": no report while the socket stayed full";
      continue;
    }
    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    EXPECT_TRUE(stopped.wait_for(20s) == std::future_status::ready)
        << c.why << ": the stop waited for the source to fall silent";
    feeding = false;
  }
}

}  // namespace
}  // namespace tarnvelle::speedtest
