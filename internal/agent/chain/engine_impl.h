// The engine's state and inner steps, shared by its source files (reconcile.cpp, liveness.cpp).
#pragma once

#include <mutex>

#include "agent/chain/engine.h"

namespace tarnvelle::agent::chain {

// One leg interface.
struct legState {
  topo::ChainLeg leg;               // as last given; its Peer is the canonical next hop
  topo::ChainLeg desiredCanonical;  // the given leg last applied successfully
  bool applied = false;             // desiredCanonical holds something
  std::shared_ptr<dataplane::Datapath> dp;
  std::string next;  // the next hop the interface points to now; empty before the first apply
  bool alive = false;
  int64_t stickyUntil = 0;
  std::map<std::string, int64_t> deadUntil;
  std::string keyKind;  // "leg" or "mesh"
  bool bfdSeen = false;
  dataplane::ObfuscationParams obfs;  // what the last successful apply put on the interface
};

// What `applyLeg` puts on an interface.
struct legSpec {
  std::string iface;
  int64_t listenPort = 0;
  std::string peer;  // node name
  std::string pubkey;
  std::string endpoint;
  int64_t keepalive = 0;
};

class chainEngine final : public ChainEngine {
 public:
  explicit chainEngine(ChainEngineConfig cfg);
  ~chainEngine() override;

  std::vector<v1::ChainApplied> AppliedPaths() override;
  base::Status Close() override;
  std::vector<nlohmann::json> LegCounters(const base::Context& ctx) override;
  void LivenessTick(const base::Context& ctx) override;
  base::Status Reconcile(const base::Context& ctx, const topo::List<topo::ChainLeg>& legs,
                         const topo::List<topo::ChainRule>& rules) override;

 private:
  // Inner steps; all run with mu_ held.
  base::Status applyLeg(const base::Context& ctx, legState& st, const legSpec& spec);
  // Applies a desired leg that changed or was never applied; false when it failed.
  bool bringUp(const base::Context& ctx, const topo::ChainLeg& want,
               const std::optional<dataplane::ObfuscationParams>& obfs,
               std::vector<base::Error>& errs);
  // Adds the wanted rules into `iface` that are not there yet, and routes their tables.
  void addRulesInto(const std::string& iface, const topo::List<topo::ChainRule>& rules);
  void teardownLeg(const std::string& iface, legState& st);
  void addRule(const topo::ChainRule& r, const std::string& key);
  // Removes every rule this engine added that is not in `wanted`, or only those given for `iface`
  // when it is not empty.
  void delRulesBut(const std::set<std::string>& wanted, const std::string& iface = {});
  void delRule(const std::string& key);
  // Sweeps every chain table that neither `mine` nor another engine of the process routes.
  void sweepTables(const std::map<int, std::string>& mine);
  std::string legKeyKind(const std::string& peer);
  std::string nextPub(const legState& st);
  bool waitPeerUp(const base::Context& ctx, dataplane::Datapath& dp, const std::string& pub);
  void sweepStale(const topo::List<topo::ChainRule>& rules);

  std::optional<bool> legBFDAlive(const base::Context& ctx, legState& st);
  bool legSessionAlive(const base::Context& ctx, legState& st);
  bool hopIsSpoke(const std::string& name);
  bool hopProbeAlive(const std::string& name);
  bool legAlive(const base::Context& ctx, legState& st);
  void markHopDead(legState& st, const std::string& name, int64_t now);
  void shortCircuit(const base::Context& ctx, legState& st, const std::string& iface, int64_t now);
  base::Status repointLeg(const base::Context& ctx, legState& st, const std::string& name,
                          const ChainHop& hop);
  std::optional<ChainHop> hop(const std::string& name);

  int64_t cvalueInt(const std::string& key, int64_t def);
  int64_t cooldown();
  int64_t now() const { return now_(); }

  std::mutex mu_;  // guards everything below, and serialises every operation
  const std::string kind_;
  const dataplane::WGKeypair kp_;
  const std::optional<dataplane::WGKeypair> legKP_;
  const std::string self_;
  std::shared_ptr<ChainOps> ops_;
  DatapathFactory dpFac_;
  std::function<std::string(const std::string&)> cvalue_;
  std::function<std::optional<ChainHop>(const std::string&)> hopInfo_;
  std::function<std::optional<dataplane::ObfuscationParams>()> obfs_;
  std::function<int64_t()> now_;
  const std::chrono::milliseconds peerUpWait_;

  std::map<std::string, legState> legs_;
  // The keys of the rules this engine added, each with the leg interface the rule was given for.
  std::map<std::string, std::string> appliedRules_;
  bool swept_ = false;  // the first pass has removed what an earlier run left behind
  // Close ran: nothing would remove what a later pass or tick put on the host.
  bool closed_ = false;
  dataplane::ApplyRecord tablesApplied_;  // the tables' routes as last applied and swept
};

// The key of a rule: "prio:source:table".
std::string RuleKey(int64_t prio, const std::string& source, int64_t table);

}  // namespace tarnvelle::agent::chain
