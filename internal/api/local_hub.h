// The local handler of one hub or observer profile.
//
// The router hands it the local requests that name the profile's cluster (or fall to it as the
// default). It answers the hub-side methods, refuses those only a spoke can serve, and runs
// administrative operations ("forward_admin") through the dispatch table here or on the cluster's
// Raft leader. Many requests run on one handler at once; the cluster name that "cluster_init"
// replaces is guarded by its own mutex, the hooks are set before the handler is reachable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_forms.h"
#include "api/invite.h"
#include "api/local_server.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnvelle::api {

class Server;

// A cluster this daemon takes part in, and its role there.
struct ClusterRef {
  std::string Name;
  std::string Role;
};

// Local parameters are read as administrative arguments are (ArgText, ArgInt): a text counts
// only when it is text, a number only when it is a number, truncated toward zero.

// The invite token of a "<method>" request ("token"), which must be of `kind`: "<method>: нужен
// token", the token's own parse error, or "<method>: токен не <kind>-инвайт (kind=%q)".
base::Result<Token> InviteParam(const LocalJson& params, std::string_view method,
                                std::string_view kind);

// The answers to "log_info" and "timers_info", which every side gives alike; none for another
// method.
std::optional<LocalJson> NodeReport(std::string_view method);

// The one rule for cluster names and node names that come from the socket: 1 to 63 characters,
// lowercase Latin letters, digits and "-", not beginning with "-".
bool ValidLocalName(std::string_view name);
// "cluster init: имя %q невалидно (DNS-label [a-z0-9][a-z0-9-]* ≤63)".
base::Error InvalidInitName(std::string_view name);

// The seed settings of a new cluster from a "cluster_init" request: the text of
// "cluster_config_text" read as a KEY=VALUE file; else, only for a superuser caller, the file at
// the path "cluster_config" (the daemon never opens a path an ordinary user names). An unreadable
// file or an empty text gives an empty map.
std::map<std::string, std::string> InitSeed(const LocalCaller& caller, const LocalJson& params);

using EventPublisher = std::function<void(const std::string& event, const LocalJson& data)>;

// A handler's event publisher, set by the router at any time and read by requests.
class PublisherCell {
 public:
  void Set(EventPublisher publish) {
    std::lock_guard lock(mu_);
    publish_ = std::move(publish);
  }
  EventPublisher Get() const {
    std::lock_guard lock(mu_);
    return publish_;
  }

 private:
  mutable std::mutex mu_;  // guards publish_
  EventPublisher publish_;
};

// The hooks of ping and speed test, alike on a hub profile and on the node agent.
using PingHook = std::function<base::Result<LocalJson>(
    const std::string& cluster, const std::string& name, int64_t count, int64_t wait)>;
using SpeedtestHook = std::function<base::Result<LocalJson>(
    const std::string& cluster, const std::string& name, const LocalJson& params)>;

class HubLocalHandler : public LocalHandler {
 public:
  // The profile's hooks; each may be absent, and the methods that need one then say that the
  // daemon does not support them.
  struct Hooks {
    std::function<base::Result<std::string>(const base::Context&, const Token&)> ClusterJoin;
    PingHook Ping;
    SpeedtestHook Speedtest;
    std::function<base::Result<LocalJson>(const std::string& kind, const LocalJson& params)> Diag;
    // Makes this profile the first member of a new cluster (the hub service's bootstrap);
    // absent: a profile without a Raft node has nothing to bootstrap, one with a Raft node cannot
    // be bootstrapped.
    std::function<base::Status(const std::string& name,
                               const std::map<std::string, std::string>& seed)>
        Bootstrap;
    // The hub's current role in its cluster; absent: the role given at creation. A join that
    // turns an observer into a hub changes it.
    std::function<std::string()> Role;
  };

  // `cluster` names the profile's cluster, `role` the hub's role in it.
  HubLocalHandler(std::shared_ptr<Server> srv, std::string cluster, std::string role,
                  Hooks hooks = {});

  void SetPublisher(EventPublisher publish);

  // The profile's cluster references (one entry).
  std::vector<ClusterRef> Clusters() const;
  // The cluster name given at creation; events carry it.
  const std::string& cluster() const { return cluster_; }
  // The cluster name used for hooks and status; "cluster_init" replaces it.
  std::string defName() const;
  // Whether this handler serves the cluster `name`: its cluster name, or its first reference's.
  bool Matches(std::string_view name) const;
  // The Raft server identity of the profile's node; empty without Raft.
  std::string RaftID() const;
  Server& server() const { return *srv_; }

  base::Result<LocalJson> Handle(const base::Context& ctx, const LocalCaller& caller,
                                 const std::string& method, const LocalJson& params) override;

  // {"clusters": [{name, role, default, master, hubs, enabled}], "default": defName}.
  LocalJson statusFull() const;

 private:
  base::Result<LocalJson> authSet(const LocalCaller& caller, const LocalJson& params);
  base::Result<LocalJson> clusterInit(const LocalCaller& caller, const LocalJson& params);
  base::Result<LocalJson> clusterJoin(const base::Context& ctx, const LocalJson& params);
  base::Result<LocalJson> forwardAdmin(const base::Context& ctx, const LocalJson& params);

  std::shared_ptr<Server> srv_;
  const std::string cluster_;
  const Hooks hooks_;

  mutable std::mutex mu_;  // guards clusters_, defName_
  std::vector<ClusterRef> clusters_;
  std::string defName_;
  PublisherCell publish_;
};

}  // namespace tarnvelle::api
