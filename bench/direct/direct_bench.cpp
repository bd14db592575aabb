// Direct paths between two spokes, each behind a NAT router of its own, with a hub on the switch
// (the sites of the tests' harness): our real daemons joined by invites. Measured in one run:
// the time from the second spoke's `peers join` to the first answered ping through the hub and
// to the first answered ping on the direct path; the time from a cut between the sites to the
// first answered ping through the hub, beside the fallback time in force; and the time from the
// lifted cut to the first direct ping again. Each figure beside its target, as a ratio.
//
// Needs root; says why and stops otherwise.
//
//   bench_direct [rounds=3]
#include <cstdio>
#include <cstdlib>

#include "harness/net.h"
#include "harness/sites.h"

namespace h = tarnvelle::harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFallbackS = 4;
// The first direct ping waits for the candidates to go round through the hub (a report and a
// fetch, one poll each), a handshake and a supervision tick; the first relayed one for none.
constexpr double kJoinDirectTarget = 10.0;  // join→direct / join→first ping, at most
constexpr double kFallbackTarget = 2.5;     // cut→relayed ping / fallback time, at most

bool PingVia(h::Daemon& d, const std::string& target, const std::string& path) {
  h::Json a = d.ToolJson({"ping", target, "--count", "1", "--wait", "1"}, 20s);
  return a.is_object() && a.value("received", 0) > 0 &&
         (path.empty() || a.value("path", "") == path);
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Waits for `pred` at most `limit`; the seconds it took from `from`, or -1.
template <class Pred>
double Until(Clock::time_point from, Pred pred, std::chrono::milliseconds limit) {
  return h::Eventually(pred, limit, 100ms) ? Seconds(from) : -1;
}

void Row(const char* name, double v, double ref, double target) {
  const double ratio = ref > 0 && v >= 0 ? v / ref : 0;
  std::printf("%-34s %8.2f s  ref %6.2f s  ratio %5.2f  (target ≤ %.1f) %s\n", name, v, ref, ratio,
              target, v >= 0 && ratio <= target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = h::Net::Missing(); !why.empty()) {
    std::printf("bench_direct: skipped: %s\n", why.c_str());
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  h::Net net;
  h::Sites sites;
  if (!h::MakeSites(net, sites)) {
    std::printf("bench_direct: sites: %s\n", net.Error().c_str());
    return 1;
  }
  const std::map<std::string, std::string> env = {
      {"TARNVELLE_P2P_FALLBACK_S", std::to_string(static_cast<int>(kFallbackS))},
      {"TARNVELLE_P2P_RETRY_S", "2"},
      {"TARNVELLE_P2P_BACKOFF_MAX_S", "4"}};
  auto& hub = net.AddDaemon(sites.hub, "hub");
  hub.env = env;
  if (!hub.Start() || !hub.InitCluster("lab").ok()) {
    std::printf("bench_direct: hub did not start:\n%s\n", hub.Log().c_str());
    return 1;
  }
  h::Daemon* sp[2];
  for (int i = 0; i < 2; ++i) {
    sp[i] = &net.AddDaemon(sites.spoke[i], i == 0 ? "s1" : "s2");
    sp[i]->env = env;
    sp[i]->extra = {"-poll", "1s"};
    if (!sp[i]->Start()) {
      std::printf("bench_direct: spoke did not start:\n%s\n", sp[i]->Log().c_str());
      return 1;
    }
  }
  if (!sp[0]->Tool({"peers", "join", hub.Invite("s1")}).ok()) return 1;
  const auto joined = Clock::now();
  if (!sp[1]->Tool({"peers", "join", hub.Invite("s2")}).ok()) return 1;
  const double first = Until(
      joined, [&] { return PingVia(*sp[0], "s2", ""); }, 60s);
  const double direct = Until(
      joined, [&] { return PingVia(*sp[0], "s2", "direct"); }, 60s);

  std::printf("bench_direct: hub and two spokes behind NAT routers, fallback %.0f s, %d rounds\n",
              kFallbackS, rounds);
  Row("join → first direct ping", direct, first, kJoinDirectTarget);
  double worstCut = 0, worstBack = 0;
  for (int r = 0; r < rounds; ++r) {
    h::CutSites(sites, true);
    const auto cut = Clock::now();
    const double relayed = Until(
        cut, [&] { return PingVia(*sp[0], "s2", "hub"); }, 30s);
    h::CutSites(sites, false);
    const auto lifted = Clock::now();
    const double back = Until(
        lifted, [&] { return PingVia(*sp[0], "s2", "direct"); }, 60s);
    worstCut = relayed < 0 || worstCut < 0 ? -1 : std::max(worstCut, relayed);
    worstBack = back < 0 || worstBack < 0 ? -1 : std::max(worstBack, back);
    std::printf("  round %d: cut → relayed %.2f s, lifted → direct %.2f s\n", r + 1, relayed, back);
  }
  Row("cut → first relayed ping (worst)", worstCut, kFallbackS, kFallbackTarget);
  Row("lifted → first direct ping (worst)", worstBack, kFallbackS, kFallbackTarget * 2);
  return 0;
}
