// Applying a desired configuration: the hub's answer turned into what the data plane and the
// host routes get (the exit's default route placed by the node's exit choice, direct peers the
// supervisor switched off withdrawn, the hub endpoint override), the cluster's switch of the
// profile, the exit toggle, the parameters in force, exit NAT; and the checks of what a hub's
// answer may bring onto this host.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/host/host.h"
#include "agent/spoke.h"
#include "config/config.h"
#include "dataplane/hostcmd.h"
#include "dataplane/routes.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"
#include "metricsx/metrics.h"

namespace tarnvelle::agent {
namespace {

constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Remove(std::vector<std::string>& nets, std::string_view net) { std::erase(nets, net); }

// (network, prefix length) of a canonical IPv4 prefix.
std::optional<std::pair<uint32_t, int>> Prefix(const std::string& canonical) {
  const size_t slash = canonical.find('/');
  if (slash == std::string::npos) return std::nullopt;
  uint32_t addr = 0;
  if (!ipnet::ParseIPv4(canonical.substr(0, slash), &addr)) return std::nullopt;
  const int len = std::atoi(canonical.c_str() + slash + 1);
  if (len < 0 || len > 32) return std::nullopt;
  return std::pair{addr, len};
}

uint32_t Mask(int len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

// Whether prefix `inner` lies within prefix `outer` (both canonical).
bool Within(const std::pair<uint32_t, int>& inner, const std::pair<uint32_t, int>& outer) {
  return inner.second >= outer.second && (inner.first & Mask(outer.second)) == outer.first;
}

// A cluster-level value that is a decimal integer of 0 or more.
std::optional<int> NonNegative(const std::string& v) {
  auto n = config::ParseInt(v);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>(*n, INT32_MAX));
}

}  // namespace

bool profileDisabled(const SpokeProfile& p) {
  std::lock_guard lock(ProfilesMu);
  return p.appliedDisabled;
}

namespace {

bool ToggleOff(const SpokeProfile& p, const std::string& use) {
  if (use == "on") return false;
  if (use == "off") return true;
  return !Exists(p.dataDir + "/exit.toggle") && !Exists(p.dir + "/exit.toggle");
}

}  // namespace

bool exitToggleOff(const SpokeProfile& p) {
  std::string use;
  {
    std::lock_guard lock(ProfilesMu);
    use = p.clusterExitUse;
  }
  return ToggleOff(p, use);
}

// The election reads every profile's toggle under the lock: two file tests, no write.
bool exitToggleOffLocked(const SpokeProfile& p) { return ToggleOff(p, p.clusterExitUse); }

bool toggleChanged(const SpokeProfile& p) {
  bool raw, applied, disabled;
  {
    std::lock_guard lock(ProfilesMu);
    raw = p.lastRawSpec != nullptr;
    applied = p.appliedToggleOff;
    disabled = p.appliedDisabled;
  }
  return !disabled && raw && exitToggleOff(p) != applied;
}

base::Status reapplyForToggle(SpokeProfile& p, const base::Context& ctx) {
  if (const std::string active = poolActiveKey();
      exitToggleOff(p) && active.starts_with(p.cluster + "/")) {
    poolDropKey(active, p.params()->ep.CooldownS);
  }
  return applySpecOpt(p, ctx, false);
}

std::vector<std::string> guardSpokeSpec(dataplane::InterfaceSpec& spec, const std::string& subnet) {
  std::vector<std::string> dropped;
  std::optional<std::pair<uint32_t, int>> cluster;
  if (auto c = ipnet::CanonicalPrefix(subnet)) cluster = Prefix(*c);
  for (auto& peer : spec.Peers) {
    std::vector<std::string> kept;
    for (const auto& net : peer.AllowedIPs) {
      auto canonical = ipnet::CanonicalPrefix(net);
      auto pfx = canonical ? Prefix(*canonical) : std::nullopt;
      bool keep = false;
      if (pfx && pfx->second == 0) {
        keep = true;  // the exit's default route, whatever its text
      } else if (pfx && cluster && cluster->second > 0) {
        keep = Within(*pfx, *cluster);
      } else if (pfx) {
        keep = pfx->second == 32;  // no cluster subnet known: the nodes' own addresses only
      }
      if (!keep) {
        dropped.push_back(net);
        continue;
      }
      const std::string text = pfx->second == 0 ? std::string(kDefaultRoute) : *canonical;
      if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
    }
    peer.AllowedIPs = std::move(kept);
  }
  std::vector<std::string> hosts;
  for (const auto& r : spec.HostRoutes) {
    auto canonical = ipnet::CanonicalPrefix(r);
    if (canonical && canonical->ends_with("/32")) {
      hosts.push_back(
          r.find('/') == std::string::npos ? r : canonical->substr(0, canonical->size() - 3));
    } else {
      dropped.push_back(r);
    }
  }
  spec.HostRoutes = std::move(hosts);
  return dropped;
}

bool addressInSubnet(const std::string& address, const std::string& subnet) {
  auto canonical = ipnet::CanonicalPrefix(subnet);
  auto net = canonical ? Prefix(*canonical) : std::nullopt;
  uint32_t addr = 0;
  if (!net || !ipnet::ParseIPv4(address.substr(0, address.find('/')), &addr)) return true;
  return Within({addr, 32}, *net);
}

std::string hostSubnetConflict(const std::string& subnet) {
  auto canonical = ipnet::CanonicalPrefix(subnet);
  auto net = canonical ? Prefix(*canonical) : std::nullopt;
  if (!net) return "";  // what does not parse is refused elsewhere, and routes nothing
  if (net->second == 0) return "подсеть покрывает весь IPv4 (маршрут по умолчанию хоста)";
  const nlohmann::json routes = HostOps().mainRoutes();
  if (!routes.is_array()) return "";
  for (const auto& r : routes) {
    if (!r.is_object()) continue;
    const std::string dev = dataplane::JsonText(r, "dev");
    if (dataplane::OwnIface(dev)) continue;
    // A multipath route names its gateways among its next hops, not at the top.
    const bool multipath = !r.contains("dev");
    std::vector<std::pair<std::string, std::string>> gateways;  // (gateway, device)
    for (const auto& [hop_dev, gw] : dataplane::RouteHops(r)) {
      if ((multipath || !gw.empty()) && !dataplane::OwnIface(hop_dev)) {
        gateways.emplace_back(gw, hop_dev);
      }
    }
    if (!gateways.empty()) {
      for (const auto& [gw, gw_dev] : gateways) {
        uint32_t addr = 0;
        if (ipnet::ParseIPv4(gw, &addr) && Within({addr, 32}, *net)) {
          return fmt::format("в ней шлюз по умолчанию {} ({})", gw, gw_dev);
        }
      }
      continue;
    }
    const std::string dst = dataplane::RouteDst(r);
    auto connected = Prefix(dst);
    if (connected && Within(*connected, *net)) {
      return fmt::format("она покрывает сеть {} интерфейса {}", dst, dev);
    }
  }
  return "";
}

namespace {

// Wakes the loops of the other profiles whose tunnel carries the default route: the exit table
// keeps every cluster's nodes out of that tunnel, and a pass takes this cluster's there now, not
// at the loop's next tick while this cluster's tunnel runs inside the exit's.
// REQUIRES: `ProfilesMu`.
void pokeOtherExitsLocked(const SpokeProfile& p) {
  for (const auto& [cluster, other] : agentProfiles) {
    if (other.get() != &p && other->routes.Subnet == kDefaultRoute) other->poke.Send();
  }
}

// Applies `spec`'s routing over the profile's route record and keeps the new record, under the
// profile's `stateMu` with a data plane; returns the record before and after.
std::pair<dataplane::SpokeRoutesState, dataplane::SpokeRoutesState> applyRoutesLocked(
    SpokeProfile& p, const dataplane::InterfaceSpec& spec) {
  dataplane::SpokeRoutesState was;
  dataplane::InterfaceSpec routed = spec;
  {
    std::lock_guard lock(ProfilesMu);
    was = p.routes;
    // The exit table is the host's, not the cluster's: while this tunnel carries the default
    // route it keeps the nodes of every cluster out of it, or another cluster's tunnel would be
    // carried inside this one and fall with its exit.
    if (dataplane::SubnetOf(spec.Peers) == kDefaultRoute) {
      for (const auto& [cluster, other] : agentProfiles) {
        if (other.get() == &p || other->removed || !other->lastSpec) continue;
        for (const auto& r : other->lastSpec->HostRoutes) {
          if (std::find(routed.HostRoutes.begin(), routed.HostRoutes.end(), r) ==
              routed.HostRoutes.end()) {
            routed.HostRoutes.push_back(r);
          }
        }
      }
    }
  }
  dataplane::SpokeRoutesState now = dataplane::ApplySpokeRoutes(was, p.dp->IfaceName(), routed);
  noteExitRoute(p, now);
  std::lock_guard lock(ProfilesMu);
  p.routes = now;
  return {std::move(was), std::move(now)};
}

}  // namespace

base::Status applySpecOpt(SpokeProfile& p, const base::Context& ctx, bool fast) {
  std::lock_guard state(p.stateMu);
  return applySpecLocked(p, ctx, fast);
}

base::Status applySpecLocked(SpokeProfile& p, const base::Context& ctx, bool fast) {
  // 1: a caller that saw the profile enabled before it waited for `stateMu` may come after the
  // switch-off's teardown: the disabled state is judged here, under the lock, or the apply would
  // bring the data plane back up and nothing would take it down again.
  std::shared_ptr<const dataplane::InterfaceSpec> raw;
  std::string override_ep, subnet;
  {
    std::lock_guard lock(ProfilesMu);
    if (p.removed || p.appliedDisabled || !p.lastRawSpec) return base::Ok();
    raw = p.lastRawSpec;
    subnet = p.subnet;
  }
  override_ep = p.hubEndpointOverride;
  // 2
  auto spec = std::make_shared<dataplane::InterfaceSpec>(*raw);
  const auto params = p.params();
  spec->FallbackS = params->p2pFallbackS;
  spec->RxStaleS = params->p2pRxStaleS;
  if (p.p2pPort > 0) spec->ListenPort = static_cast<uint16_t>(p.p2pPort);
  // 3-4: the exit owner.
  const bool toggleOff = exitToggleOff(p);
  std::string owner, localOwner;
  if (!toggleOff) {
    owner = fast ? poolOwnerFast() : poolOwner(ctx);
    if (owner.starts_with(p.cluster + "/")) localOwner = owner.substr(p.cluster.size() + 1);
  }
  if (const std::string active = poolActiveKey();
      toggleOff && active.starts_with(p.cluster + "/")) {
    poolDropKey(active, params->ep.CooldownS);
  }
  // 5: after a change of physical network the exit waits until its owner has shaken hands since
  // (the change rekeys every peer), so that the host's traffic is not sent into a tunnel that
  // does not carry yet: nobody carries the default route meanwhile, not even a peer the hub
  // placed it on.
  bool holding = false;
  if (p.exitHoldUntil > 0) {
    if (p.exitHoldUntil <= exitNow() ||
        (!localOwner.empty() && exitHandshakeSince(p, ctx, localOwner, p.exitHoldSince))) {
      p.exitHoldUntil = 0;
    } else {
      holding = true;
      localOwner.clear();
    }
  }
  // 6: the default route.
  if (holding) {
    for (auto& peer : spec->Peers) Remove(peer.AllowedIPs, kDefaultRoute);
    logx::Infof(
        "sync[%s]: exit удержан (fail-open): сессия к %s ещё не подтверждена после смены физики",
        p.cluster, owner);
  } else if (!toggleOff && !localOwner.empty()) {
    for (auto& peer : spec->Peers) {
      Remove(peer.AllowedIPs, kDefaultRoute);
      if (peer.Name == localOwner) peer.AllowedIPs.emplace_back(kDefaultRoute);
    }
    logx::Infof("sync[%s]: активный exit пула %s (0.0.0.0/0 на %s)", p.cluster, owner, localOwner);
  } else if (!toggleOff && owner.empty()) {
    logx::Infof("sync[%s]: exit-пуль пуст — спека хаба без изменений", p.cluster);
  } else {
    for (auto& peer : spec->Peers) Remove(peer.AllowedIPs, kDefaultRoute);
    if (toggleOff) {
      logx::Infof("sync[%s]: client-toggle exit OFF (интернет мимо туннеля)", p.cluster);
    } else {
      logx::Infof("sync[%s]: активный exit пула %s — вне моего кластера, 0.0.0.0/0 не кладу",
                  p.cluster, owner);
    }
  }
  // 7, 9: direct peers the supervisor switched off keep their entry without networks, and each
  // keeps the endpoint the supervisor chose: the hub's is only one of its candidates. Its lock
  // is held until the applied configuration is recorded: a switch made in between would be
  // undone by the apply, in the data plane and in the record of what it holds.
  std::unique_lock sup(p.supMu);
  syncDirectSupLocked(p, spec->Peers);
  for (auto& peer : spec->Peers) {
    if (!peer.Direct) continue;
    if (peer.Name != localOwner && directDisabledLocked(p, peer.PublicKey)) {
      peer.AllowedIPs.clear();
    }
    if (std::string ep = directEndpointLocked(p, peer.PublicKey); !ep.empty()) {
      peer.Endpoint = std::move(ep);
    }
  }
  // 10: the endpoint override goes onto the hub peer.
  if (!override_ep.empty() && !subnet.empty()) {
    for (auto& peer : spec->Peers) {
      if (peer.Direct || peer.Endpoint.empty() ||
          std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), subnet) ==
              peer.AllowedIPs.end()) {
        continue;
      }
      peer.Endpoint = override_ep;
      break;
    }
  }
  // 11-12
  if (!p.dp) return base::Fail("iface: нет data-plane");
  if (auto st = p.dp->EnsureInterface(ctx); !st) return base::Fail(st.error().Wrap("iface"));
  if (auto st = p.dp->ApplyConfig(ctx, *spec); !st) return base::Fail(st.error().Wrap("apply"));
  {
    std::lock_guard lock(ProfilesMu);
    p.lastSpec = spec;
    pokeOtherExitsLocked(p);
  }
  // An apply may have opened the session or made the device anew, with BFD state of its own:
  // BFD that has not answered since is no verdict yet, not a hub that went silent.
  p.hubBFDSeen.clear();
  sup.unlock();
  // 13
  logx::Infof("sync[%s]: applied obfs jc=%d h1=%d hpk=%t peers=%d", p.cluster, spec->Obfusc.Jc,
              spec->Obfusc.H1, spec->Obfusc.HeaderProtectionKey.has_value(), spec->Peers.size());
  metricsx::Set("tarnvelle_active_peers", spec->Peers.size(), {"cluster", p.cluster});
  applyRoutesLocked(p, *spec);
  std::lock_guard lock(ProfilesMu);
  p.appliedToggleOff = toggleOff;
  p.appliedOwner = owner;
  return base::Ok();
}

void recheckRoutes(SpokeProfile& p, std::string& uplink) {
  std::string now;
  {
    std::lock_guard state(p.stateMu);
    std::shared_ptr<const dataplane::InterfaceSpec> spec;
    bool disabled;
    {
      std::lock_guard lock(ProfilesMu);
      spec = p.lastSpec;
      disabled = p.appliedDisabled || p.removed;
    }
    if (disabled || !spec || !p.dp) return;
    const auto [was, routes] = applyRoutesLocked(p, *spec);
    if (uplink.empty()) uplink = was.HostKey;  // the first check: the record's is the last seen
    now = routes.HostKey;
  }
  if (now.empty()) return;
  // Judged against what this check saw last, not against the record: an apply after a fetch may
  // have taken the new uplink into the record first.
  if (!uplink.empty() && uplink != now) networkChanged(p, uplink, now);
  uplink = now;
}

void ensureEnabledState(SpokeProfile& p, const base::Context& ctx) {
  std::lock_guard state(p.stateMu);
  bool enabled, disabled, raw, applied;
  {
    std::lock_guard lock(ProfilesMu);
    if (p.removed) return;
    enabled = p.clusterProfileEnabled;
    disabled = p.appliedDisabled;
    raw = p.lastRawSpec != nullptr;
    applied = p.lastSpec != nullptr;
  }
  if (!enabled && !disabled) {
    logx::Infof("agent[%s]: profile enabled=false — снимаю data-plane (профиль остаётся enrolled)",
                p.cluster);
    teardownNet(p);
    p.exitNatOn = false;
    // Its exits are no candidates while it is off, and an owner among them stops being one, as a
    // failed one does: switched on again it is elected anew, with a fresh probation, instead of
    // having its new session judged at once by the handshakes and probes of the old. It did not
    // fail, so it is not excluded.
    if (const std::string active = poolActiveKey(); active.starts_with(p.cluster + "/")) {
      poolDropKey(active, 0);
    }
    const bool off = exitToggleOff(p);
    {
      std::lock_guard lock(ProfilesMu);
      p.dnsZone.clear();
      p.dnsServer.clear();
      p.lastSpec.reset();
      p.routes = {};
      p.appliedToggleOff = off;
      p.appliedOwner.clear();
      p.appliedDisabled = true;
    }
    publish("profile.disabled", api::LocalJson{{"cluster", p.cluster}, {"enabled", false}});
  } else if (enabled && disabled) {
    logx::Infof("agent[%s]: profile enabled=true — восстанавливаю data-plane", p.cluster);
    {
      std::lock_guard lock(ProfilesMu);
      p.appliedDisabled = false;
    }
    if (raw) {
      if (auto st = applySpecLocked(p, ctx, false); !st) {
        logx::Warnf("agent[%s]: восстановление после включения: %v", p.cluster, st.error().text());
      }
    }
    publish("profile.enabled", api::LocalJson{{"cluster", p.cluster}, {"enabled", true}});
  } else if (enabled && raw && !applied) {
    // The apply on enabling failed. Nothing else would try again while the pool owner, the
    // toggle and the ETag stay as they are, and the interface would stay down.
    if (auto st = applySpecLocked(p, ctx, false); !st) {
      logx::Warnf("agent[%s]: восстановление после включения: %v", p.cluster, st.error().text());
    }
  }
}

void applyClusterParams(SpokeProfile& p) {
  std::unique_lock lock(p.paramMu);
  if (!p.curParams) return;
  SupParams next = *p.curParams;
  const std::pair<const char*, int SupParams::*> ints[] = {
      {"TARNVELLE_P2P_FALLBACK_S", &SupParams::p2pFallbackS},
      {"TARNVELLE_P2P_RX_WINDOW_S", &SupParams::p2pRxWindowS},
      {"TARNVELLE_P2P_RX_STALE_S", &SupParams::p2pRxStaleS},
      {"TARNVELLE_P2P_IDLE_TTL_S", &SupParams::p2pIdleTtlS},
      {"TARNVELLE_P2P_PROBE_S", &SupParams::p2pProbeS},
      {"TARNVELLE_P2P_PROBE_K", &SupParams::p2pProbeK},
      {"TARNVELLE_P2P_RETRY_S", &SupParams::p2pRetryS},
      {"TARNVELLE_P2P_HS_FRESH_S", &SupParams::p2pHSFreshS},
      {"TARNVELLE_P2P_PULSE_S", &SupParams::p2pPulseS},
      {"TARNVELLE_P2P_BACKOFF_MAX_S", &SupParams::p2pBackoffMaxS},
      {"TARNVELLE_BFD_INTERVAL_MS", &SupParams::bfdIntervalMS},
      {"TARNVELLE_BFD_LOSS", &SupParams::bfdLoss},
  };
  for (const auto& [key, field] : ints) {
    auto it = p.ccApplied.find(key);
    if (it == p.ccApplied.end()) continue;
    if (auto v = NonNegative(it->second)) next.*field = *v;
  }
  if (auto it = p.ccApplied.find("TARNVELLE_BFD_ENABLED"); it != p.ccApplied.end()) {
    next.bfdEnabled = NonNegative(it->second).value_or(0) != 0;
  }
  applyClusterExitParams(p.ccApplied, next.ep);
  p.curParams = std::make_shared<const SupParams>(next);
}

void syncExitNAT(SpokeProfile& p, bool exitNode) {
  if (p.iface.empty()) return;
  // As with split DNS: a teardown meanwhile must not be followed by NAT switched on again.
  std::lock_guard state(p.stateMu);
  {
    std::lock_guard lock(ProfilesMu);
    if (p.removed || p.shutDown) return;
  }
  const bool was = p.exitNatOn;
  // The manager runs no host command while nothing changes.
  p.exitNatOn = HostOps().exitNAT(p.iface, exitNode);
  if (p.exitNatOn && !was)
    logx::Infof("exit[%s]: NAT на %s включён (exit-node)", p.cluster, p.iface);
  if (!exitNode && was) logx::Infof("exit[%s]: NAT на %s снят", p.cluster, p.iface);
}

}  // namespace tarnvelle::agent
