// The node agent's local handler: the local methods about the clusters this node is a spoke of.
//
// The handler keeps the registry of those clusters (in registration order), the default cluster
// with its file "default.cluster", each cluster's hub client and the hubs last known for it. The
// node agent does the actual work through hooks, filled once before the handler is shared; a
// method whose hook is absent answers that the daemon does not support it.
//
// Clients are shared: `ClientFor` hands out a reference that keeps the client alive for the
// whole call, so the node agent may replace a cluster's client at any time without freeing one
// a request is using. A request that names a cluster (or resolves to one) uses only that
// cluster's own client; the default client serves only a request that names no cluster, so one
// cluster's token never reaches another cluster's hub.
//
// Thread safety: one mutex guards the registry, the default, the clients and the known hubs; it
// is held for the reads and writes alone, never across a hook, a remote call or a file write.
// A second one lets one change of the default-cluster file run at a time. Many requests run on
// one handler at once, beside the node agent's tasks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/invite.h"
#include "api/local_hub.h"
#include "api/local_router.h"

namespace tarnvelle::api {

// A hub of a spoke cluster as the node agent last knew it.
struct HubInfo {
  std::string Name;
  std::string Role;
  std::string ControlEp;
  std::string DataplaneEp;
  bool Master = false;
};

// A spoke profile's local switches ("profile.json"); all on by default.
struct ProfileSettings {
  bool Enabled = true;
  bool Dns = true;
  bool Lan = true;
};

// The switches a "set_profile_settings" request changes; an absent member stays as stored.
struct ProfileSettingsPatch {
  std::optional<bool> Enabled;
  std::optional<bool> Dns;
  std::optional<bool> Lan;
};

// What leaving a spoke cluster did on the hub side: the local leave always completes, and says
// when the hub could not be told (`hub_removed` false, `warning` why).
struct LeaveOutcome {
  bool hub_removed = false;
  std::string warning;
};

using ClientPtr = std::shared_ptr<Client>;

class LocalHandlerImpl : public AgentLocalHandler {
 public:
  struct Hooks {
    // Joins the token's cluster as a spoke; the new node's name.
    std::function<base::Result<std::string>(const base::Context&, const Token&)> JoinPeer;
    // Rotates the identity the cluster's hub knows this node by; `cluster` is the request's
    // cluster, empty only when no cluster is registered. The message to show.
    std::function<base::Result<std::string>(const base::Context&, const std::string& cluster)>
        RotateID;
    std::function<base::Result<LeaveOutcome>(const std::string& cluster)> LeaveSpoke;
    std::function<base::Status(const std::string& cluster, bool on)> ExitToggle;
    std::function<base::Status(const std::string& preferred)> PreferredExit;
    std::function<std::string()> PreferredExitGet;
    std::function<base::Result<LocalJson>(const LocalJson& params)> ExitControl;
    std::function<base::Result<std::vector<LocalJson>>(const std::string& cluster)> Reach;
    PingHook Ping;
    SpeedtestHook Speedtest;
    std::function<base::Result<LocalJson>(const std::string& cluster, const std::string& kind,
                                          const LocalJson& params)>
        Diag;
    std::function<base::Result<ProfileSettings>(const std::string& cluster)> ProfileSettingsGet;
    // The node's settings as the cluster's hub last delivered them; null counts as empty.
    std::function<base::Result<LocalJson>(const std::string& cluster)> ClusterGet;
    std::function<base::Status(const std::string& cluster, const ProfileSettingsPatch& patch)>
        ProfileSettingsSet;
    std::function<bool(const std::string& cluster)> ProfileEnabled;
    std::function<bool(const std::string& cluster)> ClusterConnected;
  };

  // A handler with `clusters`, the default client `cl` and the default-cluster file `path`
  // (empty: no file); the default is computed once.
  static std::shared_ptr<LocalHandlerImpl> NewLocalHandlerDefault(std::vector<ClusterRef> clusters,
                                                                  ClientPtr cl, std::string path);
  LocalHandlerImpl(std::vector<ClusterRef> clusters, ClientPtr cl, std::string path);

  // REQUIRES: called before the handler is shared.
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  const Hooks& hooks() const { return hooks_; }

  base::Result<LocalJson> Handle(const base::Context& ctx, const LocalCaller& caller,
                                 const std::string& method, const LocalJson& params) override;

  // --- Registry --------------------------------------------------------------------------------
  // Appends `ref` unless a cluster of its name is registered; then recomputes the default.
  void AddCluster(const ClusterRef& ref);
  bool HasCluster(const std::string& name) const override;
  // Removes every entry of `name` (the node has left it) and recomputes the default; a default
  // file naming it goes. Its client and hubs stay.
  void RemoveCluster(const std::string& name);
  std::vector<ClusterRef> Clusters() const;
  std::string FirstCluster() const override;
  std::string DefName() const;

  // --- Clients ---------------------------------------------------------------------------------
  // A non-empty name: that cluster's own client, absent when it has none. An empty name: the
  // default client.
  ClientPtr ClientFor(const std::string& cluster) const;
  ClientPtr GetClient() const;
  void SetClient(ClientPtr cl);
  // Records `cl` as the cluster's client and as the default client.
  void SetClientFor(const std::string& cluster, ClientPtr cl);

  void SetKnownHubs(const std::string& cluster, std::vector<HubInfo> hubs, std::string master);

  // --- Methods the router calls directly
  // ----------------------------------------------------------
  base::Result<LocalJson> status(const LocalJson& params) override;
  base::Result<LocalJson> listClusters(const LocalJson& params) override;
  base::Result<LocalJson> setDefault(const LocalJson& params) override;
  // The handler raises no event itself; it keeps the router's publisher for the node agent.
  void SetPublisher(EventPublisher publish) override { publish_.Set(std::move(publish)); }

  // The cluster a request is for: its "__cluster", else that of its "args", else the only
  // registered cluster, else the default; "нужен --cluster <name> (...)" when none is.
  base::Result<std::string> resolveCluster(const LocalJson& params) const;

 private:
  void refreshDefaultLocked();
  base::Result<LocalJson> showDiag(const LocalJson& params);
  base::Result<LocalJson> peerJoin(const base::Context& ctx, const LocalJson& params);
  base::Result<LocalJson> clusterLeave(const LocalJson& params);
  base::Result<LocalJson> authSet(const base::Context& ctx, const LocalCaller& caller,
                                  const LocalJson& params);
  base::Result<LocalJson> getSettings(const LocalJson& params);
  base::Result<LocalJson> setSettings(const base::Context& ctx, const LocalJson& params);
  base::Result<LocalJson> setProfileSettings(const LocalJson& params);
  // Forwarding of administrative operations to the cluster's hub (local_forward.cpp).
  base::Result<LocalJson> forwardAdmin(const base::Context& ctx, const LocalCaller& caller,
                                       const LocalJson& params);

  Hooks hooks_;
  const std::string defaultPath_;
  PublisherCell publish_;

  // One change of the default at a time, from the check of its cluster to the file: a default
  // chosen while its cluster is removed would outlive it. Taken before `mu_`.
  std::mutex fileMu_;

  mutable std::mutex mu_;  // guards every field below
  std::vector<ClusterRef> clusters_;
  std::string defName_;
  ClientPtr cl_;
  std::map<std::string, ClientPtr> clients_;
  std::map<std::string, std::vector<HubInfo>> hubsByCluster_;
  std::map<std::string, std::string> masterByCluster_;
};

// Checks a personal access token with the hub behind `cl` (15 s): whether it is valid, and its
// name.
base::Result<std::pair<bool, std::string>> validatePAT(const base::Context& ctx, Client& cl,
                                                       const std::string& token);

}  // namespace tarnvelle::api
