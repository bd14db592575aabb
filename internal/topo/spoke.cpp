// A spoke's desired configuration: its master hub (the whole cluster subnet, and the default
// route when the spoke exits there or runs a chain), the backup hubs that can be its exit, every
// other spoke for direct paths, and the chain leg of its predecessor when it ends a chain.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "endpoint/endpoint.h"
#include "topo/generator.h"
#include "topo/view.h"

namespace tarnvelle::topo {

namespace {

constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

// A JSON array of texts: null stays null, anything unreadable is the empty list.
List<std::string> parseNetworks(std::string_view text) {
  List<std::string> out = List<std::string>::Made();
  if (text.empty()) return out;
  try {
    const auto j = nlohmann::json::parse(text);
    if (j.is_null()) return {};
    if (!j.is_array()) return out;
    for (const auto& e : j) {
      if (!e.is_string()) return List<std::string>::Made();
      out.push_back(e.get<std::string>());
    }
  } catch (const std::exception&) {
    return List<std::string>::Made();
  }
  return out;
}

List<std::string> Made(std::vector<std::string> v) { return List<std::string>(std::move(v), true); }

}  // namespace

base::Result<DesiredConfig> View::desiredSpokeOpt(const db::Node& spoke, std::string_view forced) {
  std::string mode = ifaceMode(spoke.Name);
  if (mode.empty()) mode = "obfuscated";
  DesiredConfig c;
  c.Address = spoke.WGAddr;
  c.Mode = mode;
  c.Iface = !spoke.Iface.empty() ? spoke.Iface : mode == "plain" ? "tarnvelle1" : "tarnvelle0";
  c.ListenPort = SpokeListenPort(c.Address, c.Iface);
  c.FilteredNetworks = parseNetworks(spoke.FilteredNetworks);

  std::vector<const db::Node*> hubs;
  for (const auto& n : nodes()) {
    if (n.Role == "hub" && n.Enabled) hubs.push_back(&n);
  }
  std::stable_sort(hubs.begin(), hubs.end(),
                   [](const db::Node* a, const db::Node* b) { return a->Name < b->Name; });
  std::string master;
  if (enabledHub(spoke.PrimaryHub)) {
    master = spoke.PrimaryHub;
  } else if (enabledHub(forced)) {
    master = std::string(forced);
  } else if (enabledHub(s_.leader)) {
    master = s_.leader;
  } else if (!hubs.empty()) {
    master = hubs.front()->Name;
  }
  if (master.empty()) return base::Failf("topo: нет активного хаба для спока {}", spoke.Name);
  const db::Node& m = *find(master);

  if (mode == "obfuscated") {
    if (const auto rows = ifaces(master); !rows.empty()) c.Obfuscation = rows.front()->Obfuscation;
  }

  // The chain is judged on the stored record, not on a copy with a forced primary hub.
  const db::Node* stored = find(spoke.Name);
  std::optional<chain::PathRecord> path;
  if (stored != nullptr && !stored->ChainPath.empty() && stored->ChainPath != "{}") {
    if (auto p = chain::DecodePath(stored->ChainPath)) path = std::move(*p);
  }
  const bool active = path && path->Active();
  std::string exit_name;
  if (!active) {
    const auto& cands = exitCandidatesFor(spoke.Name);
    if (!cands.empty()) exit_name = cands.front();
  }
  const int64_t keepalive = KeepaliveS();
  auto first_endpoint = [&](const db::Node& hub) {
    auto addrs = hubEndpointAddrs(&hub, mode);
    return addrs.empty() ? std::string() : addrs.front().HostPort();
  };

  Peer mp;
  mp.Name = m.Name;
  mp.Pubkey = m.WGPub;
  mp.AllowedIPs = Made({s_.wg_subnet});
  if (active || exit_name == master) mp.AllowedIPs.emplace_back(kDefaultRoute);
  mp.Endpoint = first_endpoint(m);
  mp.Keepalive = keepalive;
  mp.TrustSrc = true;
  c.Peers.push_back(std::move(mp));

  for (const db::Node* b : hubs) {
    if (b->Name == master || !b->ExitNode || b->WGPub.empty() || b->WGAddr.empty()) continue;
    Peer p;
    p.Name = b->Name;
    p.Pubkey = b->WGPub;
    p.AllowedIPs = Made({HostCIDR(b->WGAddr)});
    if (exit_name == b->Name) p.AllowedIPs.emplace_back(kDefaultRoute);
    p.Endpoint = first_endpoint(*b);
    p.Keepalive = keepalive;
    p.TrustSrc = true;
    c.Peers.push_back(std::move(p));
  }

  // Every other spoke as the shared table has it, except for the entries that differ for this
  // spoke: its own (left out), its exit's (with the default route) and its chain's last hop's
  // (a trusted source), which become entries of its own.
  const auto& table = spokePeerTable();
  const std::vector<const Peer*>& peers = table->peers;
  auto at = [&](std::string_view name) {
    auto it = std::lower_bound(peers.begin(), peers.end(), name,
                               [](const Peer* p, std::string_view k) { return p->Name < k; });
    return it != peers.end() && (*it)->Name == name ? static_cast<size_t>(it - peers.begin())
                                                    : peers.size();
  };
  auto shared = [&](size_t from, size_t to) {
    if (from < to) c.Peers.AppendEach(table, &peers[from], &table->json[from], to - from);
  };
  const size_t self = at(spoke.Name);
  size_t exit_at = peers.size(), trusted = peers.size();
  if (const db::Node* x = exit_name.empty() ? nullptr : find(exit_name); x && x->ExitNode) {
    exit_at = at(exit_name);
  }
  if (active && path->Path.size() >= 2) trusted = at(path->Path.back());
  std::array<size_t, 3> special{self, exit_at, trusted};
  std::sort(special.begin(), special.end());
  size_t next = 0;
  for (const size_t i : special) {
    if (i >= peers.size() || i < next) continue;  // none, or one seen already
    shared(next, i);
    next = i + 1;
    if (i == self) continue;
    Peer p = *peers[i];
    if (i == exit_at) p.AllowedIPs.emplace_back(kDefaultRoute);
    p.TrustSrc = i == trusted;
    c.Peers.push_back(std::move(p));
  }
  shared(next, peers.size());

  std::string pred, leg_pub;
  if (leafExitPred(spoke.Name, &pred, &leg_pub)) {
    Peer p;
    p.Name = pred + "-leg";
    p.Pubkey = leg_pub;
    p.AllowedIPs = List<std::string>::Made();
    p.Endpoint = leafExitLegEndpoint(pred, spoke.Name);
    p.Keepalive = keepalive;
    p.TrustSrc = true;
    c.Peers.push_back(std::move(p));
  }
  return finish(std::move(c));
}

const std::string& View::entryKey() {
  if (!entry_key_) {
    std::vector<std::string_view> hub_ips(hubIPs().begin(), hubIPs().end());
    std::sort(hub_ips.begin(), hub_ips.end());
    entry_keepalive_ = KeepaliveS();
    entry_key_ = std::to_string(entry_keepalive_);
    for (const auto ip : hub_ips) (*entry_key_ += '\0') += ip;
  }
  return *entry_key_;
}

std::shared_ptr<const Generator::spokeEntries> View::spokeEntriesOf(const db::Node& n) {
  const std::string& key = entryKey();
  auto& kept = *facts(n).entries;
  if (auto e = kept.get(key)) return e;
  Peer p;
  p.Name = n.Name;
  p.Pubkey = n.WGPub;
  p.AllowedIPs = Made({HostCIDR(n.WGAddr)});
  p.Endpoint = p2pEndpoint(n);
  p.Keepalive = entry_keepalive_;  // as the key says, should the environment change meanwhile
  Generator::spokeEntries e{p, std::move(p)};
  e.direct.EndpointCandidates = Made(facts(n).cands);
  e.direct.Direct = true;
  e.held.EndpointCandidates = cleanCands(n);
  e.direct_json = PeerJSON(e.direct);
  e.held_json = PeerJSON(e.held);
  auto made = std::make_shared<const Generator::spokeEntries>(std::move(e));
  kept.put(key, made);
  return made;
}

const std::shared_ptr<const Generator::spokeTable>& View::spokePeerTable() {
  if (spoke_peers_) return spoke_peers_;
  const Generator::factTable* t = loadNodes() ? recs_.facts.get() : nullptr;
  if (t != nullptr && (spoke_peers_ = t->spoke_peers.get(entryKey()))) return spoke_peers_;
  Generator::spokeTable table;
  // The node list comes in name order, so the table needs no sort of its own.
  for (const auto& n : nodes()) {
    if (n.Role != "spoke" || !n.Enabled || n.WGPub.empty() || n.WGAddr.empty()) continue;
    auto e = spokeEntriesOf(n);
    table.peers.push_back(&e->direct);
    table.json.push_back(&e->direct_json);
    table.entries.push_back(std::move(e));
  }
  spoke_peers_ = std::make_shared<const Generator::spokeTable>(std::move(table));
  if (t != nullptr) t->spoke_peers.put(entryKey(), spoke_peers_);
  return spoke_peers_;
}

bool View::leafExitPred(std::string_view spoke, std::string* pred, std::string* leg_pub) {
  for (const auto& n : nodes()) {  // name order
    if (n.Role != "spoke" || !n.Enabled || n.ExitChain.empty()) continue;
    const chainSpoke& st = chainStateFor(n);
    if (!st.decl || !st.path) continue;
    const auto& path = st.path->Path;
    if (path.size() < 2 || st.path->Fallback() || path.back() != spoke) continue;
    const db::Node* p = find(path[path.size() - 2]);
    if (p != nullptr && !p->LegPub.empty()) {
      *pred = p->Name;
      *leg_pub = p->LegPub;
      return true;
    }
  }
  return false;
}

std::string View::leafExitLegEndpoint(std::string_view pred, std::string_view spoke) {
  const auto addrs = hubEndpointAddrs(find(pred), "obfuscated");
  if (addrs.empty() || addrs.front().Address.empty()) return "";
  for (const auto& leg : chainLegsFor(pred)) {
    if (leg.Peer == spoke && leg.ListenPort > 0) {
      return EndpointAddr{addrs.front().Address, leg.ListenPort, "", 0}.HostPort();
    }
  }
  return "";
}

}  // namespace tarnvelle::topo
