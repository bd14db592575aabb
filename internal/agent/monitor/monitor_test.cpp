// The monitor against a small recording data plane: the tables it reads are set by each case, and
// the fake counts the reads and the probes sent. Echoes go to a recording function in place of
// the ICMP helper.
#include "agent/monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tarnvelle::agent::monitor {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000;
const std::string kPeer = "cGVlci1hLWtleS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0=";
const std::string kHub = "aHViLWtleS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0=";

class FakeDP : public dataplane::Datapath {
 public:
  std::mutex mu;  // guards everything below
  std::map<std::string, dataplane::Handshake> handshakes;
  std::map<std::string, dataplane::Counters> counters;
  std::map<std::string, dataplane::BFDPeerStats> bfd;
  std::map<std::string, std::string> endpoints;
  bool fail_handshakes = false, fail_counters = false, fail_state = false;
  int reads = 0;
  std::vector<std::string> probes;
  bool fail_probe = false;

  base::Status ApplyConfig(const base::Context&, dataplane::InterfaceSpec) override {
    return base::Ok();
  }
  base::Result<std::map<std::string, dataplane::BFDPeerStats>> BFDStats(
      const base::Context&) override {
    std::lock_guard l(mu);
    ++reads;
    return bfd;
  }
  base::Status Close() override { return base::Ok(); }
  base::Result<std::map<std::string, dataplane::Counters>> Counters(const base::Context&) override {
    std::lock_guard l(mu);
    ++reads;
    if (fail_counters) return base::Fail("counters down");
    return counters;
  }
  base::Result<dataplane::State> CurrentState(const base::Context&) override {
    std::lock_guard l(mu);
    ++reads;
    if (fail_state) return base::Fail("state down");
    dataplane::State s{.Name = "tvm0"};
    for (const auto& [pub, ep] : endpoints) s.Peers.push_back({.PublicKey = pub, .Endpoint = ep});
    return s;
  }
  base::Status EnsureInterface(const base::Context&) override { return base::Ok(); }
  base::Result<std::map<std::string, dataplane::Handshake>> Handshakes(
      const base::Context&) override {
    std::lock_guard l(mu);
    ++reads;
    if (fail_handshakes) return base::Fail("handshakes down");
    return handshakes;
  }
  std::string IfaceName() const override { return "tvm0"; }
  std::string Name() const override { return "userspace"; }
  void RekeyAll() override {}
  base::Status SendProbe(const base::Context&, std::string_view pub) override {
    std::lock_guard l(mu);
    probes.emplace_back(pub);
    if (fail_probe) return base::Fail("no session");
    return base::Ok();
  }
  base::Status SetPeerAllowed(const base::Context&, std::string_view,
                              std::vector<std::string>) override {
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  bool SupportsTrustSrc() const override { return false; }
};

// The monitor's parameters with a spoke profile's defaults.
Params defaults() {
  return Params{.HSFreshS = 300,
                .ProbeS = 5,
                .ProbeK = 2,
                .RxWindowS = 15,
                .IdleTTLS = 60,
                .BFDEnabled = false,
                .BFDIntervalMS = 500,
                .BFDLoss = 3};
}

// Echoes answered or not as the test says; every call recorded.
struct Echoes {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> calls;  // address, count
  std::atomic<bool> answer{false};
  EchoFunc Fn() {
    return [this](std::string_view, std::string_view addr, int count, int,
                  const base::Context&) -> base::Result<ping::Result> {
      std::lock_guard l(mu);
      calls.emplace_back(std::string(addr), count);
      return ping::Result{.Sent = count, .Received = answer ? count : 0};
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest()
      : dp_(std::make_shared<FakeDP>()),
        mon_(dp_, "tvm0", "c1",
             Monitor::Options{.Echo = echoes_.Fn(), .NowNs = [this] { return wall_ns_.load(); }}) {
    mon_.SetParams(defaults());
  }

  std::map<std::string, Liveness> tick(int64_t now, PeerInfo row = {.Direct = true},
                                       std::set<std::string> hubs = {}) {
    wall_ns_ = now * 1'000'000'000;
    if (row.WGAddr.empty()) row.WGAddr = "10.99.0.5/32";
    return mon_.Tick(base::Context::Background(), now, {{kPeer, row}}, hubs);
  }
  // Runs the ICMP loop (with a one-second period) until it has made `n` more echo calls.
  void icmpPasses(size_t n, bool answer) {
    echoes_.answer = answer;
    Params p = params_now_;
    const Params saved = p;
    p.ProbeS = 1;
    mon_.SetParams(p);
    const size_t want = echoes_.Count() + n;
    auto ctx = base::Context::Background().WithCancel();
    std::thread loop([&] { mon_.RunICMP(ctx); });
    for (int i = 0; i < 500 && echoes_.Count() < want; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GE(echoes_.Count(), want) << "the ICMP loop made no echo";
    ctx.Cancel();
    loop.join();
    mon_.SetParams(saved);
  }
  void setParams(Params p) {
    params_now_ = p;
    mon_.SetParams(p);
  }

  Echoes echoes_;
  std::atomic<int64_t> wall_ns_{kNow * 1'000'000'000};
  std::shared_ptr<FakeDP> dp_;
  Monitor mon_;
  Params params_now_ = defaults();
};

TEST_F(MonitorTest, BFDEvidenceDecidesWhileFreshAndKillsWhenStale) {
  Params p = defaults();
  p.BFDEnabled = true;
  setParams(p);
  dp_->handshakes[kPeer] = {kNow - 10};  // fresh
  struct Case {
    const char* name;
    int64_t age_ms;  // of the last answered probe; -1: no statistics at all
    bool alive;
    const char* source;
    bool stale;
  };
  const Case cases[] = {
      {"1.4 s old: inside the 500 ms x 3 window", 1400, true, "bfd", false},
      {"1.6 s old: stale, whatever the handshake says", 1600, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dp_->bfd[kPeer] = {
        .RTTNs = 800'000, .LastOKTs = kNow * 1'000'000'000 - c.age_ms * 1'000'000, .Loss = 1};
    auto v = tick(kNow)[kPeer];
    EXPECT_EQ(v.Alive, c.alive);
    EXPECT_EQ(v.Source, c.source);
    EXPECT_EQ(v.BFDStale, c.stale);
    EXPECT_EQ(v.BFDActive, !c.stale);
    EXPECT_EQ(v.BFDRttNs, 800'000);
    EXPECT_EQ(v.BFDLoss, 1u);
    EXPECT_EQ(mon_.Snapshot()[kPeer].BFDStale, c.stale);
  }
}

TEST_F(MonitorTest, NoBFDStatisticsLeaveTheOtherRules) {
  Params p = defaults();
  p.BFDEnabled = true;
  setParams(p);
  dp_->handshakes[kPeer] = {kNow - 10};
  auto v = tick(kNow, {.Direct = false})[kPeer];
  EXPECT_TRUE(v.Alive);
  EXPECT_EQ(v.Source, "hs");
  EXPECT_FALSE(v.BFDStale);
  EXPECT_FALSE(v.BFDActive);
}

TEST_F(MonitorTest, FailedProbesHoldADirectPeerDead) {
  tick(kNow - 100);  // registers the peer
  icmpPasses(2, false);
  ASSERT_EQ(mon_.Snapshot()[kPeer].ProbeFails, 2);
  dp_->handshakes[kPeer] = {kNow - 400};  // older than HSFreshS
  struct Case {
    int64_t probe_s;
    int64_t hold;
  };
  for (const auto& c : {Case{5, 20}, Case{1, 15}}) {
    SCOPED_TRACE(c.probe_s);
    Params p = defaults();
    p.ProbeS = c.probe_s;
    setParams(p);
    mon_.SetProbeDeadUntil(kPeer, 0);
    auto v = tick(kNow)[kPeer];
    EXPECT_FALSE(v.Alive);
    EXPECT_EQ(v.ProbeDeadUntil, kNow + c.hold);
  }
  // While held, a non-probing peer is dead even with a fresh handshake.
  dp_->handshakes[kPeer] = {kNow};
  auto held = tick(kNow + 1)[kPeer];
  EXPECT_FALSE(held.Alive);
  // In a trial of the direct path the hold does not apply.
  auto trial = tick(kNow + 1, {.Direct = true, .Probing = true})[kPeer];
  EXPECT_TRUE(trial.Alive);
  // A good probe pass, with the hold cleared, makes the direct peer alive by probe.
  mon_.ResetProbe(kPeer);
  wall_ns_ = (kNow + 2) * 1'000'000'000;
  icmpPasses(1, true);
  dp_->handshakes[kPeer] = {kNow - 400};
  mon_.MarkData(kPeer, kNow);  // recent traffic: not idle, which would name the source itself
  auto probed = tick(kNow + 3)[kPeer];
  EXPECT_TRUE(probed.Alive);
  EXPECT_EQ(probed.Source, "probe");
  EXPECT_EQ(probed.LastProbeOK, kNow + 2);
  EXPECT_EQ(probed.ProbeFails, 0);
}

TEST_F(MonitorTest, HeldPeerCountersAreReadOnlyOffAHubEndpoint) {
  dp_->handshakes[kPeer] = {kNow};
  dp_->counters[kPeer] = {.Rx = 1000, .Tx = 10};
  dp_->endpoints[kPeer] = "192.0.2.1:51820";
  tick(kNow - 5);
  mon_.SetProbeDeadUntil(kPeer, kNow + 30);
  dp_->counters[kPeer] = {.Rx = 1500, .Tx = 20};
  // Reached through the hub's endpoint: the counter is not read during the hold.
  auto v = tick(kNow, {.Direct = true}, {"192.0.2.1:51820"})[kPeer];
  EXPECT_FALSE(v.Alive);
  EXPECT_EQ(mon_.Snapshot()[kPeer].PrevRx, 1000u);
  // Reached at an endpoint of its own, the growth counts.
  v = tick(kNow + 1, {.Direct = true}, {"198.51.100.1:51820"})[kPeer];
  EXPECT_TRUE(v.Alive);
  EXPECT_EQ(v.Source, "rx");
  EXPECT_EQ(v.LastData, kNow + 1);
  EXPECT_EQ(mon_.Snapshot()[kPeer].PrevTx, 20u);
}

TEST_F(MonitorTest, RelayedPeerFollowsItsHandshakeUnlessHeld) {
  dp_->handshakes[kPeer] = {kNow - 10};
  auto v = tick(kNow, {.Direct = false})[kPeer];
  EXPECT_TRUE(v.Alive);
  EXPECT_EQ(v.Source, "hs");
  EXPECT_TRUE(v.HasHS);
  EXPECT_EQ(v.LastHandshake, kNow - 10);
  mon_.SetProbeDeadUntil(kPeer, kNow + 10);
  EXPECT_FALSE(tick(kNow, {.Direct = false})[kPeer].Alive);
  mon_.SetProbeDeadUntil(kPeer, kNow - 1);  // past
  EXPECT_TRUE(tick(kNow, {.Direct = false})[kPeer].Alive);
}

TEST_F(MonitorTest, ReceivedBytesShowADirectPeerAlive) {
  Params p = defaults();
  p.ProbeS = 0;
  setParams(p);
  dp_->counters[kPeer] = {.Rx = 1000};
  tick(kNow - 5);
  dp_->counters[kPeer] = {.Rx = 1500};
  auto v = tick(kNow)[kPeer];
  EXPECT_TRUE(v.Alive);
  EXPECT_EQ(v.Source, "rx");
  EXPECT_EQ(v.LastData, kNow);
  EXPECT_FALSE(v.HasHS);
  // No growth and no handshake: nothing shows it alive.
  v = tick(kNow + 1)[kPeer];
  EXPECT_FALSE(v.Alive);
  EXPECT_EQ(v.Source, "");
}

TEST_F(MonitorTest, ACounterThatWentDownIsANewBaseline) {
  Params p = defaults();
  p.ProbeS = 0;
  setParams(p);
  dp_->counters[kPeer] = {.Rx = 5000};
  tick(kNow - 10);
  dp_->counters[kPeer] = {.Rx = 100};  // the session started again
  auto v = tick(kNow - 5)[kPeer];
  EXPECT_FALSE(v.Alive) << "a lower counter is no growth";
  EXPECT_EQ(mon_.Snapshot()[kPeer].PrevRx, 100u);
  dp_->counters[kPeer] = {.Rx = 300};
  v = tick(kNow)[kPeer];
  EXPECT_TRUE(v.Alive) << "growth from the new baseline was not seen";
  EXPECT_EQ(v.Source, "rx");
  EXPECT_EQ(v.LastData, kNow);
}

TEST_F(MonitorTest, IdleDirectPeer) {
  dp_->handshakes[kPeer] = {kNow - 10};
  dp_->counters[kPeer] = {.Rx = 0};
  tick(kNow - 100);
  mon_.MarkData(kPeer, kNow - 61);
  EXPECT_EQ(mon_.LastData(kPeer), kNow - 61);
  auto v = tick(kNow)[kPeer];
  EXPECT_TRUE(v.IdleExpired);
  EXPECT_EQ(v.Source, "idle");
  EXPECT_TRUE(v.Alive) << "idleness leaves the verdict alone";
  EXPECT_EQ(mon_.Snapshot()[kPeer].Source, "idle");
  // Relayed peers and trials never idle.
  EXPECT_FALSE(tick(kNow, {.Direct = false})[kPeer].IdleExpired);
  EXPECT_FALSE(tick(kNow, {.Direct = true, .Probing = true})[kPeer].IdleExpired);
  // Without the received-bytes evidence there is no idleness either.
  dp_->fail_counters = true;
  EXPECT_FALSE(tick(kNow)[kPeer].IdleExpired);
}

TEST_F(MonitorTest, ReadsNothingForNoRowsAndNothingWithoutHandshakes) {
  EXPECT_TRUE(mon_.Tick(base::Context::Background(), kNow, {}, {}).empty());
  EXPECT_EQ(dp_->reads, 0);
  dp_->fail_handshakes = true;
  EXPECT_TRUE(tick(kNow).empty());
  // The row still registered the peer.
  EXPECT_EQ(mon_.Snapshot().size(), 1u);
  Monitor none(nullptr, "tvm0", "c1");
  none.SetParams(defaults());
  EXPECT_TRUE(none.Tick(base::Context::Background(), kNow, {{kPeer, {}}}, {}).empty());
  EXPECT_EQ(none.Snapshot().count(kPeer), 1u);
}

TEST_F(MonitorTest, UnknownPeersAndRegistration) {
  EXPECT_EQ(mon_.LastData("nobody"), 0);
  mon_.SetDirect("nobody", true);
  mon_.MarkData("nobody", 5);
  EXPECT_TRUE(mon_.Snapshot().empty());
  wall_ns_ = kNow * 1'000'000'000;
  mon_.SyncPeer(kPeer, "10.99.0.5/32");
  mon_.SeedHub(kHub);
  EXPECT_EQ(mon_.LastData(kPeer), kNow);
  EXPECT_EQ(mon_.LastData(kHub), 0);
  // A known peer keeps its state when synchronised again.
  mon_.MarkData(kPeer, kNow - 3);
  mon_.SyncPeer(kPeer, "10.99.0.6/32");
  EXPECT_EQ(mon_.LastData(kPeer), kNow - 3);
}

TEST_F(MonitorTest, RetainDropsPeersOutsideTheAppliedConfiguration) {
  const std::string other = "b3RoZXIta2V5LS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0=";
  mon_.SyncPeer(kPeer, "10.99.0.5/32");
  mon_.SyncPeer(other, "10.99.0.6/32");
  mon_.SeedHub(kHub);
  mon_.Retain({kHub, other});
  auto snap = mon_.Snapshot();
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_FALSE(snap.contains(kPeer));
  // The dropped peer is no longer pinged; the kept one is.
  icmpPasses(1, false);
  std::lock_guard l(echoes_.mu);
  ASSERT_EQ(echoes_.calls.size(), 1u);
  EXPECT_EQ(echoes_.calls[0].first, "10.99.0.6");
}

TEST_F(MonitorTest, IcmpPingsDirectPeersWithAtLeastTwoEchoes) {
  Params p = defaults();
  p.ProbeK = 1;
  setParams(p);
  mon_.SyncPeer(kPeer, "10.99.0.5/32");
  mon_.SeedHub(kHub);
  mon_.SyncPeer("bad", "not-an-address/32");
  icmpPasses(1, true);
  std::lock_guard l(echoes_.mu);
  ASSERT_EQ(echoes_.calls.size(), 1u);
  EXPECT_EQ(echoes_.calls[0], (std::pair<std::string, int>{"10.99.0.5", 2}));
}

TEST_F(MonitorTest, BFDLoopProbesEveryKnownPeerWhileEnabled) {
  Params p = defaults();
  p.BFDIntervalMS = 20;
  setParams(p);
  mon_.SyncPeer(kPeer, "10.99.0.5/32");
  mon_.SeedHub(kHub);
  auto run = [&](std::chrono::milliseconds d) {
    auto ctx = base::Context::Background().WithCancel();
    std::thread loop([&] { mon_.RunBFD(ctx); });
    std::this_thread::sleep_for(d);
    ctx.Cancel();
    loop.join();
  };
  run(200ms);
  EXPECT_TRUE(dp_->probes.empty()) << "BFD is off";
  p.BFDEnabled = true;
  setParams(p);
  dp_->fail_probe = true;  // failures are logged and the loop goes on
  run(300ms);
  std::lock_guard l(dp_->mu);
  const auto n = [&](const std::string& k) {
    return std::count(dp_->probes.begin(), dp_->probes.end(), k);
  };
  EXPECT_GE(n(kPeer), 2);
  EXPECT_GE(n(kHub), 2);
}

}  // namespace
}  // namespace tarnvelle::agent::monitor
