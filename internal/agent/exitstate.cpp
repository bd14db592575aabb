// The node-wide exit state (whether exit use is on, the preferred exit, the pool owner, whether
// the default route really goes through a tunnel and why not) and the exit control behind
// "exit_control", the node-wide exit toggle and the preferred exit.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent/spoke.h"
#include "base/text.h"
#include "logx/logx.h"

namespace tarnvelle::agent {
namespace {

constexpr double kHintGapMs = 40;
constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

bool RoutesDefault(const dataplane::InterfaceSpec& spec) {
  for (const auto& peer : spec.Peers) {
    if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), kDefaultRoute) !=
        peer.AllowedIPs.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string exitHint(const exitState& st) {
  if (st.Preferred.empty() || st.Preferred != st.Active) return "";
  double owner = 0;
  const exitCand* best = nullptr;
  for (const auto& c : st.Candidates) {
    if (c.Dead || c.RttMs <= 0) continue;
    if (c.Owner) {
      owner = c.RttMs;
    } else if (!best || c.RttMs < best->RttMs) {
      best = &c;
    }
  }
  if (owner <= 0 || !best || owner - best->RttMs < kHintGapMs) return "";
  return fmt::format(
      "preferred {} дороже {}/{} на {:.0f} мс — для авто-выбора: tarnvelle exit preferred auto",
      st.Active, best->Cluster, best->Name, owner - best->RttMs);
}

exitState exitStateLocked() {
  exitState st;
  st.TS = exitNow();
  for (const auto& [cluster, p] : agentProfiles) {
    if (!p->removed && !exitToggleOffLocked(*p)) st.On = true;
  }
  st.Preferred = poolPrefLocked();
  st.Active = poolActiveLocked();
  std::set<std::string> seen;
  for (const auto& [cluster, p] : agentProfiles) {
    // The profile loop's hub caches: a name they do not hold counts as alive and unmeasured.
    const auto alive = hubAliveSnapshot(*p);
    const auto rtts = hubRttSnapshot(*p);
    for (const auto& name : p->exitCandidates) {
      const std::string key = cluster + "/" + name;
      if (!seen.insert(key).second) continue;
      const auto a = alive->find(name);
      const auto r = rtts->find(name);
      exitCand c{cluster, name, key == st.Active, a != alive->end() && !a->second,
                 r != rtts->end() && r->second > 0 ? r->second : poolCachedRttLocked(key)};
      if (c.Owner && p->lastExitRtt > 0) c.RttMs = p->lastExitRtt;
      st.Candidates.push_back(std::move(c));
    }
  }
  if (!agentProfiles.empty()) {
    const SpokeProfile& first = *agentProfiles.begin()->second;
    st.InternetAddr = first.params()->ep.ProbeAddr;
    std::lock_guard probe(first.probeMu);
    st.InternetOK = first.probeOK;
    st.InternetAt = first.probeAt;
    st.InternetOKAt = first.probeOkAt;
  }
  // The default route counts only where the exit table really holds it through the tunnel.
  std::string unrouted;
  for (const auto& [cluster, p] : agentProfiles) {
    if (p->appliedDisabled || !p->lastSpec || !RoutesDefault(*p->lastSpec)) continue;
    if (!p->exitRouteOk) {
      if (unrouted.empty()) unrouted = cluster;
      continue;
    }
    st.Applied = p->appliedOwner;
    st.Tunneled = true;
    break;
  }
  st.Hint = exitHint(st);
  if (!st.On) {
    st.Reason = "exit выключен";
  } else if (st.Candidates.empty()) {
    st.Reason = "нет exit-кандидатов";
  } else if (st.Active.empty()) {
    st.Reason = "все exit-кандидаты недоступны";
  } else if (st.Tunneled) {
    st.Reason.clear();
  } else if (!unrouted.empty()) {
    st.Reason = fmt::format("default через туннель {} не установлен в ExitTable", unrouted);
  } else if (!st.Preferred.empty() && st.Preferred != st.Active) {
    st.Reason = fmt::format("preferred {} недоступен, владелец пула {}", st.Preferred, st.Active);
  } else {
    st.Reason = fmt::format("владелец пула {} вне моего кластера — 0.0.0.0/0 не кладу", st.Active);
  }
  return st;
}

exitState exitStateNow() {
  std::lock_guard lock(ProfilesMu);
  return exitStateLocked();
}

api::LocalJson exitStateMap(const exitState& st) {
  api::LocalJson cands = api::LocalJson::array();
  for (const auto& c : st.Candidates) {
    api::LocalJson m{
        {"cluster", c.Cluster}, {"name", c.Name}, {"owner", c.Owner}, {"dead", c.Dead}};
    if (c.RttMs > 0) m["rtt_ms"] = c.RttMs;
    cands.push_back(std::move(m));
  }
  return api::LocalJson{{"on", st.On},
                        {"preferred", st.Preferred},
                        {"active", st.Active},
                        {"applied", st.Applied},
                        {"tunneled", st.Tunneled},
                        {"reason", st.Reason},
                        {"candidates", std::move(cands)},
                        {"ts", st.TS != 0 ? st.TS : exitNow()},
                        {"hint", st.Hint},
                        {"internet_addr", st.InternetAddr},
                        {"internet_ok", st.InternetOK},
                        {"internet_at", st.InternetAt},
                        {"internet_ok_at", st.InternetOKAt}};
}

std::set<std::string> exitKnownKeys() {
  std::lock_guard lock(ProfilesMu);
  std::set<std::string> keys;
  for (const auto& [cluster, p] : agentProfiles) {
    for (const auto& name : p->exitCandidates) keys.insert(cluster + "/" + name);
  }
  return keys;
}

base::Result<api::LocalJson> ExitControl(const api::LocalJson& params) {
  std::optional<bool> on;
  std::optional<std::string> preferred;
  if (params.is_object()) {
    if (auto it = params.find("on"); it != params.end() && it->is_boolean()) on = it->get<bool>();
    if (auto it = params.find("preferred"); it != params.end() && it->is_string()) {
      preferred = std::string(base::TrimSpace(it->get<std::string>()));
    }
  }
  if (!on && !preferred) return base::Fail("exit_control: нужен on или preferred");
  if (preferred && !preferred->empty()) {
    const size_t slash = preferred->find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == preferred->size()) {
      return base::Fail("exit: preferred нужен в формате cluster/name");
    }
    if (!exitKnownKeys().contains(*preferred)) {
      return base::Failf("exit: узел {} не в списке выходов", base::Quote(*preferred));
    }
  }
  // The intent is recorded before the choice is written: a fetch that waits for the profiles'
  // lock in between would otherwise find none and put the hub's old values over the choice.
  exitPersist(on, preferred);
  std::vector<ProfilePtr> reapply;
  {
    std::lock_guard lock(ProfilesMu);
    for (const auto& [cluster, p] : agentProfiles) {
      if (on) p->clusterExitUse = *on ? "on" : "off";
      if (preferred) p->clusterExitPreferred = *preferred;
      if (!p->removed && !p->appliedDisabled && p->lastSpec) reapply.push_back(p);
    }
  }
  for (const auto& p : reapply) {
    if (auto st = applySpecOpt(*p, base::Context::Background(), true); !st) {
      logx::Warnf("exit: apply[%s]: %v", p->cluster, st.error().text());
    }
  }
  const exitState st = exitStateNow();
  api::LocalJson m = exitStateMap(st);
  publish("exit.state", m);
  exitEngineMarkPublished(st);
  pokeSpokeLoops();
  return m;
}

}  // namespace tarnvelle::agent
