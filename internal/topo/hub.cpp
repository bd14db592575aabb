// A hub's desired configurations: the spokes it carries directly, every other hub with the
// spokes homed there (so that hubs relay for each other), their chain-leg peers, and on the
// obfuscated interface the chain legs and rules of this hub.
#include <algorithm>
#include <unordered_map>

#include "endpoint/endpoint.h"
#include "topo/generator.h"
#include "topo/view.h"

namespace tarnvelle::topo {

namespace {

std::string SpokeMode(View& v, const db::Node& n) {
  std::string m = v.ifaceMode(n.Name);
  return m.empty() ? "obfuscated" : m;
}

}  // namespace

const std::string& View::effectivePrimary(const db::Node& rec) {
  static const std::string kNone;
  if (rec.Role != "spoke") return kNone;
  if (const db::Status* s = ownStatus(rec.Name); s != nullptr && enabledHub(s->HubActive)) {
    return s->HubActive;
  }
  // A recorded hub that is switched off or gone is no home: the spoke's own configuration sends
  // it to another master, and that hub is to carry it.
  return enabledHub(rec.PrimaryHub) ? rec.PrimaryHub : kNone;
}

bool View::spokeRoamedRecently(std::string_view spoke) {
  const int64_t hold = netEpochHoldS();
  if (hold <= 0 || spoke.empty()) return false;
  const db::Status* s = ownStatus(spoke);
  const bool recent = s != nullptr && s->NetEpochAt > 0 && now() - s->NetEpochAt < hold;
  if (recent) flipsAt(SaturatedAdd(s->NetEpochAt, hold));
  return recent;
}

bool View::holdsSpokeDirect(const db::Node& spoke, const std::string& primary, std::string_view own,
                            bool own_exit) {
  if (own_exit && primary != own) {
    // A spoke that just moved to another hub stays with it for the hold time unless it picked
    // this exit first.
    if (spokeRoamedRecently(spoke.Name)) {
      const auto& cands = exitCandidatesFor(spoke.Name);
      if (cands.empty() || cands.front() != own) return false;
    }
  }
  if (own_exit) return true;
  if (!primary.empty()) return primary == own;
  return s_.leader.empty() || s_.leader == own;
}

bool View::hasSpokeMode(std::string_view mode) {
  for (const auto& n : nodes()) {
    if (n.Role == "spoke" && ifaceMode(n.Name) == mode) return true;
  }
  return false;
}

void View::addPeers(DesiredConfig& c, std::string_view mode, std::string_view own) {
  const size_t from = c.Peers.size();
  // Hubs relay for each other on obfuscated interfaces: each other hub's peer carries the
  // spokes homed there that this hub does not carry itself.
  const bool relay = mode != "plain";
  std::unordered_map<std::string_view, std::vector<std::string>> homed;
  for (const auto& n : nodes()) {
    if (n.Role != "spoke" || !n.Enabled || n.WGAddr.empty() || SpokeMode(*this, n) != mode) {
      continue;
    }
    const std::string& primary = effectivePrimary(n);
    const bool may_hold = !n.WGPub.empty();
    const bool may_relay = relay && !primary.empty() && primary != own;
    if (!may_hold && !may_relay) continue;
    if (holdsSpokeDirect(n, primary, own, c.ExitNode)) {
      if (!may_hold) continue;
      auto e = spokeEntriesOf(n);
      const Peer* held = &e->held;
      const std::string* json = &e->held_json;
      c.Peers.AppendShared(std::move(e), held, 1, json);
    } else if (may_relay) {
      homed[primary].push_back(HostCIDR(n.WGAddr));
    }
  }
  c.Peers.MergeByName(from);
  if (!relay) return;
  const size_t hubs_from = c.Peers.size();
  const int64_t keepalive = KeepaliveS();
  for (const auto& h : nodes()) {  // name order
    if (h.Role != "hub" || !h.Enabled || h.Name == own || h.WGPub.empty() || h.WGAddr.empty()) {
      continue;
    }
    Peer p;
    p.Name = h.Name;
    p.Pubkey = h.WGPub;
    p.AllowedIPs = List<std::string>({HostCIDR(h.WGAddr)}, true);
    if (auto it = homed.find(h.Name); it != homed.end()) {
      p.AllowedIPs.insert(p.AllowedIPs.end(), it->second.begin(), it->second.end());
    }
    std::sort(p.AllowedIPs.begin(), p.AllowedIPs.end());
    p.Endpoint = hubEndpoint(h.Name, mode);
    p.Keepalive = keepalive;
    p.TrustSrc = true;
    c.Peers.push_back(std::move(p));
    if (!h.LegPub.empty()) {
      Peer leg;
      leg.Name = h.Name + "-leg";
      leg.Pubkey = h.LegPub;
      leg.AllowedIPs = List<std::string>::Made();
      leg.Keepalive = keepalive;
      leg.TrustSrc = true;
      c.Peers.push_back(std::move(leg));
    }
  }
  c.Peers.MergeByName(hubs_from);
}

DesiredConfig View::desiredHub(const db::Node& hub) {
  DesiredConfig c;
  c.Address = hub.WGAddr;
  c.Iface = hub.Iface.empty() ? "tarnvelle0" : hub.Iface;
  c.Mode = "obfuscated";
  c.ListenPort = hubPortFor(c.Iface, "obfuscated");
  c.ExitNode = hub.ExitNode;
  if (const auto rows = ifaces(hub.Name); !rows.empty()) c.Obfuscation = rows.front()->Obfuscation;
  addPeers(c, "obfuscated", hub.Name);
  c.ChainLegs = chainLegsFor(hub.Name);
  c.ChainRules = chainRulesFor(hub.Name);
  return finish(std::move(c));
}

std::vector<DesiredConfig> View::desiredHubAll(const db::Node& hub) {
  const auto rows = ifaces(hub.Name);
  const db::Interface* obf = nullptr;
  const db::Interface* plain = nullptr;
  for (const auto& r : rows) {
    if (r->Mode == "obfuscated" && obf == nullptr) obf = r.get();
    if (r->Mode == "plain" && plain == nullptr) plain = r.get();
  }
  std::vector<DesiredConfig> out;
  const db::Interface def_obf{hub.Name, hub.Iface.empty() ? "tarnvelle0" : hub.Iface, "obfuscated"};
  out.push_back(desiredHubIface(hub, obf != nullptr ? *obf : def_obf));
  if (plain != nullptr || hasSpokeMode("plain")) {
    const db::Interface def_plain{hub.Name, hub.Iface.empty() ? "tarnvelle1" : PlainFor(hub.Iface),
                                  "plain"};
    out.push_back(desiredHubIface(hub, plain != nullptr ? *plain : def_plain));
  }
  return out;
}

DesiredConfig View::desiredHubIface(const db::Node& hub, const db::Interface& row) {
  DesiredConfig c;
  c.Address = hub.WGAddr;
  c.Mode = row.Mode.empty() ? "obfuscated" : row.Mode;
  if (!row.Iface.empty()) {
    c.Iface = row.Iface;
  } else if (!hub.Iface.empty()) {
    c.Iface = hub.Iface;
  } else {
    c.Iface = c.Mode == "plain" ? "tarnvelle1" : "tarnvelle0";
  }
  c.ListenPort = row.ListenPort > 0 ? row.ListenPort : hubPortFor(c.Iface, c.Mode);
  c.ExitNode = hub.ExitNode;
  if (c.Mode == "obfuscated") c.Obfuscation = row.Obfuscation;
  addPeers(c, c.Mode, hub.Name);
  if (c.Mode == "obfuscated") {
    c.ChainLegs = chainLegsFor(hub.Name);
    c.ChainRules = chainRulesFor(hub.Name);
  }
  return finish(std::move(c));
}

}  // namespace tarnvelle::topo
