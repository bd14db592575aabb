// The exit pool's election, the owner's degradation window, the exit state and exit control:
// profiles registered in memory, the clock replaced; nothing reaches the network.
#include <gtest/gtest.h>

#include "agent/exit_fixture_test.h"

namespace tarnvelle::agent {
namespace {

using fixture::ExitPool;
using fixture::Json;
using fixture::NamedDp;

TEST(PoolKey, SplitsAtTheFirstSlash) {
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"x", {"x", ""}}, {"/x", {"/x", ""}}, {"a/b/c", {"a", "b/c"}}, {"a/", {"a", ""}}};
  for (const auto& [key, want] : cases) EXPECT_EQ(splitPoolKey(key), want) << key;
}

TEST(PoolKey, ElectionOrder) {
  struct Case {
    PoolCand a, b;
    bool less;
  } cases[] = {
      {{"a/x", 0, 0, false}, {"a/y", 1, 0, true}, true},     // live before dead
      {{"b/x", 0, 10, false}, {"a/x", 0, 0, false}, true},   // measured before unmeasured
      {{"a/x", 0, 0, false}, {"b/x", 0, 10, false}, false},  // never unmeasured first
      {{"b/x", 0, 10, false}, {"a/x", 0, 20, false}, true},  // faster first
      {{"a/y", 1, 0, false}, {"b/x", 0, 0, false}, true},    // then the cluster
      {{"a/y", 1, 5, false}, {"a/x", 0, 5, false}, false},   // then the list position
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lessPoolCand(c.a, c.b), c.less) << c.a.key << " vs " << c.b.key;
  }
}

TEST(ExitParamsTest, StartValuesAndClusterValues) {
  // At start: 0, negative and unreadable values give the defaults; an empty probe address the
  // cluster-level default.
  const config::Set files = {
      {"TARNVELLE_EXIT_K", "7"},           {"TARNVELLE_EXIT_WINDOW", "0"},
      {"TARNVELLE_EXIT_COOLDOWN_S", "-5"}, {"TARNVELLE_EXIT_FACTOR", "2.5"},
      {"TARNVELLE_EXIT_FLOOR_MS", "x"},    {"TARNVELLE_EXIT_SWITCH_MARGIN_MS", "12.5"}};
  ExitParams ep = LoadExitParams(files);
  EXPECT_EQ(ep.K, 7);
  EXPECT_EQ(ep.Window, 10);
  EXPECT_EQ(ep.CooldownS, 60);
  EXPECT_EQ(ep.Factor, 2.5);
  EXPECT_EQ(ep.FloorMs, 50);
  EXPECT_EQ(ep.SwitchMarginMs, 12.5);
  EXPECT_EQ(ep.ProbeAddr, "1.1.1.1");
  // From the cluster: 0 is taken, a negative value is not, an empty probe address switches
  // probing off, and the margin is no cluster-level key.
  applyClusterExitParams({{"TARNVELLE_EXIT_K", "0"},
                          {"TARNVELLE_EXIT_WINDOW", "-1"},
                          {"TARNVELLE_EXIT_PROBE_ADDR", ""},
                          {"TARNVELLE_EXIT_FACTOR", "1.5"},
                          {"TARNVELLE_EXIT_SWITCH_MARGIN_MS", "99"}},
                         ep);
  EXPECT_EQ(ep.K, 0);
  EXPECT_EQ(ep.Window, 10);
  EXPECT_EQ(ep.ProbeAddr, "");
  EXPECT_EQ(ep.Factor, 1.5);
  EXPECT_EQ(ep.SwitchMarginMs, 12.5);
}

TEST_F(ExitPool, ClusterToggleWritesItsFileAndPublishes) {
  std::vector<std::pair<std::string, bool>> events;
  SetPublisher([&](const std::string& event, const Json& data) {
    if (event == "exit.toggle") events.emplace_back(event, data.value("on", false));
  });
  const auto dir = dir_.path() / "clusters" / "c";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(ExitToggleHook(dir_.path().string(), "c", true));
  std::ifstream in(dir / "exit.toggle");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "on");
  EXPECT_EQ(
      std::filesystem::status(dir / "exit.toggle").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(ExitToggleHook(dir_.path().string(), "c", false));
  EXPECT_FALSE(std::filesystem::exists(dir / "exit.toggle"));
  ASSERT_TRUE(ExitToggleHook(dir_.path().string(), "c", false)) << "no file: still no error";
  EXPECT_EQ(events, (std::vector<std::pair<std::string, bool>>{
                        {"exit.toggle", true}, {"exit.toggle", false}, {"exit.toggle", false}}));
  // A directory that cannot take the file: its error, no event.
  EXPECT_FALSE(ExitToggleHook(dir_.path().string(), "missing", true));
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(ExitPool, NoCandidatesLeaveTheOwner) {
  auto p = Add("alpha", {"x"});
  EXPECT_EQ(Elect({}), "alpha/x");
  // Toggle off, cluster switch off, empty list: no candidate, the owner stays as it was.
  for (auto change : std::vector<std::function<void()>>{[&] { p->clusterExitUse = "off"; },
                                                        [&] {
                                                          p->clusterExitUse = "on";
                                                          p->clusterProfileEnabled = false;
                                                        },
                                                        [&] {
                                                          p->clusterProfileEnabled = true;
                                                          p->exitCandidates.clear();
                                                        }}) {
    {
      std::lock_guard lock(ProfilesMu);
      change();
    }
    EXPECT_EQ(Elect({}), "");
    EXPECT_EQ(poolOwnerFast(), "");
    EXPECT_EQ(poolActiveKey(), "alpha/x");
  }
}

// An owner whose profile its cluster switches off stops being one; switched on again it is
// elected anew, with a fresh probation, and without an exclusion, since it did not fail.
TEST_F(ExitPool, AnOwnerItsClusterSwitchesOffIsElectedAnew) {
  auto p = Add("alpha", {"x"});
  ASSERT_EQ(Elect({}), "alpha/x");
  now_ += 600;
  ASSERT_FALSE(PoolInProbation(45));
  for (const bool enabled : {false, true}) {
    {
      std::lock_guard lock(ProfilesMu);
      p->clusterProfileEnabled = enabled;
    }
    ensureEnabledState(*p, base::Context::Background());
  }
  EXPECT_EQ(poolActiveKey(), "");
  EXPECT_EQ(Elect({}), "alpha/x");
  EXPECT_TRUE(PoolInProbation(45));
}

TEST_F(ExitPool, UnmeasuredCandidatesGoByClusterAndPosition) {
  Add("beta", {"b1"});
  Add("alpha", {"a2", "a1"});
  EXPECT_EQ(Elect({}), "alpha/a2");
  EXPECT_EQ(PoolActiveLocalOf("alpha"), "a2");
  EXPECT_EQ(PoolActiveLocalOf("alph"), "");
  EXPECT_EQ(PoolActiveLocalOf("beta"), "");
}

TEST_F(ExitPool, SwitchesOnlyForTheMarginAndNotWithinTheCooldown) {
  Add("alpha", {"a"});
  Add("beta", {"b"});
  EXPECT_EQ(Elect({{"alpha/a", 80}, {"beta/b", 90}}), "alpha/a");
  now_ += 61;  // past the cooldown of the change
  EXPECT_EQ(Elect({{"alpha/a", 80}, {"beta/b", 41}}), "alpha/a") << "a gain of 39 ms";
  EXPECT_EQ(Elect({{"alpha/a", 80}, {"beta/b", 40}}), "beta/b") << "a gain of 40 ms";
  // Within the cooldown after that change no gain moves the pool.
  now_ += 10;
  EXPECT_EQ(Elect({{"alpha/a", 1}, {"beta/b", 41}}), "beta/b");
  now_ += 60;
  EXPECT_EQ(Elect({{"alpha/a", 1}, {"beta/b", 41}}), "alpha/a");
}

TEST_F(ExitPool, DroppedOwnerIsExcludedButAPreferenceIsNot) {
  Add("alpha", {"a"});
  Add("beta", {"b"});
  EXPECT_EQ(Elect({}), "alpha/a");
  poolDrop(60);
  EXPECT_EQ(poolActiveKey(), "");
  EXPECT_EQ(Elect({}), "beta/b");
  poolDrop(60);
  EXPECT_EQ(Elect({}), "") << "every candidate excluded";
  EXPECT_EQ(poolOwnerFast(), "alpha/a") << "the fast election ignores exclusions";
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles["beta"]->clusterExitPreferred = "beta/b";
    agentProfiles["alpha"]->clusterExitPreferred = "";
  }
  EXPECT_EQ(Elect({}), "beta/b") << "the preferred exit while excluded";
  // Two clusters prefer: the alphabetically first decides.
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles["alpha"]->clusterExitPreferred = "alpha/a";
  }
  EXPECT_EQ(GetPreferredExit(), "alpha/a");
  now_ += 61;
  EXPECT_EQ(Elect({}), "alpha/a");
}

// A loop that found its exit dead drops that exit, not another that a second profile's loop
// elected while the tests ran: the good exit would be excluded and the dead one elected again.
TEST_F(ExitPool, ADeadOwnerDropsOnlyTheExitItsTestsJudged) {
  struct Dp : dataplane::testing::StubDatapath {
    base::Result<std::map<std::string, dataplane::Handshake>> Handshakes(
        const base::Context&) override {
      if (onHandshakes) onHandshakes();
      return std::map<std::string, dataplane::Handshake>{};  // no handshake: x is not live
    }
    std::function<void()> onHandshakes;
  };
  auto a = Add("a", {"x"});
  Add("b", {"y"});
  SupParams sp;
  sp.ep.LiveK = 1;
  sp.ep.ProbationS = 0;  // the new owner's election does not make x's test pass
  a->curParams = std::make_shared<const SupParams>(sp);
  auto dp = std::make_shared<Dp>();
  dp->onHandshakes = [] {
    std::lock_guard lock(ProfilesMu);
    poolSetActive("b/y");
  };
  a->dp = dp;
  {
    std::lock_guard lock(ProfilesMu);
    a->lastSpec = std::make_shared<const dataplane::InterfaceSpec>(dataplane::InterfaceSpec{
        .Peers = {{.Name = "x", .PublicKey = "key-x", .AllowedIPs = {"10.99.0.5/32"}}}});
    a->appliedOwner = "a/x";
  }
  ASSERT_EQ(Elect({}), "a/x");
  superviseExitOwner(*a, base::Context::Background());
  EXPECT_EQ(poolActiveKey(), "b/y");
  std::lock_guard lock(ProfilesMu);
  EXPECT_FALSE(poolBlacklistLocked().contains("b/y"));
}

// The exit table keeps the nodes of every cluster out of the exit's tunnel, the other clusters'
// hubs included, and lets them go with their profile.
TEST_F(ExitPool, TheExitKeepsEveryClustersNodesOutOfItsTunnel) {
  RecordRoutes();
  auto lab = Add("lab", {"hub"});
  lab->dp = std::make_shared<NamedDp>("tarnvelle0");
  auto ops = Add("ops", {});
  {
    std::lock_guard lock(ProfilesMu);
    lab->lastRawSpec = std::make_shared<const dataplane::InterfaceSpec>(dataplane::InterfaceSpec{
        .Peers = {{.Name = "hub", .AllowedIPs = {"10.99.0.0/24"}}}, .HostRoutes = {"192.0.2.1"}});
    ops->lastSpec = std::make_shared<const dataplane::InterfaceSpec>(
        dataplane::InterfaceSpec{.HostRoutes = {"203.0.113.5"}});
  }
  auto exitTableHolds = [&](const std::string& dst) {
    for (const auto& line : runner_.Lines())
      if (line.starts_with("ip route replace table 100 " + dst + " ")) return true;
    return false;
  };
  ASSERT_TRUE(applySpecOpt(*lab, base::Context::Background(), false));
  ASSERT_EQ(lab->routes.Subnet, "0.0.0.0/0");
  EXPECT_TRUE(exitTableHolds("192.0.2.1/32"));
  EXPECT_TRUE(exitTableHolds("203.0.113.5/32")) << "the other cluster's hub goes into the tunnel";

  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles.erase("ops");
  }
  const std::string metric = std::to_string(dataplane::ExitTableMetric("tarnvelle0"));
  runner_.Reply("ip -j -4 route show table 100 proto 99",
                R"([{"dst":"203.0.113.5","dev":"eth0","protocol":"99","metric":)" + metric + "}]");
  runner_.calls.clear();
  std::string uplink;
  recheckRoutes(*lab, uplink);
  const auto lines = runner_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ip route del table 100 203.0.113.5/32 proto 99 metric " + metric),
            lines.end());
}

// A cluster applied while another's tunnel carries the default route wakes that exit's loop, whose
// pass takes the new cluster's nodes into the exit table now; a profile without the exit sleeps on.
TEST_F(ExitPool, AnAppliedClusterWakesTheExitsLoop) {
  RecordRoutes();
  auto lab = Add("lab", {"hub"});
  auto idle = Add("idle", {});
  auto ops = Add("ops", {});
  ops->dp = std::make_shared<NamedDp>("tarnvelle1");
  {
    std::lock_guard lock(ProfilesMu);
    lab->routes.Subnet = "0.0.0.0/0";
    idle->routes.Subnet = "10.97.0.0/24";
    ops->lastRawSpec = std::make_shared<const dataplane::InterfaceSpec>(dataplane::InterfaceSpec{
        .Peers = {{.Name = "hub", .AllowedIPs = {"10.98.0.0/24"}}}, .HostRoutes = {"203.0.113.5"}});
  }
  ASSERT_TRUE(applySpecOpt(*ops, base::Context::Background(), false));
  EXPECT_TRUE(lab->poke.Take());
  EXPECT_FALSE(idle->poke.Take());
  EXPECT_FALSE(ops->poke.Take());
}

TEST_F(ExitPool, DiagnosticsShowTheExclusionAndTheExitState) {
  Add("alpha", {"a"});
  Add("beta", {"b"});
  ASSERT_EQ(Elect({}), "alpha/a");
  poolDrop(60);
  auto diag = DiagHook("beta", "diag", Json::object());
  ASSERT_TRUE(diag) << diag.error().text();
  EXPECT_EQ((*diag)["exit_active"], "");
  EXPECT_EQ((*diag)["exit_blacklist"], (Json{{"alpha/a", now_ + 60}}));
  // The node's exit state needs no connected cluster.
  auto ex = DiagHook("gamma", "exit", Json::object());
  ASSERT_TRUE(ex) << ex.error().text();
  EXPECT_EQ((*ex)["candidates"].size(), 2u) << ex->dump();
  EXPECT_FALSE(DiagHook("gamma", "diag", Json::object()));
}

TEST_F(ExitPool, DiagnosticsReadTheSharedMembersWhenTheReportIsMade) {
  auto beta = Add("beta", {"b"});
  // Never published: what other tasks keep is there from the start.
  auto first = DiagHook("beta", "diag", Json::object());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->value("known_hubs", -1), 0) << first->dump();
  EXPECT_EQ(first->value("removed", true), false) << first->dump();
  EXPECT_EQ(first->value("hub_endpoint_active", "none"), "") << first->dump();
  EXPECT_EQ(first->value("exit_candidates", Json()), Json({"b"})) << first->dump();

  auto spec = std::make_shared<dataplane::InterfaceSpec>();
  dataplane::PeerSpec hub;
  hub.Name = "h1";
  hub.Endpoint = "127.0.0.1:51820";
  hub.AllowedIPs = {"10.9.0.0/24"};
  spec->Peers = {hub};
  {
    std::lock_guard lock(ProfilesMu);
    beta->knownHubs = {{.Name = "h1"}, {.Name = "h2"}};
    beta->hubActive = "h1";
    beta->hubSwitchReason = "rtt";
    beta->subnet = "10.9.0.0/24";
    beta->lastSpec = spec;
  }
  beta->etag = "e1";
  publishDiagView(*beta);
  // The hub dies after the pass: the loop publishes nothing more, the others' changes show.
  {
    std::lock_guard lock(ProfilesMu);
    beta->hubActive = "h2";
    beta->hubSwitchReason = "dead";
  }
  {
    std::lock_guard probe(beta->probeMu);
    beta->probeAt = 7;
    beta->probeOkAt = 5;
  }
  beta->etag = "e2";  // the loop's own: the report keeps what the pass published
  for (const char* kind : {"diag", "config"}) {
    auto d = DiagHook("beta", kind, Json::object());
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->value("hub_active", ""), "h2") << kind;
    EXPECT_EQ(d->value("hub_switch_reason", ""), "dead") << kind;
    EXPECT_EQ(d->value("probe_at", 0), 7) << kind;
    EXPECT_EQ(d->value("probe_ok_at", 0), 5) << kind;
    EXPECT_EQ(d->value("known_hubs", 0), 2) << kind;
    EXPECT_EQ(d->value("hub_endpoint_active", ""), "127.0.0.1:51820") << kind;
    EXPECT_EQ(d->value("etag", ""), "e1") << kind;
  }
}

TEST_F(ExitPool, CandidatesTakeTheHubCachesOfTheirProfile) {
  auto alpha = Add("alpha", {"a", "b", "c"});
  alpha->hubAliveCache.store(std::make_shared<const std::map<std::string, bool>>(
      std::map<std::string, bool>{{"a", false}, {"b", true}}));
  alpha->hubRttCache.store(std::make_shared<const std::map<std::string, double>>(
      std::map<std::string, double>{{"b", 7.5}}));
  const Json cands = exitStateMap(exitStateNow())["candidates"];
  ASSERT_EQ(cands.size(), 3u) << cands.dump();
  EXPECT_TRUE(cands[0]["dead"]);
  EXPECT_FALSE(cands[1]["dead"]);
  EXPECT_EQ(cands[1]["rtt_ms"], 7.5);
  EXPECT_FALSE(cands[2]["dead"]) << "a name the cache does not hold counts as alive";
  EXPECT_FALSE(cands[2].contains("rtt_ms"));
}

TEST_F(ExitPool, OwnerLeavingItsListGivesWayToTheBest) {
  Add("alpha", {"a", "b"});
  EXPECT_EQ(Elect({}), "alpha/a");
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles["alpha"]->exitCandidates = {"b"};
  }
  EXPECT_EQ(Elect({}), "alpha/b");
}

TEST_F(ExitPool, DegradationNeedsKWindowsInARow) {
  auto p = Add("alpha", {"a"});
  SupParams sp;
  sp.ep.Window = 2;
  sp.ep.Factor = 2;
  sp.ep.FloorMs = 10;
  sp.ep.K = 2;
  p->curParams = std::make_shared<const SupParams>(sp);
  EXPECT_FALSE(exitSampleRtt(*p, 0)) << "nothing stored";
  EXPECT_FALSE(exitSampleRtt(*p, 20));
  EXPECT_TRUE(exitSampleRtt(*p, 20));
  EXPECT_FALSE(exitDegraded(*p)) << "the first full window sets the baseline";
  // From here each sample is a window of its own (a window of 0 counts as 1).
  sp.ep.Window = 0;
  p->curParams = std::make_shared<const SupParams>(sp);
  const std::pair<double, bool> steps[] = {
      {100, false},               // above 2 × 20 and 10: one bad window
      {20, false},                // a good one restarts the count
      {100, false}, {100, true},  // two bad windows in a row drop the owner ...
      {100, false},               // ... and the count starts again
      {15, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(exitSampleRtt(*p, steps[i].first)) << i;
    EXPECT_EQ(exitDegraded(*p), steps[i].second) << "step " << i;
  }
}

TEST_F(ExitPool, OwnerChangeResetsEveryProfilesLiveness) {
  auto a = Add("alpha", {"a"});
  auto b = Add("beta", {"b"});
  {
    std::lock_guard lock(ProfilesMu);
    b->lastExitRx = 500;
    b->exitSamples = {1, 2};
    b->exitBaseline = 3;
  }
  {
    std::lock_guard probe(b->probeMu);
    b->probeOkAt = 7;
  }
  EXPECT_EQ(Elect({}), "alpha/a");
  EXPECT_TRUE(PoolInProbation(45));
  now_ += 45;
  EXPECT_FALSE(PoolInProbation(45));
  std::lock_guard lock(ProfilesMu);
  EXPECT_EQ(b->lastExitRx, 0u);
  EXPECT_TRUE(b->exitSamples.empty());
  EXPECT_EQ(b->exitBaseline, 0);
  std::lock_guard probe(b->probeMu);
  EXPECT_EQ(b->probeOkAt, 0);
}

TEST_F(ExitPool, ExitControlChecksItsArguments) {
  Add("a", {"x", "x"});
  Add("b", {"x"});
  const std::pair<Json, std::string> refused[] = {
      {Json{{"on", "true"}}, "exit_control: нужен on или preferred"},
      {Json{{"preferred", "ax"}}, "exit: preferred нужен в формате cluster/name"},
      {Json{{"preferred", "/x"}}, "exit: preferred нужен в формате cluster/name"},
      {Json{{"preferred", "a/"}}, "exit: preferred нужен в формате cluster/name"},
      {Json{{"preferred", "a/y"}}, "exit: узел \"a/y\" не в списке выходов"},
  };
  for (const auto& [params, want] : refused) {
    auto r = ExitControl(params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error().text(), want);
  }
  EXPECT_FALSE(exitPersistPending("a")) << "a refused request records no intent";

  SetIntentSenderForTesting(
      [](const std::string&, const v1::SetSelfSettingsRequest&) { return base::Fail("down"); });
  auto r = ExitControl(Json{{"preferred", "  b/x "}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["preferred"], "b/x");
  ASSERT_TRUE((*r)["candidates"].is_array());
  EXPECT_EQ((*r)["candidates"].size(), 2u) << "a/x once, b/x";
  EXPECT_EQ(r->size(), 13u);
  r = ExitControl(Json{{"preferred", "   "}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["preferred"], "");
  auto pending = exitPersistPending("b");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (Json{{"preferred", ""}}));
}

TEST_F(ExitPool, StateReasons) {
  auto a = Add("a", {"x"});
  Add("b", {"y"});
  {
    std::lock_guard lock(ProfilesMu);
    poolSetActive("b/y");
  }
  EXPECT_EQ(exitStateNow().Reason, "владелец пула b/y вне моего кластера — 0.0.0.0/0 не кладу");
  {
    std::lock_guard lock(ProfilesMu);
    a->clusterExitPreferred = "a/x";
  }
  EXPECT_EQ(exitStateNow().Reason, "preferred a/x недоступен, владелец пула b/y");
  // The applied configuration carries the default route, but the exit table does not hold it:
  // no exit in force.
  auto spec = std::make_shared<dataplane::InterfaceSpec>();
  spec->Peers.push_back({.Name = "x", .AllowedIPs = {"10.99.0.1/32", "0.0.0.0/0"}});
  {
    std::lock_guard lock(ProfilesMu);
    a->lastSpec = spec;
    a->appliedOwner = "b/y";
  }
  exitState st = exitStateNow();
  EXPECT_FALSE(st.Tunneled);
  EXPECT_EQ(st.Reason, "default через туннель a не установлен в ExitTable");
  {
    std::lock_guard lock(ProfilesMu);
    a->exitRouteOk = true;
  }
  st = exitStateNow();
  EXPECT_TRUE(st.Tunneled);
  EXPECT_EQ(st.Reason, "");
  EXPECT_EQ(st.Applied, "b/y");
  st.TS = 0;
  EXPECT_EQ(exitStateMap(st)["ts"], now_.load());
}

TEST_F(ExitPool, HintWhenThePreferredIsClearlySlower) {
  exitState st;
  st.Preferred = st.Active = "a/x";
  st.Candidates = {{"a", "x", true, false, 95}, {"b", "y", false, false, 50}};
  EXPECT_EQ(exitHint(st),
            "preferred a/x дороже b/y на 45 мс — для авто-выбора: tarnvelle exit preferred auto");
  st.Candidates[0].RttMs = 80;
  EXPECT_EQ(exitHint(st), "");
  st.Candidates[0].RttMs = 95;
  st.Candidates[1].Dead = true;
  EXPECT_EQ(exitHint(st), "");
}

}  // namespace
}  // namespace tarnvelle::agent
