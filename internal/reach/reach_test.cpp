/*
 * Checks the prober against real loopback sockets and, where caching is the subject, against a
 * ProbeFn that counts its runs or clocks moved by hand. The sockets give listening, silent and
 * closed ports without leaving the machine. Whether an answer came from the cache is seen from the
 * run count, from an unchanged `Checked`, or from a success that outlives its listener. The ICMP
 * test needs root and is skipped otherwise.
 */
#include "reach/reach.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace tarnvelle::reach {
namespace {

using namespace std::chrono_literals;

// A loopback socket of `type` on a port of its own; `listen` for TCP.
struct Sock {
  int fd = -1;
  int port = 0;
  Sock(int type, bool listen) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one, and getsockname reads back which.
    sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The parameter hides the function, hence the `::`. Nothing calls accept: the kernel completes
    // the handshake from the backlog, which is all a TCP probe needs.
    if (listen) ::listen(fd, 8);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    // Keeps the destructor from closing the same number again after an explicit Close, when it may
    // already belong to another descriptor.
    fd = -1;
  }
  ~Sock() { Close(); }
};

// A port on which nothing of `type` listens.
int closedPort(int type) {
  // The port number is copied out before the socket is destroyed; after that the port stays closed
  // unless something else binds it.
  Sock s(type, false);
  return s.port;
}

// The prober's clocks, moved by the test: the wall clock that stamps results and the steady
// clock that ages them. Time passing moves both; a step of the system clock moves only the wall.
struct TestClock {
  base::Time wall = base::Time(std::chrono::seconds(1'700'000'000));
  std::chrono::steady_clock::time_point steady{std::chrono::hours(100)};
  // The hooks hold a pointer to this clock, so it must outlive the prober's last probe; the tests
  // declare it before the prober.
  void Drive(Prober& p) {
    p.Now = [this] { return wall; };
    p.Steady = [this] { return steady; };
  }
  void Pass(std::chrono::nanoseconds d) {
    wall += d;
    steady += d;
  }
};

Target tcp(int port) { return {.Name = "hub1", .Address = "127.0.0.1", .Port = port}; }

TEST(Reach, TargetKeysAndAddresses) {
  const Target udp{.Name = "hub1", .Address = "192.0.2.10", .Port = 51820, .Kind = Kind::Udp};
  // The empty transport still keeps its place, hence the two bars in a row.
  EXPECT_EQ(udp.Key(), "hub1|192.0.2.10:51820||udp");
  EXPECT_EQ(udp.HostPort(), "192.0.2.10:51820");
  const Target icmp{.Address = "192.0.2.10", .Port = 7, .Kind = Kind::Icmp};
  EXPECT_EQ(icmp.HostPort(), "192.0.2.10");
  EXPECT_EQ(Target{.Address = "h"}.HostPort(), "h");
  // The enum has a fixed underlying type, so 7 is a valid value without a name and takes the
  // default branch.
  EXPECT_EQ(String(static_cast<Kind>(7)), "tcp");
  EXPECT_EQ(String(Kind::Icmp), "icmp");
}

TEST(Reach, TcpToListeningAndClosedPorts) {
  Sock open(SOCK_STREAM, true);
  Prober p;
  auto alive = p.Probe(base::Context::Background(), tcp(open.port));
  EXPECT_TRUE(alive.Alive) << alive.Err;
  EXPECT_GT(alive.RTT.count(), 0);
  EXPECT_EQ(alive.Err, "");
  EXPECT_EQ(alive.Target.Port, open.port);

  const int closed = closedPort(SOCK_STREAM);
  // The other port makes another cache key, so the live answer above cannot be served here.
  auto dead = p.Probe(base::Context::Background(), tcp(closed));
  EXPECT_FALSE(dead.Alive);
  EXPECT_EQ(dead.RTT.count(), 0);
  EXPECT_EQ(dead.Err, fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed));
}

TEST(Reach, UdpCountsSilenceAsReachableAndARefusalAsNot) {
  // Bound but never read: datagrams are queued without a reply or an ICMP error, so the probe
  // hears nothing.
  Sock silent(SOCK_DGRAM, false);
  Prober p;
  p.Timeout = 200ms;
  auto r = p.Probe(base::Context::Background(),
                   {.Address = "127.0.0.1", .Port = silent.port, .Kind = Kind::Udp});
  EXPECT_TRUE(r.Alive) << r.Err;
  const int closed = closedPort(SOCK_DGRAM);
  r = p.Probe(base::Context::Background(),
              {.Address = "127.0.0.1", .Port = closed, .Kind = Kind::Udp});
  EXPECT_FALSE(r.Alive);
  // Only the prefix is added by ProbeUDP; the rest comes from the uplink probe, so it is matched
  // loosely.
  EXPECT_TRUE(r.Err.starts_with("udp: ")) << r.Err;
  EXPECT_NE(r.Err.find("refused"), std::string::npos) << r.Err;
}

// A silent port holds the probe for its whole timeout; the caller's deadline ends it sooner.
TEST(Reach, AUdpProbeEndsWithTheCallersDeadline) {
  Sock silent(SOCK_DGRAM, false);
  Prober p;
  p.Timeout = 20s;
  const auto ctx =
      base::Context::Background().WithDeadline(std::chrono::steady_clock::now() + 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = p.Probe(ctx, {.Address = "127.0.0.1", .Port = silent.port, .Kind = Kind::Udp});
  // The bound lies far from both the 300 ms deadline and the 20 s time-out, so a slow machine does
  // not fail the test while an ignored deadline does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the probe outlived its caller";
  EXPECT_FALSE(r.Alive);
  // Both ways out give this text: the context seen as ended after the wait, or the shortened wait
  // ending in silence.
  EXPECT_EQ(r.Err, "context deadline exceeded");
}

TEST(Reach, ResultsAreServedFromTheCacheForTheirTTL) {
  Sock open(SOCK_STREAM, true);
  TestClock clock;
  Prober p;
  clock.Drive(p);
  const auto first = p.Probe(base::Context::Background(), tcp(open.port));
  ASSERT_TRUE(first.Alive);
  // With the listener gone a real probe would fail, so a live answer from here on can only be the
  // kept one.
  open.Close();
  clock.Pass(14s);
  const auto cached = p.Probe(base::Context::Background(), tcp(open.port));
  EXPECT_TRUE(cached.Alive);
  EXPECT_EQ(cached.Checked, first.Checked);
  clock.Pass(1s);  // 15 s: no longer younger than the TTL
  const auto fresh = p.Probe(base::Context::Background(), tcp(open.port));
  EXPECT_FALSE(fresh.Alive);
  EXPECT_EQ(fresh.Checked, clock.wall);
}

// A result ages by the time that passed, whatever the system clock does meanwhile; what is shown
// as its time stays the system clock's.
TEST(Reach, ClockStepsDoNotChangeHowLongAResultIsServed) {
  // In the first row the wall clock ends 59 min 44 s behind while the steady clock is 16 s on,
  // past the 15 s TTL, so a second probe runs. In the second the wall is over an hour ahead but
  // only 1 s has really passed, so the kept answer is served.
  const struct {
    std::chrono::nanoseconds step;    // of the system clock, between the two calls
    std::chrono::nanoseconds passed;  // real time between the two calls
    int probes;
    const char* why;
  } cases[] = {
      {-1h, 16s, 2, "a clock set back does not keep an answer past its TTL"},
      {1h, 1s, 1, "a clock set forward does not end a fresh answer"},
  };
  for (const auto& c : cases) {
    int probes = 0;
    TestClock clock;
    Prober p;
    clock.Drive(p);
    p.ProbeFn = [&](const base::Context&, const Target&, std::chrono::nanoseconds) {
      ++probes;
      return Outcome{.Alive = true, .RTT = 1ms};
    };
    const auto first = p.Probe(base::Context::Background(), tcp(443));
    clock.Pass(c.passed);
    clock.wall += c.step;
    const auto second = p.Probe(base::Context::Background(), tcp(443));
    EXPECT_EQ(probes, c.probes) << c.why;
    // A second probe carries the stepped wall time; a served answer keeps its first stamp, even
    // though the wall has moved.
    EXPECT_EQ(second.Checked, c.probes == 2 ? clock.wall : first.Checked) << c.why;
  }
}

TEST(Reach, CacheKeysAndFlush) {
  std::atomic<int> probes{0};
  Prober p;
  p.ProbeFn = [&](const base::Context&, const Target&, std::chrono::nanoseconds) {
    ++probes;
    return Outcome{.Alive = true, .RTT = 1ms};
  };
  const auto ctx = base::Context::Background();
  Target t = tcp(443);
  p.Probe(ctx, t);
  t.Priority = 9;  // not part of the key
  p.Probe(ctx, t);
  EXPECT_EQ(probes, 1);
  t.Transport = "tls";  // part of the key
  p.Probe(ctx, t);
  EXPECT_EQ(probes, 2);
  p.Flush();
  p.Probe(ctx, t);
  p.Probe(ctx, tcp(443));
  // Flush dropped both keys, so the "tls" target and the one without a transport each probe once
  // more: 2 + 2.
  EXPECT_EQ(probes, 4);

  // The entry kept by the calls above is not used either, since no age is less than 0. Changing
  // the field here is fine because no probe is running.
  p.TTL = 0s;
  p.Probe(ctx, t);
  p.Probe(ctx, t);
  EXPECT_EQ(probes, 6) << "with TTL 0 every call probes";
}

TEST(Reach, MissingPortFailsAndIsCached) {
  TestClock clock;
  Prober p;
  clock.Drive(p);
  struct Case {
    Kind kind;
    const char* err;
  };
  // The kinds differ, so the second case has its own key and does not receive the first one's
  // error.
  for (const auto& c : {Case{Kind::Tcp, "tcp: нет порта для 192.0.2.1"},
                        Case{Kind::Udp, "udp: нет порта для 192.0.2.1"}}) {
    const Target t{.Name = "h", .Address = "192.0.2.1", .Port = 0, .Kind = c.kind};
    const auto r = p.Probe(base::Context::Background(), t);
    EXPECT_FALSE(r.Alive);
    EXPECT_EQ(r.Err, c.err);
    // Moves the wall clock too, so a repeated probe would carry a later stamp; equal stamps show
    // that the failure was cached.
    clock.Pass(1s);
    EXPECT_EQ(p.Probe(base::Context::Background(), t).Checked, r.Checked);
  }
  // The empty address is refused before any ping is sent, so this check needs no root.
  EXPECT_EQ(p.Probe(base::Context::Background(), {.Kind = Kind::Icmp}).Err, "icmp: пустой адрес");
}

TEST(Reach, AResultAfterTheContextEndedIsNotKept) {
  std::atomic<int> probes{0};
  Prober p;
  p.ProbeFn = [&](const base::Context& ctx, const Target&, std::chrono::nanoseconds) {
    ++probes;
    // Ends the caller's own context, so Probe finds it done as soon as ProbeFn returns. The result
    // is still handed back.
    ctx.Cancel();  // the caller gave up while the probe ran
    return Outcome{.Alive = true, .RTT = 1ms};
  };
  auto ctx = base::Context::Background().WithCancel();
  const auto r = p.Probe(ctx, tcp(1));
  EXPECT_TRUE(r.Alive);
  // Same key under a live context: only a kept entry could prevent the second run.
  p.Probe(base::Context::Background().WithCancel(), tcp(1));
  EXPECT_EQ(probes, 2);

  // The built-in probe of an ended context fails with the context's error, and is not kept.
  Prober real;
  Sock open(SOCK_STREAM, true);
  auto done = base::Context::Background().WithCancel();
  done.Cancel();
  // The port is listening, so this failure comes from the context alone. Had it been kept, the
  // last probe below would return it instead of succeeding.
  const auto late = real.Probe(done, tcp(open.port));
  EXPECT_FALSE(late.Alive);
  EXPECT_EQ(late.Err, "context canceled");
  EXPECT_TRUE(real.Probe(base::Context::Background(), tcp(open.port)).Alive);
}

TEST(Reach, ProbeAllKeepsTheTargetsOrder) {
  Sock open(SOCK_STREAM, true);
  Sock silent(SOCK_DGRAM, false);
  Prober p;
  p.Timeout = 300ms;
  // The tasks finish out of order: the silent port takes the full 300 ms, while the missing port
  // fails without any network traffic. Results stored in order of completion would fail the key
  // check below.
  const std::vector<Target> targets = {
      tcp(closedPort(SOCK_STREAM)),
      {.Name = "b", .Address = "127.0.0.1", .Port = silent.port, .Kind = Kind::Udp},
      tcp(open.port),
      {.Name = "d", .Address = "127.0.0.1", .Port = 0, .Kind = Kind::Udp},
  };
  const auto rs = p.ProbeAll(base::Context::Background(), targets);
  // Must stop the test on a mismatch, because the loop indexes `targets` and `alive` by the size
  // of `rs`.
  ASSERT_EQ(rs.size(), targets.size());
  const bool alive[] = {false, true, true, false};
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].Target.Key(), targets[i].Key()) << i;
    EXPECT_EQ(rs[i].Alive, alive[i]) << i << ": " << rs[i].Err;
  }
  EXPECT_TRUE(p.ProbeAll(base::Context::Background(), {}).empty());
}

TEST(Reach, IcmpEchoOnLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "ICMP echo needs a raw socket (root)";
  Prober p;
  p.Timeout = 500ms;  // waits a whole second for the echo
  const auto r = p.Probe(base::Context::Background(), {.Address = "127.0.0.1", .Kind = Kind::Icmp});
  EXPECT_TRUE(r.Alive) << r.Err;
  // Also covers the conversion from fractional milliseconds: a loopback echo usually takes well
  // under 1 ms, so cutting to whole milliseconds would give 0.
  EXPECT_GT(r.RTT.count(), 0);
}

}  // namespace
}  // namespace tarnvelle::reach
