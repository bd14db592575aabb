// The master hub's data-plane endpoints and the override that moves the hub peer to another of
// them when the current one dies; the reaction to a change of the spoke's own uplink; the per-hub
// block list for hubs that answer on none of their endpoints, the reachability probes behind it,
// and the reachability report of "reach_info".
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/host/host.h"
#include "agent/spoke.h"
#include "config/config.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"
#include "reach/reach.h"
#include "uplink/probe.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kEpDeadS = 60;     // an endpoint that was left is not tried again this long
constexpr int64_t kEpSwitchS = 8;    // an endpoint switch is given this long to work
constexpr int64_t kExitHoldS = 600;  // the exit choice is held this long after a roam
constexpr int64_t kDefaultBlockTtlS = 600;
constexpr auto kEndpointProbe = 1s;
constexpr auto kReachTimeout = 2s;
constexpr auto kReachTTL = 15s;

// The profile's prober, made on first use.
std::shared_ptr<reach::Prober> Prober(SpokeProfile& p) {
  std::lock_guard state(p.stateMu);
  if (!p.reachProbe) {
    auto pr = std::make_shared<reach::Prober>();
    pr->Timeout = kReachTimeout;
    pr->TTL = kReachTTL;
    p.reachProbe = std::move(pr);
  }
  return p.reachProbe;
}

std::optional<reach::Target> TargetOf(const std::string& name, const std::string& ep,
                                      reach::Kind kind) {
  auto [host, port] = splitHostPort(ep);
  if (host.empty() || port <= 0) return std::nullopt;
  return reach::Target{.Name = name, .Address = host, .Port = static_cast<int>(port), .Kind = kind};
}

}  // namespace

std::pair<std::string, int64_t> splitHostPort(const std::string& ep) {
  if (ep.empty() || ep.rfind(':') == std::string::npos) return {"", 0};
  auto [host, port] = endpoint::SplitHostPort(ep);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return {"", 0};  // an IPv6 host without brackets does not split
  }
  // A port past 65535 would reach the probes and the reach targets as the port its text wraps to.
  if (host.empty() || port <= 0 || port > 65535) return {"", 0};
  return {host, port};
}

std::vector<std::string> hubEndpointList(const v1::HubEndpoint* hub) {
  std::vector<std::string> out;
  if (!hub) return out;
  const auto [dhost, dport] = splitHostPort(hub->dataplane_ep());
  auto add = [&](const std::string& host, int64_t port) {
    if (host.empty() || port <= 0 || port > 65535) return;
    std::string ep = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                         : host + ":" + std::to_string(port);
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(std::move(ep));
  };
  add(dhost, dport);
  for (const auto& e : hub->endpoints()) {
    if (!e.transport().empty() && e.transport() != "amneziawg-v1") continue;
    add(e.address(), e.port() != 0 ? e.port() : dport);
  }
  return out;
}

void setHubEndpointOverride(SpokeProfile& p, const std::string& endpoint) {
  if (endpoint == p.hubEndpointOverride) return;
  std::string hubKey;
  {
    std::lock_guard state(p.stateMu);
    p.hubEndpointOverride = endpoint;
    std::lock_guard lock(ProfilesMu);
    if (p.lastSpec) {
      if (const auto* hub = hubPeerOf(*p.lastSpec, p.subnet)) hubKey = hub->PublicKey;
    }
  }
  // A live userspace session keeps sending to the address it learnt, whatever a new
  // configuration names: the hub peer is pointed at the endpoint (or let go of it) at once.
  if (p.dp && !hubKey.empty()) {
    if (auto st = p.dp->SetPeerEndpoint(p.ctx, hubKey, endpoint); !st) {
      logx::Debugf("endpoint[%s]: %v", p.cluster, st.error().text());
    }
  }
  if (endpoint.empty()) {
    logx::Infof("endpoint[%s]: возврат к первому входу хаба из конфига", p.cluster);
  } else {
    logx::Infof("endpoint[%s]: активный вход хаба → %s", p.cluster, endpoint);
  }
}

bool probeEndpointAlive(SpokeProfile& p, const std::string& endpoint) {
  if (p.probeEP) return p.probeEP(endpoint);
  auto [host, port] = splitHostPort(endpoint);
  if (host.empty() || port <= 0) return false;
  return uplink::ProbeUDP(host, static_cast<int>(port), kEndpointProbe).Reachable;
}

bool tryNextHubEndpoint(SpokeProfile& p, const std::string& hub) {
  if (p.hubEndpoints.size() < 2) return false;
  std::string current;
  {
    std::lock_guard lock(ProfilesMu);
    if (p.lastSpec) {
      if (const auto* peer = hubPeerOf(*p.lastSpec, p.subnet)) current = peer->Endpoint;
    }
  }
  const int64_t now = nowUnix();
  if (now < p.hubEpSwitchAt) return false;  // the last switch is still given its time
  for (const auto& ep : p.hubEndpoints) {
    if (ep == current) continue;
    if (auto it = p.hubEpDeadUntil.find(ep); it != p.hubEpDeadUntil.end() && it->second > now) {
      continue;
    }
    if (!probeEndpointAlive(p, ep)) continue;
    if (!current.empty()) p.hubEpDeadUntil[current] = now + kEpDeadS;
    setHubEndpointOverride(p, ep);
    p.hubEpSwitchAt = now + kEpSwitchS;
    p.hubDeadRuns = 0;
    p.hubDeadUntil.erase(hub);
    return true;
  }
  return false;
}

void networkChanged(SpokeProfile& p, const std::string& prevKey, const std::string& newKey) {
  std::shared_ptr<reach::Prober> prober;
  {
    std::lock_guard state(p.stateMu);
    prober = p.reachProbe;
  }
  if (prober) prober->Flush();
  p.hubSamples.clear();
  p.hubBaseline = 0;
  p.hubBadRuns = 0;
  p.hubDeadRuns = 0;
  setHubEndpointOverride(p, "");
  if (p.dp) {
    // Sessions bound to the old uplink are renewed at once rather than left to time out.
    if (auto* rot = dynamic_cast<dataplane::HubSockRotator*>(p.dp.get())) rot->RotateHubSocksAll();
    p.dp->RekeyAll();
    supForceProbe(p);
    std::lock_guard state(p.stateMu);
    p.exitHoldSince = nowUnix();
    p.exitHoldUntil = nowUnix() + kExitHoldS;
  }
  // An exit's masquerade and drops name the uplink, and switching it on again changes nothing.
  if (auto st = host::RefreshNATUplink(); !st) logx::Warnf("%v", st.error());
  bumpNetEpoch(p);
  logx::Infof("net[%s]: смена физики %s → %s: кэш проб и RTT-базлайн сброшены, rekey всех пиров",
              p.cluster, prevKey, newKey);
}

int64_t hubBlockedTTLS() {
  auto v = config::ParseInt(config::Lookup("TARNVELLE_HUB_BLOCK_TTL_S", ""));
  if (!v || *v < 0) return kDefaultBlockTtlS;
  return *v;
}

void markHubBlocked(SpokeProfile& p, const std::string& name, int64_t now) {
  const int64_t ttl = hubBlockedTTLS();
  if (name.empty() || ttl <= 0) return;
  {
    std::lock_guard sup(p.supMu);
    p.hubBlockedUntil[name] = now + ttl;
  }
  logx::Infof("hub[%s]: %s недоступен с этой спицы (пробы control+data-plane мертвы) — пауза %ds",
              p.cluster, name, ttl);
}

void clearHubBlocked(SpokeProfile& p, const std::string& name) {
  if (name.empty()) return;
  std::lock_guard sup(p.supMu);
  p.hubBlockedUntil.erase(name);
}

bool hubIsBlocked(SpokeProfile& p, const std::string& name, int64_t now) {
  std::lock_guard sup(p.supMu);
  auto it = p.hubBlockedUntil.find(name);
  return it != p.hubBlockedUntil.end() && it->second > now;
}

namespace {

bool ProbeReachable(const std::shared_ptr<reach::Prober>& prober, const base::Context& ctx,
                    const KnownHub& hub) {
  std::vector<reach::Target> targets;
  if (auto t = TargetOf(hub.Name, hub.ControlEp, reach::Kind::Tcp)) targets.push_back(*t);
  if (auto t = TargetOf(hub.Name, hub.DataplaneEp, reach::Kind::Udp)) targets.push_back(*t);
  if (targets.empty()) return true;  // nothing says it is unreachable
  // All at once, and the first answer decides: a hub whose control plane accepts at once is not
  // kept waiting for the silence that a UDP probe needs to pass.
  struct Race {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    size_t done = 0;
    bool alive = false;
  };
  auto race = std::make_shared<Race>();
  const base::Context probes = ctx.WithCancel();
  for (const auto& t : targets) {
    std::thread([race, probes, prober, t] {
      const bool alive = prober->Probe(probes, t).Alive;
      std::lock_guard lock(race->mu);
      ++race->done;
      race->alive = race->alive || alive;
      race->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(race->mu);
  race->cv.wait(lock, [&] { return race->alive || race->done == targets.size(); });
  probes.Cancel();  // the probes still running end soon and keep nothing
  return race->alive;
}

}  // namespace

bool hubProbeReachable(SpokeProfile& p, const base::Context& ctx, const KnownHub& hub) {
  if (p.hubReachFn) return p.hubReachFn(ctx, hub);
  return ProbeReachable(Prober(p), ctx, hub);
}

void classifyDeadHub(SpokeProfile& p, const base::Context& ctx, const KnownHub& hub, int64_t now) {
  if (p.deadHubProbe && !p.deadHubProbe->done.load()) return;  // one at a time
  auto probe = std::make_shared<DeadHubProbe>();
  probe->hub = hub.Name;
  probe->at = now;
  p.deadHubProbe = probe;
  std::thread([probe, ctx, hub, fn = p.hubReachFn, prober = Prober(p)] {
    probe->reachable = fn ? fn(ctx, hub) : ProbeReachable(prober, ctx, hub);
    probe->done.store(true);
  }).detach();
}

void takeDeadHubVerdict(SpokeProfile& p) {
  const auto probe = p.deadHubProbe;
  if (!probe || !probe->done.load()) return;
  p.deadHubProbe.reset();
  if (probe->reachable) {
    clearHubBlocked(p, probe->hub);
  } else {
    markHubBlocked(p, probe->hub, probe->at);
  }
}

namespace {

enum class Reach { Answered, Silent, Cut };

// A probe that got no answer before the caller's own time ran out found nothing about the hub:
// it is `Cut`, and neither blocks the hub nor passes it over.
Reach ProbeHub(SpokeProfile& p, const base::Context& ctx, const KnownHub& hub) {
  if (hubProbeReachable(p, ctx, hub)) return Reach::Answered;
  return ctx.Done() ? Reach::Cut : Reach::Silent;
}

}  // namespace

bool hubIsBlockedOrUnreachable(SpokeProfile& p, const base::Context& ctx, int64_t now,
                               const KnownHub& hub) {
  return hubIsBlocked(p, hub.Name, now) || ProbeHub(p, ctx, hub) == Reach::Silent;
}

std::string hubFirstReachable(SpokeProfile& p, const base::Context& ctx) {
  std::vector<KnownHub> hubs;
  std::string active;
  {
    std::lock_guard lock(ProfilesMu);
    hubs = p.knownHubs;
    active = p.hubActive;
  }
  const int64_t now = nowUnix();
  for (const auto& h : hubs) {
    if (h.Role != "hub" || !h.Enabled || h.Name == active) continue;
    if (hubIsBlocked(p, h.Name, now)) continue;
    switch (ProbeHub(p, ctx, h)) {
      case Reach::Answered:
        return h.Name;
      case Reach::Silent:
        markHubBlocked(p, h.Name, now);
        break;
      case Reach::Cut:
        break;
    }
  }
  return "";
}

std::vector<ReachRow> ReachReport(SpokeProfile& p, const base::Context& ctx) {
  auto prober = Prober(p);
  std::vector<KnownHub> hubs;
  std::string active;
  {
    std::lock_guard state(p.stateMu);
    std::lock_guard lock(ProfilesMu);
    hubs = p.knownHubs;
    active = p.hubActive;
  }
  const int64_t now = nowUnix();
  // Every endpoint of every hub is probed at once, under the one budget: a live UDP endpoint
  // answers with silence, which takes the whole timeout, so hub after hub would run out of time.
  std::vector<reach::Target> targets;
  auto slot = [&](std::optional<reach::Target> t) -> std::optional<size_t> {
    if (!t) return std::nullopt;
    targets.push_back(std::move(*t));
    return targets.size() - 1;
  };
  std::vector<ReachRow> rows;
  struct Slots {
    std::optional<size_t> tcp, udp;  // where the row's probes stand in `targets`
  };
  std::vector<Slots> slots;
  for (const auto& h : hubs) {
    if (h.Role != "hub" && h.Role != "observer") continue;
    rows.push_back({.Name = h.Name,
                    .Role = h.Role,
                    .Enabled = h.Enabled,
                    .ControlEp = h.ControlEp,
                    .DataplaneEp = h.DataplaneEp,
                    .Blocked = hubIsBlocked(p, h.Name, now),
                    .Active = h.Name == active});
    slots.push_back({.tcp = slot(TargetOf(h.Name, h.ControlEp, reach::Kind::Tcp)),
                     .udp = slot(TargetOf(h.Name, h.DataplaneEp, reach::Kind::Udp))});
  }
  const auto found = prober->ProbeAll(ctx, targets);
  auto alive = [&](std::optional<size_t> i) { return i && found[*i].Alive; };
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].TCP = alive(slots[i].tcp);
    rows[i].UDP = alive(slots[i].udp);
    if (rows[i].Active) rows[i].TunnelRTT = measureHubRtt(p, rows[i].Name);
  }
  return rows;
}

base::Result<std::vector<ReachRow>> ReachReportFor(const base::Context& ctx,
                                                   const std::string& cluster) {
  ProfilePtr p;
  {
    std::lock_guard lock(ProfilesMu);
    if (auto it = agentProfiles.find(cluster); it != agentProfiles.end()) {
      p = it->second;
    } else if (cluster.empty() && !agentProfiles.empty()) {
      p = agentProfiles.begin()->second;  // the registry's order is byte order
    }
  }
  if (!p) return base::Failf("reach: кластер {} не найден", base::Quote(cluster));
  return ReachReport(*p, ctx);
}

api::LocalJson reachRowJson(const ReachRow& r) {
  return api::LocalJson{{"name", r.Name},
                        {"role", r.Role},
                        {"enabled", r.Enabled},
                        {"control_ep", r.ControlEp},
                        {"dataplane_ep", r.DataplaneEp},
                        {"tcp", r.TCP},
                        {"udp", r.UDP},
                        {"blocked", r.Blocked},
                        {"active", r.Active},
                        {"tunnel_rtt_ms", r.TunnelRTT}};
}

base::Result<std::vector<api::LocalJson>> ReachHook(const std::string& cluster) {
  auto rows = ReachReportFor(base::Context::Background().WithTimeout(kLocalRequestLimit), cluster);
  if (!rows) return base::Fail(rows.error());
  std::vector<api::LocalJson> out;
  for (const auto& r : *rows) out.push_back(reachRowJson(r));
  return out;
}

}  // namespace tarnvelle::agent
