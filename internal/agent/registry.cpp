// The registry of loaded spoke profiles, the scan that loads them, and their teardown and removal.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "agent/agent.h"
#include "agent/host/host.h"
#include "agent/profile.h"
#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "base/dirwatch.h"
#include "base/exec.h"
#include "dataplane/hostcmd.h"
#include "logx/logx.h"
#include "server/profile.h"
#include "server/subnets.h"

namespace tarnvelle::agent {

std::mutex ProfilesMu;
std::map<std::string, ProfilePtr> agentProfiles;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kScanEvery = 2s;
constexpr auto kScanBackstop = 30s;

std::mutex g_pubMu;  // guards g_pub
api::EventPublisher g_pub;

std::mutex g_hostMu;  // guards g_host
SpokeHostOps g_host;

}  // namespace

SpokeHostOps HostOps() {
  SpokeHostOps ops;
  {
    std::lock_guard lock(g_hostMu);
    ops = g_host;
  }
  if (!ops.exitNAT) ops.exitNAT = host::ExitNAT;
  if (!ops.applySplitDNS) ops.applySplitDNS = applySplitDNS;
  if (!ops.removeSplitDNS) ops.removeSplitDNS = removeSplitDNS;
  if (!ops.mainRoutes) {
    ops.mainRoutes = [] {
      return dataplane::ToolJson(base::HostRunner(), dataplane::kIpTool,
                                 {"-j", "-4", "route", "show", "table", "main"});
    };
  }
  return ops;
}

namespace {

// The spoke subnets for the host's subnet-conflict test.
std::vector<std::pair<std::string, std::string>> SpokeSubnets() {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(ProfilesMu);
  for (const auto& [name, p] : agentProfiles) out.emplace_back(name, p->subnet);
  return out;
}

// The host's subnet-conflict test sees the spoke profiles from the start.
const bool kSpokeSubnetsKnown = (server::SetSpokeSubnetSource(SpokeSubnets), true);

// The names under "clusters" that could be profiles, in name order; nullopt when the directory
// cannot be listed. Links and names outside the rule are passed over, as the server profiles'
// discovery does.
std::optional<std::vector<std::string>> ListClusters(const std::string& dataDir) {
  std::error_code ec;
  fs::directory_iterator it(server::ClustersDir(dataDir), ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code sec;
    if (e.is_symlink(sec) || !e.is_directory(sec)) continue;
    std::string name = e.path().filename().string();
    if (server::ValidName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// --- Registry ------------------------------------------------------------------------------------

void SetPublisher(api::EventPublisher publish) {
  std::lock_guard lock(g_pubMu);
  g_pub = std::move(publish);
}

void publish(const std::string& event, const api::LocalJson& data) {
  api::EventPublisher pub;
  {
    std::lock_guard lock(g_pubMu);
    pub = g_pub;
  }
  if (pub) pub(event, data);
}

std::vector<ProfilePtr> SpokeProfilesSnap() {
  std::lock_guard lock(ProfilesMu);
  std::vector<ProfilePtr> out;
  for (const auto& [name, p] : agentProfiles) out.push_back(p);
  return out;
}

std::vector<std::string> SpokeClusterNames() {
  std::lock_guard lock(ProfilesMu);
  std::vector<std::string> out;
  for (const auto& [name, p] : agentProfiles) out.push_back(name);
  return out;  // a std::map keeps its keys in byte order
}

ProfilePtr FindSpokeProfile(const std::string& cluster) {
  std::lock_guard lock(ProfilesMu);
  auto it = agentProfiles.find(cluster);
  return it == agentProfiles.end() ? nullptr : it->second;
}

void pokeSpokeLoops() {
  std::lock_guard lock(ProfilesMu);
  for (const auto& [name, p] : agentProfiles) p->poke.Send();
}

std::shared_ptr<const SupParams> SpokeProfile::params() const {
  std::shared_lock lock(paramMu);
  if (curParams) return curParams;
  return std::make_shared<const SupParams>(loadedParams);
}

void SetSpokeHostOps(SpokeHostOps ops) {
  std::lock_guard lock(g_hostMu);
  g_host = std::move(ops);
}

// --- Teardown and removal ------------------------------------------------------------------------

void teardownNet(SpokeProfile& p) {
  if (p.iface.empty()) return;
  const SpokeHostOps ops = HostOps();
  (void)ops.exitNAT(p.iface, false);
  dataplane::TeardownSpokeNet(p.iface);
  std::vector<std::string> routes;
  std::string zone;
  {
    std::lock_guard lock(ProfilesMu);
    routes = p.routes.HostRoutes;
    zone = p.dnsZone;
  }
  for (const auto& r : routes) dataplane::DelHostRoute(r, dataplane::DefaultIface());
  {
    std::lock_guard lock(ProfilesMu);
    p.routes.HostRoutes.clear();
  }
  if (!zone.empty()) {
    if (auto st = ops.removeSplitDNS(p.iface, zone); !st) {
      logx::Warnf("split-dns[%s]: teardown %s: %v", p.cluster, zone, st.error().text());
    }
  }
  if (p.dp) (void)p.dp->Close();
}

namespace {

// The removal's last steps, once nothing writes into the directory any more.
void finishRemoval(SpokeProfile& p) {
  if (removeProfileDir(p.dataDir, p.cluster)) {
    p.dirRemoved = true;
  } else {
    logx::Warnf("agent[%s]: каталог %s удалён не целиком — новый join кластера его не примет",
                p.cluster, server::ProfileDir(p.dataDir, p.cluster));
  }
  publish("cluster.down", api::LocalJson{{"cluster", p.cluster}});
  logx::Infof("agent[%s]: профиль снят (cluster leave)", p.cluster);
}

}  // namespace

void shutdown(SpokeProfile& p, api::LocalHandlerImpl* handler) {
  if (p.shutDown.exchange(true)) return;
  {
    // No apply may overlap the teardown.
    std::lock_guard state(p.stateMu);
    fwRelease(p);
    teardownNet(p);
  }
  if (handler) handler->RemoveCluster(p.cluster);
  bool registered = false;
  {
    std::lock_guard lock(ProfilesMu);
    auto it = agentProfiles.find(p.cluster);
    if (it != agentProfiles.end() && it->second.get() == &p) {
      agentProfiles.erase(it);
      registered = true;
      if (poolActiveLocked().starts_with(p.cluster + "/")) poolDropLocked(p.params()->ep.CooldownS);
    }
  }
  if (!registered) return;
  bool now;
  {
    std::lock_guard lock(p.loopMu);
    p.dropDir = true;
    now = !p.loopRuns;
  }
  p.ctx.Cancel();
  if (now) finishRemoval(p);  // else the loop finishes it on its way out
}

bool awaitSpokeLoop(SpokeProfile& p, std::chrono::milliseconds limit) {
  std::unique_lock lock(p.loopMu);
  return p.loopEnded.wait_for(lock, limit, [&] { return !p.loopRuns; });
}

void ShutdownSpokeNet() {
  for (const auto& p : SpokeProfilesSnap()) {
    std::lock_guard state(p->stateMu);
    teardownNet(*p);
  }
}

// --- Scan
// ------------------------------------------------------------------------------------------

void startSpokeProfile(const ProfilePtr& p, const base::Context& ctx, base::WaitGroup& wg,
                       const std::shared_ptr<api::LocalHandlerImpl>& handler,
                       std::chrono::milliseconds poll) {
  if (handler) handler->AddCluster({p->cluster, "spoke"});
  p->ctx = ctx.WithCancel();
  {
    std::lock_guard lock(p->loopMu);
    p->loopRuns = true;
  }
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles[p->cluster] = p;
  }
  publish("cluster.up", api::LocalJson{{"cluster", p->cluster}});
  wg.Go([p, handler, poll] {
    runSpokeLoop(p, handler, poll);
    std::lock_guard lock(p->loopMu);
    p->loopRuns = false;
    if (p->dropDir) finishRemoval(*p);
    p->loopEnded.notify_all();
  });
}

namespace {
std::mutex g_scanMu;                       // guards g_scanPoke
std::shared_ptr<base::Signal> g_scanPoke;  // the running scan's; null while none runs
}  // namespace

void pokeSpokeScan() {
  std::lock_guard lock(g_scanMu);
  if (g_scanPoke) g_scanPoke->Send();
}

void SpokeScanLoop(const base::Context& ctx, base::WaitGroup& wg, const std::string& dataDir,
                   const std::string& dataplaneKind, std::chrono::milliseconds poll,
                   const std::shared_ptr<api::LocalHandlerImpl>& handler) {
  auto poke = std::make_shared<base::Signal>();
  {
    std::lock_guard lock(g_scanMu);
    g_scanPoke = poke;
  }
  // Changes under "clusters" wake the scan; it still looks now and then on its own, and every
  // 2 s while it cannot watch the directory (not made yet) or one of the profile directories it
  // waits on, or a profile failed to load: a cause outside its directory (the data directory's
  // identity, say) wakes no watch.
  base::DirWatch watch([poke] { poke->Send(); });
  const std::string clustersDir = server::ClustersDir(dataDir);
  std::map<std::string, ProfilePtr> loaded;
  while (!ctx.Done()) {
    bool eventsSuffice = watch.Add(clustersDir);
    auto names = ListClusters(dataDir);
    if (names) {
      for (auto it = loaded.begin(); it != loaded.end();) {
        // A directory listed under the name of a profile whose removal took its own away is a
        // new join's, made before this scan saw the name missing.
        if (std::binary_search(names->begin(), names->end(), it->first) &&
            !it->second->dirRemoved) {
          ++it;
          continue;
        }
        logx::Infof("agent: профиль %s удалён с диска — разрешаю повторный join", it->first);
        it = loaded.erase(it);
      }
      for (const auto& name : *names) {
        if (loaded.contains(name) || FindSpokeProfile(name)) continue;
        const std::string dir = server::ProfileDir(dataDir, name);
        // A join writes "iface" last: until it is there the directory is not complete.
        struct stat st;
        if (server::IsServerDir(dir)) continue;
        // A directory not loaded yet is watched too, so its completion wakes the scan.
        if (::lstat((dir + "/iface").c_str(), &st) != 0) {
          if (!watch.Add(dir)) eventsSuffice = false;
          continue;
        }
        auto p = loadSpokeProfile(dataDir, name, dataplaneKind);
        if (!p) {
          logx::Warnf("agent: профиль %s: %v", name, p.error().text());
          (void)watch.Add(dir);
          eventsSuffice = false;
          continue;
        }
        watch.Remove(dir);
        loaded.emplace(name, *p);
        startSpokeProfile(*p, ctx, wg, handler, poll);
      }
    }
    // A join pokes the scan, so its profile comes up at once rather than within 2 s.
    if (!poke->Wait(ctx, eventsSuffice ? kScanBackstop : kScanEvery)) break;
  }
  std::lock_guard lock(g_scanMu);
  if (g_scanPoke == poke) g_scanPoke.reset();
}

}  // namespace tarnvelle::agent
