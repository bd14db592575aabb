// The node-wide exit pool: which exit carries this node's internet traffic, chosen among the
// exit candidates of every spoke cluster. The owner is named by its pool key, the cluster, "/"
// and the exit's name; only the profile of the owner's cluster places the default route on it.
//
// The pool state lives under `ProfilesMu` and in memory only: a restart forgets the owner, the
// exclusions and the measured round trips.
#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>
#include <type_traits>

#include "agent/host/host.h"
#include "agent/spoke.h"
#include "config/cluster_keys.h"
#include "logx/logx.h"

namespace tarnvelle::agent {
namespace {

// A measured round trip is reused while younger than this, and forgotten once older than
// `kRttForgetS`.
constexpr int64_t kRttFreshS = 30;
constexpr int64_t kRttForgetS = 60;
constexpr double kDefaultMarginMs = 40;
constexpr int64_t kDefaultCooldownS = 60;

struct PoolRttSample {
  double rtt = 0;
  int64_t at = 0;
};

// All under `ProfilesMu`.
std::string g_poolActive;
int64_t g_poolActiveAt = 0;
std::map<std::string, int64_t> g_poolBlacklist;
std::map<std::string, PoolRttSample> g_poolRttCache;

std::mutex g_clockMu;  // guards g_clock
std::function<int64_t()> g_clock;

bool Excluded(const std::string& key, int64_t now) {
  auto it = g_poolBlacklist.find(key);
  return it != g_poolBlacklist.end() && now < it->second;
}

bool Has(const std::vector<PoolCand>& cands, const std::string& key) {
  return std::any_of(cands.begin(), cands.end(), [&](const PoolCand& c) { return c.key == key; });
}

}  // namespace

int64_t exitNow() {
  std::function<int64_t()> clock;
  {
    std::lock_guard lock(g_clockMu);
    clock = g_clock;
  }
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

void SetExitClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard lock(g_clockMu);
  g_clock = std::move(clock);
}

void poolResetForTesting() {
  std::lock_guard lock(ProfilesMu);
  g_poolActive.clear();
  g_poolActiveAt = 0;
  g_poolBlacklist.clear();
  g_poolRttCache.clear();
}

void poolSeedRttForTesting(const std::string& key, double rtt, int64_t at) {
  std::lock_guard lock(ProfilesMu);
  g_poolRttCache[key] = {rtt, at};
}

std::pair<std::string, std::string> splitPoolKey(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0) return {std::string(key), ""};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

std::vector<PoolCand> poolCandidates() {
  std::vector<PoolCand> out;
  for (const auto& [cluster, p] : agentProfiles) {
    if (p->removed || !p->clusterProfileEnabled || exitToggleOffLocked(*p)) continue;
    for (size_t i = 0; i < p->exitCandidates.size(); ++i) {
      out.push_back({cluster + "/" + p->exitCandidates[i], static_cast<int>(i), 0, false});
    }
  }
  return out;
}

bool lessPoolCand(const PoolCand& a, const PoolCand& b) {
  if (a.dead != b.dead) return !a.dead;
  if (a.rtt != b.rtt) {
    if (a.rtt != 0 && b.rtt == 0) return true;
    if (a.rtt == 0) return false;
    return b.rtt != 0 && a.rtt < b.rtt;
  }
  const auto ca = splitPoolKey(a.key).first, cb = splitPoolKey(b.key).first;
  if (ca != cb) return ca < cb;
  return a.order < b.order;
}

std::string poolActiveKey() {
  std::lock_guard lock(ProfilesMu);
  return g_poolActive;
}

std::string poolActiveLocked() { return g_poolActive; }

std::map<std::string, int64_t> poolBlacklistLocked() { return g_poolBlacklist; }

double poolCachedRttLocked(const std::string& key) {
  auto it = g_poolRttCache.find(key);
  return it == g_poolRttCache.end() ? 0 : it->second.rtt;
}

std::string PoolActiveLocalOf(const std::string& cluster) {
  std::lock_guard lock(ProfilesMu);
  const std::string prefix = cluster + "/";
  return g_poolActive.starts_with(prefix) ? g_poolActive.substr(prefix.size()) : "";
}

bool PoolInProbation(int64_t probationS) {
  std::lock_guard lock(ProfilesMu);
  return g_poolActiveAt > 0 && exitNow() - g_poolActiveAt < probationS;
}

double poolSwitchMarginMs() {
  for (const auto& [cluster, p] : agentProfiles) {
    const double m = p->params()->ep.SwitchMarginMs;
    if (m > 0) return m;
  }
  return kDefaultMarginMs;
}

int64_t poolCooldownS() {
  for (const auto& [cluster, p] : agentProfiles) {
    const int64_t c = p->params()->ep.CooldownS;
    if (c > 0) return c;
  }
  return kDefaultCooldownS;
}

void poolSetActive(const std::string& key) {
  if (key == g_poolActive) return;
  g_poolActive = key;
  g_poolActiveAt = exitNow();
  for (const auto& [cluster, p] : agentProfiles) {
    p->lastExitRx = 0;
    {
      std::lock_guard probe(p->probeMu);
      p->probeOkAt = 0;
      p->probeAt = 0;
      p->probeOK = false;
    }
    p->exitSamples.clear();
    p->exitBaseline = 0;
    p->exitBadRuns = 0;
  }
  logx::Infof("exit: владелец пула → %s", key);
}

void poolDropLocked(int64_t cooldownS) {
  const std::string was = g_poolActive;
  if (!was.empty()) g_poolBlacklist[was] = exitNow() + cooldownS;
  g_poolActive.clear();
  g_poolActiveAt = 0;
  if (!was.empty()) logx::Infof("exit: владелец пула %s выбыл (cooldown %ds)", was, cooldownS);
}

void poolDrop(int64_t cooldownS) {
  std::lock_guard lock(ProfilesMu);
  poolDropLocked(cooldownS);
}

bool poolDropKey(const std::string& key, int64_t cooldownS) {
  std::lock_guard lock(ProfilesMu);
  if (key.empty() || key != g_poolActive) return false;
  poolDropLocked(cooldownS);
  return true;
}

namespace {

// The node's preferred exit when it is among `cands`, made the owner; "" otherwise. A preference
// stands before any measurement or exclusion. REQUIRES: `ProfilesMu`.
std::string TakePreferredLocked(const std::vector<PoolCand>& cands) {
  const std::string pref = poolPrefLocked();
  if (pref.empty() || !Has(cands, pref)) return "";
  poolSetActive(pref);
  return pref;
}

}  // namespace

std::string poolOwnerFast() {
  std::lock_guard lock(ProfilesMu);
  auto cands = poolCandidates();
  if (cands.empty()) return "";
  if (auto pref = TakePreferredLocked(cands); !pref.empty()) return pref;
  if (!g_poolActive.empty() && Has(cands, g_poolActive)) return g_poolActive;
  std::sort(cands.begin(), cands.end(), lessPoolCand);
  poolSetActive(cands.front().key);
  return cands.front().key;
}

std::string poolOwner(const base::Context&) {
  struct Job {
    std::string key, iface, addr;
  };
  std::map<std::string, double> rtts;  // what step 3 found in the cache, then step 4 measured
  std::vector<Job> jobs;
  int64_t now = 0;
  {
    std::lock_guard lock(ProfilesMu);
    auto cands = poolCandidates();
    if (cands.empty()) return "";
    if (auto pref = TakePreferredLocked(cands); !pref.empty()) return pref;
    now = exitNow();
    for (const auto& c : cands) {
      if (Excluded(c.key, now) || rtts.contains(c.key)) continue;
      if (auto it = g_poolRttCache.find(c.key);
          it != g_poolRttCache.end() && it->second.at > 0 && now - it->second.at < kRttFreshS) {
        rtts[c.key] = it->second.rtt;
        continue;
      }
      const auto [cluster, name] = splitPoolKey(c.key);
      auto pit = agentProfiles.find(cluster);
      if (pit == agentProfiles.end() || !pit->second->lastSpec) continue;
      const SpokeProfile& p = *pit->second;
      const std::string iface = p.dp ? p.dp->IfaceName() : p.iface;
      const std::string addr = exitRttAddr(p.lastSpec->Peers, name);
      if (iface.empty() || addr.empty()) continue;
      if (std::none_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.key == c.key; })) {
        jobs.push_back({c.key, iface, addr});
      }
    }
  }
  // Every candidate is measured at once, so an election takes one measurement's time.
  std::mutex resMu;
  std::map<std::string, double> measured;
  {
    std::vector<std::jthread> tasks;
    for (const auto& j : jobs) {
      tasks.emplace_back([&, j] {
        const double rtt = pingExitRtt(j.iface, j.addr);
        std::lock_guard lock(resMu);
        measured[j.key] = rtt;
      });
    }
  }
  std::lock_guard lock(ProfilesMu);
  for (const auto& [key, rtt] : measured) {
    g_poolRttCache[key] = {rtt, now};
    rtts[key] = rtt;
  }
  std::erase_if(g_poolRttCache, [&](const auto& e) { return now - e.second.at > kRttForgetS; });
  std::vector<PoolCand> kept;
  for (auto c : poolCandidates()) {
    if (Excluded(c.key, now)) continue;
    if (auto it = rtts.find(c.key); it != rtts.end()) c.rtt = it->second;
    kept.push_back(std::move(c));
  }
  if (kept.empty()) return "";
  std::sort(kept.begin(), kept.end(), lessPoolCand);
  const PoolCand& best = kept.front();
  const double margin = poolSwitchMarginMs();
  const int64_t cooldown = poolCooldownS();
  double activeRtt = 0;
  if (auto it = rtts.find(g_poolActive); it != rtts.end()) activeRtt = it->second;
  const bool haveActive = !g_poolActive.empty();
  const bool keep =
      best.key == g_poolActive || best.rtt <= 0 ||
      (haveActive && cooldown > 0 && g_poolActiveAt > 0 && now - g_poolActiveAt < cooldown) ||
      (haveActive && activeRtt > 0 && activeRtt - best.rtt < margin);
  if (keep && haveActive && Has(kept, g_poolActive)) return g_poolActive;
  poolSetActive(best.key);
  return best.key;
}

bool applyClusterExitSettings(SpokeProfile& p, const v1::FetchResponse& resp) {
  if (!exitReconcileAllow(p, resp)) {
    logx::Infof("sync[%s]: exit-параметры из raft отложены — ждём подтверждения персиста намерения",
                p.cluster);
    return false;
  }
  bool changed = false;
  if (resp.has_exit_use()) {
    if (resp.exit_use() != p.clusterExitUse) {
      logx::Infof("sync[%s]: кластерный exit_use=%s", p.cluster,
                  resp.exit_use().empty() ? std::string("(сброс)") : resp.exit_use());
      changed = true;
    }
    p.clusterExitUse = resp.exit_use();
  }
  if (resp.has_exit_preferred()) {
    if (resp.exit_preferred() != p.clusterExitPreferred) {
      logx::Infof("sync[%s]: кластерный exit_preferred=%s", p.cluster,
                  resp.exit_preferred().empty() ? std::string("(сброс)") : resp.exit_preferred());
      changed = true;
    }
    p.clusterExitPreferred = resp.exit_preferred();
  }
  return changed;
}

std::string poolPrefLocked() {
  // The registry is a map: its keys come in byte order.
  for (const auto& [name, p] : agentProfiles) {
    if (!p->clusterExitPreferred.empty()) return p->clusterExitPreferred;
  }
  return "";
}

std::string GetPreferredExit() {
  std::lock_guard lock(ProfilesMu);
  return poolPrefLocked();
}

// ---- the thresholds ----

namespace {

std::mutex g_epMu;  // guards g_ep
std::optional<ExitParams> g_ep;

ExitParams BuiltIn() {
  ExitParams ep;
  ep.ProbeAddr = config::ClusterDefault("TARNVELLE_EXIT_PROBE_ADDR");
  return ep;
}

// Visits every exit threshold that both the daemon's settings and the cluster's values set, by
// its key: `num` for the integer and decimal ones, `text` for the probe address.
template <class Num, class Text>
void ForEachExitKey(ExitParams& ep, Num&& num, Text&& text) {
  num("TARNVELLE_EXIT_WINDOW", ep.Window);
  num("TARNVELLE_EXIT_FACTOR", ep.Factor);
  num("TARNVELLE_EXIT_FLOOR_MS", ep.FloorMs);
  num("TARNVELLE_EXIT_K", ep.K);
  num("TARNVELLE_EXIT_COOLDOWN_S", ep.CooldownS);
  num("TARNVELLE_EXIT_GRACE_S", ep.GraceS);
  num("TARNVELLE_EXIT_GRACE_FAST_S", ep.GraceFastS);
  num("TARNVELLE_EXIT_LIVE_K", ep.LiveK);
  text("TARNVELLE_EXIT_PROBE_ADDR", ep.ProbeAddr);
  num("TARNVELLE_EXIT_PROBE_INTERVAL_S", ep.ProbeIntervalS);
  num("TARNVELLE_EXIT_PROBE_K", ep.ProbeK);
  num("TARNVELLE_EXIT_PROBATION_S", ep.ProbationS);
}

}  // namespace

ExitParams LoadExitParams(const config::Set& files) {
  ExitParams ep = BuiltIn();
  auto text = [&](const char* key) { return config::Get(files, key, ""); };
  auto number = [&]<class T>(const char* key, T& field) {
    if constexpr (std::is_floating_point_v<T>) {
      auto v = host::ParseFloatSimple(text(key));
      if (v && *v > 0) field = *v;
    } else {
      const int64_t v = host::Atoi(text(key));
      if (v > 0) field = static_cast<T>(std::min<int64_t>(v, std::numeric_limits<T>::max()));
    }
  };
  ForEachExitKey(ep, number, [&](const char* key, std::string& field) {
    if (std::string v = text(key); !v.empty()) field = v;
  });
  number("TARNVELLE_EXIT_SWITCH_MARGIN_MS", ep.SwitchMarginMs);
  return ep;
}

void SetExitParams(const ExitParams& ep) {
  std::lock_guard lock(g_epMu);
  g_ep = ep;
}

// Before the daemon set them, the thresholds probe nothing: only `serve` names the internet.
ExitParams DefaultExitParams() {
  std::lock_guard lock(g_epMu);
  return g_ep.value_or(ExitParams{});
}

void applyClusterExitParams(const std::map<std::string, std::string>& cc, ExitParams& ep) {
  auto find = [&](const char* key) -> const std::string* {
    auto it = cc.find(key);
    return it == cc.end() ? nullptr : &it->second;
  };
  auto number = [&]<class T>(const char* key, T& field) {
    const std::string* v = find(key);
    if (!v) return;
    if constexpr (std::is_floating_point_v<T>) {
      if (auto d = host::ParseFloatSimple(*v)) field = *d;
    } else {
      auto n = config::ParseInt(*v);
      if (n && *n >= 0)
        field = static_cast<T>(std::min<int64_t>(*n, std::numeric_limits<T>::max()));
    }
  };
  ForEachExitKey(ep, number, [&](const char* key, std::string& field) {
    if (const std::string* v = find(key)) field = *v;
  });
}

}  // namespace tarnvelle::agent
