// The hub agent of one hub profile: it makes the hub's data plane follow the cluster state. Every
// pass asks the topology generator for the hub's desired interfaces (the obfuscated one and its
// plain twin), applies each one whose ETag changed to a data-plane back end and to the host
// (address, routes), switches exit NAT and relay forwarding per interface, writes the hub's own
// status row and one row per peer, and keeps the cluster DNS zone served on the hub's tunnel
// address. Beside the passes a sampler feeds the throughput tracker every second, and the
// exit-chain engine checks its legs' next hops every second.
//
// Life: `Start` once per profile, with the profile's context and wait group; every task ends when
// that context is cancelled. `CloseAll`, called by the profile's stop after its tasks ended,
// takes down what the agent set up: NAT, relay forwarding and every back end with its interface.
//
// Thread safety: `State` guards its maps with its own mutex and never calls a back end while
// holding it; only the pass task makes back ends and records ETags. Back ends serialise their own
// operations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chain/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "base/waitgroup.h"
#include "dataplane/datapath.h"
#include "dataplane/keys.h"
#include "dataplane/routes.h"
#include "db/db.h"
#include "tarnvelle/v1/tarnvelle.pb.h"
#include "topo/generator.h"

namespace tarnvelle::api {
class Server;
}  // namespace tarnvelle::api

namespace tarnvelle::hubagent {

// The hub's exit-chain engine (multi-hop exits), built at start (`Options::newChainEngine`).
using ChainEngine = agent::chain::ChainEngine;
using ChainEngineConfig = agent::chain::ChainEngineConfig;

using DatapathFactory = std::function<base::Result<std::shared_ptr<dataplane::Datapath>>(
    std::string_view kind, std::string_view iface)>;

// What the profile gives its agent; fixed for the agent's life.
struct Params {
  base::Context ctx = base::Context::Background();
  std::shared_ptr<base::WaitGroup> wg;
  std::shared_ptr<db::DB> db;
  std::shared_ptr<topo::Generator> g;
  std::shared_ptr<api::Server> srv;  // may be null: every step that needs it is skipped
  std::string cluster;
  std::string hubName;
  std::string dir;    // the profile directory, holding "wg.key" and "wg-leg.key"
  std::string hubIP;  // the hub's public address
  std::string kind;   // the resolved data-plane kind ("userspace", "amneziawg", "korvalink")
};

// Seams of the agent; the defaults are the daemon's own.
struct Options {
  std::chrono::milliseconds period{10000};  // from the end of one pass to the next
  std::chrono::milliseconds ratePeriod{1000};
  DatapathFactory newDatapath;            // empty: dataplane::New
  dataplane::RouteOps* routes = nullptr;  // null: the process-wide route operations
  // Builds the exit-chain engine at start; empty: the engine of agent/chain.
  std::function<std::unique_ptr<ChainEngine>(const ChainEngineConfig&)> newChainEngine;
};

// The agent state of one hub profile (see the top of this file for its locking).
class State {
 public:
  std::shared_ptr<dataplane::Datapath> Dp(const std::string& iface) const;
  void SetDP(const std::string& iface, std::shared_ptr<dataplane::Datapath> dp);
  std::vector<std::string> Ifaces() const;
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> All() const;
  std::string Etag(const std::string& iface) const;
  void SetEtag(const std::string& iface, const std::string& etag);

  // What the host holds for one interface since its last apply: the address and the routes.
  struct HostState {
    std::string addr;
    std::set<std::string> routes;
  };
  HostState Host(const std::string& iface) const;
  void SetHost(const std::string& iface, HostState h);

  void SetChain(std::shared_ptr<ChainEngine> c);
  std::shared_ptr<ChainEngine> Chain() const;
  void SetLegPub(std::string k);
  std::string LegPub() const;

  // Remembers that exit NAT or relay forwarding was switched for the interface, so that
  // `CloseAll` switches it off even when its back end never came up.
  void SwitchedNAT(const std::string& iface);

  // Closes the chain engine, then per interface exit NAT off, relay forwarding off and the back
  // end closed; empties the maps. Safe to repeat.
  void CloseAll();

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> dps_;
  std::map<std::string, std::string> etags_;
  std::map<std::string, HostState> host_;
  std::set<std::string> switched_;
  std::shared_ptr<ChainEngine> chain_;
  std::string legPub_;
};

class Agent {
 public:
  explicit Agent(Options o = {});

  // Loads the keys and starts the passes and the sampler; at most once, later calls do nothing.
  // A key file that can be neither read nor made ends the process.
  void Start(const Params& p);
  State& state() { return state_; }
  void CloseAll() { state_.CloseAll(); }

  // One pass; `Start`'s task runs it. Exposed for tests.
  void Pass();
  // Applies one desired configuration when its ETag differs from the applied one.
  base::Status SyncOnce(const topo::DesiredConfig& want);
  // One status row per peer of the interface.
  void PublishStatus(const std::string& iface);
  // Whether this hub can carry exit chains: the cluster allows them and every back end honours
  // trusted sources.
  bool ChainsCapable();

 private:
  dataplane::RouteOps& Routes();
  void RateLoop();
  // The chain engine (chain.cpp): made at start, ticked every second, reconciled by each pass.
  void StartChain(const dataplane::WGKeypair& leg);
  void ChainLivenessLoop();
  void ChainPass(const std::vector<topo::DesiredConfig>& want);
  std::optional<agent::chain::ChainHop> ChainHopOf(const std::string& name);
  std::optional<dataplane::ObfuscationParams> ChainObfs();
  void ApplyHost(const topo::DesiredConfig& want, const std::string& addr);

  Options o_;
  Params p_;
  dataplane::WGKeypair kp_{};
  bool haveKey_ = false;
  std::once_flag once_;
  State state_;
};

// The profile key of the DNS server of a hub: cluster, "/", hub name.
std::string DnsKey(const std::string& cluster, const std::string& hub);
// Makes sure the profile's DNS server listens on the hub's current tunnel address (never on
// any other) and serves the current zone.
void HubDnsTick(const base::Context& ctx, db::DB& db, const topo::Generator& g,
                const std::string& cluster, const std::string& hub);
// Closes and forgets the server of a profile key; the empty key does nothing.
void HubDnsCloseKey(const std::string& key);
// The address the server of a key listens on; empty when there is none.
std::string HubDnsAddr(const std::string& key);

}  // namespace tarnvelle::hubagent
