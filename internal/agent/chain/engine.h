// The chain-leg engine of one hub profile: it makes the host match the chain legs and rules that
// the topology generator gives this hub for multi-hop exits. One leg is one WireGuard interface
// ("qzchn<i>") with a single peer, the next hop, carrying 0.0.0.0/0; one rule sends a chained
// spoke's traffic into the routing table whose default route leads through its leg.
//
// `Reconcile` brings legs, rules and tables in line with the desired ones, switching a leg's
// peer make-before-break; `LivenessTick` checks each leg's current next hop, re-points a leg
// whose hop died to the first usable alternative (the short-circuit) and back to the canonical
// hop once it answers again (the restore). `AppliedPaths` tells the leader what each chained
// spoke uses on this hub; `LegCounters` gives the leg peers' counters for the hub's view.
//
// The engine reaches the host, the data plane and the cluster only through what its
// configuration gives it, so it includes nothing of the agents that drive it.
//
// Thread safety: one mutex serialises every operation for its whole run, including data-plane
// calls, host commands, handshake waits of up to 5 s and TCP probes of up to 1 s. The functions
// of the configuration are called with it held and must not call back into the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataplane/datapath.h"
#include "dataplane/keys.h"
#include "dataplane/obfs.h"
#include "dataplane/routes.h"
#include "db/db.h"
#include "tarnvelle/v1/tarnvelle.pb.h"
#include "topo/generator.h"

namespace tarnvelle::agent::chain {

// A node as a next hop.
struct ChainHop {
  std::string Pubkey;    // WireGuard public key, Base64
  std::string Endpoint;  // "host:port" at which it takes leg traffic; may be empty
  std::string Role;      // "hub", "observer" or "spoke"
  std::string LegPub;    // its chain-leg public key; empty when it has none
  // "host:port" of its control service, which answers the liveness probe of a hub hop; empty
  // when unknown (the probe then goes to the data host's port 9443, where an installed service
  // listens).
  std::string ControlEndpoint;
};

// The host's policy-routing operations the engine needs; none reports an error.
class ChainOps {
 public:
  virtual ~ChainOps() = default;
  // A rule from `source` to `table` with that priority exists afterwards.
  virtual void ChainRuleAdd(int prio, const std::string& source, const std::string& table) = 0;
  virtual void ChainRuleDel(int prio, const std::string& source, const std::string& table) = 0;
  // The table's default route goes through `iface`, replacing any earlier one.
  virtual void ChainTableApply(int table, const std::string& iface) = 0;
  // Every chain-leg default route in a table that is not a key of `wanted` is gone.
  virtual void ChainTableSweep(const std::map<int, std::string>& wanted) = 0;
  // Every chain rule of this daemon with a priority from `prio_from` and a table from
  // `table_from` whose "prio:source:table" key is not in `keep` is gone.
  virtual void ChainRuleSweep(int prio_from, int table_from, const std::set<std::string>& keep) = 0;
  // The host's change count (dataplane::RouteOps::NetGeneration); empty when unknown.
  virtual std::optional<uint64_t> NetGeneration() { return std::nullopt; }
};

// The adapter to the data plane's route operations: `ops`, or the process-wide ones when null
// (the engine's default).
std::shared_ptr<ChainOps> DataplaneOps(dataplane::RouteOps* ops = nullptr);

using DatapathFactory =
    std::function<base::Result<std::shared_ptr<dataplane::Datapath>>(const std::string& iface)>;

struct ChainEngineConfig {
  std::string Kind;                           // data-plane kind of the leg interfaces
  dataplane::WGKeypair KP;                    // the hub's mesh key pair ("wg.key")
  std::optional<dataplane::WGKeypair> LegKP;  // "wg-leg.key"; none: legs use the mesh key
  std::string Self;                           // this hub's node name
  std::shared_ptr<db::DB> DB;                 // source of cluster-level values; may be null
  std::shared_ptr<ChainOps> Ops;              // null: DataplaneOps()
  DatapathFactory DPFac;                      // empty: dataplane::New(Kind, iface)
  // Looks a node up as a next hop; empty: no lookup (mesh key only, no alternatives, no probe).
  std::function<std::optional<ChainHop>(const std::string& name)> Hop;
  // Obfuscation parameters of the leg interfaces; empty or none: plain.
  std::function<std::optional<dataplane::ObfuscationParams>()> Obfs;
  // Cluster-level value lookup; empty: chainConfigValue on DB.
  std::function<std::string(const std::string& key)> CValue;

  // Seams for tests: the clock (Unix seconds) and the longest wait for a new peer's handshake.
  std::function<int64_t()> Now;
  std::chrono::milliseconds PeerUpWait{5000};
};

class ChainEngine {
 public:
  virtual ~ChainEngine() = default;
  // One row per chained spoke: the next hop it uses here and why ("canonical", "short-circuit").
  virtual std::vector<v1::ChainApplied> AppliedPaths() = 0;
  // Removes the rules it added, every chain-leg default route and every leg interface; a
  // `Reconcile` or `LivenessTick` after it does nothing.
  virtual base::Status Close() = 0;
  // One row per peer of each leg interface, legs in name order: "iface", "pub", "endpoint",
  // "allowed_ips", "last_handshake", "rx", "tx".
  virtual std::vector<nlohmann::json> LegCounters(const base::Context& ctx) = 0;
  // One liveness pass over every leg.
  virtual void LivenessTick(const base::Context& ctx) = 0;
  // Brings legs, rules and tables in line with the desired ones. A leg that fails does not stop
  // the others; its error is joined into the result and the leg is retried next pass.
  virtual base::Status Reconcile(const base::Context& ctx, const topo::List<topo::ChainLeg>& legs,
                                 const topo::List<topo::ChainRule>& rules) = 0;
};

// Fills the defaults; touches nothing on the host.
std::unique_ptr<ChainEngine> NewChainEngine(ChainEngineConfig cfg);

// The meta entry "cluster_config.<key>" of `db` when given and not empty, else the environment
// variable when not empty, else the key's default in the table of cluster-level keys ("" for a
// key not in it). Configuration files are not read.
std::string chainConfigValue(db::DB* db, const std::string& key);
// The text as a decimal integer; `def` when it is empty or not an integer.
int64_t atoiDef(std::string_view s, int64_t def);

}  // namespace tarnvelle::agent::chain
