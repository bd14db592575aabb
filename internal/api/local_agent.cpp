/*
 * Answers the local requests of a node that is a spoke of one or more clusters. A request enters
 * through Handle, which picks a branch by method name, usually settles the cluster with
 * resolveCluster, and then calls a hook, calls the cluster's hub through its client, or reads the
 * handler's own records. Those records are copied or changed under mu_ in short sections, and the
 * lock is released before a hook or a remote call runs. Changes that involve the default-cluster
 * file take fileMu_ first and mu_ second; the reverse order could deadlock.
 */
#include "api/local_agent.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "api/patfile.h"
#include "base/text.h"
#include "logx/logx.h"
#include "pki/files.h"
#include "server/profile.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kValidatePATTimeout = 15s;
constexpr auto kSetSettingsTimeout = 30s;

// The prefix brings its own method name and ": ", so that several methods can share the wording.
base::Error NotConnected(std::string_view prefix, std::string_view name) {
  return base::Error(fmt::format("{}кластер {} не подключён", prefix, base::Quote(name)));
}

// A boolean parameter counts only when it is one.
std::optional<bool> BoolParam(const LocalJson& params, std::string_view key) {
  // A missing key, a value of another type and params that are no object all give nullopt. A
  // caller that must tell a missing key from a wrong type asks HasKey first, as setProfileSettings
  // does.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool HasKey(const LocalJson& params, std::string_view key) {
  return params.is_object() && params.contains(key);
}

// Used by both status and show_diag, so a hub looks the same in either answer. With no hubs the
// result is an empty array, not null.
LocalJson HubsJson(const std::vector<HubInfo>& hubs) {
  LocalJson list = LocalJson::array();
  for (const auto& h : hubs) {
    list.push_back(LocalJson{{"name", h.Name},
                             {"role", h.Role},
                             {"control_ep", h.ControlEp},
                             {"dataplane_ep", h.DataplaneEp},
                             {"master", h.Master}});
  }
  return list;
}

}  // namespace

std::shared_ptr<LocalHandlerImpl> LocalHandlerImpl::NewLocalHandlerDefault(
    std::vector<ClusterRef> clusters, ClientPtr cl, std::string path) {
  return std::make_shared<LocalHandlerImpl>(std::move(clusters), std::move(cl), std::move(path));
}

LocalHandlerImpl::LocalHandlerImpl(std::vector<ClusterRef> clusters, ClientPtr cl, std::string path)
    : defaultPath_(std::move(path)), clusters_(std::move(clusters)), cl_(std::move(cl)) {
  // The default is worked out here in the body because it depends on both the path and the cluster
  // list being in place.
  std::lock_guard lock(mu_);
  refreshDefaultLocked();
}

// --- Registry and default ----------------------------------------------------------------------

void LocalHandlerImpl::refreshDefaultLocked() {
  // Call with mu_ held. The file wins over the registry, and its name is taken without a check
  // that such a cluster is registered.
  if (!defaultPath_.empty()) {
    // The whole content is the name, nothing trimmed; an empty or unreadable file is no default.
    if (auto text = pki::ReadFile(defaultPath_); text && !text->empty()) {
      defName_ = std::move(*text);
      return;
    }
  }
  // Without a usable file, only a sole cluster can be the default: with "a" registered it is "a",
  // and once "b" is added it becomes empty, so that requests must name their cluster.
  defName_ = clusters_.size() == 1 ? clusters_.front().Name : std::string();
}

void LocalHandlerImpl::AddCluster(const ClusterRef& ref) {
  std::lock_guard lock(mu_);
  // The name is the key: a second registration under the same name changes nothing, and the role
  // given first stays.
  for (const auto& c : clusters_)
    if (c.Name == ref.Name) return;
  clusters_.push_back(ref);
  refreshDefaultLocked();
}

bool LocalHandlerImpl::HasCluster(const std::string& name) const {
  // Takes mu_ itself, and the mutex is not recursive, so a method already holding mu_ has to
  // search clusters_ directly, as peerJoin does.
  std::lock_guard lock(mu_);
  return std::any_of(clusters_.begin(), clusters_.end(),
                     [&](const ClusterRef& c) { return c.Name == name; });
}

void LocalHandlerImpl::RemoveCluster(const std::string& name) {
  // Held to the end, so setDefault cannot check that the cluster exists, then write its name to
  // the file after the cluster has gone.
  std::lock_guard file(fileMu_);
  // A cluster is removed only when the node has left it: a default naming it would send the
  // requests without a cluster to one that is gone, now and after every restart.
  if (!defaultPath_.empty() && pki::ReadFile(defaultPath_).value_or("") == name) {
    std::error_code ec;
    std::filesystem::remove(defaultPath_, ec);
  }
  std::lock_guard lock(mu_);
  std::erase_if(clusters_, [&](const ClusterRef& c) { return c.Name == name; });
  // Must come after both the file and the entry are gone: the refresh reads the file first and
  // would otherwise bring the removed name back. If one cluster remains and there is no file, that
  // one becomes the default.
  refreshDefaultLocked();
}

std::vector<ClusterRef> LocalHandlerImpl::Clusters() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can walk the list without the lock while clusters come and go.
  return clusters_;
}

std::string LocalHandlerImpl::FirstCluster() const {
  std::lock_guard lock(mu_);
  return clusters_.empty() ? std::string() : clusters_.front().Name;
}

std::string LocalHandlerImpl::DefName() const {
  std::lock_guard lock(mu_);
  return defName_;
}

base::Result<std::string> LocalHandlerImpl::resolveCluster(const LocalJson& params) const {
  // A name given in the request is returned as it is, registered or not; a caller that needs a
  // registered cluster checks with HasCluster, as identity_rotate does. An empty name counts as
  // none and the search goes on.
  if (std::string c = ArgText(params, "__cluster"); !c.empty()) return c;
  if (params.is_object()) {
    if (auto it = params.find("args"); it != params.end() && it->is_object()) {
      if (std::string c = ArgText(*it, "__cluster"); !c.empty()) return c;
    }
  }
  // Locked only from here on, since the steps above read nothing but the request. Callers must not
  // hold mu_.
  std::lock_guard lock(mu_);
  // A sole cluster is chosen even when the default file names another one.
  if (clusters_.size() == 1) return clusters_.front().Name;
  if (!defName_.empty()) return defName_;
  // With "a" and "b" registered and no default, the error reports 2 clusters and lists them as [a
  // b], so the user can see what to pass.
  std::string names;
  for (const auto& c : clusters_) names += (names.empty() ? "" : " ") + c.Name;
  return base::Failf("нужен --cluster <name> (подключено {} кластеров: [{}])", clusters_.size(),
                     names);
}

base::Result<LocalJson> LocalHandlerImpl::setDefault(const LocalJson& params) {
  std::string name = ArgText(params, "name");
  if (name.empty()) return base::Fail("set_default_cluster: нужен name");
  // Taken before the check, so the cluster cannot be removed between the check and the write.
  std::lock_guard file(fileMu_);
  if (!HasCluster(name)) return base::Fail(NotConnected("set_default_cluster: ", name));
  // The file is written before the field changes: if the write fails, the old default stays in
  // force in memory and the caller gets the error. With no path the choice lives in memory only.
  if (!defaultPath_.empty()) {
    if (auto st = pki::WriteFileAtomic(defaultPath_, name); !st) return base::Fail(st.error());
  }
  std::lock_guard lock(mu_);
  defName_ = name;
  return LocalJson{{"ok", true}};
}

// --- Clients and known hubs --------------------------------------------------------------------

ClientPtr LocalHandlerImpl::ClientFor(const std::string& cluster) const {
  std::lock_guard lock(mu_);
  // A named cluster without a client gives null, not the default client; callers test for that
  // before they call the hub.
  if (cluster.empty()) return cl_;
  auto it = clients_.find(cluster);
  return it == clients_.end() ? nullptr : it->second;
}

ClientPtr LocalHandlerImpl::GetClient() const {
  std::lock_guard lock(mu_);
  return cl_;
}

void LocalHandlerImpl::SetClient(ClientPtr cl) {
  std::lock_guard lock(mu_);
  cl_ = std::move(cl);
}

void LocalHandlerImpl::SetClientFor(const std::string& cluster, ClientPtr cl) {
  std::lock_guard lock(mu_);
  // The map takes a copy first, because the move on the next line empties the parameter.
  clients_[cluster] = cl;
  cl_ = std::move(cl);
}

void LocalHandlerImpl::SetKnownHubs(const std::string& cluster, std::vector<HubInfo> hubs,
                                    std::string master) {
  // Hubs and master are replaced under one lock, so a reader never pairs a new list with the
  // master of an earlier one.
  std::lock_guard lock(mu_);
  hubsByCluster_[cluster] = std::move(hubs);
  masterByCluster_[cluster] = std::move(master);
}

// --- Methods -------------------------------------------------------------------------------------

base::Result<LocalJson> LocalHandlerImpl::Handle(const base::Context& ctx,
                                                 const LocalCaller& caller,
                                                 const std::string& method,
                                                 const LocalJson& params) {
  const Hooks& h = hooks_;
  if (method == "ping") {
    // The cluster is settled before the hook is looked at, so an ambiguous request gets the error
    // asking for a cluster even when the daemon has no ping.
    auto cluster = resolveCluster(params);
    if (!cluster) return base::Fail(cluster.error());
    if (!h.Ping) return base::Fail("ping: демон не поддерживает");
    auto count = ArgInt(params, "count");
    if (!count) return base::Fail(count.error().Wrap("ping"));
    auto wait = ArgInt(params, "wait");
    if (!wait) return base::Fail(wait.error().Wrap("ping"));
    return h.Ping(*cluster, ArgText(params, "name"), *count, *wait);
  }
  if (method == "speedtest") {
    auto cluster = resolveCluster(params);
    if (!cluster) return base::Fail(cluster.error());
    if (!h.Speedtest) return base::Fail("speedtest: демон не поддерживает");
    return h.Speedtest(*cluster, ArgText(params, "name"), params);
  }
  if (method == "reach_info") {
    if (!h.Reach) return base::Fail("reach_info: демон не поддерживает");
    // The name is passed on unresolved: a request without a cluster reaches the hook as an empty
    // string, not as the default cluster.
    auto rows = h.Reach(ArgText(params, "__cluster"));
    if (!rows) return base::Fail(rows.error());
    LocalJson list = LocalJson::array();
    for (auto& r : *rows) list.push_back(std::move(r));
    return LocalJson{{"hubs", std::move(list)}};
  }
  if (method == "exit_control") {
    if (!h.ExitControl) return base::Fail("exit_control: демон не поддерживает");
    return h.ExitControl(params);
  }
  if (method == "set_exit_toggle") {
    if (!h.ExitToggle) return base::Fail("set_exit_toggle: демон не поддерживает");
    // Not resolved either, because an empty name has its own meaning here: the toggle is global,
    // and the answer says so.
    const std::string cluster = ArgText(params, "__cluster");
    // A missing "on", or one that is not a boolean, counts as off.
    if (auto st = h.ExitToggle(cluster, BoolParam(params, "on").value_or(false)); !st) {
      return base::Fail(st.error());
    }
    return LocalJson{{"ok", true}, {"global", cluster.empty()}};
  }
  if (method == "get_exit_preferred") {
    if (!h.PreferredExitGet) return base::Fail("get_exit_preferred: демон не поддерживает");
    return LocalJson{{"preferred", h.PreferredExitGet()}};
  }
  if (method == "set_exit_preferred") {
    if (!h.PreferredExit) return base::Fail("set_exit_preferred: демон не поддерживает");
    if (auto st = h.PreferredExit(ArgText(params, "preferred")); !st) {
      return base::Fail(st.error());
    }
    return LocalJson{{"ok", true}};
  }
  if (method == "identity_rotate") {
    if (!h.RotateID) return base::Fail("identity_rotate: демон не поддерживает ротацию identity");
    // A spoke's identity belongs to one cluster: with clusters registered the request must
    // resolve to one of them.
    auto cluster = resolveCluster(params);
    // The failure is let through only when no cluster is registered; the hook then gets an empty
    // name. With two clusters and no default, the request ends here with the error.
    if (!cluster && !Clusters().empty()) return base::Fail(cluster.error());
    // A cluster named that this node is not in (a mistyped --cluster, say) is no reason to
    // rotate the node's own identity instead.
    if (cluster && !HasCluster(*cluster)) {
      return base::Fail(NotConnected("identity_rotate: ", *cluster));
    }
    auto msg = h.RotateID(ctx, cluster ? *cluster : std::string());
    if (!msg) return base::Fail(msg.error());
    return LocalJson{{"ok", true}, {"msg", *msg}};
  }
  if (method == "get_profile_settings") {
    auto cluster = resolveCluster(params);
    if (!cluster) return base::Fail(cluster.error());
    if (!h.ProfileSettingsGet) return base::Fail("get_profile_settings: демон не поддерживает");
    auto s = h.ProfileSettingsGet(*cluster);
    if (!s) return base::Fail(s.error());
    return LocalJson{
        {"cluster", *cluster}, {"enabled", s->Enabled}, {"dns", s->Dns}, {"lan", s->Lan}};
  }
  // Tried before the methods below; a method it has no report for comes back empty and goes on
  // down the list.
  if (auto report = NodeReport(method)) return *report;
  if (method == "list_clusters") return listClusters(params);
  if (method == "status") return status(params);
  if (method == "set_default_cluster") return setDefault(params);
  if (method == "forward_admin") return forwardAdmin(ctx, caller, params);
  if (method == "cluster_leave") return clusterLeave(params);
  if (method == "peer_join") return peerJoin(ctx, params);
  if (method == "auth_set") return authSet(ctx, caller, params);
  if (method == "get_settings") return getSettings(params);
  if (method == "set_settings") return setSettings(ctx, params);
  if (method == "set_profile_settings") return setProfileSettings(params);
  if (method == "show_diag") return showDiag(params);
  return base::Failf("local: неизвестный метод {}", base::Quote(method));
}

base::Result<LocalJson> LocalHandlerImpl::listClusters(const LocalJson&) {
  // The names and the default come from one locked section, so they belong to the same moment.
  std::lock_guard lock(mu_);
  LocalJson names = LocalJson::array();
  for (const auto& c : clusters_) names.push_back(c.Name);
  return LocalJson{{"clusters", std::move(names)}, {"default", defName_}};
}

base::Result<LocalJson> LocalHandlerImpl::status(const LocalJson&) {
  std::vector<ClusterRef> clusters;
  std::string def;
  std::map<std::string, std::vector<HubInfo>> hubs;
  std::map<std::string, std::string> masters;
  {
    // Everything is copied out at once, since the loop below calls hooks, which must not run under
    // mu_: a hook that called back into the handler would deadlock.
    std::lock_guard lock(mu_);
    clusters = clusters_;
    def = defName_;
    hubs = hubsByCluster_;
    masters = masterByCluster_;
  }
  LocalJson list = LocalJson::array();
  for (const auto& c : clusters) {
    // Indexing the maps adds empty entries for clusters without known hubs, which is harmless on
    // these local copies. Without its hook a cluster counts as enabled but not connected.
    list.push_back(LocalJson{
        {"name", c.Name},
        {"role", c.Role},
        {"default", c.Name == def},
        {"master", masters[c.Name]},
        {"hubs", HubsJson(hubs[c.Name])},
        {"enabled", hooks_.ProfileEnabled ? hooks_.ProfileEnabled(c.Name) : true},
        {"connected", hooks_.ClusterConnected ? hooks_.ClusterConnected(c.Name) : false}});
  }
  return LocalJson{{"clusters", std::move(list)}, {"default", def}};
}

base::Result<LocalJson> LocalHandlerImpl::showDiag(const LocalJson& params) {
  std::string kind = ArgText(params, "kind");
  if (kind.empty()) {
    return base::Fail(
        "show_diag: нужен kind (config|hubs|counters|supervision|exit|diag|dumps|probe)");
  }
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  // Answered from the handler's own records, so it needs no hook. A cluster with nothing recorded
  // gives an empty master and an empty list, not an error.
  if (kind == "hubs") {
    std::vector<HubInfo> hubs;
    std::string master;
    {
      std::lock_guard lock(mu_);
      // Looked up with find, as indexing would insert an entry into the shared map on a mere read.
      if (auto it = hubsByCluster_.find(*cluster); it != hubsByCluster_.end()) hubs = it->second;
      if (auto it = masterByCluster_.find(*cluster); it != masterByCluster_.end()) {
        master = it->second;
      }
    }
    return LocalJson{{"cluster", *cluster}, {"master", master}, {"hubs", HubsJson(hubs)}};
  }
  // The other kinds are not checked against the list above; the hook receives the text as it came.
  if (!hooks_.Diag) return base::Failf("show_diag: демон не поддерживает show {}", kind);
  return hooks_.Diag(*cluster, kind, params);
}

base::Result<LocalJson> LocalHandlerImpl::peerJoin(const base::Context& ctx,
                                                   const LocalJson& params) {
  auto tok = InviteParam(params, "peer_join", "peer");
  if (!tok) return base::Fail(tok.error());
  // The cluster's name becomes a directory, a registry key and a token-file key.
  if (!server::ValidName(tok->Cluster)) {
    return base::Failf("peer_join: имя кластера {} из инвайта недопустимо",
                       base::Quote(tok->Cluster));
  }
  if (!hooks_.JoinPeer) return base::Fail("peer_join: демон не поддерживает join");
  // Checked before the join, so that an invite to a cluster already registered is turned down
  // without running the hook.
  if (HasCluster(tok->Cluster)) {
    return base::Failf("peer_join: кластер {} уже подключён", base::Quote(tok->Cluster));
  }
  auto node = hooks_.JoinPeer(ctx, *tok);
  if (!node) return base::Fail(node.error());
  {
    std::lock_guard lock(mu_);
    // Looked up again because mu_ was free while the join ran, and the cluster may have been
    // registered in the meantime; a second push would list it twice.
    if (std::none_of(clusters_.begin(), clusters_.end(),
                     [&](const ClusterRef& c) { return c.Name == tok->Cluster; })) {
      clusters_.push_back({tok->Cluster, "spoke"});
    }
    // A join fills an empty default but does not replace one that is set, and it does not write
    // the default file.
    if (defName_.empty()) defName_ = tok->Cluster;
  }
  return LocalJson{{"node_id", *node}, {"cluster", tok->Cluster}};
}

base::Result<LocalJson> LocalHandlerImpl::clusterLeave(const LocalJson& params) {
  // The name must be given in the request: resolveCluster is not used, so a leave never falls on
  // the default cluster by omission.
  std::string name = ArgText(params, "name");
  if (name.empty()) return base::Fail("cluster_leave: нужен name");
  // The name picks a directory to delete: only a name a join could have made is taken.
  if (!server::ValidName(name)) {
    return base::Failf("cluster_leave: имя кластера {} недопустимо", base::Quote(name));
  }
  if (!hooks_.LeaveSpoke) return base::Fail("cluster_leave: демон не поддерживает");
  auto out = hooks_.LeaveSpoke(name);
  if (!out) return base::Fail(out.error());
  // "ok" is true even when the hub was not told; the caller learns that from "hub_removed" and the
  // warning, which is added only in that case.
  LocalJson answer = {{"ok", true}, {"cluster", name}, {"hub_removed", out->hub_removed}};
  if (!out->hub_removed) answer["warning"] = out->warning;
  return answer;
}

base::Result<std::pair<bool, std::string>> validatePAT(const base::Context& ctx, Client& cl,
                                                       const std::string& token) {
  v1::AuthValidateRequest req;
  req.set_token(token);
  // An error here means that the call failed and nothing is known about the token. A token the hub
  // turned down is a success whose first member is false, and authSet answers the two differently.
  auto resp = cl.Call(ctx.WithTimeout(kValidatePATTimeout), &v1::Admin::Stub::AuthValidate, req);
  if (!resp) return base::Fail(resp.error());
  return std::pair{resp->valid(), resp->name()};
}

base::Result<LocalJson> LocalHandlerImpl::authSet(const base::Context& ctx,
                                                  const LocalCaller& caller,
                                                  const LocalJson& params) {
  std::string pat = ArgText(params, "pat");
  if (pat.empty()) return base::Fail("auth_set: нужен pat");
  // The token is stored under the key forwarding reads: that of the cluster a request without
  // "__cluster" goes to, so a token set without naming one is the one that request carries.
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  // The token is checked by the same cluster under whose name it is stored, never through another
  // cluster's hub.
  ClientPtr cl = ClientFor(*cluster);
  if (!cl) return base::Fail("auth_set: нет соединения с лидером");
  auto valid = validatePAT(ctx, *cl, pat);
  if (!valid) return base::Fail(valid.error());
  if (!valid->first) return base::Fail("auth_set: PAT недействителен");
  // Reached only after the hub has accepted the token, so a mistyped one does not overwrite a
  // token that works.
  if (auto st = WritePATFile(*cluster, pat, PATHome(caller, ArgText(params, "home"))); !st) {
    return base::Fail(st.error());
  }
  return LocalJson{{"ok", true}, {"name", valid->second}};
}

base::Result<LocalJson> LocalHandlerImpl::getSettings(const LocalJson& params) {
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (!hooks_.ClusterGet) return base::Fail("get_settings: демон не поддерживает");
  auto got = hooks_.ClusterGet(*cluster);
  if (!got) return base::Fail(got.error());
  // Anything but an object, null included, is replaced by an empty object, so the two keys below
  // can always be set.
  LocalJson out = got->is_object() ? *got : LocalJson::object();
  // Set last, so these two win over keys of the same name from the hook; the level is the one this
  // daemon runs at.
  out["cluster"] = *cluster;
  out["log_level"] = logx::GetLevel();
  return out;
}

base::Result<LocalJson> LocalHandlerImpl::setSettings(const base::Context& ctx,
                                                      const LocalJson& params) {
  std::optional<std::string> level;
  if (auto it = params.find("log_level"); it != params.end() && it->is_string()) {
    level = it->get<std::string>();
    // An unknown name would change nothing; answering it as applied would tell the caller (a
    // diag trace putting the level back) that the daemon runs at it.
    if (!logx::ParseLevel(*level).second) {
      return base::Failf("set_settings: неизвестный уровень {}", base::Quote(*level));
    }
    // The level is applied at once, before the cluster is resolved, and it stays applied if the
    // remote part below fails.
    logx::SetLevel(*level);
  }
  bool other = false;
  for (const char* k :
       {"exit_use", "exit_preferred", "profile_enabled", "profile_dns", "profile_lan"}) {
    other = other || HasKey(params, k);
  }
  // A request for the level alone ends here. It needs neither a cluster nor a connection, so
  // logging can be changed while no hub is reachable.
  if (!other) return LocalJson{{"log_level", level.value_or("")}};
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  ClientPtr cl = ClientFor(*cluster);
  if (!cl) return base::Fail("set: нет соединения с лидером");
  v1::SetSelfSettingsRequest req;
  req.set_node_id(*cluster);
  // A field is set in the request only when its key is there with the right type; the rest are
  // left untouched in the message.
  if (auto it = params.find("exit_use"); it != params.end() && it->is_string()) {
    req.set_exit_use(it->get<std::string>());
  }
  if (auto it = params.find("exit_preferred"); it != params.end() && it->is_string()) {
    req.set_exit_preferred(it->get<std::string>());
  }
  if (auto b = BoolParam(params, "profile_enabled")) req.set_profile_enabled(*b);
  if (auto b = BoolParam(params, "profile_dns")) req.set_profile_dns(*b);
  if (auto b = BoolParam(params, "profile_lan")) req.set_profile_lan(*b);
  auto resp = cl->Call(ctx.WithTimeout(kSetSettingsTimeout), &v1::Node::Stub::SetSelfSettings, req);
  if (!resp) return base::Fail(resp.error());
  LocalJson out = setSettingsToJSON(*resp);
  // The hub's answer does not cover the daemon's own level, so it is added here when the request
  // changed it.
  if (level) out["log_level"] = *level;
  return out;
}

base::Result<LocalJson> LocalHandlerImpl::setProfileSettings(const LocalJson& params) {
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (!hooks_.ProfileSettingsSet) return base::Fail("set_profile_settings: демон не поддерживает");
  ProfileSettingsPatch patch;
  // Each row ties a JSON key to its member of the patch. A new switch needs a row here, a member
  // in the struct and a place in the emptiness check below.
  for (auto [key, field] : {std::pair{"enabled", &ProfileSettingsPatch::Enabled},
                            std::pair{"dns", &ProfileSettingsPatch::Dns},
                            std::pair{"lan", &ProfileSettingsPatch::Lan}}) {
    if (!HasKey(params, key)) continue;
    auto b = BoolParam(params, key);
    // One wrong type refuses the whole request: {"dns": false, "lan": 1} fails at "lan", and "dns"
    // is not stored either, since the hook runs only after the loop.
    if (!b) return base::Failf("set_profile_settings: {} — ожидается bool", key);
    patch.*field = *b;
  }
  // Tests whether a value is present, not what it is, so {"dns": false} is a valid change and only
  // a request with none of the three keys is refused.
  if (!patch.Enabled && !patch.Dns && !patch.Lan) {
    return base::Fail("set_profile_settings: передайте хотя бы один ключ (enabled|dns|lan)");
  }
  if (auto st = hooks_.ProfileSettingsSet(*cluster, patch); !st) return base::Fail(st.error());
  return LocalJson{{"ok", true}, {"cluster", *cluster}};
}

}  // namespace tarnvelle::api
