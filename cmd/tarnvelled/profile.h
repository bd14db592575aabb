// A running server profile: one cluster's hub or observer inside the daemon.
//
// `ServeProfile` turns a profile directory into a running profile: it opens the state store,
// records the administrator pin, fixes the hub's interface pair and ports, makes sure the hub's
// own rows exist, builds the topology generator and the hub service object, starts the periodic
// tasks, takes the host firewall openings, starts the Raft member when the profile is clustered,
// then a hub's agent, and fills the hooks of the profile's local handler. It returns the runtime
// record; the caller registers `srv` with the gRPC front and `handler` with the local router, and
// later calls `Stop` and `RemoveFirewall`.
//
// Parts that live elsewhere in the daemon and may be absent from a build (the hub agent with its
// data paths, the host firewall, the data-plane selection, ping, speed test and diagnostics, the
// cluster-wide setting ticks) reach the profile through the narrow interfaces of `ProfileDeps`.
// A profile started without one of them runs without it and says so in one info line.
//
// Ownership: the store, the generator and the service object are shared by the record, the
// profile's tasks and whoever holds `srv` (the gRPC front); the store is closed by `Stop` once
// every task has ended, else by the last holder, never under a task that still runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/front.h"
#include "api/invite.h"
#include "api/local_server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/waitgroup.h"
#include "cluster/node.h"
#include "db/db.h"
#include "pki/identity.h"
#include "server/profile.h"
#include "topo/generator.h"

namespace tarnvelle::api {
class RaftMember;
class Server;
}  // namespace tarnvelle::api

namespace tarnvelle::daemon {

class ServeRuntime;

// Options of one profile start; each profile gets its own copy.
struct ServeOpts {
  std::string hubName;
  std::string hubIP;
  std::string subnet;  // CIDR of a new cluster's VPN
  std::string domain;
  int64_t hubPortBase = 51830;
  std::string role;        // "", "hub" (cluster init) or "observer" (cluster join)
  std::string listen;      // gRPC listen address
  std::string socket;      // local control socket path
  std::string raftListen;  // empty: no Raft
  std::string dataplaneKind;
  std::chrono::nanoseconds poll = std::chrono::seconds(10);
  api::RateLimitOptions rateLimit;
};

// The periods of a profile's tasks; tests shorten them.
struct ProfilePeriods {
  std::chrono::milliseconds clusterConfig{5000};
  std::chrono::milliseconds chainReconcile{2000};
  std::chrono::milliseconds membership{10000};
  std::chrono::milliseconds observerHeartbeat{10000};
  std::chrono::milliseconds observerHandover{5000};
  std::chrono::milliseconds selfWatch{10000};
  std::chrono::milliseconds epochRetry{5000};
  std::chrono::milliseconds stopWait{15000};  // bound of `Stop`'s wait for the tasks
  // Membership delays of the hub service and the Raft member's timing.
  std::chrono::seconds promoteDelay{15};
  std::chrono::seconds stageWindow{60};
  // The Raft member's timing, in the library's terms (see `cluster::RaftConfig`).
  std::chrono::milliseconds raftHeartbeat{100};
  std::chrono::milliseconds raftElection{1000};

  // The periods and delays of the profile's tasks times `factor` (0 < factor ≤ 1), so that a test
  // network of real daemons forms and reacts within seconds; Raft's own timing and the stop bound
  // keep their values. Any other factor leaves everything as it is.
  ProfilePeriods Scaled(double factor) const;
  // The factor of TARNVELLE_PERIOD_SCALE (a decimal number); 1 when unset or unreadable.
  static double ScaleFromEnv();
};

// The hub agent's state of one profile: its data paths, chain engine and exit NAT.
class HubAgentState {
 public:
  virtual ~HubAgentState() = default;
  // Starts the hub agent's tasks on the record's context and wait group; called at most once.
  virtual void Start(ServeRuntime& rt, const std::string& kind) = 0;
  // Closes the chain engine, exit NAT, relay forwarding and every data path; safe to repeat.
  virtual void CloseAll() = 0;
};

// The host firewall as the profile uses it. Keys name one opening each; an empty key means that
// nothing was opened.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual std::string Allow(int port, const std::string& proto) = 0;
  virtual std::string AllowOnIface(const std::string& iface, int port,
                                   const std::string& proto) = 0;
  virtual void Release(const std::string& key) = 0;
  // Redirects UDP `altPort` to `toPort` (the obfuscated port) and removes it again.
  virtual base::Status EnableAltPortRedirect(int altPort, int toPort) = 0;
  virtual void DisableAltPortRedirect(int altPort) = 0;
};

// Ping, speed test and diagnostics of a hub, run by the profile's hooks.
class HubTools {
 public:
  virtual ~HubTools() = default;
  virtual base::Result<api::LocalJson> Ping(ServeRuntime& rt, const std::string& target, int count,
                                            std::chrono::milliseconds wait) = 0;
  virtual base::Result<api::LocalJson> Speedtest(ServeRuntime& rt, const std::string& target,
                                                 const api::LocalJson& params) = 0;
  virtual base::Result<api::LocalJson> Diag(ServeRuntime& rt, const std::string& kind,
                                            const api::LocalJson& config) = 0;
};

// The cluster's periodic work; each absent entry is the hub service's own operation.
struct ClusterTicks {
  std::function<base::Status(db::DB&, api::Server&)> clusterConfig;
  std::function<base::Status(db::DB&, api::Server&)> obfuscation;
  // The leader's voting-set reconciliation, after each membership heartbeat.
  std::function<void(api::Server&)> votingSet;
  // Asks the leader whether it removed this node (the self-watch's check every sixth beat).
  std::function<base::Result<bool>(const base::Context&, api::Server&)> selfRemovedByLeader;
};

// Where the node name and the public address come from; tests give their own.
struct HostSource {
  // The host name; empty when it cannot be read.
  std::function<std::string()> hostName;
  // The source address of the default route; empty when there is none.
  std::function<std::string()> defaultRouteAddr;
  struct Iface {
    std::string name;
    bool loopback = false;
    bool pointToPoint = false;
    std::vector<std::string> addrs;  // prefix notation, "10.0.0.5/24"
  };
  std::function<std::vector<Iface>()> interfaces;
  // The system's own sources.
  static HostSource System();
};

struct ProfileDeps {
  // Makes the hub agent state of one profile; absent: no hub agent.
  std::function<std::shared_ptr<HubAgentState>()> newHubAgent;
  std::shared_ptr<Firewall> firewall;  // absent: no openings
  std::shared_ptr<HubTools> tools;     // absent: ping, speed test and diagnostics refuse
  // Module selection's resolution of the data-plane option; absent: "auto" and "" give
  // "userspace", any other value is kept.
  std::function<std::string(const std::string&)> resolveDataplane;
  ClusterTicks ticks;
  HostSource host = HostSource::System();
  ProfilePeriods periods;
  // Builds the profile's local handler from the started record (the hooks and cluster entry are
  // set by then); absent: the record has no handler.
  std::function<std::shared_ptr<api::LocalHandler>(ServeRuntime&)> makeHandler;
  // Closes the hub's split-DNS server registered under a key; absent: nothing to close.
  std::function<void(const std::string& key)> hubDnsCloseKey;
};

// The hooks of the profile's local handler.
struct ProfileHooks {
  // Sends the join request of a cluster invite; returns the member ID. Absent without Raft.
  std::function<base::Result<std::string>(const base::Context&, const api::Token&)> ClusterJoin;
  std::function<base::Result<api::LocalJson>(const std::string& cluster, const std::string& target,
                                             int count, std::chrono::milliseconds wait)>
      Ping;
  std::function<base::Result<api::LocalJson>(const std::string& cluster, const std::string& target,
                                             const api::LocalJson& params)>
      Speedtest;
  std::function<base::Result<api::LocalJson>(const std::string& kind, const api::LocalJson& params)>
      Diag;
};

// What one running profile owns. Made by `ServeProfile`, never restarted: a profile that comes
// back gets a new record. The fields are set before the record is returned and not changed
// afterwards, except through the accessors below, which are safe from any thread.
class ServeRuntime : public std::enable_shared_from_this<ServeRuntime> {
 public:
  ~ServeRuntime();

  server::Profile p;
  std::shared_ptr<db::DB> dbp;
  std::shared_ptr<const pki::Identity> id;
  std::shared_ptr<topo::Generator> g;
  std::shared_ptr<api::Server> srv;  // keeps dbp and g alive while held
  std::shared_ptr<api::LocalHandler> handler;
  base::Context ctx = base::Context::Background();  // the profile's; cancelled by Stop
  // The Raft member (node, transport and stream layer); absent without Raft.
  std::shared_ptr<api::RaftMember> raft;
  std::shared_ptr<base::WaitGroup> wg = std::make_shared<base::WaitGroup>();
  std::chrono::milliseconds stopWait{0};  // 0 or less: 15 s
  std::string hubDNSKey;
  std::function<void()> selfRemove;  // armed by the caller right after the start
  ProfileHooks hooks;
  ServeOpts opts;
  ProfileDeps deps;
  std::string clusterName;  // the profile name, else "cluster.name", else the hub name
  std::string iface;        // obfuscated interface; its plain twin has the next index
  int plainPort = 0;
  int obfsPort = 0;

  // The hub's own node row, the data-plane kind ("control-plane" for an observer) and the role
  // of the handler's cluster entry. A join that turns an observer into a hub changes all three.
  db::Node Hub() const;
  std::string Kind() const;
  std::string ClusterRole() const;
  void SetHub(db::Node hub, std::string kind);

  // The hub agent state, made on the first call; null when the build has no hub agent.
  std::shared_ptr<HubAgentState> HubState();
  // The firewall keys and the alternative port taken so far.
  std::vector<std::string> FwKeys() const;
  int AltPort() const;

  // Runs `task` on the profile's wait group; it must end when `ctx` is cancelled.
  void Go(std::function<void()> task);

  // Closes the Raft node, the transport and the stream layer; safe to repeat.
  void ShutdownRaft();
  // Cancels the context, waits for the tasks at most the limit, closes the hub agent state, the
  // split-DNS server, Raft and the store. Releases no opening and touches no file. Safe to repeat.
  // Never call it from a task of the profile's own wait group.
  void Stop();
  // Releases every firewall opening and the alternative-port redirect; safe to repeat.
  void RemoveFirewall();

  // Registers the server on the gRPC front, under the cluster name it has now.
  void AddToFront(api::MultiServer& front);
  // Takes the entry out under the name it was registered with: the stored cluster name may
  // differ from the profile's, or be unreadable once the store closed.
  void RemoveFromFront(api::MultiServer& front);

  // Used by the start.
  void AddFwKey(std::string key);
  void SetAltPort(int port);

 private:
  mutable std::mutex mu_;  // guards hub_, kind_, fwKeys_, altPort_ and frontKey_
  db::Node hub_;
  std::string kind_;
  std::vector<std::string> fwKeys_;
  int altPort_ = 0;
  std::optional<std::string> frontKey_;  // the front entry's name while registered
  std::once_flag hsOnce_;                // hs_ is set once under it and never replaced
  std::shared_ptr<HubAgentState> hs_;
  std::once_flag agentOnce_;
  std::once_flag raftOnce_;

  friend void StartHubAgent(ServeRuntime& rt, const std::string& kind);
};

// Starts the record's hub agent with `kind`, at most once per record.
void StartHubAgent(ServeRuntime& rt, const std::string& kind);

// Starts one profile (see the top of this file). On failure everything the start opened is
// released (tasks ended, openings released, store closed) and the error returned.
base::Result<std::shared_ptr<ServeRuntime>> ServeProfile(const base::Context& parent,
                                                         const server::Profile& p,
                                                         std::shared_ptr<const pki::Identity> id,
                                                         const ServeOpts& opts,
                                                         ProfileDeps deps = {});

// Waits for `wg` at most `limit`; true when it finished in time. A limit of 0 or less waits
// without bound.
bool WaitTimeout(const std::shared_ptr<base::WaitGroup>& wg, std::chrono::milliseconds limit);

// The node name from a host name: lower case, cut at the first "." after the first character,
// only "a"-"z", "0"-"9" and inner "-", at most 63 characters; may be empty.
std::string SanitizeNodeName(std::string_view host);
std::string DetectNodeName(const HostSource& src);
// The default-route source address when it is global unicast IPv4, else the first such address
// of the interface scan, else empty.
std::string DetectPublicIP(const HostSource& src);
// The first global unicast IPv4 address of `addrs` (plain or IPv4-mapped), dotted; empty if none.
std::string FirstGlobalUnicast(const std::vector<std::string>& addrs);

// The advertised Raft address: the public IP (or "127.0.0.1") with the port of `raftListen`.
std::string PublicEp(const std::string& publicIP, const std::string& raftListen);
// The host of a member endpoint; an endpoint without a port comes back unchanged.
std::string RaftHost(const std::string& endpoint);

}  // namespace tarnvelle::daemon
