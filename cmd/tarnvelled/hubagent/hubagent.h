// The hub agent of one hub profile: it makes the hub's data plane follow the cluster state. Every
// pass asks the topology generator for the hub's desired interfaces (the obfuscated one and its
// plain twin), applies each one whose ETag changed to a data-plane back end and to the host
// (address, routes), puts back what the host lost of the latter once the host's change count
// moved, switches exit NAT and relay forwarding per interface, writes the hub's own
// status row and one row per peer, and keeps the cluster DNS zone served on the hub's tunnel
// address, learns spokes' observed endpoints and tidies the node records (stale candidates,
// removed nodes). Beside the passes a sampler feeds the throughput tracker every second, a probe
// monitor watches every peer inside the tunnel (korvalink only), an exit hub probes its internet
// uplink, and the exit-chain engine checks its legs' next hops every second.
//
// A pass also comes early once the replicated state changed: at once when this profile wrote the
// change or, with Raft, when another member's reached this member's store.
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chain/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/waitgroup.h"
#include "dataplane/datapath.h"
#include "dataplane/keys.h"
#include "dataplane/routes.h"
#include "db/db.h"
#include "tarnvelle/v1/tarnvelle.pb.h"
#include "topo/generator.h"
#include "uplink/probe.h"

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

class State;

// --- The in-tunnel probe monitor -----------------------------------------------------------------

// What the monitor knows of one peer of one hub interface.
struct BFDPeer {
  int64_t rttNs = 0;   // last round-trip time the back end reported
  uint32_t loss = 0;   // loss counter the back end reported
  int64_t lastOK = 0;  // Unix seconds of the last answered probe; 0 = never
  bool alive = false;  // the last pass's verdict
  bool sawReply = false;
};

struct BFDRow {
  std::string iface;
  std::string pub;
  BFDPeer peer;
};

// The monitor's table of one hub profile: one entry per interface and peer ever seen in the back
// end's probe statistics, kept for the profile's life. A pass holds the lock for writing for its
// whole duration, back-end calls included; snapshots read under it.
class BFDTable {
 public:
  // A copy of the whole table, in interface and then key order.
  std::vector<BFDRow> Snapshot() const;

  // One pass at `nowNs` (Unix nanoseconds): reads every back end's probe statistics, judges each
  // peer by the answers to earlier passes' probes and sends the next probe. Returns the wait
  // before the next pass: 60 s on a back end other than korvalink, 1 s while the monitor is
  // switched off, else the probe interval.
  std::chrono::milliseconds Tick(const base::Context& ctx, db::DB& db, const State& st,
                                 std::string_view kind, int64_t nowNs);

 private:
  mutable std::shared_mutex mu_;  // guards the two fields below
  std::map<std::string, std::map<std::string, BFDPeer>> peers_;
  bool errWarned_ = false;  // a statistics error was logged at warning since the last success
};

// The agent state of one hub profile (see the top of this file for its locking).
class State {
 public:
  std::shared_ptr<dataplane::Datapath> Dp(const std::string& iface) const;
  // False once `CloseAll` began: the back end is not kept, and the caller closes it.
  bool SetDP(const std::string& iface, std::shared_ptr<dataplane::Datapath> dp);
  std::vector<std::string> Ifaces() const;
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> All() const;
  std::string Etag(const std::string& iface) const;
  void SetEtag(const std::string& iface, const std::string& etag);

  // The routes the last apply put on the host for one interface.
  struct HostState {
    std::set<std::string> routes;
  };
  HostState Host(const std::string& iface) const;
  void SetHost(const std::string& iface, HostState h);

  void SetChain(std::shared_ptr<ChainEngine> c);
  std::shared_ptr<ChainEngine> Chain() const;
  void SetLegPub(std::string k);
  std::string LegPub() const;

  // Runs `on`, which switches exit NAT or relay forwarding of the interface, and remembers the
  // interface, so that `CloseAll` switches it off even when its back end never came up. Once
  // `CloseAll` began, `on` is not run; a close waits for a switch under way, so nothing it
  // switched on outlives the close.
  void SwitchNAT(const std::string& iface, const std::function<void()>& on);

  // Closes the chain engine, then per interface exit NAT off, relay forwarding off and the back
  // end closed; empties the maps. From then on the state keeps no new back end and switches
  // nothing on. Safe to repeat.
  void CloseAll();

  // The probe monitor's table; it has its own lock and outlives `CloseAll`.
  BFDTable& Bfd() { return bfd_; }
  const BFDTable& Bfd() const { return bfd_; }

 private:
  std::mutex switchMu_;    // held across a switch of NAT or forwarding; taken before `mu_`
  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;    // `CloseAll` began
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> dps_;
  std::map<std::string, std::string> etags_;
  std::map<std::string, HostState> host_;
  std::set<std::string> switched_;
  std::shared_ptr<ChainEngine> chain_;
  std::string legPub_;
  BFDTable bfd_;
};

// --- The uplink probe of an exit hub
// --------------------------------------------------------------

// The debounced verdict of one hub profile: it starts reachable and flips only after k
// consecutive opposite results.
class UplinkState {
 public:
  struct Change {
    bool changed = false;
    bool ok = true;  // the verdict after the result
  };
  Change Record(bool probeOK, int k);

 private:
  std::mutex mu_;  // guards the three fields below
  bool ok_ = true;
  int okRuns_ = 0;
  int badRuns_ = 0;
};

// One uplink pass: an exit hub probes the configured address and publishes the debounced
// verdict on the service object; any other hub neither probes nor publishes. Returns the wait
// before the next pass (the probe interval).
std::chrono::seconds UplinkTick(db::DB& db, api::Server& srv, const std::string& hub,
                                UplinkState& st);

// A cluster-level value on a hub: the replicated setting, else the environment or the server
// configuration files, else the table's default ("" for a key outside the table).
std::string ClusterValue(db::DB& db, std::string_view key);
// The same as an integer; text that is no integer counts as 0.
int64_t ClusterInt(db::DB& db, std::string_view key);

// --- Observed endpoints and node clean-up
// ----------------------------------------------------------

// When a spoke's observed host may be pushed again, per interface, spoke and host: shared by the
// hub profiles of the process. Entries whose time has passed are forgotten.
class ObservedFeed {
 public:
  static ObservedFeed& Default();
  // True when `key` may be pushed at `now` (Unix seconds); it then may not again for 60 s.
  bool Take(const std::string& key, int64_t now);
  size_t Size() const;

 private:
  mutable std::mutex mu_;                 // guards until_
  std::map<std::string, int64_t> until_;  // key → the first second it may be pushed again
};

// The candidates without the ones the observed endpoint replaces (those on the hub's own address
// or on the observed host), with the observed endpoint last.
std::vector<std::string> MergeObservedCand(const std::vector<std::string>& cands,
                                           const std::string& hubIP, const std::string& observed);

// The staleness limit of a spoke's candidates: TARNVELLE_STALE_NODE_S when it is a positive
// integer, else 300 s.
int64_t StaleCandsAfterS();
// Node name → Unix seconds of its own status row ("node:" + name); absent when it has none.
std::map<std::string, int64_t> LastSeen(db::DB& db);
// Spokes with candidates whose own status row is missing or older than the limit at `now`.
std::vector<std::string> StaleCandNodes(db::DB& db, int64_t now);
void CleanupStaleCands(db::DB& db, api::Server& srv, int64_t now);
// When this hub first saw each node marked removed: a node that has not reported since its
// removal still gets the quiet time to hear of it before its record goes.
using RemovedSince = std::map<std::string, int64_t>;
// Deletes removed nodes that stopped reporting: through the replicated log on the leader (or
// directly on a hub without Raft; `srv` null means that too), with their status rows.
void CleanupRemovedNodes(db::DB& db, api::Server* srv, int64_t now, RemovedSince& since);
// Learns where the spokes of every hub interface really are and offers it as their last
// candidate, once per interface, spoke and host a minute.
void HubObservedPush(const base::Context& ctx, db::DB& db, api::Server& srv,
                     const std::string& hubIP, const State& st, int64_t now);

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
  // Applies one desired configuration when its ETag differs from the applied one; else puts back
  // what the host lost of its address and routes once the host changed.
  base::Status SyncOnce(const topo::DesiredConfig& want);
  // One status row per peer of each interface, and the hub's own row.
  void PublishStatus();
  // Whether this hub can carry exit chains: the cluster allows them and every back end honours
  // trusted sources.
  bool ChainsCapable();
  // A node as the chain engine's next hop; none without a record or a WireGuard key.
  std::optional<agent::chain::ChainHop> ChainHopOf(const std::string& name);

 private:
  dataplane::RouteOps& Routes();
  // Every `ratePeriod` the throughput samples; every second the chain legs' liveness.
  void TickLoop();
  // The replicated change token of the profile's store; empty when it cannot be read.
  std::string Token() const;
  // Waits the period, returning early (true) once the state changed; false when `ctx` ended.
  bool WaitPeriodOrChange(const base::Context& ctx) const;
  void BFDLoop();
  void UplinkLoop();
  // The chain engine (chain.cpp): made at start, ticked every second, reconciled by each pass.
  void StartChain(const dataplane::WGKeypair& leg);
  void ChainLiveness();
  void ChainPass(const std::vector<topo::DesiredConfig>& want);
  std::optional<dataplane::ObfuscationParams> ChainObfs();
  void ApplyHost(const topo::DesiredConfig& want, const std::string& addr);
  // Puts back what the host lost of an applied interface's address and routes, when the host's
  // change count moved since they were last put in place.
  void RecheckHost(const topo::DesiredConfig& want);

  Options o_;
  Params p_;
  RemovedSince removedSince_;  // the passes' own
  // The host's change count when the passes last looked for a new uplink; the passes' own.
  dataplane::ApplyRecord uplinkChecked_;
  // Per interface, the ETag and the host's change count when its address and routes were last
  // put in place; the passes' own.
  std::map<std::string, dataplane::ApplyRecord> hostChecked_;
  // Brings the next pass forward; shared with the service object's change notification, which
  // may outlive the agent.
  std::shared_ptr<base::Signal> wake_ = std::make_shared<base::Signal>();
  dataplane::WGKeypair kp_{};
  bool haveKey_ = false;
  std::once_flag once_;
  State state_;
};

// The profile key of the DNS server of a hub: cluster, "/", hub name.
std::string DnsKey(const std::string& cluster, const std::string& hub);
// Makes sure the profile's DNS server listens on the hub's current tunnel address (never on
// any other) and serves the current zone. Once `ctx` is cancelled it opens no new server.
void HubDnsTick(const base::Context& ctx, db::DB& db, const topo::Generator& g,
                const std::string& cluster, const std::string& hub);
// Closes and forgets the server of a profile key; the empty key does nothing.
void HubDnsCloseKey(const std::string& key);
// The address the server of a key listens on; empty when there is none.
std::string HubDnsAddr(const std::string& key);

}  // namespace tarnvelle::hubagent
