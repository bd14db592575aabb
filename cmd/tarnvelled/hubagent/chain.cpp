// The agent's exit-chain engine: made at start with the hub's key pairs and the lookups it needs
// of the cluster state, ticked every second, reconciled after each pass with the chain legs and
// rules of the obfuscated interface, its applied paths handed to the service for the leader.
#include "agent/chain/engine.h"
#include "api/server.h"
#include "dataplane/obfs.h"
#include "hubagent/hubagent.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent {

std::optional<agent::chain::ChainHop> Agent::ChainHopOf(const std::string& name) {
  auto node = p_.db->GetNode(name);
  if (!node || node->WGPub.empty()) return std::nullopt;
  agent::chain::ChainHop h;
  h.Pubkey = node->WGPub;
  h.Endpoint =
      node->Role == "spoke" ? p_.g->P2PEndpoint(*node) : p_.g->HubEndpoint(name, "obfuscated");
  h.Role = node->Role;
  h.LegPub = node->LegPub;
  // Its control service answers the liveness probe of a hub hop, on the cluster's control port.
  // Without a public address of its own the record would name this hub's (or loopback), where
  // this hub itself answers: only the port is given then, and the probe takes the data host.
  if (p_.srv && node->Role != "spoke") {
    h.ControlEndpoint = p_.srv->nodeControlEp(*node);
    if (node->PublicIP.empty()) h.ControlEndpoint.erase(0, h.ControlEndpoint.rfind(':'));
  }
  return h;
}

std::optional<dataplane::ObfuscationParams> Agent::ChainObfs() {
  auto rows = p_.db->ListInterfaces(p_.hubName);
  if (!rows || rows->empty()) return std::nullopt;
  auto o = dataplane::ObfuscationFromJSON(rows->front().Obfuscation);
  if (!o) return std::nullopt;
  return *o;
}

void Agent::StartChain(const dataplane::WGKeypair& leg) {
  ChainEngineConfig cfg;
  cfg.Kind = p_.kind;
  cfg.KP = kp_;
  cfg.LegKP = leg;
  cfg.Self = p_.hubName;
  cfg.DB = p_.db;
  cfg.Hop = [this](const std::string& name) { return ChainHopOf(name); };
  cfg.Obfs = [this] { return ChainObfs(); };
  if (o_.routes) cfg.Ops = agent::chain::DataplaneOps(o_.routes);
  if (o_.newDatapath) {
    cfg.DPFac = [f = o_.newDatapath, kind = p_.kind](const std::string& iface) {
      return f(kind, iface);
    };
  }
  state_.SetChain(o_.newChainEngine ? o_.newChainEngine(cfg)
                                    : agent::chain::NewChainEngine(std::move(cfg)));
}

void Agent::ChainLiveness() {
  auto c = state_.Chain();  // gone once CloseAll ran
  if (!c) return;
  c->LivenessTick(p_.ctx);
  if (p_.srv) p_.srv->SetChainApplied(c->AppliedPaths());
}

void Agent::ChainPass(const std::vector<topo::DesiredConfig>& want) {
  auto chain = state_.Chain();
  if (!chain) return;
  topo::List<topo::ChainLeg> legs;
  topo::List<topo::ChainRule> rules;
  for (const auto& d : want) {
    if (d.Mode != "obfuscated") continue;
    legs = d.ChainLegs;
    rules = d.ChainRules;
  }
  if (auto st = chain->Reconcile(p_.ctx, legs, rules); !st) {
    logx::Warnf("hub-agent: chain reconcile: %v", st.error());
  }
  if (p_.srv) p_.srv->SetChainApplied(chain->AppliedPaths());
}

}  // namespace tarnvelle::hubagent
