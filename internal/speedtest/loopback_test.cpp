// The client against a real responder over loopback, with short phases, and the responder's
// rules (one test at a time, the cooldown per source and its pruning) driven by a hand-made
// client whose datagrams the test writes itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include "speedtest/client.h"
#include "speedtest/clock_test.h"
#include "speedtest/io.h"
#include "speedtest/responder.h"

namespace tarnvelle::speedtest {
namespace {

using namespace std::chrono_literals;

using testing::TestClock;

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(
        Server::Options{.Port = 0, .Now = [this] { return clock_.Now(); }});
    ASSERT_TRUE(server_->Start(base::Context::Background()));
    port_ = server_->BoundPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_->Stop(); }

  Options opts(std::string dir, std::chrono::milliseconds d = 200ms) {
    return Options{.Addr = "127.0.0.1",
                   .Duration = d,
                   .Size = 1000,
                   .Direction = std::move(dir),
                   .RateBps = 40'000'000,
                   .Port = port_};
  }

  bool WaitTracked(size_t n) {
    for (int i = 0; i < 200 && server_->Tracked() != n; ++i) std::this_thread::sleep_for(10ms);
    return server_->Tracked() == n;
  }

  TestClock clock_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// A client made by hand from one loopback source address.
class RawPeer {
 public:
  RawPeer(const char* src, int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in self{.sin_family = AF_INET};
    ::inet_pton(AF_INET, src, &self.sin_addr);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&self), sizeof self);
    sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  }
  void Send(const std::vector<uint8_t>& b) { ASSERT_TRUE(SendTo(fd_.get(), b, nullptr)); }
  // The next datagram within `wait`, with its length; nullopt on silence.
  std::optional<std::pair<Message, size_t>> Next(std::chrono::milliseconds wait = 2000ms) {
    Receiver rx(fd_.get());
    auto n = rx.Recv(base::Context::Background(), SteadyClock::now() + wait);
    if (!n) return std::nullopt;
    auto m = Parse(rx[0].bytes);
    if (!m) return std::nullopt;
    return std::pair{*m, rx[0].bytes.size()};
  }
  // A whole send-phase test without data: hello, ack, stop, report.
  std::optional<Message> EmptyTest(uint64_t id) {
    Send(EncodeHello({.TestID = id, .DurationMs = 100, .Size = 64, .Direction = DirTX}));
    auto ack = Next();
    if (!ack || ack->first.Type != MsgAck) return ack ? std::optional(ack->first) : std::nullopt;
    Send(EncodeStop(MsgStop, id, 0));
    auto rep = Next();
    return rep ? std::optional(rep->first) : std::nullopt;
  }

 private:
  Fd fd_;
};

TEST_F(Loopback, BothDirectionsAreMeasured) {
  int calls = 0;
  auto o = opts("");
  // Each reading of the tunnel's counters is 1 MB further on.
  o.Wire = [&] {
    ++calls;
    return WireReading{.Rx = calls * 1'000'000ull, .Tx = calls * 1'000'000ull, .Ok = true};
  };
  auto r = speedtest::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(r->Direction, "both");
  EXPECT_EQ(r->Size, 1000);
  EXPECT_DOUBLE_EQ(r->DurationS, 0.2);
  ASSERT_TRUE(r->Tx && r->Rx);
  for (const FlowResult* f : {&*r->Tx, &*r->Rx}) {
    EXPECT_GT(f->Packets, 100u);  // 40 Mbit/s of 1000-byte datagrams for 0.2 s is about 1000
    EXPECT_LT(f->LossPct, 5.0);
    EXPECT_GT(f->DurationS, 0.0);
    EXPECT_LE(f->DurationS, 0.5);
    EXPECT_NEAR(f->Mbps, 40.0, 20.0);
    EXPECT_NEAR(f->PktPerSec * f->DurationS, static_cast<double>(f->Packets), 1.0);
    EXPECT_NEAR(f->WireMbps, 8.0 / f->DurationS, 1e-6);
  }
  EXPECT_DOUBLE_EQ(r->CapacityBps, std::max(r->Tx->Mbps, r->Rx->Mbps) * 1e6);
  // The client's large receive buffer holds the whole phase: every datagram sent is counted,
  // the burst that follows the report in the same read too.
  EXPECT_EQ(r->Rx->LossPct, 0.0);

  auto m = r->ToMap();
  for (const char* key :
       {"target", "addr", "iface", "via", "path", "kind", "direction", "size", "duration_s",
        "capacity_bps", "rtt_before_ms", "rtt_after_ms", "error", "tx", "rx"}) {
    EXPECT_TRUE(m.contains(key)) << key;
  }
  EXPECT_EQ(m["addr"], "127.0.0.1");
  EXPECT_EQ(m["tx"].size(), 6u);
  EXPECT_TRUE(m["rx"].contains("pkt_per_sec"));
}

TEST_F(Loopback, OneDirectionAndUnreadableCounters) {
  auto o = opts("rx");
  o.Wire = [] { return WireReading{.Rx = 5, .Ok = false}; };
  auto r = speedtest::Run(base::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Tx);
  ASSERT_TRUE(r->Rx);
  EXPECT_EQ(r->Rx->WireMbps, 0.0);
  EXPECT_EQ(r->Rx->LossPct, 0.0) << "the burst that follows the ack in the same read is lost";
  EXPECT_DOUBLE_EQ(r->CapacityBps, r->Rx->Mbps * 1e6);
  EXPECT_FALSE(r->ToMap().contains("tx"));
}

TEST_F(Loopback, SameSourceWaitsOutItsCooldown) {
  ASSERT_TRUE(speedtest::Run(base::Context::Background(), opts("tx", 100ms)));
  // The client may have its report before the responder has recorded the test's end; the
  // cooldown counts from that record.
  ASSERT_TRUE(WaitTracked(1));
  struct Step {
    std::chrono::milliseconds advance;
    const char* err;  // nullptr: admitted
  };
  const Step steps[] = {
      {400ms, "speedtest: отклонён: cooldown: повторите через 30с"},
      {29200ms, "speedtest: отклонён: cooldown: повторите через 1с"},
      {500ms, nullptr},
  };
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    auto r = speedtest::Run(base::Context::Background(), opts("tx", 100ms));
    if (s.err == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), s.err);
    }
  }
}

TEST_F(Loopback, CooldownTableForgetsOldSources) {
  RawPeer a("127.0.0.1", port_), b("127.0.0.2", port_);
  auto rep = a.EmptyTest(1);
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->Type, MsgReport);
  // Nothing was counted: both times are the same.
  EXPECT_EQ(rep->Received, 0u);
  EXPECT_EQ(rep->StartNs, rep->EndNs);
  EXPECT_GT(rep->StartNs, 0u);
  EXPECT_TRUE(WaitTracked(1));
  ASSERT_TRUE(b.EmptyTest(2));
  EXPECT_TRUE(WaitTracked(2));
  clock_.Advance(31s);
  ASSERT_TRUE(a.EmptyTest(3));
  EXPECT_TRUE(WaitTracked(1)) << "entries older than the cooldown stay in the table";
}

TEST_F(Loopback, ATinyRateEndsWithItsPhase) {
  // One batch at 1 bit/s would be due again in days; the phase ends on time all the same.
  RawPeer peer("127.0.0.1", port_);
  peer.Send(
      EncodeHello({.TestID = 9, .DurationMs = 200, .Size = 64, .RateBps = 1, .Direction = DirRX}));
  const auto start = SteadyClock::now();
  std::optional<std::pair<Message, size_t>> m;
  while ((m = peer.Next(3000ms)) && m->first.Type != MsgStopBack) {
  }
  ASSERT_TRUE(m) << "no end of the phase";
  EXPECT_GT(m->first.Sent, 0u);
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

TEST_F(Loopback, OneTestAtATime) {
  RawPeer first("127.0.0.1", port_);
  first.Send(EncodeHello({.TestID = 77, .DurationMs = 5000, .Size = 64, .Direction = DirTX}));
  auto ack = first.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->first.Type, MsgAck);

  // The same hello again while its test runs is refused as busy.
  first.Send(EncodeHello({.TestID = 77, .DurationMs = 5000, .Size = 64, .Direction = DirTX}));
  auto busy = first.Next();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->first.Type, MsgReject);
  EXPECT_EQ(busy->first.Code, RejectBusy);
  EXPECT_EQ(busy->first.Reason, kBusyReason);
  EXPECT_EQ(busy->second, 49u);

  // Another client's hello is read and dropped while the test receives.
  auto other = speedtest::Run(base::Context::Background(), opts("tx"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            fmt::format("speedtest: нет ответа (порт {} открыт на цели?): i/o timeout", port_));

  first.Send(EncodeStop(MsgStop, 77, 0));
  auto rep = first.Next();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->first.Type, MsgReport);
  EXPECT_EQ(rep->first.TestID, 77u);
}

TEST_F(Loopback, AHelloItsClientGaveUpOnIsNotServed) {
  RawPeer a("127.0.0.1", port_), late("127.0.0.2", port_), next("127.0.0.3", port_);
  // A's stream holds the responder longer than a client waits for its ack; at the tiny rate it
  // is one batch and then a wait for the phase's end.
  a.Send(
      EncodeHello({.TestID = 1, .DurationMs = 4000, .Size = 64, .RateBps = 1, .Direction = DirRX}));
  auto ack = a.Next();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->first.Type, MsgAck);
  // Nothing reads the socket during a stream: this hello waits there until A's test is over,
  // when its client has long given up.
  late.Send(EncodeHello({.TestID = 2, .DurationMs = 100, .Size = 64, .Direction = DirTX}));
  std::optional<std::pair<Message, size_t>> m;
  while ((m = a.Next(6000ms)) && m->first.Type != MsgStopBack) {
  }
  ASSERT_TRUE(m) << "A's test did not end";

  // A hello sent now is read after the late one, and served at once.
  auto rep = next.EmptyTest(3);
  ASSERT_TRUE(rep) << "the responder serves the late hello's test for nobody";
  EXPECT_EQ(rep->Type, MsgReport);
  EXPECT_FALSE(late.Next(0ms)) << "the late hello was answered";
}

// A responder made by hand that answers a receive-phase hello with everything at once: the
// ack, the data and the end of the phase, all waiting together when the client reads.
TEST(Client, DatagramsReadTogetherWithTheAckAreCounted) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  constexpr size_t kData = 20;
  std::thread responder([&] {
    Receiver rx(s.get());
    auto n = rx.Recv(base::Context::Background(), SteadyClock::now() + 5s);
    if (!n) return;
    auto hello = Parse(rx[0].bytes);
    if (!hello || hello->Type != MsgHello) return;
    sockaddr_in client = rx[0].src;
    // One system call for all of them, so that they are queued before the client wakes.
    std::vector<std::vector<uint8_t>> out{EncodeAck(hello->TestID)};
    for (size_t i = 1; i <= kData; ++i) {
      auto& d = out.emplace_back(200, 0);
      PutDataHeader(d, hello->TestID);
      PutDataSeq(d, i, UnixNanos());
    }
    out.push_back(EncodeStop(MsgStopBack, hello->TestID, kData));
    std::vector<iovec> iov(out.size());
    std::vector<mmsghdr> msgs(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      iov[i] = {out[i].data(), out[i].size()};
      msgs[i].msg_hdr = {
          .msg_name = &client, .msg_namelen = sizeof client, .msg_iov = &iov[i], .msg_iovlen = 1};
    }
    EXPECT_EQ(::sendmmsg(s.get(), msgs.data(), static_cast<unsigned>(msgs.size()), 0),
              static_cast<int>(msgs.size()));
  });
  auto r = speedtest::Run(base::Context::Background(), {.Addr = "127.0.0.1",
                                                        .Duration = 200ms,
                                                        .Size = 200,
                                                        .Direction = "rx",
                                                        .Port = ntohs(a.sin_port)});
  responder.join();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Rx);
  EXPECT_EQ(r->Rx->Packets, kData);
  EXPECT_EQ(r->Rx->LossPct, 0.0);
}

TEST(Client, ClosedPortFailsAtOnce) {
  // A port that was free a moment ago: the refusal comes back at once instead of silence.
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  s = Fd();
  auto r = speedtest::Run(base::Context::Background(), {.Addr = "127.0.0.1", .Port = port});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      fmt::format("speedtest: нет ответа (порт {} открыт на цели?): connection refused", port));
}

TEST_F(Loopback, EndedContextEndsTheTest) {
  auto ctx = base::Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto r = speedtest::Run(ctx, opts("both", 5000ms));
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled()) << r.error().text();
  EXPECT_EQ(r.error().text(), "context canceled");
}

}  // namespace
}  // namespace tarnvelle::speedtest
