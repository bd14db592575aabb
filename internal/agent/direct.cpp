// The direct spoke-to-spoke paths of a profile and their supervisor.
//
// A direct peer is routed directly (its tunnel address in its allowed networks, its endpoint one
// of its candidates) or through a hub (its networks emptied, so the hub peer's subnet route takes
// the traffic). The supervisor walks the candidates while a direct path fails, falls back to the
// relay with a growing delay, tries the direct path again for a short trial, and confirms it on
// fresh evidence of the peer monitor.
//
// Both back ends are supervised. The kernel's verdict on a direct peer is the monitor's (BFD,
// ICMP, handshakes, received bytes). The userspace session relays a packet by itself the moment a
// direct peer's own liveness lapses; there a direct peer counts as alive while traffic from it
// arrived within the fallback time, so the supervisor takes the same decisions without the ICMP
// prober the kernel side uses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>
#include <thread>

#include "agent/spoke.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"
#include "topo/generator.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

// WireGuard's Reject-After-Time: no keys outlive a handshake by more.
constexpr int64_t kKeyLifeS = 180;
constexpr auto kBfdOffRecheck = std::chrono::seconds(2);

std::string Short(const std::string& pub) { return monitor::ShortKey(pub); }

// The time a probe verdict takes: two full probe rounds, at least 15 s.
int64_t VerifyS(const SupParams& s) {
  if (s.p2pProbeS <= 0) return 15;
  return std::max<int64_t>(int64_t{2} * s.p2pProbeS * s.p2pProbeK, 15);
}

bool IsKernel(const SpokeProfile& p) { return p.dp && p.dp->Name() == "kernel"; }

// The peer's current endpoint, then its candidates, without repeats, in the sorter's order.
std::vector<std::string> Candidates(const dataplane::PeerSpec& peer) {
  std::vector<std::string> list;
  auto add = [&](const std::string& c) {
    if (!c.empty() && std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  };
  add(peer.Endpoint);
  for (const auto& c : peer.EndpointCandidates) add(c);
  return endpoint::SortCands(list, nullptr);
}

// The non-empty data-plane endpoints of the known hubs.
std::set<std::string> HubEndpoints(const SpokeProfile& p) {
  std::set<std::string> out;
  std::lock_guard lock(ProfilesMu);
  for (const auto& h : p.knownHubs) {
    if (!h.DataplaneEp.empty()) out.insert(h.DataplaneEp);
  }
  return out;
}

// Points the peer's handshakes at `ep` and records it as the endpoint in use, so that an apply
// does not put the configuration's back. The userspace session is left to pick among the
// candidates itself: it tries each in turn and follows where the peer's packets come from, which
// a forced endpoint would stop.
base::Status PointAt(SpokeProfile& p, const base::Context& ctx, DirectSupPeer& r,
                     const std::string& ep) {
  if (!IsKernel(p)) return base::Ok();
  auto st = p.dp->SetPeerEndpoint(ctx, r.pub, ep);
  if (st) r.ep = ep;
  return st;
}

// The position of the endpoint in use among the candidates, 0 when none of them is.
int InUse(const DirectSupPeer& r) {
  const auto it = std::find(r.cands.begin(), r.cands.end(), r.ep);
  return it == r.cands.end() ? 0 : static_cast<int>(it - r.cands.begin());
}

// Switches the peer's tunnel address onto its direct path or off it, in the data plane and in
// the applied configuration, which the views and the ping path read. The peer's other networks
// are the apply's (the default route of a local exit owner, which keeps it either way) and stay
// as they are: the data plane replaces the whole list. REQUIRES: `supMu` held (taken before
// `ProfilesMu`).
bool SetAllowed(SpokeProfile& p, const base::Context& ctx, const DirectSupPeer& r, bool direct) {
  std::vector<std::string> nets;
  if (direct) nets.push_back(r.wgAddr);
  {
    std::lock_guard lock(ProfilesMu);
    if (p.lastSpec) {
      for (const auto& peer : p.lastSpec->Peers) {
        if (peer.PublicKey != r.pub) continue;
        for (const auto& n : peer.AllowedIPs) {
          if (n != r.wgAddr) nets.push_back(n);
        }
      }
    }
  }
  if (!p.dp->SetPeerAllowed(ctx, r.pub, nets)) return false;
  std::lock_guard lock(ProfilesMu);
  if (!p.lastSpec) return true;
  auto spec = std::make_shared<dataplane::InterfaceSpec>(*p.lastSpec);
  for (auto& peer : spec->Peers) {
    if (peer.PublicKey == r.pub) peer.AllowedIPs = nets;
  }
  p.lastSpec = std::move(spec);
  return true;
}

// REQUIRES: `supMu` held.
std::shared_ptr<monitor::Monitor> EnsureMonLocked(SpokeProfile& p) {
  if (!p.mon) p.mon = std::make_shared<monitor::Monitor>(p.dp, p.iface, p.cluster);
  p.mon->SetParams(monParams(*p.params()));
  return p.mon;
}

// The monitor input: every record, then every hub peer not already named. REQUIRES: `supMu`.
std::map<std::string, monitor::PeerInfo> InfosLocked(const SpokeProfile& p) {
  std::map<std::string, monitor::PeerInfo> in;
  for (const auto& [pub, r] : p.directSup) in[pub] = {r.direct, r.probing, r.wgAddr};
  for (const auto& [pub, name] : p.hubSup) in.try_emplace(pub);
  return in;
}

// The actions, holding `supMu`; a failed `SetPeerAllowed` leaves the record as it was.
void Confirm(SpokeProfile& p, const base::Context& ctx, DirectSupPeer& r, int64_t now) {
  if (!SetAllowed(p, ctx, r, true)) return;
  r.direct = true;
  r.idx = InUse(r);
  r.probing = false;
  r.backoffN = 1;
  p.mon->MarkData(r.pub, now);
  p.mon->ResetProbe(r.pub);
  p.mon->SetDirect(r.pub, true);
  logx::Debugf("sup[%s]: direct-пир %s жив — direct подтверждён", p.cluster, Short(r.pub));
}

void RelayFallback(SpokeProfile& p, const base::Context& ctx, DirectSupPeer& r, int idx,
                   int64_t now, const SupParams& s) {
  if (!SetAllowed(p, ctx, r, false)) return;
  r.direct = false;
  r.probing = false;
  r.relayedAt = now;
  p.mon->ResetProbe(r.pub);
  r.idx = idx;
  const int64_t d = supRelayDelay(r.backoffN, s);
  p.mon->SetProbeDeadUntil(r.pub, now + d);
  p.mon->SetDirect(r.pub, false);
  r.retryAt = now + d;
  r.backoffN = supNextBackoff(r.backoffN, s);
  if (!r.cands.empty()) (void)PointAt(p, ctx, r, r.cands.front());
  logx::Debugf("sup[%s]: direct-пир %s недоступен — relay-fallback (трафик через hub)", p.cluster,
               Short(r.pub));
}

void Retry(SpokeProfile& p, const base::Context& ctx, DirectSupPeer& r, int64_t now,
           const SupParams& s) {
  if (!SetAllowed(p, ctx, r, true)) return;
  r.direct = true;
  r.probing = true;
  r.probeStart = now;
  p.mon->ResetProbe(r.pub);
  p.mon->SetDirect(r.pub, true);
  r.probeUntil = now + (s.p2pPulseS > 0 ? s.p2pPulseS : VerifyS(s));
  if (!r.cands.empty()) {
    const size_t at = static_cast<size_t>(r.idx) < r.cands.size() ? r.idx : 0;
    (void)PointAt(p, ctx, r, r.cands[at]);
  }
  logx::Debugf("sup[%s]: retry direct-пир %s (probing до %d, relay при фейле)", p.cluster,
               Short(r.pub), r.probeUntil);
}

// The userspace session tries every candidate by itself and follows the address the peer's
// packets come from, so a dead direct path falls back at once instead of walking candidates.
// A trial waits while it could only hurt: while the peer's keys live, its keepalives stay on the
// direct path and confirm it the moment the path heals, and the session still takes the path
// for alive; and for the fallback time after the keys are gone (or since the first handshake
// attempt), the session holds a keyless peer's traffic for the handshake to come.
SupDecision UserspaceDecision(SupDecision d, const DirectSupPeer& r, const monitor::Liveness& v,
                              int64_t now, const SupParams& s) {
  if (d.action == SupAction::NextCandidate) return {SupAction::RelayFallback, r.idx};
  if (d.action != SupAction::Retry) return d;
  const int64_t keyless = std::max(s.p2pFallbackS, 0);
  const int64_t since = v.LastHandshake > 0 ? v.LastHandshake + kKeyLifeS : r.bornAt;
  if (now - since < keyless || (v.LastHandshake > 0 && now - v.LastHandshake < kKeyLifeS)) {
    return {SupAction::None, r.idx};
  }
  return d;
}

}  // namespace

int directListenPort(const SpokeProfile& p) {
  if (p.p2pPort > 0) return p.p2pPort;
  return static_cast<int>(topo::SpokeListenPort(p.wgAddr, p.iface));
}

std::string hostNet(const dataplane::PeerSpec& peer) {
  for (const auto& net : peer.AllowedIPs) {
    if (net.ends_with("/32")) return net;
  }
  return "";
}

monitor::Params monParams(const SupParams& s) {
  return monitor::Params{.HSFreshS = s.p2pHSFreshS,
                         .ProbeS = s.p2pProbeS,
                         .ProbeK = s.p2pProbeK,
                         .RxWindowS = s.p2pRxWindowS,
                         .IdleTTLS = s.p2pIdleTtlS,
                         .BFDEnabled = s.bfdEnabled,
                         .BFDIntervalMS = s.bfdIntervalMS,
                         .BFDLoss = s.bfdLoss};
}

std::shared_ptr<monitor::Monitor> supMon(SpokeProfile& p) {
  std::lock_guard lock(p.supMu);
  return EnsureMonLocked(p);
}

std::map<std::string, std::string> hubNames(SpokeProfile& p) {
  std::lock_guard lock(p.supMu);
  return p.hubSup;
}

void syncDirectSup(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers) {
  std::lock_guard lock(p.supMu);
  syncDirectSupLocked(p, peers);
}

void syncDirectSupLocked(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers) {
  const int64_t now = nowUnix();
  auto mon = EnsureMonLocked(p);
  std::set<std::string, std::less<>> applied, supervised;
  p.hubSup.clear();
  for (const auto& peer : peers) {
    if (peer.PublicKey.empty()) continue;
    applied.insert(peer.PublicKey);
    if (!peer.Direct) {
      p.hubSup[peer.PublicKey] = peer.Name;
      mon->SeedHub(peer.PublicKey);
      continue;
    }
    const std::string wgAddr = hostNet(peer);
    if (wgAddr.empty()) continue;
    std::vector<std::string> cands = Candidates(peer);
    if (cands.empty()) continue;
    supervised.insert(peer.PublicKey);
    mon->SyncPeer(peer.PublicKey, wgAddr);
    auto it = p.directSup.find(peer.PublicKey);
    if (it == p.directSup.end()) {
      DirectSupPeer r{
          .pub = peer.PublicKey, .wgAddr = wgAddr, .cands = std::move(cands), .bornAt = now};
      if (IsKernel(p)) {
        // The walk starts at the first candidate, which the apply under way puts in place of
        // the configuration's endpoint.
        r.ep = r.cands.front();
      } else {
        // The userspace session would send a new peer's traffic into the path before its first
        // handshake: the hub carries it until the handshake that the session keeps trying
        // (the peer's networks emptied by the apply, not suspended) confirms the path.
        const auto s = p.params();
        r.direct = false;
        r.relayedAt = now;
        r.retryAt = now + std::max(s->p2pRetryS, s->p2pFallbackS);
        mon->SetDirect(peer.PublicKey, false);
      }
      p.directSup[peer.PublicKey] = std::move(r);
      continue;
    }
    DirectSupPeer& r = it->second;
    if (r.cands != cands) {
      r.cands = std::move(cands);
      // A direct peer stays on its endpoint while that is still a candidate; one whose endpoint
      // is gone, or a relayed one, starts again at the first candidate.
      if (!r.ep.empty() && InUse(r) == 0) r.ep = r.cands.front();
      r.idx = r.direct ? InUse(r) : 0;
      if (!r.direct && p.dp) {
        // The userspace session picks its endpoint itself: nothing is set there to report.
        if (IsKernel(p)) {
          const base::Context ctx = base::Context::Background().WithTimeout(2s);
          if (auto st = PointAt(p, ctx, r, r.cands.front()); !st) {
            logx::Warnf("sup[%s]: syncDirectSup endpoint %s → %s: %v", p.cluster, Short(r.pub),
                        r.cands.front(), st.error().text());
          } else {
            logx::Infof("sup[%s]: кандидаты изменились, endpoint %s → %s (relay-пир)", p.cluster,
                        Short(r.pub), r.cands.front());
          }
        }
        r.retryAt = now;
      }
    }
    r.wgAddr = wgAddr;
  }
  // Peers the configuration no longer names are forgotten: they are neither supervised, probed
  // nor shown any more.
  std::erase_if(p.directSup, [&](const auto& e) { return !supervised.contains(e.first); });
  mon->Retain(applied);
}

bool directDisabled(SpokeProfile& p, const std::string& pub) {
  std::lock_guard lock(p.supMu);
  return directDisabledLocked(p, pub);
}

bool directDisabledLocked(const SpokeProfile& p, const std::string& pub) {
  // A direct peer without a record has no candidate: routing its address to it would drop the
  // traffic, so the hub carries it.
  auto it = p.directSup.find(pub);
  return it == p.directSup.end() || !it->second.direct;
}

std::string directEndpointLocked(const SpokeProfile& p, const std::string& pub) {
  auto it = p.directSup.find(pub);
  return it == p.directSup.end() ? "" : it->second.ep;
}

void supForceProbe(SpokeProfile& p) {
  const int64_t now = nowUnix();
  std::lock_guard lock(p.supMu);
  for (auto& [pub, r] : p.directSup) {
    if (!r.direct) r.retryAt = now;
  }
}

std::chrono::seconds supPeriod(SpokeProfile& p) {
  const auto s = p.params();
  if (s->bfdEnabled) return 1s;
  const int64_t now = nowUnix();
  std::lock_guard lock(p.supMu);
  for (const auto& [pub, r] : p.directSup) {
    if (r.probing) return 2s;
    if (s->p2pIdleTtlS > 0 && p.mon) {
      const int64_t last = p.mon->LastData(pub);
      if (last > 0 && now - last <= s->p2pIdleTtlS) return 2s;
    }
  }
  return 10s;
}

int64_t supRelayDelay(int64_t backoffN, const SupParams& s) {
  const int64_t base = s.p2pRetryS, cap = s.p2pBackoffMaxS;
  int64_t d = base;
  if (cap > 0) {
    // The product is taken only below the cap, so no multiplier overflows it.
    if (backoffN > 1) d = base > 0 && backoffN > cap / base ? cap : base * backoffN;
    d = std::min(d, cap);
  }
  return d > 0 ? d : base;
}

int64_t supNextBackoff(int64_t backoffN, const SupParams& s) {
  const int64_t base = s.p2pRetryS, cap = s.p2pBackoffMaxS;
  if (cap <= 0 || backoffN <= 0 || base <= 0) return 1;
  // Saturates: never past the multiplier at which the delay reaches the cap (at least 1).
  const int64_t q = std::max<int64_t>(cap / base, 1);
  return backoffN >= q || 2 * backoffN > q ? q : 2 * backoffN;
}

bool supAlive(const DirectSupPeer& r, const monitor::Liveness& v, int64_t now, const SupParams& s,
              bool kernel) {
  auto newer = [&](int64_t since) {
    return v.BFDActive || (v.LastHandshake > 0 && v.LastHandshake >= since) ||
           (v.LastProbeOK > 0 && v.LastProbeOK >= since) || v.LastData > since;
  };
  if (r.probing) return newer(r.probeStart);
  if (!r.direct) return newer(r.relayedAt);
  if (kernel) return v.Alive;
  if (v.BFDActive) return true;
  // The first contact: a trial's time to shake hands.
  if (!v.HasHS) return now - r.bornAt < std::max(s.p2pPulseS, 1);
  if (s.p2pFallbackS <= 0) return true;
  return v.LastData > 0 && now - v.LastData < s.p2pFallbackS;
}

SupDecision supDecide(const DirectSupPeer& r, bool alive, int64_t now, int64_t probeK,
                      const monitor::Liveness& v) {
  const int n = static_cast<int>(r.cands.size());
  const int next = n == 0 ? r.idx : (r.idx + 1) % n;
  using A = SupAction;
  if (alive)
    return r.direct && !r.probing ? SupDecision{A::None, r.idx} : SupDecision{A::Confirm, 0};
  if (!r.direct)
    return now < r.retryAt ? SupDecision{A::None, r.idx} : SupDecision{A::Retry, r.idx};
  if (v.BFDStale && !r.probing) return {A::RelayFallback, r.idx};
  if (probeK > 0 && v.ProbeFails >= probeK && v.LastProbeOK > 0) {
    return {A::RelayFallback, r.probing ? next : r.idx};
  }
  if (r.probing)
    return now < r.probeUntil ? SupDecision{A::None, r.idx} : SupDecision{A::RelayFallback, next};
  if (r.idx < n - 1) return {A::NextCandidate, r.idx + 1};
  return {A::RelayFallback, r.idx};
}

void supTick(SpokeProfile& p, const base::Context& ctx) {
  if (!p.dp) return;
  const auto params = p.params();
  std::map<std::string, monitor::PeerInfo> in;
  std::shared_ptr<monitor::Monitor> mon;
  {
    std::lock_guard lock(p.supMu);
    in = InfosLocked(p);
    mon = EnsureMonLocked(p);
  }
  if (in.empty()) return;
  const std::set<std::string> hubEps = HubEndpoints(p);
  const int64_t now = nowUnix();
  const auto verdicts = mon->Tick(ctx, now, in, hubEps);
  const bool kernel = IsKernel(p);

  std::lock_guard lock(p.supMu);
  for (auto& [pub, r] : p.directSup) {
    if (!in.contains(pub)) continue;  // added since the evaluation
    // No verdict is no evidence: a failed read of the data plane (an interrupted dump, an
    // interface torn down) leaves every path as it is rather than calling them all dead.
    const auto it = verdicts.find(pub);
    if (it == verdicts.end()) continue;
    const monitor::Liveness& v = it->second;
    bool alive = supAlive(r, v, now, *params, kernel);
    if (v.IdleExpired) {
      logx::Infof("sup[%s]: direct-пир %s без трафика %ds — гашу p2p (relay-only)", p.cluster,
                  Short(pub), now - v.LastData);
      if (SetAllowed(p, ctx, r, false)) {
        r.direct = false;
        r.probing = false;
        r.relayedAt = now;
        mon->ResetProbe(pub);
        mon->SetDirect(pub, false);
        r.backoffN = 1;
        const int64_t retry = params->p2pRetryS;
        r.retryAt = now + (retry >= 1 && retry <= 14 ? retry : 15);
        (void)PointAt(p, ctx, r, r.cands.front());
      }
      alive = false;
    }
    SupDecision d = supDecide(r, alive, now, params->p2pProbeK, v);
    if (!kernel) d = UserspaceDecision(d, r, v, now, *params);
    switch (d.action) {
      case SupAction::None:
        break;
      case SupAction::Confirm:
        Confirm(p, ctx, r, now);
        break;
      case SupAction::NextCandidate:
        r.idx = d.idx;
        logx::Debugf("sup[%s]: direct-пир %s без handshake — кандидат %d/%d %s", p.cluster,
                     Short(pub), d.idx + 1, r.cands.size(), r.cands[d.idx]);
        (void)PointAt(p, ctx, r, r.cands[d.idx]);
        break;
      case SupAction::RelayFallback:
        RelayFallback(p, ctx, r, d.idx, now, *params);
        break;
      case SupAction::Retry:
        Retry(p, ctx, r, now, *params);
        break;
    }
  }
}

void hubBFDWatch(SpokeProfile& p, const base::Context& ctx) {
  if (!p.dp) return;
  std::set<std::string> fresh;
  std::map<std::string, int64_t> lastWake;
  // With BFD off the watch only looks now and then whether it was switched on.
  auto every = 250ms;
  while (ctx.WaitFor(every)) {
    const auto s = p.params();
    every = s->bfdEnabled ? 250ms : kBfdOffRecheck;
    if (!s->bfdEnabled) {
      fresh.clear();
      continue;
    }
    const auto hubs = hubNames(p);
    if (hubs.empty()) continue;
    auto st = p.dp->BFDStats(ctx.WithTimeout(1s));
    if (!st) continue;
    const int64_t windowNs = monitor::BFDWindowNs(monParams(*s));
    std::string master, active;
    {
      std::lock_guard lock(ProfilesMu);
      master = p.masterHub;
      active = p.hubActive;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    for (const auto& [pub, name] : hubs) {
      auto it = st->find(pub);
      if (it != st->end() && it->second.LastOKTs > 0 && nowNs - it->second.LastOKTs <= windowNs) {
        fresh.insert(pub);
        continue;
      }
      if (fresh.erase(pub) > 0) p.poke.Send();
      if (!name.empty() && (name == master || name == active) && lastWake[pub] != nowS) {
        lastWake[pub] = nowS;
        p.poke.Send();
      }
    }
  }
}

std::vector<std::string> localCandidates(const SpokeProfile& p) {
  const int port = directListenPort(p);
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || (a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) {
        continue;
      }
      const std::string_view name(a->ifa_name);
      if (name.starts_with("docker") || name.starts_with("veth") || name.starts_with("br-") ||
          name.starts_with("tap") || name.starts_with("lo")) {
        continue;
      }
      char text[INET_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
        ::inet_ntop(AF_INET, sin6->sin6_addr.s6_addr + 12, text, sizeof text);
      } else {
        continue;
      }
      out.push_back(endpoint::WithPort(text, port));
    }
    ::freeifaddrs(list);
  }
  if (!p.lastHubEndpoint.empty()) {
    auto [host, hubPort] = endpoint::SplitHostPort(p.lastHubEndpoint);
    if (!host.empty()) out.push_back(endpoint::WithPort(host, port));
  }
  return out;
}

}  // namespace tarnvelle::agent
