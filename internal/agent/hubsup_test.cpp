// The spoke's hub supervision without a network: network epochs and held peers, the BFD verdict
// and liveness of the primary hub, the round-trip window, the hub round-trip and liveness caches,
// hub endpoints and the block list, against a recording data plane.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "agent/host/host.h"
#include "agent/hubsup_fixture_test.h"
#include "dataplane/host_testing.h"
#include "dataplane/routes.h"
#include "firewall/firewall.h"
#include "reach/reach.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

TEST_F(HubSup, NetEpochBumpsPastTheStoredAndTheReportedEpoch) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    uint64_t inMemory;
    uint64_t want;
  } cases[] = {
      {"no file", std::nullopt, 0, 2},
      {"a stored epoch", "7", 0, 8},
      {"surrounding white space", " 7\n", 0, 8},
      {"not a number", "seven", 0, 2},
      {"a torn file below the reported epoch", "", 7, 8},
      {"a torn digit below the reported epoch", "1", 12, 13},
      {"a stored epoch above the reported one", "20", 5, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = p_->dir + "/net.epoch";
    fs::remove(path);
    if (c.file) tmp_.Write("lab/net.epoch", *c.file);
    p_->netEpoch = c.inMemory;
    EXPECT_EQ(bumpNetEpoch(*p_), c.want);
    EXPECT_EQ(p_->netEpoch, c.want);
    EXPECT_EQ(config::testing::TempDir::Read(path), std::to_string(c.want));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(loadNetEpoch(p_->dir), c.want);
  }
  // Nothing but the epoch file is left in the directory: no temporary file survives.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p_->dir)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(HubSup, ARisenPeerEpochHoldsItsDirectPathUntilTheHoldEnds) {
  {
    EnvGuard hold("TARNVELLE_P2P_HOLD_S", "100");
    applyPeerNetEpochs(*p_, {{"s2", 3}, {"s1", 9}, {"s3", 0}});
    EXPECT_TRUE(AllowedCalls().empty()) << "the first epoch is only recorded";
    applyPeerNetEpochs(*p_, {{"s2", 3}});
    applyPeerNetEpochs(*p_, {{"s2", 2}});
    EXPECT_TRUE(AllowedCalls().empty()) << "an equal or lower epoch withdraws nothing";
    EXPECT_EQ(p_->peerNetEpoch["s2"], 2u) << "a lower epoch is recorded";
    applyPeerNetEpochs(*p_, {{"s2", 4}, {"s1", 10}});
    EXPECT_EQ(AllowedCalls(), std::vector<std::string>{"key-s2"});
    ASSERT_TRUE(p_->peerHeldUntil.contains("key-s2"));
    EXPECT_NEAR(p_->peerHeldUntil["key-s2"], Now() + 100, 2);
  }
  // Held: no fresh handshake, the hold not over.
  releaseHeldPeers(*p_, base::Context::Background());
  EXPECT_EQ(AllowedCalls().size(), 1u);
  // A handshake 20 s old does not release it; one 5 s old does, with its tunnel address back.
  {
    std::lock_guard lock(dp_->mu);
    dp_->hs["key-s2"] = {Now() - 20};
  }
  releaseHeldPeers(*p_, base::Context::Background());
  EXPECT_EQ(AllowedCalls().size(), 1u);
  {
    std::lock_guard lock(dp_->mu);
    dp_->hs["key-s2"] = {Now() - 5};
  }
  releaseHeldPeers(*p_, base::Context::Background());
  EXPECT_EQ(AllowedCalls(), (std::vector<std::string>{"key-s2", "key-s2 10.99.0.12/32"}));
  EXPECT_TRUE(p_->peerHeldUntil.empty());
  EXPECT_EQ(dp_->kicks, 1);
}

TEST_F(HubSup, AZeroHoldGivesThePathBackInTheSameSync) {
  EnvGuard hold("TARNVELLE_P2P_HOLD_S", "0");
  applyPeerNetEpochs(*p_, {{"s2", 1}, {"s3", 1}});
  applyPeerNetEpochs(*p_, {{"s2", 2}, {"s3", 2}});
  releaseHeldPeers(*p_, base::Context::Background());
  // s3 has no /32 network: dropped from the hold without a call.
  EXPECT_EQ(AllowedCalls(), (std::vector<std::string>{"key-s2", "key-s3", "key-s2 10.99.0.12/32"}));
  EXPECT_TRUE(p_->peerHeldUntil.empty());
}

TEST_F(HubSup, AHeldPeerKeepsItsOtherNetworks) {
  // s2 owns the exit pool's default route and a network behind it.
  auto spec = std::make_shared<dataplane::InterfaceSpec>(*p_->lastSpec);
  spec->Peers[1].AllowedIPs = {"10.99.0.12/32", "0.0.0.0/0", "192.168.7.0/24"};
  p_->lastSpec = spec;
  EnvGuard hold("TARNVELLE_P2P_HOLD_S", "0");
  applyPeerNetEpochs(*p_, {{"s2", 1}});
  applyPeerNetEpochs(*p_, {{"s2", 2}});
  releaseHeldPeers(*p_, base::Context::Background());
  EXPECT_EQ(AllowedCalls(),
            (std::vector<std::string>{"key-s2 0.0.0.0/0 192.168.7.0/24",
                                      "key-s2 10.99.0.12/32 0.0.0.0/0 192.168.7.0/24"}));
  EXPECT_TRUE(p_->peerHeldUntil.empty());
}

TEST_F(HubSup, APathTheSupervisorRelaysDuringTheReleaseStaysRelayed) {
  EnvGuard hold("TARNVELLE_P2P_HOLD_S", "0");
  applyPeerNetEpochs(*p_, {{"s2", 1}});
  applyPeerNetEpochs(*p_, {{"s2", 2}});
  // The supervisor's relay fallback lands while the release reads the handshakes.
  dp_->onHandshakes = [&] {
    std::lock_guard sup(p_->supMu);
    p_->directSup["key-s2"].direct = false;
    std::lock_guard lock(ProfilesMu);
    auto spec = std::make_shared<dataplane::InterfaceSpec>(*p_->lastSpec);
    spec->Peers[1].AllowedIPs.clear();
    p_->lastSpec = spec;
  };
  releaseHeldPeers(*p_, base::Context::Background());
  EXPECT_EQ(AllowedCalls(), std::vector<std::string>{"key-s2"}) << "the /32 came back";
  EXPECT_TRUE(p_->peerHeldUntil.empty());
}

TEST_F(HubSup, AnApplyLandingWhileADirectPathIsWithdrawnIsNotUndone) {
  // s2 owns the exit pool's default route when its epoch rises.
  auto spec = std::make_shared<dataplane::InterfaceSpec>(*p_->lastSpec);
  spec->Peers[1].AllowedIPs = {"10.99.0.12/32", "0.0.0.0/0"};
  p_->lastSpec = spec;
  EnvGuard hold("TARNVELLE_P2P_HOLD_S", "100");
  applyPeerNetEpochs(*p_, {{"s2", 1}});
  // An apply on another task moves the default route off s2 as the withdrawal is set. It
  // records its configuration holding the supervisor's lock, so it gets in only while the
  // withdrawal does not hold that lock.
  bool applied = false;
  dp_->onAllowed = [&] {
    if (applied) return;
    applied = true;
    std::async(std::launch::async, [&] {
      std::unique_lock sup(p_->supMu, std::try_to_lock);
      if (!sup) return;
      auto moved = std::make_shared<dataplane::InterfaceSpec>(*p_->lastSpec);
      moved->Peers[1].AllowedIPs = {"10.99.0.12/32"};
      {
        std::lock_guard lock(ProfilesMu);
        p_->lastSpec = moved;
      }
      (void)p_->dp->SetPeerAllowed(base::Context::Background(), "key-s2", {"10.99.0.12/32"});
    }).get();
  };
  applyPeerNetEpochs(*p_, {{"s2", 2}});
  // The data plane holds s2's recorded networks but its tunnel address, whichever came first.
  std::string want = "key-s2";
  {
    std::lock_guard lock(ProfilesMu);
    for (const auto& n : p_->lastSpec->Peers[1].AllowedIPs) {
      if (n != "10.99.0.12/32") want += " " + n;
    }
  }
  ASSERT_FALSE(AllowedCalls().empty());
  EXPECT_EQ(AllowedCalls().back(), want);
}

TEST_F(HubSup, BfdVerdictOnTheHubPeer) {
  // To the nanosecond: a time cut to whole seconds makes a 2 s age read as up to 3 s, which is
  // the whole window.
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto verdict = [&] { return hubAliveBFD(*p_, base::Context::Background()); };
  Bfd(true, 0, 0);  // a window of 1000 ms × 3
  EXPECT_EQ(verdict(), std::pair(false, false)) << "never seen: no verdict";
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-hub1"] = {.RTTNs = 2'000'000, .LastOKTs = nowNs - 2'000'000'000};
  }
  EXPECT_EQ(verdict(), std::pair(true, true));
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-hub1"].LastOKTs = nowNs - 4'000'000'000;
  }
  EXPECT_EQ(verdict(), std::pair(false, true));
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd.clear();
  }
  EXPECT_EQ(verdict(), std::pair(false, true)) << "BFD that worked and went silent is dead";
  switchHub(*p_, "hub2");
  EXPECT_EQ(verdict(), std::pair(false, false)) << "a new stay is silent only once it answered";
  Bfd(false);
  EXPECT_EQ(verdict(), std::pair(false, false)) << "BFD off: no verdict from the data plane";
}

// A profile switched back on, or a session reopened, starts with BFD state of its own: until its
// BFD first answers, the hub it had answered on is not taken for one that went silent.
TEST_F(HubSup, AnApplyLeavesNoBfdVerdictUntilBfdAnswersAgain) {
  dataplane::testing::RecordingRunner run;
  dataplane::LinuxRouteOps ops(run);
  dataplane::SetRouteOps(&ops);
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto verdict = [&] { return hubAliveBFD(*p_, base::Context::Background()); };
  Bfd(true, 0, 0);
  p_->clusterExitUse = "off";
  p_->lastRawSpec = p_->lastSpec;
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-hub1"] = {.RTTNs = 2'000'000, .LastOKTs = nowNs};
  }
  ASSERT_EQ(verdict(), std::pair(true, true));
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd.clear();  // the new session has no row for the hub yet
  }
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  EXPECT_EQ(verdict(), std::pair(false, false)) << "not answered since the apply: no verdict";
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-hub1"] = {.RTTNs = 2'000'000, .LastOKTs = nowNs};
  }
  EXPECT_EQ(verdict(), std::pair(true, true));
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd.clear();
  }
  EXPECT_EQ(verdict(), std::pair(false, true)) << "answered since the apply, then went silent";
  dataplane::SetRouteOps(nullptr);
}

TEST_F(HubSup, AReceivedCounterThatWentDownIsANewBaseline) {
  auto alive = [&](uint64_t rx) {
    {
      std::lock_guard lock(dp_->mu);
      dp_->counters["key-hub1"] = {.Rx = rx};
    }
    return hubAlive(*p_, base::Context::Background());
  };
  // No ping address and no handshake: only new bytes make the hub live.
  EXPECT_TRUE(alive(1000));
  EXPECT_FALSE(alive(1000));
  EXPECT_FALSE(alive(40)) << "a reopened session is not traffic by itself";
  EXPECT_TRUE(alive(60)) << "bytes after the reopening are";
  // A fresh handshake keeps it live without new bytes.
  {
    std::lock_guard lock(dp_->mu);
    dp_->hs["key-hub1"] = {Now() - 10};
  }
  EXPECT_TRUE(alive(60));
}

TEST_F(HubSup, DegradationNeedsKBadWindowsInARow) {
  p_->ccApplied = {{"TARNVELLE_EXIT_WINDOW", "10"},
                   {"TARNVELLE_EXIT_FACTOR", "1.5"},
                   {"TARNVELLE_EXIT_FLOOR_MS", "2"},
                   {"TARNVELLE_EXIT_K", "3"}};
  applyClusterParams(*p_);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(hubSampleRtt(*p_, 20)) << "sample " << i;
  EXPECT_FALSE(hubSampleRtt(*p_, 0)) << "a failed measurement is no sample";
  ASSERT_TRUE(hubSampleRtt(*p_, 20));
  EXPECT_FALSE(hubDegraded(*p_)) << "the first full window only sets the baseline";
  EXPECT_EQ(p_->hubBaseline, 20);
  // Medians above 30 ms: the third in a row asks for a switch; 29 ms in between restarts.
  auto judge = [&](double ms) {
    p_->hubSamples.assign(10, ms);
    return hubDegraded(*p_);
  };
  EXPECT_FALSE(judge(31));
  EXPECT_FALSE(judge(31));
  EXPECT_FALSE(judge(29));
  EXPECT_FALSE(judge(31));
  EXPECT_FALSE(judge(31));
  EXPECT_TRUE(judge(31));
  EXPECT_EQ(p_->hubBadRuns, 0);
}

TEST_F(HubSup, TheStartUpChoiceMovesOnlyToAFasterHub) {
  p_->iface = "tv0";
  auto spec = std::make_shared<dataplane::InterfaceSpec>();
  spec->Peers = {Peer("hubA", {"10.99.0.0/24", "10.99.0.1/32"}, false, "192.0.2.1:51831"),
                 Peer("hubE", {"10.99.0.2/32"}, false, "192.0.2.2:51831")};
  p_->lastSpec = spec;
  p_->knownHubs = {{"hubA", "hub", "", "192.0.2.1:51831", "", true},
                   {"hubE", "hub", "", "192.0.2.2:51831", "", true}};
  struct Case {
    const char* name;
    double primaryMs, otherMs;
    const char* want;
  } cases[] = {
      {"a slower hub", 5, 150, "hubA"},
      {"a faster hub", 150, 5, "hubE"},
      {"a primary that cannot be measured", 0, 150, "hubE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p_->hubActive = "hubA";
    p_->hubEvaluated = false;
    std::vector<std::string> pinged;
    p_->hubPingFn = [&](const std::string& addr) {
      pinged.push_back(addr);
      return addr == "10.99.0.1" ? c.primaryMs : c.otherMs;
    };
    hubAutonomyTick(*p_, base::Context::Background());
    EXPECT_TRUE(p_->hubEvaluated);
    EXPECT_EQ(p_->hubActive, c.want);
    EXPECT_EQ(pinged, (std::vector<std::string>{"10.99.0.2", "10.99.0.1"}));
  }
}

TEST_F(HubSup, HubCaches) {
  Bfd(true);
  const int64_t now = Now();
  auto spec = std::make_shared<dataplane::InterfaceSpec>();
  spec->Peers = {Peer("h-fresh", {}, false),     Peer("h-bfd-stale-hs", {}, false),
                 Peer("h-bfd-stale", {}, false), Peer("h-none", {}, false),
                 Peer("h-hs-old", {}, false),    Peer("s2", {}, true)};
  p_->lastSpec = spec;
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-h-fresh"] = {.RTTNs = 3'500'000, .LastOKTs = (now - 4) * 1'000'000'000};
    dp_->bfd["key-h-bfd-stale-hs"] = {.RTTNs = 0, .LastOKTs = (now - 6) * 1'000'000'000};
    dp_->hs["key-h-bfd-stale-hs"] = {now - 100};
    dp_->bfd["key-h-bfd-stale"] = {.LastOKTs = (now - 6) * 1'000'000'000};
    dp_->hs["key-h-hs-old"] = {now - 200};
    dp_->bfd["key-s2"] = {.RTTNs = 1'000'000, .LastOKTs = now * 1'000'000'000};
  }
  EXPECT_TRUE(hubRttSnapshot(*p_)->empty()) << "nothing before the first refresh";
  refreshHubRTT(*p_, base::Context::Background());
  EXPECT_EQ(*hubRttSnapshot(*p_), (std::map<std::string, double>{{"h-fresh", 3.5}}));
  EXPECT_EQ(*hubAliveSnapshot(*p_), (std::map<std::string, bool>{{"h-bfd-stale", false},
                                                                 {"h-bfd-stale-hs", true},
                                                                 {"h-fresh", true},
                                                                 {"h-hs-old", false},
                                                                 {"h-none", true}}));
  // A failed statistics read: no round-trip times, liveness from handshakes alone.
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfdFails = true;
  }
  auto kept = hubAliveSnapshot(*p_);
  refreshHubRTT(*p_, base::Context::Background());
  EXPECT_TRUE(hubRttSnapshot(*p_)->empty());
  EXPECT_EQ(hubAliveSnapshot(*p_)->at("h-fresh"), true) << "no evidence at all";
  EXPECT_EQ(hubAliveSnapshot(*p_)->at("h-bfd-stale"), true);
  EXPECT_EQ(kept->at("h-bfd-stale"), false) << "a published map is never changed";
}

TEST_F(HubSup, HubEndpointsAndTheirSplit) {
  v1::HubEndpoint h;
  h.set_dataplane_ep("203.0.113.5:51831");
  auto* e = h.add_endpoints();
  e->set_address("203.0.113.5");
  e = h.add_endpoints();
  e->set_address("2001:db8::1");
  e->set_port(51831);
  e->set_transport("amneziawg-v1");
  e = h.add_endpoints();
  e->set_address("198.51.100.7");
  e->set_port(4000);
  e->set_transport("other");
  e = h.add_endpoints();
  e->set_address("198.51.100.8");
  e->set_port(70000);
  EXPECT_EQ(hubEndpointList(&h),
            (std::vector<std::string>{"203.0.113.5:51831", "[2001:db8::1]:51831"}));
  EXPECT_TRUE(hubEndpointList(nullptr).empty());
  const std::pair<std::string, std::pair<std::string, int64_t>> splits[] = {
      {"203.0.113.5:51831", {"203.0.113.5", 51831}},
      {"[2001:db8::1]:51831", {"2001:db8::1", 51831}},
      {"", {"", 0}},
      {"203.0.113.5", {"", 0}},
      {":51831", {"", 0}},
      {"203.0.113.5:x", {"", 0}},
      {"203.0.113.5:70000", {"", 0}},
      {"203.0.113.5:4294967297", {"", 0}},
      {"2001:db8::1", {"", 0}},
  };
  for (const auto& [in, want] : splits) EXPECT_EQ(splitHostPort(in), want) << in;
}

TEST_F(HubSup, AnEndpointSwitchSetsTheOldEndpointAside) {
  std::vector<std::string> probed;
  std::string silent = "192.0.2.2:51831";
  p_->probeEP = [&](const std::string& ep) {
    probed.push_back(ep);
    return ep != silent;
  };
  p_->hubEndpoints = {"192.0.2.1:51831"};
  EXPECT_FALSE(tryNextHubEndpoint(*p_, "hub1")) << "one endpoint never switches";
  p_->hubEndpoints = {"192.0.2.1:51831", "192.0.2.2:51831", "192.0.2.3:51831"};
  p_->hubDeadRuns = 2;
  p_->hubDeadUntil["hub1"] = Now() + 30;
  ASSERT_TRUE(tryNextHubEndpoint(*p_, "hub1"));
  EXPECT_EQ(probed, (std::vector<std::string>{"192.0.2.2:51831", "192.0.2.3:51831"}));
  EXPECT_EQ(p_->hubEndpointOverride, "192.0.2.3:51831");
  EXPECT_NEAR(p_->hubEpDeadUntil["192.0.2.1:51831"], Now() + 60, 2);
  EXPECT_NEAR(p_->hubEpSwitchAt, Now() + 8, 2);
  EXPECT_EQ(p_->hubDeadRuns, 0);
  EXPECT_FALSE(p_->hubDeadUntil.contains("hub1"));
  // Applied on the new endpoint, which dies too: while the switch is given its time, nothing
  // moves, though every endpoint answers.
  auto spec = std::make_shared<dataplane::InterfaceSpec>(*p_->lastSpec);
  spec->Peers[0].Endpoint = "192.0.2.3:51831";
  p_->lastSpec = spec;
  silent.clear();
  probed.clear();
  EXPECT_FALSE(tryNextHubEndpoint(*p_, "hub1"));
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(p_->hubEndpointOverride, "192.0.2.3:51831");
  EXPECT_FALSE(p_->hubEpDeadUntil.contains("192.0.2.3:51831"));
  // Once it is over, the first endpoint is still set aside.
  silent = "192.0.2.2:51831";
  p_->hubEpSwitchAt = Now() - 1;
  EXPECT_FALSE(tryNextHubEndpoint(*p_, "hub1"));
  EXPECT_EQ(probed, std::vector<std::string>{"192.0.2.2:51831"});
}

TEST_F(HubSup, BlockListTimeToLive) {
  const int64_t now = Now();
  struct Case {
    const char* value;
    int64_t ttl;
  } cases[] = {{nullptr, 600}, {"0", 0}, {"-5", 600}, {"word", 600}, {"30", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EnvGuard ttl("TARNVELLE_HUB_BLOCK_TTL_S", c.value);
    EXPECT_EQ(hubBlockedTTLS(), c.ttl);
    clearHubBlocked(*p_, "hub2");
    markHubBlocked(*p_, "hub2", now);
    EXPECT_EQ(hubIsBlocked(*p_, "hub2", now), c.ttl > 0);
    EXPECT_FALSE(hubIsBlocked(*p_, "hub2", now + c.ttl));
  }
}

TEST_F(HubSup, FirstReachableBlocksTheUnreachable) {
  p_->knownHubs = {{"hub1", "hub", "192.0.2.1:9443", "192.0.2.1:51831", "", true},
                   {"obs", "observer", "192.0.2.9:9443", "", "", true},
                   {"hub2", "hub", "192.0.2.2:9443", "192.0.2.2:51831", "", true},
                   {"hub3", "hub", "", "", "", true}};
  std::vector<std::string> asked;
  p_->hubReachFn = [&](const base::Context&, const KnownHub& h) {
    asked.push_back(h.Name);
    return h.Name != "hub2";
  };
  EXPECT_EQ(hubFirstReachable(*p_, base::Context::Background()), "hub3");
  EXPECT_EQ(asked, (std::vector<std::string>{"hub2", "hub3"}));
  EXPECT_TRUE(hubIsBlocked(*p_, "hub2", Now()));
  // A hub with no endpoint to probe counts as reachable (the built-in probe).
  p_->hubReachFn = nullptr;
  EXPECT_TRUE(hubProbeReachable(*p_, base::Context::Background(), p_->knownHubs[3]));
}

TEST_F(HubSup, AProbeCutShortByTheCallersDeadlineNeitherBlocksNorPicks) {
  // hub2's control plane listens on 127.0.0.1; hub1 has nothing to probe.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string control = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  p_->knownHubs = {{"hub1", "hub", "", "", "", true}, {"hub2", "hub", control, "", "", true}};
  EXPECT_EQ(hubFirstReachable(*p_, base::Context::Background()), "hub2");

  p_->reachProbe->Flush();
  const auto ended = base::Context::Background().WithDeadline(base::Context::Clock::now() - 1s);
  EXPECT_EQ(hubFirstReachable(*p_, ended), "") << "nothing answered in time";
  EXPECT_FALSE(hubIsBlocked(*p_, "hub2", Now())) << "nor was it found unreachable";
  // Offered as master, it is taken as offered rather than passed over for hub1.
  p_->hubActive.clear();
  p_->masterHub = "hub2";
  EXPECT_TRUE(pickHubActive(*p_, ended));
  EXPECT_EQ(p_->hubActive, "hub2");
  EXPECT_EQ(p_->hubSwitchReason, "leader-offer");
  EXPECT_FALSE(hubIsBlocked(*p_, "hub2", Now()));
  ::close(fd);
}

TEST_F(HubSup, ADeadHubIsClassifiedBesideTheLoop) {
  const KnownHub hub2{"hub2", "hub", "192.0.2.2:9443", "192.0.2.2:51831", "", true};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> asked{0};
  p_->hubReachFn = [&, released](const base::Context&, const KnownHub&) {
    ++asked;
    released.wait();
    return false;
  };
  const int64_t now = Now();
  classifyDeadHub(*p_, base::Context::Background(), hub2, now);  // returns before the answer
  classifyDeadHub(*p_, base::Context::Background(), hub2, now);  // one at a time
  takeDeadHubVerdict(*p_);
  EXPECT_FALSE(hubIsBlocked(*p_, "hub2", now));
  release.set_value();
  while (!p_->deadHubProbe->done.load()) std::this_thread::sleep_for(1ms);
  takeDeadHubVerdict(*p_);
  EXPECT_TRUE(hubIsBlocked(*p_, "hub2", now)) << "neither endpoint answered";
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(p_->deadHubProbe, nullptr);

  p_->hubReachFn = [](const base::Context&, const KnownHub&) { return true; };
  classifyDeadHub(*p_, base::Context::Background(), hub2, now);
  while (!p_->deadHubProbe->done.load()) std::this_thread::sleep_for(1ms);
  takeDeadHubVerdict(*p_);
  EXPECT_FALSE(hubIsBlocked(*p_, "hub2", now)) << "an endpoint answered: dead, not blocked";
  p_->hubReachFn = nullptr;
}

TEST_F(HubSup, ANetworkChangeClearsWhatDependedOnTheOldUplink) {
  p_->hubEndpointOverride = "192.0.2.3:51831";
  p_->hubSamples = {10, 11};
  p_->hubBaseline = 10;
  p_->hubDeadRuns = 2;
  networkChanged(*p_, "eth0|192.168.1.1", "wlan0|10.0.0.1");
  EXPECT_EQ(p_->hubEndpointOverride, "");
  EXPECT_TRUE(p_->hubSamples.empty());
  EXPECT_EQ(p_->hubBaseline, 0);
  EXPECT_EQ(p_->hubDeadRuns, 0);
  EXPECT_EQ(p_->netEpoch, 2u);
  EXPECT_NEAR(p_->exitHoldUntil, Now() + 600, 2);
  // Also without a data plane.
  p_->dp = nullptr;
  networkChanged(*p_, "wlan0|10.0.0.1", "eth0|192.168.1.1");
  EXPECT_EQ(p_->netEpoch, 3u);
}

// Switching an exit's NAT on again changes nothing, so the network change itself moves the
// masquerade to the new uplink.
TEST_F(HubSup, ANetworkChangeTakesTheExitNATToTheNewUplink) {
  dataplane::testing::RecordingRunner run;
  run.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"eth0"}])");
  run.Reply("iptables -C", "", 1);
  run.Reply("iptables -D", "", 1);
  nat::Manager nat(run, nat::NewBackend(run, true));
  host::SetExitNATBackendForTesting(&nat);
  ASSERT_TRUE(host::ExitNAT("tarnvelle0", true));
  run.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"wlan0"}])");
  run.calls.clear();
  networkChanged(*p_, "eth0|192.168.1.1", "wlan0|10.0.0.1");
  host::SetExitNATBackendForTesting(nullptr);
  const auto lines = run.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "nft add rule ip nat POSTROUTING oifname \"wlan0\" masquerade comment "
                       "\"tarnvelle\""),
            1);
}

// A fetch's apply can be the first to see a new gateway and write it into the route record; the
// periodic check still takes it for a network change.
TEST_F(HubSup, AnUplinkAnApplySawFirstIsStillANetworkChange) {
  dataplane::testing::RecordingRunner run;
  const auto gateway = [&](const std::string& via) {
    run.Reply("ip -j -4 route show default",
              R"([{"dst":"default","gateway":")" + via + R"(","dev":"eth0"}])");
  };
  dataplane::LinuxRouteOps ops(run);
  dataplane::SetRouteOps(&ops);
  std::string uplink;
  gateway("192.168.1.1");
  recheckRoutes(*p_, uplink);
  EXPECT_EQ(uplink, "eth0|192.168.1.1");
  recheckRoutes(*p_, uplink);
  EXPECT_EQ(p_->netEpoch, 0u) << "no change yet";

  gateway("192.168.1.254");
  p_->routes = dataplane::ApplySpokeRoutes(p_->routes, p_->dp->IfaceName(), *p_->lastSpec);
  recheckRoutes(*p_, uplink);
  EXPECT_EQ(p_->netEpoch, 2u);
  EXPECT_EQ(uplink, "eth0|192.168.1.254");
  recheckRoutes(*p_, uplink);
  EXPECT_EQ(p_->netEpoch, 2u) << "one change, one epoch";
  dataplane::SetRouteOps(nullptr);
}

// The direct-path port follows from the tunnel address: a cluster renumbered under the spoke
// moves it, and the host firewall follows, once per port.
TEST_F(HubSup, TheDirectPortOpeningFollowsTheAddress) {
  dataplane::testing::RecordingRunner run;
  host::SetFirewallForTesting(
      std::make_unique<firewall::Manager>(firewall::NewUfwCmd(run), /*on=*/true));
  p_->iface = "tarnvelle0";
  p_->wgAddr = "10.99.0.7/24";
  fwEnsure(*p_);
  fwEnsure(*p_);
  p_->wgAddr = "10.100.0.4/24";
  fwEnsure(*p_);
  fwEnsure(*p_);
  fwRelease(*p_);
  host::SetFirewallForTesting(nullptr);
  std::vector<std::string> portWide;  // the speed test's opening on the tunnel is not at issue
  for (const auto& line : run.Lines()) {
    if (line.find("/udp") != std::string::npos) portWide.push_back(line);
  }
  EXPECT_EQ(portWide,
            (std::vector<std::string>{"ufw allow 20007/udp", "ufw delete allow 20007/udp",
                                      "ufw allow 20004/udp", "ufw delete allow 20004/udp"}));
}

TEST_F(HubSup, ReachReportForAnEmptyClusterTakesTheFirstByName) {
  auto a = std::make_shared<SpokeProfile>();
  a->cluster = "a";
  a->knownHubs = {{"hub1", "hub", "", "", "", true}, {"obs", "observer", "", "", "", false}};
  a->hubActive = "hub1";
  auto b = std::make_shared<SpokeProfile>();
  b->cluster = "b";
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles["b"] = b;
    agentProfiles["a"] = a;
  }
  auto rows = ReachReportFor(base::Context::Background(), "");
  auto missing = ReachReportFor(base::Context::Background(), "zz");
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles.clear();
  }
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "hub1");
  EXPECT_TRUE((*rows)[0].Active);
  EXPECT_EQ((*rows)[1].Role, "observer");
  EXPECT_FALSE((*rows)[1].Enabled);
  EXPECT_EQ(reachRowJson((*rows)[1]).size(), 10u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "reach: кластер \"zz\" не найден");
}

TEST_F(HubSup, AReachRowProbesBothEndpointsAtOnce) {
  p_->knownHubs = {{"hub2", "hub", "192.0.2.2:9443", "192.0.2.2:51831", "", true}};
  // Each probe waits for the other to start: probed one after the other, the first gives up.
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::string> waitedAlone;
  } latch;
  auto prober = std::make_shared<reach::Prober>();
  prober->ProbeFn = [&](const base::Context&, const reach::Target& t, std::chrono::nanoseconds) {
    std::unique_lock lock(latch.mu);
    ++latch.started;
    latch.cv.notify_all();
    if (!latch.cv.wait_for(lock, 5s, [&] { return latch.started == 2; })) {
      latch.waitedAlone.push_back(reach::String(t.Kind));
    }
    return reach::Outcome{.Alive = t.Kind == reach::Kind::Udp};
  };
  p_->reachProbe = prober;
  const auto rows = ReachReport(*p_, base::Context::Background());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(latch.waitedAlone.empty()) << fmt::format("{}", fmt::join(latch.waitedAlone, " "));
  EXPECT_FALSE(rows[0].TCP);
  EXPECT_TRUE(rows[0].UDP);
}

// A socket of `type` bound to a port of its own on 127.0.0.1 and never listening nor answering.
class QuietPort {
 public:
  explicit QuietPort(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~QuietPort() { ::close(fd_); }
  QuietPort(const QuietPort&) = delete;
  QuietPort& operator=(const QuietPort&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(HubSup, AReachReportProbesEveryHubWithinOneBudget) {
  // Control ports that refuse at once, data-plane ports that stay silent: a silent endpoint
  // passes, but only after the probe's whole 2 s. Probed one hub after another, a 3 s budget
  // would end during the second hub and leave the rest unprobed.
  std::vector<std::unique_ptr<QuietPort>> ports;
  p_->knownHubs.clear();
  for (int i = 1; i <= 5; ++i) {
    const QuietPort* control = ports.emplace_back(std::make_unique<QuietPort>(SOCK_STREAM)).get();
    const QuietPort* data = ports.emplace_back(std::make_unique<QuietPort>(SOCK_DGRAM)).get();
    p_->knownHubs.push_back(
        {"far" + std::to_string(i), "hub", control->addr(), data->addr(), "", true});
  }
  const auto rows = ReachReport(*p_, base::Context::Background().WithTimeout(3s));
  ASSERT_EQ(rows.size(), p_->knownHubs.size());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_FALSE(r.TCP);
    EXPECT_TRUE(r.UDP);
  }
}

}  // namespace
}  // namespace tarnvelle::agent
