// The node agent's hooks of the local handler: joining, leaving, identity rotation, the cluster's
// settings, the profile's local switches, ping, the speed test, the exit's methods and the
// diagnostics. Reachability is not filled here; its method answers that the daemon does not
// support it.
#include <chrono>
#include <mutex>

#include "agent/agent.h"
#include "agent/join.h"
#include "agent/profile.h"
#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "base/text.h"
#include "logx/logx.h"
#include "pki/files.h"
#include "server/profile.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;
using api::LocalHandlerImpl;
using WeakHandler = std::weak_ptr<LocalHandlerImpl>;

constexpr auto kRemoveNodeTimeout = 5s;

std::mutex g_refMu;  // guards g_ref
std::shared_ptr<LocalHandlerImpl> g_ref;

// One "set_profile_settings" at a time, so no patch is lost and the temporary file has one writer.
std::mutex g_settingsMu;

// The profile's connection to its hub: its own client, else the one the handler holds for its
// cluster (a join records it there before the profile is loaded).
api::ClientPtr ClientOf(const SpokeProfile& p, const LocalHandlerImpl* handler) {
  {
    std::lock_guard lock(ProfilesMu);
    if (p.client) return p.client;
  }
  return handler ? handler->ClientFor(p.cluster) : nullptr;
}

// The identity version the hub holds for `node`; 0 when it cannot be asked.
uint32_t IdentityVersion(const base::Context& ctx, api::Client& cl, const std::string& node) {
  v1::FetchRequest req;
  req.set_node_id(node);
  auto resp = cl.Call(ctx, &v1::Node::Stub::FetchConfig, req);
  return resp ? resp->identity_version() : 0;
}

base::Result<std::string> JoinPeer(const JoinCtx& jc, const WeakHandler& weak,
                                   const base::Context& ctx, const api::Token& tok) {
  auto node = agentJoin(ctx, jc, tok);
  if (!node) return node;
  pokeSpokeScan();
  // The connection this cluster's requests use until the profile adopts its own: to the hub the
  // join recorded, presenting the identity it enrolled with.
  const std::string dir = server::ProfileDir(jc.dataDir, tok.Cluster);
  auto id = loadSpokeIdentity(jc.dataDir, dir);
  auto handler = weak.lock();
  if (id && handler) {
    if (auto cl = dialWithProfilePin(dir, tok.Addr, *id)) handler->SetClientFor(tok.Cluster, *cl);
  }
  return node;
}

base::Result<std::string> RotateID(const std::string& dataDir, const WeakHandler& weak,
                                   const base::Context& ctx, const std::string& cluster) {
  auto handler = weak.lock();
  ProfilePtr p = cluster.empty() ? nullptr : FindSpokeProfile(cluster);
  if (p) {
    // A spoke's hub knows it by its profile's identity, not the node's.
    auto cl = ClientOf(*p, handler.get());
    if (!cl) return base::Fail("identity_rotate: нет соединения с лидером");
    std::string node;
    {
      std::lock_guard lock(ProfilesMu);
      node = p->nodeName;
    }
    const uint32_t version = IdentityVersion(ctx, *cl, node);
    if (auto st = agentRotateIdentity(ctx, cl, node, p->dir, version, p.get(), handler.get());
        !st) {
      return base::Fail(st.error());
    }
    return std::string("ротация выполнена");
  }
  auto cl = handler ? handler->GetClient() : nullptr;
  if (!cl) return base::Fail("identity_rotate: нет соединения с лидером");
  const std::string node = pki::ReadFile(dataDir + "/node.name").value_or("");
  const uint32_t version = IdentityVersion(ctx, *cl, node);
  if (auto st = agentRotateIdentity(ctx, cl, node, dataDir, version, nullptr, handler.get()); !st) {
    return base::Fail(st.error());
  }
  return std::string("ротация выполнена");
}

base::Result<api::LeaveOutcome> LeaveSpoke(const std::string& dataDir, const WeakHandler& weak,
                                           const std::string& name) {
  auto handler = weak.lock();
  api::LeaveOutcome out;
  if (ProfilePtr p = FindSpokeProfile(name)) {
    std::string node;
    {
      std::lock_guard lock(ProfilesMu);
      node = p->nodeName;
    }
    if (auto cl = ClientOf(*p, handler.get())) {
      v1::RemoveNodeRequest req;
      req.set_name(node);
      auto done = cl->Call(base::Context::Background().WithTimeout(kRemoveNodeTimeout),
                           &v1::Admin::Stub::RemoveNode, req);
      if (done) {
        out.hub_removed = true;
      } else {
        logx::Warnf("agent: leave %s: remove node на лидере: %v (продолжаю)", name,
                    done.error().text());
        out.warning =
            fmt::format("хаб не удалил узел {}: {}", base::Quote(node), done.error().text());
      }
    } else {
      out.warning =
          fmt::format("нет соединения с хабом — узел {} на хабе не удалён", base::Quote(node));
    }
    {
      std::lock_guard state(p->stateMu);
      std::lock_guard lock(ProfilesMu);
      p->removed = true;
    }
    shutdown(*p, handler.get());
    // The answer waits for the directory to go: a join of the same cluster right after it
    // would be refused while it is there. A loop stuck in a call must not hold the answer for
    // good; it removes the directory itself when it returns.
    if (!awaitSpokeLoop(*p, std::chrono::seconds(10))) {
      logx::Warnf("agent[%s]: цикл профиля не завершился за 10s — каталог удалится после него",
                  name);
    }
    return out;
  }
  if (!server::IsServerDir(server::ProfileDir(dataDir, name))) {
    removeProfileDir(dataDir, name);
    if (handler) handler->RemoveCluster(name);
    logx::Infof("agent: leave %s: профиль не найден, удалён каталог", name);
  }
  out.warning = "профиль не загружен — хаб об уходе не извещён";
  return out;
}

}  // namespace

std::shared_ptr<LocalHandlerImpl> AgentHandlerRef() {
  std::lock_guard lock(g_refMu);
  return g_ref;
}

std::shared_ptr<LocalHandlerImpl> NewAgentHandler(const std::string& dataDir,
                                                  const std::string& socket,
                                                  std::chrono::milliseconds poll,
                                                  const std::string& dataplaneKind) {
  const JoinCtx jc{dataDir, socket, poll, dataplaneKind};
  auto h = LocalHandlerImpl::NewLocalHandlerDefault({}, nullptr, dataDir + "/default.cluster");
  {
    std::lock_guard lock(g_refMu);
    g_ref = h;
  }
  // The hooks live in the handler: they hold it weakly.
  const WeakHandler weak = h;
  LocalHandlerImpl::Hooks hooks;
  hooks.JoinPeer = [jc, weak](const base::Context& ctx, const api::Token& tok) {
    return JoinPeer(jc, weak, ctx, tok);
  };
  hooks.RotateID = [dataDir, weak](const base::Context& ctx, const std::string& cluster) {
    return RotateID(dataDir, weak, ctx, cluster);
  };
  hooks.LeaveSpoke = [dataDir, weak](const std::string& name) {
    return LeaveSpoke(dataDir, weak, name);
  };
  hooks.ClusterGet = [](const std::string& cluster) -> base::Result<api::LocalJson> {
    std::lock_guard lock(ProfilesMu);
    auto it = agentProfiles.find(cluster);
    if (it == agentProfiles.end()) {
      return base::Failf("get_settings: кластер {} не подключён", base::Quote(cluster));
    }
    const SpokeProfile& p = *it->second;
    return api::LocalJson{{"enabled", p.clusterProfileEnabled},
                          {"dns", p.clusterProfileDns},
                          {"lan", p.clusterProfileLan},
                          {"exit_use", p.clusterExitUse},
                          {"exit_preferred", p.clusterExitPreferred}};
  };
  hooks.ProfileSettingsGet = [](const std::string& cluster) -> base::Result<api::ProfileSettings> {
    ProfilePtr p = FindSpokeProfile(cluster);
    if (!p) {
      return base::Failf("get_profile_settings: кластер {} не подключён", base::Quote(cluster));
    }
    return loadProfileSettings(p->dir);
  };
  hooks.ProfileSettingsSet = [](const std::string& cluster,
                                const api::ProfileSettingsPatch& patch) -> base::Status {
    ProfilePtr p = FindSpokeProfile(cluster);
    if (!p) {
      return base::Failf("set_profile_settings: кластер {} не подключён", base::Quote(cluster));
    }
    std::lock_guard lock(g_settingsMu);
    api::ProfileSettings s = loadProfileSettings(p->dir);
    if (patch.Enabled) s.Enabled = *patch.Enabled;
    if (patch.Dns) s.Dns = *patch.Dns;
    if (patch.Lan) s.Lan = *patch.Lan;
    return saveProfileSettings(p->dir, s);
  };
  hooks.ProfileEnabled = [](const std::string& cluster) {
    std::lock_guard lock(ProfilesMu);
    auto it = agentProfiles.find(cluster);
    return it == agentProfiles.end() || it->second->clusterProfileEnabled;
  };
  hooks.ClusterConnected = [](const std::string& cluster) {
    std::lock_guard lock(ProfilesMu);
    auto it = agentProfiles.find(cluster);
    if (it == agentProfiles.end()) return false;
    const SpokeProfile& p = *it->second;
    return p.lastSpec != nullptr && !p.appliedDisabled && !p.removed;
  };
  hooks.Ping = PingHook;
  hooks.Speedtest = SpeedtestHook;
  hooks.ExitToggle = [dataDir](const std::string& cluster, bool on) {
    return ExitToggleHook(dataDir, cluster, on);
  };
  hooks.PreferredExit = PreferredExitHook;
  hooks.PreferredExitGet = GetPreferredExit;
  hooks.ExitControl = ExitControl;
  hooks.Diag = DiagHook;
  hooks.Reach = ReachHook;
  h->SetHooks(std::move(hooks));
  exitEngineStart();
  return h;
}

}  // namespace tarnvelle::agent
