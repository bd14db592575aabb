// Chain legs and their source-routing rules: for one hub, an interface towards every next hop
// that the active chains of the cluster pass this hub on to.
#include <fmt/format.h>

#include <algorithm>

#include "config/cluster_keys.h"
#include "db/node_settings.h"
#include "topo/generator.h"
#include "topo/view.h"

namespace tarnvelle::topo {

namespace {

std::optional<chain::Declaration> parseChainDecl(const std::string& text) {
  if (text.empty() || text == "{}") return std::nullopt;
  auto d = chain::DecodeDeclaration(text);
  if (!d || d->Exit.empty()) return std::nullopt;
  return std::move(*d);
}

std::optional<chain::PathRecord> parseChainPath(const std::string& text) {
  if (text.empty() || text == "{}") return std::nullopt;
  auto p = chain::DecodePath(text);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::string LegIface(size_t i) { return fmt::format("qzchn{}", i); }

}  // namespace

const chainSpoke& View::chainStateFor(const db::Node& rec) {
  if (auto it = chain_states_.find(&rec); it != chain_states_.end()) return it->second;
  chainSpoke st;
  bool off = !rec.Enabled;
  if (!off && !rec.NodeSettings.empty()) {
    if (auto s = db::ParseNodeSettings(rec.NodeSettings)) off = s->AppliedValues().ExitUse == "off";
  }
  if (!off && !rec.ExitChain.empty()) {
    st.decl = parseChainDecl(rec.ExitChain);
    st.path = parseChainPath(rec.ChainPath);
    st.primary = rec.PrimaryHub;
  }
  return chain_states_.emplace(&rec, std::move(st)).first->second;
}

const std::vector<const db::Node*>& View::activeChainSpokes() {
  if (!active_chains_) {
    active_chains_.emplace();
    for (const auto& n : nodes()) {
      if (n.Role != "spoke" || !n.Enabled || n.WGPub.empty() || n.ExitChain.empty()) continue;
      const chainSpoke& st = chainStateFor(n);
      if (st.decl && st.path && st.path->Active()) active_chains_->push_back(&n);
    }
    std::stable_sort(active_chains_->begin(), active_chains_->end(),
                     [](const db::Node* a, const db::Node* b) { return a->Name < b->Name; });
  }
  return *active_chains_;
}

std::map<std::string, std::vector<const db::Node*>> View::chainLegGroups(std::string_view hub) {
  std::map<std::string, std::vector<const db::Node*>> groups;
  for (const db::Node* s : activeChainSpokes()) {
    const chainSpoke& st = chainStateFor(*s);
    const auto& path = st.path->Path;
    auto at = std::find(path.begin(), path.end(), hub);
    std::string next;
    if (at != path.end()) {
      if (at + 1 == path.end()) continue;  // this hub is the exit
      next = *(at + 1);
    } else if (st.primary == hub && !path.empty()) {
      next = path.front();  // the primary hub hands the traffic to the chain's entry
    } else {
      continue;
    }
    groups[next].push_back(s);
  }
  return groups;  // spokes were visited in name order, so each group is sorted
}

List<std::string> View::filterChainsCapable(const std::vector<std::string>& names) {
  if (meta(config::ClusterConfigMetaKey("TARNVELLE_CHAINS_SUPPORT")) == "0") {
    return List<std::string>(names, false);
  }
  List<std::string> out = List<std::string>::Made();
  for (const auto& n : names) {
    const db::Node* rec = find(n);
    if (rec != nullptr && rec->ChainsCapable) out.push_back(n);
  }
  return out;
}

List<ChainLeg> View::chainLegsFor(std::string_view hub) {
  if (auto it = legs_.find(hub); it != legs_.end()) return it->second;
  List<ChainLeg> legs;
  if (loadNodes()) {
    const auto groups = chainLegGroups(hub);
    if (!groups.empty()) legs.made = true;
    const int64_t port_base = ChainPortBase();
    size_t i = 0;
    for (const auto& [next, spokes] : groups) {
      const size_t idx = i++;
      const db::Node* rec = find(next);
      if (rec == nullptr || rec->WGPub.empty()) continue;  // the index still counts it
      const db::Node& first = *spokes.front();
      const chainSpoke& st = chainStateFor(first);
      const std::vector<std::string> path =
          st.path && !st.path->Path.empty() ? st.path->Path : std::vector<std::string>{first.Name};
      ChainLeg leg;
      leg.Iface = LegIface(idx);
      const int64_t port = port_base + static_cast<int64_t>(idx);
      leg.ListenPort = port <= 65535 ? port : 0;
      leg.Peer = next;
      leg.Pubkey = rec->WGPub;
      leg.Endpoint = rec->Role == "spoke" ? p2pEndpoint(*rec) : hubEndpoint(next, "obfuscated");
      leg.Keepalive = KeepaliveS();
      leg.NextCandidates = filterChainsCapable(chain::NextCandidates(*st.decl, path, hub));
      leg.Chain = first.Name;
      legs.push_back(std::move(leg));
    }
  }
  legs_.emplace(std::string(hub), legs);
  return legs;
}

List<ChainRule> View::chainRulesFor(std::string_view hub) {
  List<ChainRule> rules;
  if (!loadNodes()) return rules;
  const auto groups = chainLegGroups(hub);
  if (groups.empty()) return rules;
  rules.made = true;
  const int64_t prio = ChainRulePrioBase(), table = ChainTableBase();
  size_t i = 0;
  for (const auto& [next, spokes] : groups) {
    const auto idx = static_cast<int64_t>(i++);
    for (const db::Node* s : spokes) {
      if (s->WGAddr.empty()) continue;
      // The bases come from the environment, any number: they saturate rather than wrap.
      rules.push_back(
          {SaturatedAdd(prio, idx), HostCIDR(s->WGAddr), SaturatedAdd(table, idx), LegIface(idx)});
    }
  }
  std::stable_sort(rules.begin(), rules.end(), [](const ChainRule& a, const ChainRule& b) {
    return a.Prio != b.Prio ? a.Prio < b.Prio : a.Source < b.Source;
  });
  return rules;
}

}  // namespace tarnvelle::topo
