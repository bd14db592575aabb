// The pool owner's tests, run by the loop of the profile that carries it: liveness (traffic from
// the exit, the internet probe through the tunnel, the handshake), RTT degradation, and the
// internet probe loop that every profile runs.
#include <algorithm>

#include "agent/spoke.h"
#include "dataplane/routes.h"
#include "logx/logx.h"
#include "uplink/probe.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kDataplaneBudget = 2s;
constexpr auto kUdpProbeTimeout = 2s;
constexpr auto kInternetProbeTimeout = 3s;
constexpr int64_t kDefaultProbeEveryS = 5;

int64_t ProbeEveryS(const ExitParams& ep) {
  return ep.ProbeIntervalS > 0 ? ep.ProbeIntervalS : kDefaultProbeEveryS;
}

std::shared_ptr<const dataplane::InterfaceSpec> AppliedSpec(const SpokeProfile& p) {
  std::lock_guard lock(ProfilesMu);
  return p.lastSpec;
}

void Reapply(SpokeProfile& p, const base::Context& ctx) {
  if (auto st = applySpecOpt(p, ctx, false); !st) {
    logx::Warnf("exit[%s]: переприменение конфига: %v", p.cluster, st.error().text());
  }
}

bool CarriesDefault(const dataplane::InterfaceSpec& spec) {
  return std::any_of(spec.Peers.begin(), spec.Peers.end(), [](const dataplane::PeerSpec& x) {
    return std::find(x.AllowedIPs.begin(), x.AllowedIPs.end(), "0.0.0.0/0") != x.AllowedIPs.end();
  });
}

// Whether the hold after a network change wants an apply: one to take effect while the tunnel
// still carries the default route, one to end once it ran out or the local owner `name` ("" for
// none) shook hands since the change. Anything else would apply on every pass of the hold.
bool HoldWantsApply(SpokeProfile& p, const base::Context& ctx, const std::string& name) {
  int64_t until, since;
  {
    std::lock_guard state(p.stateMu);
    until = p.exitHoldUntil;
    since = p.exitHoldSince;
  }
  if (until == 0) return false;
  if (until <= exitNow()) return true;
  if (auto spec = AppliedSpec(p); spec && CarriesDefault(*spec)) return true;
  return !name.empty() && exitHandshakeSince(p, ctx, name, since);
}

}  // namespace

bool exitLivenessLocal(SpokeProfile& p, const base::Context& ctx, const std::string& name) {
  auto spec = AppliedSpec(p);
  if (!spec || name.empty()) return true;
  auto peer = std::find_if(spec->Peers.begin(), spec->Peers.end(),
                           [&](const dataplane::PeerSpec& x) { return x.Name == name; });
  if (peer == spec->Peers.end()) return true;
  const std::string pub = peer->PublicKey;
  const ExitParams ep = p.params()->ep;
  const int64_t now = exitNow();

  bool grew = false;
  if (p.dp) {
    if (auto cs = p.dp->Counters(ctx.WithTimeout(kDataplaneBudget))) {
      if (auto it = cs->find(pub); it != cs->end()) {
        std::lock_guard lock(ProfilesMu);
        // A counter that went down belongs to a new session: it is the new baseline.
        if (it->second.Rx > p.lastExitRx) grew = true;
        p.lastExitRx = it->second.Rx;
      }
    }
  }

  const bool probeMode = !ep.ProbeAddr.empty();
  bool fresh = false;
  if (probeMode) {
    std::lock_guard probe(p.probeMu);
    if (p.probeOkAt == 0) p.probeOkAt = now;  // the clock starts at the first test
    fresh = ep.ProbeK * ProbeEveryS(ep) >= now - p.probeOkAt;
  }

  bool handshake = false;
  if (p.dp) {
    if (auto hs = p.dp->Handshakes(ctx.WithTimeout(kDataplaneBudget))) {
      if (auto it = hs->find(pub); it != hs->end() && it->second.LastHandshake > 0) {
        int64_t grace = ep.GraceS;
        if (exitReachable(p, name)) {
          p.probeDeadRuns = 0;
        } else if (++p.probeDeadRuns >= ep.ProbeK) {
          grace = ep.GraceFastS;
        }
        handshake = now - it->second.LastHandshake < grace;
      }
    }
  }

  if (PoolInProbation(ep.ProbationS) || grew) return true;
  return probeMode ? fresh : handshake;
}

bool exitHandshakeSince(SpokeProfile& p, const base::Context& ctx, const std::string& name,
                        int64_t since) {
  auto spec = AppliedSpec(p);
  if (!spec || !p.dp || name.empty()) return false;
  auto peer = std::find_if(spec->Peers.begin(), spec->Peers.end(),
                           [&](const dataplane::PeerSpec& x) { return x.Name == name; });
  if (peer == spec->Peers.end()) return false;
  auto hs = p.dp->Handshakes(ctx.WithTimeout(kDataplaneBudget));
  if (!hs) return false;
  auto it = hs->find(peer->PublicKey);
  return it != hs->end() && it->second.LastHandshake > 0 && it->second.LastHandshake >= since;
}

bool exitReachable(SpokeProfile& p, const std::string& name) {
  std::string ep;
  {
    std::lock_guard lock(ProfilesMu);
    for (const auto& h : p.knownHubs) {
      if (h.Name != name) continue;
      ep = h.DataplaneEp;
      break;
    }
  }
  if (ep.empty()) return true;
  auto addr = uplink::Split(ep);
  if (!addr || addr->host.empty() || addr->port <= 0) return true;
  return uplink::ProbeUDP(addr->host, addr->port, kUdpProbeTimeout).Reachable;
}

double measureExitRtt(SpokeProfile& p, const std::string& name) {
  auto spec = AppliedSpec(p);
  if (!spec) return 0;
  const std::string iface = p.dp ? p.dp->IfaceName() : p.iface;
  if (iface.empty()) return 0;
  return pingExitRtt(iface, exitRttAddr(spec->Peers, name));
}

bool exitSampleRtt(SpokeProfile& p, double ms) {
  if (ms <= 0) return false;
  const int w = std::max(p.params()->ep.Window, 1);
  std::lock_guard lock(ProfilesMu);
  p.exitSamples.push_back(ms);
  if (p.exitSamples.size() > static_cast<size_t>(w)) {
    p.exitSamples.erase(p.exitSamples.begin(), p.exitSamples.end() - w);
  }
  return p.exitSamples.size() == static_cast<size_t>(w);
}

bool exitDegraded(SpokeProfile& p) {
  const ExitParams ep = p.params()->ep;
  std::lock_guard lock(ProfilesMu);
  const double med = medianFloat(p.exitSamples);
  if (p.exitBaseline == 0) {
    p.exitBaseline = med;
    return false;
  }
  if (med > p.exitBaseline * ep.Factor && med > ep.FloorMs) {
    if (++p.exitBadRuns >= ep.K) {
      p.exitBadRuns = 0;
      return true;
    }
    return false;
  }
  p.exitBadRuns = 0;
  return false;
}

bool exitProbe(SpokeProfile& p) {
  const std::string addr = p.params()->ep.ProbeAddr;
  const std::string iface = p.dp ? p.dp->IfaceName() : p.iface;
  if (addr.empty() || iface.empty()) return true;
  return uplink::Probe(iface, addr, kInternetProbeTimeout).ok;
}

void probeLoop(SpokeProfile& p, const base::Context& ctx) {
  for (;;) {
    bool removed, applied;
    {
      std::lock_guard lock(ProfilesMu);
      removed = p.removed;
      applied = p.lastSpec != nullptr;
    }
    if (removed || ctx.Done()) return;
    const ExitParams ep = p.params()->ep;
    if (!ep.ProbeAddr.empty() && applied) {
      const bool ok = exitProbe(p);
      const int64_t now = exitNow();
      std::lock_guard probe(p.probeMu);
      p.probeAt = now;
      p.probeOK = ok;
      if (ok) p.probeOkAt = now;
    }
    if (!ctx.WaitFor(std::chrono::seconds(ProbeEveryS(p.params()->ep)))) return;
  }
}

void superviseExitOwner(SpokeProfile& p, const base::Context& ctx) {
  if (profileDisabled(p)) return;
  const std::string owner = poolOwner(ctx);
  std::string applied;
  {
    std::lock_guard lock(ProfilesMu);
    applied = p.appliedOwner;
  }
  const std::string prefix = p.cluster + "/";
  const bool local = owner.starts_with(prefix);
  const std::string name = local ? owner.substr(prefix.size()) : "";
  // With the exit toggled off an apply records no owner: another cluster's owner would
  // otherwise look like a change on every pass.
  if ((exitToggleOff(p) ? "" : owner) != applied) {
    p.poolLiveRuns = 0;
    p.probeDeadRuns = 0;
    if (auto st = applySpecOpt(p, ctx, false); !st) {
      logx::Warnf("exit[%s]: переприменение при смене владельца: %v", p.cluster, st.error().text());
    }
  } else if (HoldWantsApply(p, ctx, name)) {
    Reapply(p, ctx);
  }
  if (!local) return;
  const ExitParams ep = p.params()->ep;
  if (exitLivenessLocal(p, ctx, name)) {
    p.poolLiveRuns = 0;
    if (exitToggleOff(p)) return;
    const double ms = measureExitRtt(p, name);
    if (ms > 0) {
      std::lock_guard state(p.stateMu);
      std::lock_guard lock(ProfilesMu);
      p.lastExitRtt = ms;
      p.lastExitRttAt = exitNow();
    }
    if (exitSampleRtt(p, ms) && exitDegraded(p)) {
      logx::Infof("exit[%s]: деградация RTT активного %s → передача владения пула", p.cluster,
                  name);
      poolDropKey(owner, ep.CooldownS);
      Reapply(p, ctx);
    }
    return;
  }
  if (++p.poolLiveRuns < ep.LiveK) return;
  logx::Infof("exit[%s]: активный exit %s не live %d окон подряд → смена владельца пула", p.cluster,
              name, p.poolLiveRuns);
  p.poolLiveRuns = 0;
  poolDropKey(owner, ep.CooldownS);
  Reapply(p, ctx);
}

void noteExitRoute(SpokeProfile& p, const dataplane::SpokeRoutesState& routes) {
  const bool on = routes.Subnet == "0.0.0.0/0";
  const bool standing = on && p.dp && dataplane::Routes().HasExitDefault(p.dp->IfaceName());
  bool was;
  {
    std::lock_guard lock(ProfilesMu);
    was = p.exitRouteOk;
    p.exitRouteOk = standing;
  }
  if (on && !standing && was != standing) {
    logx::Warnf("exit[%s]: default через туннель в ExitTable не установлен — exit не в силе",
                p.cluster);
  }
}

}  // namespace tarnvelle::agent
