// The direct-path supervisor: its decisions and delays as pure functions, the trial rule over a
// run of ticks, and the records of a profile against a recording data plane.
#include <gtest/gtest.h>

#include <thread>

#include "agent/spoke.h"
#include "dataplane/datapath_testing.h"
#include "dataplane/host_testing.h"
#include "dataplane/routes.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000;
const std::string kPeer = "cGVlci1hLWtleS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0=";
const std::string kOther = "b3RoZXIta2V5LS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0=";
const std::string kHub = "aHViLWtleS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0tLS0=";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DirectSupPeer Record(int cands = 1) {
  DirectSupPeer r{.pub = kPeer, .wgAddr = "10.99.0.5/32"};
  for (int i = 0; i < cands; ++i) r.cands.push_back("192.0.2." + std::to_string(i + 1) + ":51831");
  return r;
}

TEST(SupDecide, WalksTheCandidatesThenFallsBack) {
  DirectSupPeer r = Record(3);
  monitor::Liveness dead;
  std::vector<std::string> seen;
  for (int tick = 0; tick < 3; ++tick) {
    const SupDecision d = supDecide(r, false, kNow, 2, dead);
    if (d.action == SupAction::NextCandidate) {
      seen.push_back("next " + std::to_string(d.idx + 1) + "/3");
      r.idx = d.idx;
    } else if (d.action == SupAction::RelayFallback) {
      seen.push_back("relay " + std::to_string(d.idx));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"next 2/3", "next 3/3", "relay 2"}));
}

TEST(SupDecide, Table) {
  monitor::Liveness none, probeDead{.ProbeFails = 2, .LastProbeOK = kNow - 30},
      stale{.BFDStale = true};
  auto rec = [](bool direct, bool probing, int64_t retryAt = 0, int64_t until = 0) {
    DirectSupPeer r = Record(2);
    r.direct = direct;
    r.probing = probing;
    r.retryAt = retryAt;
    r.probeUntil = until;
    return r;
  };
  const struct {
    const char* name;
    DirectSupPeer r;
    bool alive;
    monitor::Liveness v;
    SupAction want;
    int idx;
  } cases[] = {
      {"direct and alive", rec(true, false), true, none, SupAction::None, 0},
      {"trial alive", rec(true, true), true, none, SupAction::Confirm, 0},
      {"relayed alive", rec(false, false), true, none, SupAction::Confirm, 0},
      {"relayed before its retry", rec(false, false, kNow + 5), false, none, SupAction::None, 0},
      {"relayed at its retry", rec(false, false, kNow), false, none, SupAction::Retry, 0},
      {"bfd stale", rec(true, false), false, stale, SupAction::RelayFallback, 0},
      {"probe verdict", rec(true, false), false, probeDead, SupAction::RelayFallback, 0},
      {"probe verdict on trial", rec(true, true, 0, kNow + 9), false, probeDead,
       SupAction::RelayFallback, 1},
      {"trial running", rec(true, true, 0, kNow + 2), false, none, SupAction::None, 0},
      {"trial over", rec(true, true, 0, kNow), false, none, SupAction::RelayFallback, 1},
  };
  for (const auto& c : cases) {
    const SupDecision d = supDecide(c.r, c.alive, kNow, 2, c.v);
    EXPECT_EQ(d.action, c.want) << c.name;
    EXPECT_EQ(d.idx, c.idx) << c.name;
  }
}

TEST(SupBackoff, GrowsToTheCapAndSaturates) {
  SupParams s;  // 60 s, capped at 1800 s
  std::vector<int64_t> delays;
  int64_t n = 1;
  for (int i = 0; i < 8; ++i) {
    delays.push_back(supRelayDelay(n, s));
    n = supNextBackoff(n, s);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{60, 120, 240, 480, 960, 1800, 1800, 1800}));
  // A day of fallbacks never overflows the multiplier or the delay.
  for (int i = 0; i < 2000; ++i) n = supNextBackoff(n, s);
  EXPECT_EQ(n, 30);
  EXPECT_EQ(supRelayDelay(INT64_MAX, s), 1800);

  const struct {
    int retry, cap;
    int64_t n, delay, next;
  } cases[] = {
      {60, 0, 8, 60, 1},   // no growth without a cap
      {60, 30, 4, 30, 1},  // a cap below the base: the cap, no growth
      {10, 25, 2, 20, 2},  // the multiplier stops where the delay meets the cap
      {0, 1800, 4, 0, 1},  // no base: nothing to multiply
      {60, 1800, 1, 60, 2},
  };
  for (const auto& c : cases) {
    SupParams p;
    p.p2pRetryS = c.retry;
    p.p2pBackoffMaxS = c.cap;
    EXPECT_EQ(supRelayDelay(c.n, p), c.delay) << c.retry << "/" << c.cap << "/" << c.n;
    EXPECT_EQ(supNextBackoff(c.n, p), c.next) << c.retry << "/" << c.cap << "/" << c.n;
  }
}

// An idle pair whose direct path broke: the monitor still calls the peer alive by its old
// handshake, but a trial wants evidence from after its start, so the pair stays relayed and
// tries again later and later instead of flapping between a dead direct path and the hub.
TEST(SupAlive, AnIdlePeersOldHandshakeConfirmsNoTrial) {
  SupParams s;
  s.p2pRetryS = 10;
  s.p2pBackoffMaxS = 80;
  DirectSupPeer r = Record(1);
  int64_t now = kNow;
  const int64_t oldHS = now - 100;  // fresh by the monitor's 300 s rule
  int confirms = 0, trials = 0;
  std::vector<int64_t> retryGaps;
  for (int tick = 0; tick < 200; ++tick, now += 2) {
    // What the monitor says: a trial or a relayed peer with a fresh-enough handshake is alive;
    // a direct one is dead by the ICMP verdict.
    monitor::Liveness v{.Alive = r.probing || !r.direct,
                        .HasHS = true,
                        .LastHandshake = oldHS,
                        .LastData = kNow - 200};
    if (r.direct && !r.probing) {
      v.Alive = false;
      v.ProbeFails = 2;
      v.LastProbeOK = kNow - 300;
    }
    const bool alive = supAlive(r, v, now, s, true);
    const SupDecision d = supDecide(r, alive, now, s.p2pProbeK, v);
    switch (d.action) {
      case SupAction::Confirm:
        ++confirms;
        r.direct = true;
        r.probing = false;
        break;
      case SupAction::Retry:
        ++trials;
        r.direct = r.probing = true;
        r.probeStart = now;
        r.probeUntil = now + s.p2pPulseS;
        break;
      case SupAction::RelayFallback: {
        const int64_t delay = supRelayDelay(r.backoffN, s);
        retryGaps.push_back(delay);
        r.direct = r.probing = false;
        r.relayedAt = now;
        r.retryAt = now + delay;
        r.backoffN = supNextBackoff(r.backoffN, s);
        break;
      }
      default:
        break;
    }
  }
  EXPECT_EQ(confirms, 0);
  EXPECT_GE(trials, 3);
  ASSERT_GE(retryGaps.size(), 4u);
  EXPECT_EQ(std::vector<int64_t>(retryGaps.begin(), retryGaps.begin() + 4),
            (std::vector<int64_t>{10, 20, 40, 80}));

  // Evidence from within the trial confirms it.
  r.direct = r.probing = true;
  r.probeStart = now;
  for (const monitor::Liveness& fresh :
       {monitor::Liveness{.LastHandshake = now}, monitor::Liveness{.LastData = now + 2},
        monitor::Liveness{.LastProbeOK = now + 1}, monitor::Liveness{.BFDActive = true}}) {
    EXPECT_TRUE(supAlive(r, fresh, now + 2, s, true));
  }
  EXPECT_FALSE(supAlive(r, monitor::Liveness{.Alive = true, .LastData = now}, now + 2, s, true));
}

TEST(SupAlive, UserspaceDirectPeerLivesOnItsTraffic) {
  SupParams s;
  s.p2pFallbackS = 6;
  DirectSupPeer r = Record(1);
  r.bornAt = kNow;
  // Never shaken hands: a trial's time, then dead.
  EXPECT_TRUE(supAlive(r, {.LastData = kNow}, kNow + 2, s, false));
  EXPECT_FALSE(supAlive(r, {.LastData = kNow}, kNow + 3, s, false));
  // Shaken hands: alive while bytes came within the fallback time.
  const monitor::Liveness v{.HasHS = true, .LastHandshake = kNow, .LastData = kNow + 10};
  EXPECT_TRUE(supAlive(r, v, kNow + 15, s, false));
  EXPECT_FALSE(supAlive(r, v, kNow + 16, s, false));
  EXPECT_TRUE(supAlive(r, {.HasHS = true, .BFDActive = true}, kNow + 99, s, false));
}

// A data plane that records what the supervisor asks of it and reports the tables a case sets.
class FakeDP : public dataplane::testing::StubDatapath {
 public:
  std::string name = "userspace";
  std::mutex mu;  // guards what follows
  std::map<std::string, std::vector<std::string>> allowed;
  std::map<std::string, std::string> endpoint;
  std::map<std::string, dataplane::Handshake> hs;
  std::map<std::string, dataplane::Counters> counters;
  std::map<std::string, std::vector<std::string>> trail;  // "ep <endpoint>", "nets <n>" in order
  bool hsFails = false;  // the handshakes cannot be read (an interrupted dump, say)

  std::string Name() const override { return name; }
  // Sets each peer's endpoint, as the kernel back end does.
  base::Status ApplyConfig(const base::Context&, dataplane::InterfaceSpec spec) override {
    std::lock_guard l(mu);
    for (const auto& peer : spec.Peers) {
      if (peer.Endpoint.empty()) continue;
      endpoint[peer.PublicKey] = peer.Endpoint;
      trail[peer.PublicKey].push_back("ep " + peer.Endpoint);
    }
    return base::Ok();
  }
  base::Status SetPeerAllowed(const base::Context&, std::string_view pub,
                              std::vector<std::string> nets) override {
    std::lock_guard l(mu);
    trail[std::string(pub)].push_back("nets " + std::to_string(nets.size()));
    allowed[std::string(pub)] = std::move(nets);
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::Context&, std::string_view pub,
                               std::string_view ep) override {
    std::lock_guard l(mu);
    endpoint[std::string(pub)] = ep;
    trail[std::string(pub)].push_back("ep " + std::string(ep));
    return base::Ok();
  }
  base::Result<std::map<std::string, dataplane::Handshake>> Handshakes(
      const base::Context&) override {
    std::lock_guard l(mu);
    if (hsFails) return base::Fail("netlink: dump interrupted");
    return hs;
  }
  base::Result<std::map<std::string, dataplane::Counters>> Counters(const base::Context&) override {
    std::lock_guard l(mu);
    return counters;
  }
};

dataplane::PeerSpec Direct(const std::string& pub, std::vector<std::string> cands) {
  return {.Name = "s-" + pub.substr(0, 3),
          .PublicKey = pub,
          .AllowedIPs = {"10.99.0.5/32"},
          .EndpointCandidates = std::move(cands),
          .Direct = true};
}

struct Profile {
  std::shared_ptr<FakeDP> dp = std::make_shared<FakeDP>();
  SpokeProfile p;
  explicit Profile(SupParams s = {}) {
    p.cluster = "lab";
    p.dp = dp;
    p.curParams = std::make_shared<const SupParams>(s);
  }
};

// A kernel profile whose hub configuration names one direct peer at its public address, with a
// LAN candidate beside it; the verdicts go by handshakes only. Host routes go to a recorder.
struct Applied : Profile {
  static constexpr std::string_view kLan = "192.168.1.10:51831";
  static constexpr std::string_view kPublic = "203.0.113.5:51831";
  dataplane::testing::RecordingRunner runner;
  dataplane::LinuxRouteOps routes{runner};
  const base::Context ctx = base::Context::Background();

  static SupParams HandshakesOnly() {
    SupParams s;
    s.p2pProbeS = 0;
    s.p2pRxWindowS = 0;
    return s;
  }
  Applied() : Profile(HandshakesOnly()) {
    dp->name = "kernel";
    dataplane::SetRouteOps(&routes);
    dataplane::PeerSpec peer = Direct(kPeer, {std::string(kLan)});
    peer.Endpoint = kPublic;
    const dataplane::PeerSpec hub{.Name = "hub1",
                                  .PublicKey = kHub,
                                  .AllowedIPs = {"10.99.0.0/24"},
                                  .Endpoint = "198.51.100.1:51820"};
    p.subnet = "10.99.0.0/24";
    p.clusterExitUse = "off";
    p.lastRawSpec =
        std::make_shared<dataplane::InterfaceSpec>(dataplane::InterfaceSpec{.Peers = {hub, peer}});
  }
  ~Applied() { dataplane::SetRouteOps(nullptr); }

  void Apply() { ASSERT_TRUE(applySpecOpt(p, ctx, true)); }
  std::string Endpoint() {
    std::lock_guard l(dp->mu);
    return dp->endpoint[kPeer];
  }
  std::vector<std::string> Trail() {
    std::lock_guard l(dp->mu);
    return dp->trail[kPeer];
  }
};

// Two spokes behind one NAT that does not hairpin reach each other on the LAN only: an apply
// keeps the endpoint the supervisor confirmed instead of the public one of the configuration.
TEST(SupTick, AnApplyKeepsTheEndpointTheSupervisorConfirmed) {
  Applied f;
  f.Apply();
  supTick(f.p, f.ctx);  // no handshake: the next candidate
  supTick(f.p, f.ctx);  // none left: the hub carries the traffic
  ASSERT_TRUE(directDisabled(f.p, kPeer));
  ASSERT_EQ(f.Endpoint(), Applied::kLan) << "relayed, the handshakes go to the first candidate";
  {
    std::lock_guard l(f.dp->mu);
    f.dp->hs[kPeer] = {Now()};
  }
  supTick(f.p, f.ctx);
  ASSERT_FALSE(directDisabled(f.p, kPeer));
  f.Apply();
  EXPECT_EQ(f.Endpoint(), Applied::kLan);
  EXPECT_EQ(f.p.lastSpec->Peers[1].Endpoint, Applied::kLan) << "the views read what is applied";
}

// A dead peer whose configured endpoint sorts after its LAN candidate: the walk tries every
// candidate before the hub takes the traffic.
TEST(SupTick, EveryCandidateIsTriedBeforeTheFallback) {
  Applied f;
  f.Apply();
  supTick(f.p, f.ctx);
  supTick(f.p, f.ctx);
  ASSERT_TRUE(directDisabled(f.p, kPeer));
  const auto trail = f.Trail();
  const auto fallback = std::find(trail.begin(), trail.end(), "nets 0");
  ASSERT_NE(fallback, trail.end());
  const std::vector<std::string> walk(trail.begin(), fallback);
  for (const auto ep : {Applied::kLan, Applied::kPublic}) {
    EXPECT_NE(std::find(walk.begin(), walk.end(), "ep " + std::string(ep)), walk.end())
        << ep << " untried in " << ::testing::PrintToString(walk);
  }
}

// A read of the handshakes that fails says nothing about any path: a working direct path keeps
// its candidate and its networks while the reads fail.
TEST(SupTick, AFailedHandshakeReadMovesNoPath) {
  Applied f;
  f.Apply();
  {
    std::lock_guard l(f.dp->mu);
    f.dp->hs[kPeer] = {Now()};
  }
  supTick(f.p, f.ctx);
  ASSERT_FALSE(directDisabled(f.p, kPeer));
  const auto before = f.Trail();
  {
    std::lock_guard l(f.dp->mu);
    f.dp->hsFails = true;
  }
  // Taken for a dead path, the first tick would try the next candidate, the second the hub.
  supTick(f.p, f.ctx);
  supTick(f.p, f.ctx);
  EXPECT_EQ(f.Trail(), before);
  EXPECT_FALSE(directDisabled(f.p, kPeer));
  std::lock_guard l(f.p.supMu);
  EXPECT_EQ(f.p.directSup[kPeer].idx, 0);
}

TEST(SyncDirectSup, KeepsRecordsOfTheAppliedPeersOnly) {
  Profile f;
  f.dp->name = "kernel";  // whose endpoints the supervisor sets itself
  SpokeProfile& p = f.p;
  const dataplane::PeerSpec hub{.Name = "hub1", .PublicKey = kHub, .AllowedIPs = {"10.99.0.0/24"}};
  syncDirectSup(p,
                {hub, Direct(kPeer, {"192.0.2.7:51831", "127.0.0.1:51831"}), Direct(kOther, {})});
  EXPECT_EQ(hubNames(p), (std::map<std::string, std::string>{{kHub, "hub1"}}));
  EXPECT_FALSE(directDisabled(p, kPeer));
  EXPECT_TRUE(directDisabled(p, kOther)) << "no candidate: its traffic goes through the hub";
  {
    std::lock_guard l(p.supMu);
    ASSERT_EQ(p.directSup.size(), 1u);
    EXPECT_EQ(p.directSup[kPeer].cands, std::vector<std::string>{"192.0.2.7:51831"})
        << "loopback candidates are dropped";
  }
  auto snap = p.mon->Snapshot();
  EXPECT_TRUE(snap.contains(kHub));
  EXPECT_TRUE(snap.contains(kPeer));

  // Relayed, a new candidate list points the peer at its first entry and retries at once.
  {
    std::lock_guard l(p.supMu);
    p.directSup[kPeer].direct = false;
    p.directSup[kPeer].retryAt = Now() + 600;
  }
  EXPECT_TRUE(directDisabled(p, kPeer));
  syncDirectSup(p, {hub, Direct(kPeer, {"198.51.100.1:4000", "10.1.2.3:51831"})});
  {
    std::lock_guard l(p.supMu);
    EXPECT_LE(p.directSup[kPeer].retryAt, Now());
    EXPECT_EQ(p.directSup[kPeer].idx, 0);
    // Private addresses first.
    EXPECT_EQ(p.directSup[kPeer].cands,
              (std::vector<std::string>{"10.1.2.3:51831", "198.51.100.1:4000"}));
  }
  EXPECT_EQ(f.dp->endpoint[kPeer], "10.1.2.3:51831");

  // A peer the configuration no longer names leaves the records and the monitor.
  syncDirectSup(p, {hub});
  EXPECT_FALSE(p.mon->Snapshot().contains(kPeer));
  std::lock_guard l(p.supMu);
  EXPECT_TRUE(p.directSup.empty());
}

// On the userspace back end: a new peer goes through the hub until its first handshake; one that
// shook hands and sends stays direct; once its bytes stop for the fallback time it is relayed;
// bytes after the fallback bring it back.
TEST(SupTick, UserspacePeerFallsBackAndReturns) {
  SupParams s;
  s.p2pFallbackS = 2;
  s.p2pRetryS = 60;
  Profile f(s);
  SpokeProfile& p = f.p;
  auto send = [&](uint64_t rx) {
    std::lock_guard l(f.dp->mu);
    f.dp->hs[kPeer] = {Now()};
    f.dp->counters[kPeer] = {rx, rx};
  };
  syncDirectSup(p, {Direct(kPeer, {"192.0.2.7:51831"})});
  const base::Context ctx = base::Context::Background();
  // Even asked to try at once, a trial would only hold the traffic the session keeps for the
  // first handshake.
  supForceProbe(p);
  supTick(p, ctx);
  EXPECT_TRUE(directDisabled(p, kPeer)) << "no handshake yet";
  {
    std::lock_guard l(f.dp->mu);
    EXPECT_FALSE(f.dp->allowed.contains(kPeer)) << "neither tried nor suspended";
  }
  send(100);
  supTick(p, ctx);
  EXPECT_FALSE(directDisabled(p, kPeer));
  send(200);
  supTick(p, ctx);
  EXPECT_FALSE(directDisabled(p, kPeer));
  std::this_thread::sleep_for(3s);  // no bytes for longer than the fallback time
  supTick(p, ctx);
  EXPECT_TRUE(directDisabled(p, kPeer));
  {
    std::lock_guard l(f.dp->mu);
    EXPECT_TRUE(f.dp->allowed[kPeer].empty());
  }
  std::this_thread::sleep_for(1s);
  send(300);
  supTick(p, ctx);
  EXPECT_FALSE(directDisabled(p, kPeer));
  std::lock_guard l(f.dp->mu);
  EXPECT_EQ(f.dp->allowed[kPeer], std::vector<std::string>{"10.99.0.5/32"});
}

// The local exit owner's peer carries the default route beside its address: the supervisor moves
// only the address between the direct path and the hub, and the default route stays.
TEST(SupTick, TheExitOwnersDefaultRouteOutlivesTheSwitches) {
  SupParams s;
  s.p2pFallbackS = 1;
  Profile f(s);
  SpokeProfile& p = f.p;
  dataplane::PeerSpec owner = Direct(kPeer, {"192.0.2.7:51831"});
  owner.AllowedIPs.push_back("0.0.0.0/0");
  syncDirectSup(p, {owner});
  p.lastSpec =
      std::make_shared<dataplane::InterfaceSpec>(dataplane::InterfaceSpec{.Peers = {owner}});
  const base::Context ctx = base::Context::Background();
  const auto allowed = [&] {
    std::lock_guard l(f.dp->mu);
    return f.dp->allowed[kPeer];
  };
  {
    std::lock_guard l(f.dp->mu);
    f.dp->hs[kPeer] = {Now()};
    f.dp->counters[kPeer] = {100, 100};
  }
  supTick(p, ctx);
  ASSERT_FALSE(directDisabled(p, kPeer));
  EXPECT_EQ(allowed(), (std::vector<std::string>{"10.99.0.5/32", "0.0.0.0/0"}));
  std::this_thread::sleep_for(2s);  // no bytes for longer than the fallback time
  supTick(p, ctx);
  ASSERT_TRUE(directDisabled(p, kPeer));
  EXPECT_EQ(allowed(), std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(p.lastSpec->Peers[0].AllowedIPs, std::vector<std::string>{"0.0.0.0/0"})
      << "the views read what the data plane has";
}

TEST(LocalCandidates, OnlyUsableAddressesWithTheDirectPort) {
  SpokeProfile p;
  p.p2pPort = 51999;
  p.lastHubEndpoint = "203.0.113.9:51831";
  const auto cands = localCandidates(p);
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands.back(), "203.0.113.9:51999");
  for (const auto& c : cands) {
    EXPECT_TRUE(c.ends_with(":51999")) << c;
    EXPECT_FALSE(c.starts_with("127.")) << c;
  }
}

}  // namespace
}  // namespace tarnvelle::agent
