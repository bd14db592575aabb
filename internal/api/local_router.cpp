#include "api/local_router.h"

#include <algorithm>

#include "base/text.h"
#include "server/profile.h"

namespace tarnvelle::api {
namespace {

base::Error NotConnected(std::string_view prefix, std::string_view name) {
  return base::Error(fmt::format("{}кластер {} не подключён", prefix, base::Quote(name)));
}

// The node's exit choice, which the node agent keeps: without a cluster named these concern the
// whole node, whatever the default cluster is.
bool NodeExitMethod(std::string_view method) {
  for (std::string_view m :
       {"set_exit_toggle", "exit_control", "set_exit_preferred", "get_exit_preferred"}) {
    if (method == m) return true;
  }
  return false;
}

// The list under "clusters" of an answer, when it is one.
const LocalJson* ClustersOf(const base::Result<LocalJson>& r) {
  if (!r || !r->is_object()) return nullptr;
  auto it = r->find("clusters");
  return it != r->end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// --- Hub router ----------------------------------------------------------------------------------

MultiServerHandler::MultiServerHandler(std::shared_ptr<std::mutex> registry,
                                       std::vector<HubHandlerPtr> handlers, CreateFn create,
                                       LeaveFn leave, AbortFn abort)
    : registry_(std::move(registry)),
      mu_(*registry_),
      handlers_(std::move(handlers)),
      create_(std::move(create)),
      leave_(std::move(leave)),
      abort_(std::move(abort)) {
  if (!handlers_.empty()) {
    auto refs = handlers_.front()->Clusters();
    if (!refs.empty()) defName_ = refs.front().Name;
  }
}

void MultiServerHandler::AddHandler(const HubHandlerPtr& h) {
  std::lock_guard lock(mu_);
  if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) handlers_.push_back(h);
}

void MultiServerHandler::RemoveHandler(const HubHandlerPtr& h) {
  std::lock_guard lock(mu_);
  std::erase(handlers_, h);
  if (h && defName_ == h->cluster()) defName_.clear();
}

std::vector<HubHandlerPtr> MultiServerHandler::Handlers() const {
  std::lock_guard lock(mu_);
  return handlers_;
}

HubHandlerPtr MultiServerHandler::FindLocked(const std::string& name) const {
  for (const auto& h : handlers_)
    if (h->Matches(name)) return h;
  return nullptr;
}

HubHandlerPtr MultiServerHandler::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  return FindLocked(name);
}

std::string MultiServerHandler::defName() const {
  std::lock_guard lock(mu_);
  return defName_;
}

void MultiServerHandler::SetDefName(std::string name) {
  std::lock_guard lock(mu_);
  defName_ = std::move(name);
}

base::Result<LocalJson> MultiServerHandler::listClusters() const {
  LocalJson names = LocalJson::array();
  for (const auto& h : Handlers())
    for (const auto& ref : h->Clusters()) names.push_back(ref.Name);
  return LocalJson{{"clusters", std::move(names)}, {"default", defName()}};
}

base::Result<LocalJson> MultiServerHandler::status() const {
  const std::string def = defName();
  LocalJson list = LocalJson::array();
  for (const auto& h : Handlers()) {
    for (const auto& ref : h->Clusters()) {
      list.push_back(
          LocalJson{{"name", ref.Name}, {"role", ref.Role}, {"default", ref.Name == def}});
    }
  }
  return LocalJson{{"clusters", std::move(list)}, {"default", def}};
}

base::Result<LocalJson> MultiServerHandler::Handle(const base::Context& ctx,
                                                   const LocalCaller& caller,
                                                   const std::string& method,
                                                   const LocalJson& params) {
  if (method == "list_clusters") return listClusters();
  if (method == "status") return status();
  if (method == "set_default_cluster") {
    std::string name = ArgText(params, "name");
    {
      std::lock_guard lock(mu_);
      if (FindLocked(name)) {
        defName_ = name;
        return LocalJson{{"ok", true}};
      }
    }
    return base::Fail(NotConnected("set_default_cluster: ", name));
  }
  if (method == "cluster_init") return clusterInit(ctx, caller, params);
  if (method == "cluster_join") return clusterJoin(ctx, caller, params);
  if (method == "cluster_leave") return clusterLeave(params);

  std::string sel = ArgText(params, "__cluster");
  HubHandlerPtr target;
  {
    std::lock_guard lock(mu_);
    if (sel.empty()) sel = defName_;
    target = FindLocked(sel);
    if (!target && sel.empty() && !handlers_.empty()) target = handlers_.front();
  }
  if (!target) return base::Fail("local: нет подключённых кластеров");
  return target->Handle(ctx, caller, method, params);
}

base::Result<LocalJson> MultiServerHandler::clusterInit(const base::Context& ctx,
                                                        const LocalCaller& caller,
                                                        const LocalJson& params) {
  std::string name = ArgText(params, "name");
  if (!ValidLocalName(name)) return base::Fail(InvalidInitName(name));
  if (Find(name)) return base::Failf("cluster init: кластер {} уже существует", base::Quote(name));
  if (!create_) return base::Fail("cluster init: демон не поддерживает создание профилей");
  auto seed = InitSeed(caller, params);
  if (std::string node = ArgText(params, "node_id"); !node.empty()) {
    if (!server::ValidName(node)) {
      return base::Failf("cluster init: node_id {} недопустим как имя узла", base::Quote(node));
    }
    seed["TARNVELLE_HUB_NAME"] = node;
  }
  if (auto it = seed.find("TARNVELLE_HUB_NAME");
      it != seed.end() && !it->second.empty() && !server::ValidName(it->second)) {
    return base::Failf("cluster init: TARNVELLE_HUB_NAME {} недопустим как имя узла",
                       base::Quote(it->second));
  }
  auto h = create_(name, "hub", seed);
  if (!h) return base::Fail(h.error());
  auto r = (*h)->Handle(ctx, caller, "cluster_init", params);
  if (!r && abort_) {
    // A retry of the same name must find no half-made cluster in its way.
    RemoveHandler(*h);
    abort_(name);
  }
  if (r) {
    // The first cluster of a daemon becomes its default at once, as it would at the next start.
    std::lock_guard lock(mu_);
    if (defName_.empty()) defName_ = name;
  }
  return r;
}

base::Result<LocalJson> MultiServerHandler::clusterJoin(const base::Context& ctx,
                                                        const LocalCaller& caller,
                                                        const LocalJson& params) {
  auto tok = InviteParam(params, "cluster_join", "cluster");
  if (!tok) return base::Fail(tok.error());
  if (Find(tok->Cluster)) {
    return base::Failf("cluster_join: кластер {} уже подключён", base::Quote(tok->Cluster));
  }
  if (!create_) return base::Fail("cluster_join: демон не поддерживает создание профилей");
  auto h = create_(tok->Cluster, "observer", {});
  if (!h) return base::Fail(h.error());
  auto r = (*h)->Handle(ctx, caller, "cluster_join", params);
  if (!r && abort_) {
    // A failed join leaves the node as it was: no profile of the cluster runs, and a directory
    // of an earlier membership is marked left again.
    RemoveHandler(*h);
    abort_(tok->Cluster);
  }
  return r;
}

base::Result<LocalJson> MultiServerHandler::clusterLeave(const LocalJson& params) {
  std::string name = ArgText(params, "name");
  if (name.empty()) return base::Fail("cluster_leave: нужен name");
  HubHandlerPtr h;
  std::string saved_def;
  {
    std::lock_guard lock(mu_);
    h = FindLocked(name);
    if (h) {
      saved_def = defName_;
      std::erase(handlers_, h);
      if (defName_ == h->cluster()) defName_.clear();
    }
  }
  if (leave_) {
    if (auto st = leave_(name); !st) {
      if (h) {
        std::lock_guard lock(mu_);
        if (std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end()) {
          handlers_.push_back(h);
        }
        defName_ = saved_def;
      }
      return base::Fail(st.error());
    }
  }
  return LocalJson{{"ok", true}, {"cluster", name}};
}

// --- Top router ----------------------------------------------------------------------------------

UnifiedHandler::UnifiedHandler(std::shared_ptr<MultiServerHandler> mh,
                               std::shared_ptr<AgentLocalHandler> agent)
    : mhp_(std::move(mh)), agentp_(std::move(agent)), mh_(*mhp_), agent_(*agentp_) {}

void UnifiedHandler::SetPublisher(const EventPublisher& publish) {
  for (const auto& h : mh_.Handlers()) h->SetPublisher(publish);
  agent_.SetPublisher(publish);
}

std::string UnifiedHandler::defName() const {
  std::string def;
  {
    std::lock_guard lock(mh_.registry());
    def = def_;
  }
  if (!def.empty()) {
    if (mh_.Find(def) || agent_.HasCluster(def)) return def;
    // The cluster removed this node, which tells no router: it is no default any more.
    dropDefault(def);
  }
  if (std::string d = mh_.defName(); !d.empty()) return d;
  return agent_.FirstCluster();
}

void UnifiedHandler::dropDefault(const std::string& name) const {
  std::lock_guard lock(mh_.registry());
  if (def_ == name) def_.clear();
}

base::Result<LocalJson> UnifiedHandler::Handle(const base::Context& ctx, const LocalCaller& caller,
                                               const std::string& method, const LocalJson& params) {
  if (method == "status") return status(params);
  if (method == "list_clusters") return listClusters(params);
  if (method == "set_default_cluster") return setDefault(params);
  // The daemon's own log and timings belong to no cluster: a node in none still answers them.
  if (auto report = NodeReport(method)) return *report;
  if (method == "peer_join" || method == "set_settings") {
    return agent_.Handle(ctx, caller, method, params);
  }
  if (method == "cluster_init" || method == "cluster_join") {
    return mh_.Handle(ctx, caller, method, params);
  }
  if (NodeExitMethod(method) && ArgText(params, "__cluster").empty()) {
    return agent_.Handle(ctx, caller, method, params);
  }
  if (method == "cluster_leave") {
    auto left = clusterLeave(ctx, caller, params);
    // The choice ends with the leave, before a cluster of the name can be joined again.
    if (left && left->is_object()) dropDefault(ArgText(*left, "cluster"));
    return left;
  }
  return select(ctx, caller, method, params);
}

base::Result<LocalJson> UnifiedHandler::clusterLeave(const base::Context& ctx,
                                                     const LocalCaller& caller,
                                                     const LocalJson& params) {
  std::string name = ArgText(params, "name");
  if (mh_.Find(name)) return mh_.Handle(ctx, caller, "cluster_leave", params);
  // A hub profile's server ID is only another name for it: a spoke cluster called so is meant
  // first, or leaving it would take the hub out of its own cluster instead.
  if (!name.empty() && !agent_.HasCluster(name)) {
    for (const auto& h : mh_.Handlers()) {
      if (h->RaftID() == name) {
        LocalJson p = params;
        p["name"] = h->cluster();
        return mh_.Handle(ctx, caller, "cluster_leave", p);
      }
    }
  }
  return agent_.Handle(ctx, caller, "cluster_leave", params);
}

base::Result<LocalJson> UnifiedHandler::select(const base::Context& ctx, const LocalCaller& caller,
                                               const std::string& method, const LocalJson& params) {
  std::string sel = ArgText(params, "__cluster");
  if (sel.empty()) sel = defName();
  if (auto h = mh_.Find(sel)) return h->Handle(ctx, caller, method, params);
  if (agent_.HasCluster(sel)) return agent_.Handle(ctx, caller, method, params);
  if (sel.empty()) {
    auto hubs = mh_.Handlers();
    if (!hubs.empty()) return hubs.front()->Handle(ctx, caller, method, params);
    if (!agent_.FirstCluster().empty()) return agent_.Handle(ctx, caller, method, params);
  }
  return base::Fail(NotConnected("local: ", sel));
}

base::Result<LocalJson> UnifiedHandler::status(const LocalJson& params) {
  // Each handler marks its entries by its own default, which names itself on a hub profile: only
  // this router knows which cluster is the node's default.
  const std::string def = defName();
  LocalJson list = LocalJson::array();
  auto add = [&](LocalJson e) {
    if (e.is_object()) e["default"] = e.value("name", "") == def;
    list.push_back(std::move(e));
  };
  for (const auto& h : mh_.Handlers()) {
    LocalJson full = h->statusFull();
    if (auto it = full.find("clusters"); it != full.end() && it->is_array()) {
      for (auto& e : *it) add(e);
    }
  }
  auto spoke = agent_.status(params);
  if (const LocalJson* c = ClustersOf(spoke)) {
    for (const auto& e : *c) add(e);
  }
  return LocalJson{{"clusters", std::move(list)}, {"default", def}};
}

base::Result<LocalJson> UnifiedHandler::listClusters(const LocalJson& params) {
  LocalJson names = LocalJson::array();
  auto hubs = mh_.listClusters();
  if (const LocalJson* c = ClustersOf(hubs)) {
    for (const auto& e : *c) names.push_back(e);
  }
  auto spoke = agent_.listClusters(params);
  if (const LocalJson* c = ClustersOf(spoke)) {
    for (const auto& e : *c) names.push_back(e);
  }
  return LocalJson{{"clusters", std::move(names)}, {"default", defName()}};
}

base::Result<LocalJson> UnifiedHandler::setDefault(const LocalJson& params) {
  std::string name = ArgText(params, "name");
  if (mh_.Find(name)) {
    {
      std::lock_guard lock(mh_.registry());
      def_ = name;
    }
    mh_.SetDefName(name);
    return LocalJson{{"ok", true}};
  }
  if (agent_.HasCluster(name)) {
    auto r = agent_.setDefault(params);
    if (!r) return base::Fail(r.error());
    std::lock_guard lock(mh_.registry());
    def_ = name;
    return LocalJson{{"ok", true}};
  }
  return base::Fail(NotConnected("set_default_cluster: ", name));
}

}  // namespace tarnvelle::api
