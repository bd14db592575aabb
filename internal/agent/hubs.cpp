// The spoke's primary hub: the choice from the leader's offer, the one-time start-up choice by
// round-trip time, and its supervision in every pass of the profile loop (the BFD verdict on the
// hub peer, liveness by traffic, ping or handshake age, a window of round-trip times against a
// baseline) with the switch to the best other hub and the cool-downs that keep it from flapping;
// the profile's host-firewall openings.
#include <algorithm>
#include <thread>

#include "agent/host/host.h"
#include "agent/monitor/monitor.h"
#include "agent/spoke.h"
#include "config/config.h"
#include "firewall/firewall.h"
#include "logx/logx.h"
#include "uplink/probe.h"

namespace tarnvelle::agent {
namespace {

constexpr int kSpeedtestPort = 51999;
constexpr int64_t kBfdDeadS = 30;   // a hub dead by BFD is set aside this long
constexpr int64_t kSwitchGapS = 5;  // after any switch, no other before this
constexpr auto kEarlyProbe = std::chrono::seconds(2);

// Under both locks, as other tasks read these fields.
void SetActive(SpokeProfile& p, const std::string& name, const std::string& reason) {
  std::lock_guard state(p.stateMu);
  std::lock_guard lock(ProfilesMu);
  p.hubActive = name;
  if (!reason.empty()) p.hubSwitchReason = reason;
}

void SetHubRtt(SpokeProfile& p, double rtt) {
  std::lock_guard state(p.stateMu);
  std::lock_guard lock(ProfilesMu);
  p.lastHubRtt = rtt;
  p.lastHubRttAt = nowUnix();
}

struct Snap {
  std::shared_ptr<const dataplane::InterfaceSpec> spec;
  std::vector<KnownHub> hubs;
  std::string active, master, subnet, dns;
  bool disabled = false;
};

Snap Take(const SpokeProfile& p) {
  std::lock_guard lock(ProfilesMu);
  return {p.lastSpec, p.knownHubs, p.hubActive,      p.masterHub,
          p.subnet,   p.dnsServer, p.appliedDisabled};
}

const KnownHub* FindHub(const std::vector<KnownHub>& hubs, const std::string& name) {
  for (const auto& h : hubs)
    if (h.Name == name) return &h;
  return nullptr;
}

bool IsDead(const SpokeProfile& p, const std::string& name, int64_t now) {
  auto it = p.hubDeadUntil.find(name);
  return it != p.hubDeadUntil.end() && it->second > now;
}

std::string CurrentHubEndpoint(const Snap& s) {
  if (!s.spec) return "";
  const auto* hub = hubPeerOf(*s.spec, s.subnet);
  return hub ? hub->Endpoint : "";
}

}  // namespace

ExitParams hubParams(const SpokeProfile& p) { return p.params()->ep; }

const dataplane::PeerSpec* hubPeerOf(const dataplane::InterfaceSpec& spec,
                                     const std::string& subnet) {
  if (subnet.empty()) return nullptr;
  for (const auto& peer : spec.Peers) {
    if (peer.Direct) continue;
    if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), subnet) != peer.AllowedIPs.end())
      return &peer;
  }
  return nullptr;
}

std::string activeHubName(const SpokeProfile& p) {
  std::lock_guard lock(ProfilesMu);
  if (p.lastSpec) {
    if (const auto* hub = hubPeerOf(*p.lastSpec, p.subnet); hub && !hub->Name.empty()) {
      return hub->Name;
    }
  }
  return p.masterHub.empty() ? p.hubActive : p.masterHub;
}

bool pickHubActive(SpokeProfile& p, const base::Context& ctx) {
  std::string master;
  std::vector<KnownHub> hubs;
  {
    std::lock_guard lock(ProfilesMu);
    if (!p.hubActive.empty() || p.masterHub.empty()) return false;
    master = p.masterHub;
    hubs = p.knownHubs;
  }
  const KnownHub* h = FindHub(hubs, master);
  if (!h || !hubIsBlockedOrUnreachable(p, ctx, nowUnix(), *h)) {
    SetActive(p, master, "leader-offer");
    logx::Infof("sync[%s]: выбран primary-хаб %s (предложение лидера)", p.cluster, master);
    return true;
  }
  if (const std::string other = hubFirstReachable(p, ctx); !other.empty()) {
    switchHub(p, other);
    SetActive(p, other, "blocked");
    logx::Infof("sync[%s]: предложенный хаб %s недоступен, primary → %s", p.cluster, master, other);
    return true;
  }
  logx::Warnf(
      "sync[%s]: предложенный хаб %s недоступен, других достижимых нет — остаюсь без primary",
      p.cluster, master);
  return false;
}

bool probeHub(SpokeProfile& p) {
  auto [host, port] = splitHostPort(p.lastHubEndpoint);
  if (host.empty() || port <= 0) return true;
  // A live endpoint answers the probe with silence, which takes the whole wait: the probe runs
  // beside the loop, and each pass reads the last one that finished and starts the next.
  constexpr int kReachable = 1, kRunning = 2;
  if (!p.hubProbeState) p.hubProbeState = std::make_shared<std::atomic<int>>(kReachable);
  auto state = p.hubProbeState;
  const int now = state->load();
  if (!(now & kRunning)) {
    state->fetch_or(kRunning);
    std::thread([state, host, port] {
      const bool ok = uplink::ProbeUDP(host, static_cast<int>(port), kEarlyProbe).Reachable;
      state->store(ok ? kReachable : 0);
    }).detach();
  }
  return (now & kReachable) != 0;
}

std::pair<bool, bool> hubAliveBFD(SpokeProfile& p, const base::Context& ctx) {
  const Snap s = Take(p);
  if (!s.spec) return {false, false};
  std::string key;
  if (const auto* hub = hubPeerOf(*s.spec, s.subnet)) {
    key = hub->PublicKey;
  } else {
    const std::string active = activeHubName(p);
    const dataplane::PeerSpec* first = nullptr;
    for (const auto& peer : s.spec->Peers) {
      if (peer.Direct) continue;
      if (!first) first = &peer;
      if (peer.Name == active ||
          (!p.lastHubEndpoint.empty() && peer.Endpoint == p.lastHubEndpoint)) {
        key = peer.PublicKey;
        break;
      }
    }
    if (key.empty() && first) key = first->PublicKey;
  }
  if (key.empty()) return {false, false};
  auto markSeen = [&] {
    std::lock_guard sup(p.supMu);
    p.hubBFDSeen[key] = true;
  };
  bool seen;
  std::shared_ptr<monitor::Monitor> mon;
  {
    std::lock_guard sup(p.supMu);
    seen = p.hubBFDSeen.contains(key);
    mon = p.mon;
  }
  // The data plane's own answer times come first: the monitor's verdict is only as fresh as its
  // last tick, up to a second behind a hub that just died.
  const auto params = p.params();
  std::optional<std::map<std::string, dataplane::BFDPeerStats>> stats;
  if (p.dp && params->bfdEnabled) {
    if (auto got = p.dp->BFDStats(ctx)) stats = std::move(*got);
  }
  if (stats) {
    auto it = stats->find(key);
    if (it != stats->end() && it->second.LastOKTs > 0) {
      markSeen();
      const int64_t windowNs = monitor::BFDWindowNs(monParams(*params));
      const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
      return {nowNs - it->second.LastOKTs <= windowNs, true};
    }
  }
  if (mon) {
    const auto snap = mon->Snapshot();
    if (auto it = snap.find(key); it != snap.end()) {
      if (it->second.BFDActive) {
        markSeen();
        return {true, true};
      }
      if (it->second.BFDStale && seen) return {false, true};
    }
  }
  if (stats && seen) return {false, true};  // BFD that used to answer went silent
  return {false, false};
}

double measureHubRtt(SpokeProfile& p, const std::string& name) {
  const Snap s = Take(p);
  if (!s.spec || p.iface.empty()) return 0;
  std::string addr = exitRttAddr(s.spec->Peers, name);
  if (addr.empty() && name == s.active) addr = s.dns;
  if (p.hubPingFn) return addr.empty() ? 0 : p.hubPingFn(addr);
  return pingExitRtt(p.iface, addr);
}

std::pair<std::string, double> hubBestSkipDead(SpokeProfile& p, bool skipDead) {
  const Snap s = Take(p);
  const int64_t now = nowUnix();
  std::string best;
  double bestRtt = 0;
  for (const auto& h : s.hubs) {
    if (h.Role != "hub" || !h.Enabled || h.Name == s.active) continue;
    if (skipDead && (IsDead(p, h.Name, now) || hubIsBlocked(p, h.Name, now))) continue;
    const double rtt = measureHubRtt(p, h.Name);
    if (rtt > 0 && (best.empty() || rtt < bestRtt)) {
      best = h.Name;
      bestRtt = rtt;
    }
  }
  return {best, bestRtt};
}

std::pair<std::string, double> hubBest(SpokeProfile& p) {
  auto r = hubBestSkipDead(p, true);
  return r.first.empty() ? hubBestSkipDead(p, false) : r;
}

std::string hubBestControlSkipDead(SpokeProfile& p, bool skipDead) {
  const Snap s = Take(p);
  const int64_t now = nowUnix();
  for (const auto& h : s.hubs) {
    if (h.Role != "hub" || !h.Enabled || h.Name == s.active) continue;
    if (skipDead && (IsDead(p, h.Name, now) || hubIsBlocked(p, h.Name, now))) continue;
    if (hubControlAlive(p, h)) return h.Name;
  }
  return "";
}

std::string hubBestControl(SpokeProfile& p) {
  auto r = hubBestControlSkipDead(p, true);
  return r.empty() ? hubBestControlSkipDead(p, false) : r;
}

namespace {

// The best hub for a forced move (a BFD death or lost liveness): by round-trip time, else the
// first whose control plane answers, with no round-trip time.
std::pair<std::string, double> ForcedBest(SpokeProfile& p) {
  auto best = hubBest(p);
  if (!best.first.empty()) return best;
  return {hubBestControl(p), 0};
}

}  // namespace

void switchHub(SpokeProfile& p, const std::string& name) {
  std::string old;
  {
    std::lock_guard lock(ProfilesMu);
    old = p.hubActive;
  }
  if (name.empty() || name == old) return;
  SetActive(p, name, "");
  setHubEndpointOverride(p, "");
  p.hubDeadUntil.erase(name);
  {
    // Whether BFD answered counts per stay with a hub: one that answered on an earlier stay
    // is not silent before its first probe of this one.
    std::lock_guard sup(p.supMu);
    p.hubBFDSeen.clear();
  }
  const int64_t now = nowUnix();
  p.hubBfdSwitchAt = now + kSwitchGapS;
  p.etag.clear();
  p.hubSamples.clear();
  p.hubBaseline = 0;
  p.hubBadRuns = 0;
  p.hubDeadRuns = 0;
  const int64_t cooldown = hubParams(p).CooldownS;
  p.hubSwitchAt = now + cooldown;
  logx::Infof("hub[%s]: primary-хаб %s → %s (cooldown %ds)", p.cluster, old, name, cooldown);
}

bool hubSampleRtt(SpokeProfile& p, double ms) {
  if (ms <= 0) return false;
  const int window = std::max(hubParams(p).Window, 1);
  p.hubSamples.push_back(ms);
  if (p.hubSamples.size() > static_cast<size_t>(window)) {
    p.hubSamples.erase(p.hubSamples.begin(),
                       p.hubSamples.end() - static_cast<std::ptrdiff_t>(window));
  }
  return p.hubSamples.size() == static_cast<size_t>(window);
}

bool hubDegraded(SpokeProfile& p) {
  const ExitParams hp = hubParams(p);
  const double median = medianFloat(p.hubSamples);
  if (p.hubBaseline == 0) {
    p.hubBaseline = median;
    return false;
  }
  if (median > p.hubBaseline * hp.Factor && median > hp.FloorMs) {
    if (++p.hubBadRuns >= hp.K) {
      p.hubBadRuns = 0;
      return true;
    }
    return false;
  }
  p.hubBadRuns = 0;
  return false;
}

bool hubAlive(SpokeProfile& p, const base::Context& ctx) {
  const Snap s = Take(p);
  if (!s.spec || s.active.empty()) return true;
  const dataplane::PeerSpec* peer = nullptr;
  for (const auto& ps : s.spec->Peers) {
    if (ps.Name == s.active) {
      peer = &ps;
      break;
    }
  }
  if (!peer) return true;
  if (p.dp) {
    if (auto cs = p.dp->Counters(ctx)) {
      if (auto it = cs->find(peer->PublicKey); it != cs->end()) {
        const uint64_t rx = it->second.Rx;
        if (rx > p.lastHubRx) {
          p.lastHubRx = rx;
          return true;
        }
        // A counter that went down belongs to a new session: it is the new baseline, not a
        // sign that nothing came since.
        if (rx < p.lastHubRx) p.lastHubRx = rx;
      }
    }
  }
  std::string addr = exitRttAddr(s.spec->Peers, s.active);
  if (addr.empty()) addr = s.dns;
  if (!addr.empty()) return pingExitRtt(p.iface, addr) > 0;
  if (!p.dp) return false;
  auto hs = p.dp->Handshakes(ctx);
  if (!hs) return false;
  auto it = hs->find(peer->PublicKey);
  if (it == hs->end()) return false;
  const int64_t last = it->second.LastHandshake;
  return last > 0 && nowUnix() - last < hubParams(p).GraceS;
}

void hubAutonomyTick(SpokeProfile& p, const base::Context& ctx) {
  takeDeadHubVerdict(p);
  const Snap s = Take(p);
  if (s.disabled || !s.spec) return;
  const int64_t now = nowUnix();

  // 2: once per profile load, the best hub by round-trip time.
  if (!p.hubEvaluated) {
    p.hubEvaluated = true;
    auto [best, rtt] = hubBest(p);
    if (best.empty() || best == s.active) return;
    // The primary competes too: a move is a replicated write, worth it only for a hub faster
    // by the margin. A primary that cannot be measured gives way to the best that can.
    if (const double cur = s.active.empty() ? 0 : measureHubRtt(p, s.active);
        cur > 0 && rtt + hubParams(p).SwitchMarginMs >= cur) {
      logx::Infof("hub[%s]: стартовый выбор по RTT: %s (%.1f мс) не быстрее %s (%.1f мс) — остаюсь",
                  p.cluster, best, rtt, s.active, cur);
      return;
    }
    logx::Infof("hub[%s]: стартовый выбор по RTT: %s → %s (%.1f мс)", p.cluster, s.active, best,
                rtt);
    switchHub(p, best);
    SetActive(p, best, "startup");
    SetHubRtt(p, rtt);
    return;
  }

  // 3-4: a primary that is still a known, enabled hub.
  if (s.active.empty()) return;
  if (!s.hubs.empty()) {
    const KnownHub* h = FindHub(s.hubs, s.active);
    if (!h || !h->Enabled) {
      logx::Infof("hub[%s]: активный хаб %s исчез или выключен → перевыбор", p.cluster, s.active);
      SetActive(p, "", "");
      p.etag.clear();
      return;
    }
  }

  // 5: a BFD verdict.
  auto [alive, known] = hubAliveBFD(p, ctx);
  if (known) {
    const std::string active = activeHubName(p);
    if (alive) {
      p.hubDeadRuns = 0;
      p.hubDeadUntil.erase(active);
      if (const std::string ep = CurrentHubEndpoint(s); !ep.empty()) p.hubEpDeadUntil.erase(ep);
      return;
    }
    // After a switch the verdict stays on the hub just left until the new hub's configuration
    // is applied; judged on that, it would move on to hub after hub. A configuration that never
    // comes is waited for only as long as the cool-down.
    if (const auto* applied = hubPeerOf(*s.spec, s.subnet);
        applied && !applied->Name.empty() && applied->Name != s.active && now < p.hubSwitchAt) {
      return;
    }
    if (tryNextHubEndpoint(p, active)) {
      p.etag.clear();
      return;
    }
    if (now < p.hubEpSwitchAt) return;
    logx::Infof("hub[%s]: активный хаб %s мёртв по BFD → перенос", p.cluster, active);
    if (!active.empty()) p.hubDeadUntil[active] = now + kBfdDeadS;
    if (const KnownHub* h = FindHub(s.hubs, active)) classifyDeadHub(p, ctx, *h, now);
    if (now < p.hubBfdSwitchAt) return;
    auto [best, rtt] = ForcedBest(p);
    if (best.empty() || best == active) return;
    p.hubDeadUntil.erase(best);
    switchHub(p, best);
    SetActive(p, best, "bfd");
    SetHubRtt(p, rtt);
    return;
  }

  // 6: no verdict: liveness and the round-trip window.
  if (now < p.hubBfdSwitchAt || now < p.hubSwitchAt) return;
  if (hubAlive(p, ctx)) {
    p.hubDeadRuns = 0;
    const double rtt = measureHubRtt(p, s.active);
    if (rtt <= 0) return;
    SetHubRtt(p, rtt);
    if (!hubSampleRtt(p, rtt) || !hubDegraded(p)) return;
    logx::Infof("hub[%s]: деградация RTT активного %s (%.1f мс) → перенос", p.cluster, s.active,
                rtt);
    auto [best, rtt2] = hubBest(p);
    if (best.empty() || best == s.active) return;
    // Only a hub that is faster by the margin than the degraded median is worth a move: every
    // move is a replicated write that changes every spoke's configuration.
    const double median = medianFloat(p.hubSamples);
    if (rtt2 + hubParams(p).SwitchMarginMs >= median) {
      logx::Infof("hub[%s]: %s (%.1f мс) не быстрее медианы %.1f мс на запас — остаюсь", p.cluster,
                  best, rtt2, median);
      return;
    }
    switchHub(p, best);
    SetActive(p, best, "rtt");
    SetHubRtt(p, rtt2);
    return;
  }
  const int liveK = hubParams(p).LiveK;
  if (++p.hubDeadRuns < liveK) return;
  logx::Infof("hub[%s]: активный хаб %s не live %d окон → перенос", p.cluster, s.active,
              p.hubDeadRuns);
  p.hubDeadRuns = 0;
  auto [best, rtt] = ForcedBest(p);
  if (best.empty() || best == s.active) return;
  switchHub(p, best);
  SetActive(p, best, "liveness");
  SetHubRtt(p, rtt);
}

void fwEnsure(SpokeProfile& p) {
  std::lock_guard state(p.stateMu);
  // A sync that waited for the teardown must not open again what the teardown just closed:
  // nobody would hold the keys to close it.
  if (p.shutDown) return;
  // The port follows from the tunnel address, which a renumbering of the cluster changes: the
  // old opening is closed and the new port opened.
  const int port = directListenPort(p);
  if (port > 0 && !p.fwKey.empty() && p.fwKey != firewall::Key(port, "udp")) {
    host::FwRelease(p.fwKey);
    p.fwKey.clear();
  }
  if (p.fwKey.empty() && port > 0) p.fwKey = host::FwAllow(port, "udp");
  if (p.fwStKey.empty() && !p.iface.empty()) {
    p.fwStKey = host::FwAllowOnIface(p.iface, kSpeedtestPort, "udp");
  }
}

// REQUIRES: the profile's `stateMu` held (the removal holds it across its teardown).
void fwRelease(SpokeProfile& p) {
  host::FwRelease(p.fwKey);
  host::FwRelease(p.fwStKey);
  p.fwKey.clear();
  p.fwStKey.clear();
}

}  // namespace tarnvelle::agent
