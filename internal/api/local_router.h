// Routing of local requests across the hub profiles and the node agent.
//
// Every request of the local socket goes to the top router (`UnifiedHandler`): it sends it to the
// hub profile or spoke cluster it names (or to the default), answers "status", "list_clusters"
// and "set_default_cluster" over both sides and the daemon's own reports ("log_info",
// "timers_info") with or without a cluster, and hands the management of hub profiles to the hub
// router (`MultiServerHandler`), which keeps the hub handlers, the default hub cluster and the
// daemon's profile creation and leaving operations.
//
// The handler lists and both defaults are read and changed only under the profile registry lock,
// which the serve command shares; it is held for the read or change alone, never across a call
// into a handler or a profile operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/local_hub.h"
#include "api/local_server.h"

namespace tarnvelle::api {

// The node agent's handler as the router sees it.
class AgentLocalHandler : public LocalHandler {
 public:
  virtual bool HasCluster(const std::string& name) const = 0;
  // The first registered spoke cluster; empty when none is.
  virtual std::string FirstCluster() const = 0;
  // {"clusters": [...], "default": ...}.
  virtual base::Result<LocalJson> status(const LocalJson& params) = 0;
  // {"clusters": [names], "default": ...}.
  virtual base::Result<LocalJson> listClusters(const LocalJson& params) = 0;
  virtual base::Result<LocalJson> setDefault(const LocalJson& params) = 0;
  virtual void SetPublisher(EventPublisher publish) = 0;
};

using HubHandlerPtr = std::shared_ptr<HubLocalHandler>;

class MultiServerHandler : public LocalHandler {
 public:
  // Makes and starts a new profile for a cluster ("hub" or "observer") with its seed settings.
  using CreateFn =
      std::function<base::Result<HubHandlerPtr>(const std::string& name, const std::string& role,
                                                const std::map<std::string, std::string>& seed)>;
  // Takes a profile down on request.
  using LeaveFn = std::function<base::Status(const std::string& name)>;
  // Takes a profile that `CreateFn` made just now down again and undoes what the creation made.
  using AbortFn = std::function<void(const std::string& name)>;

  // `registry` is the serve command's profile registry lock.
  MultiServerHandler(std::shared_ptr<std::mutex> registry, std::vector<HubHandlerPtr> handlers,
                     CreateFn create, LeaveFn leave, AbortFn abort);

  base::Result<LocalJson> Handle(const base::Context& ctx, const LocalCaller& caller,
                                 const std::string& method, const LocalJson& params) override;

  // Appends `h` unless it is in the list already.
  void AddHandler(const HubHandlerPtr& h);
  // Removes every occurrence of `h`; a default naming its cluster is cleared.
  void RemoveHandler(const HubHandlerPtr& h);
  std::vector<HubHandlerPtr> Handlers() const;
  // The first handler matching `name`; null when none does.
  HubHandlerPtr Find(const std::string& name) const;

  std::string defName() const;
  void SetDefName(std::string name);
  std::mutex& registry() const { return *registry_; }

  base::Result<LocalJson> listClusters() const;
  base::Result<LocalJson> status() const;

 private:
  HubHandlerPtr FindLocked(const std::string& name) const;
  base::Result<LocalJson> clusterInit(const base::Context& ctx, const LocalCaller& caller,
                                      const LocalJson& params);
  base::Result<LocalJson> clusterJoin(const base::Context& ctx, const LocalCaller& caller,
                                      const LocalJson& params);
  base::Result<LocalJson> clusterLeave(const LocalJson& params);

  const std::shared_ptr<std::mutex> registry_;
  std::mutex& mu_;
  std::vector<HubHandlerPtr> handlers_;  // guarded by mu_
  std::string defName_;                  // guarded by mu_
  const CreateFn create_;
  const LeaveFn leave_;
  const AbortFn abort_;
};

class UnifiedHandler : public LocalHandler {
 public:
  UnifiedHandler(std::shared_ptr<MultiServerHandler> mh, std::shared_ptr<AgentLocalHandler> agent);

  base::Result<LocalJson> Handle(const base::Context& ctx, const LocalCaller& caller,
                                 const std::string& method, const LocalJson& params) override;

  // Gives `publish` to every hub handler present now and to the agent handler.
  void SetPublisher(const EventPublisher& publish);

  // The effective default: the own default while the node is still in that cluster, else the
  // hub router's, else the agent's first cluster, else empty.
  std::string defName() const;

 private:
  base::Result<LocalJson> status(const LocalJson& params);
  base::Result<LocalJson> listClusters(const LocalJson& params);
  base::Result<LocalJson> setDefault(const LocalJson& params);
  base::Result<LocalJson> clusterLeave(const base::Context& ctx, const LocalCaller& caller,
                                       const LocalJson& params);
  // Clears the own default when it names `name`.
  void dropDefault(const std::string& name) const;
  base::Result<LocalJson> select(const base::Context& ctx, const LocalCaller& caller,
                                 const std::string& method, const LocalJson& params);

  const std::shared_ptr<MultiServerHandler> mhp_;
  const std::shared_ptr<AgentLocalHandler> agentp_;
  MultiServerHandler& mh_;
  AgentLocalHandler& agent_;
  mutable std::string def_;  // guarded by the hub router's registry lock
};

}  // namespace tarnvelle::api
