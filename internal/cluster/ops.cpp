#include "cluster/ops.h"

#include <type_traits>

#include "base/base64.h"
#include "base/json_int.h"
#include "base/text.h"

namespace tarnvelle::cluster {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Byte fields: standard Base64 with padding, null when empty.
template <typename Bytes>
ojson BytesOut(const Bytes& b) {
  if (b.empty()) return nullptr;
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

template <typename Bytes>
void BytesIn(const json& j, const char* key, Bytes& out) {
  out = Bytes();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  const auto text = it->template get<std::string>();
  auto raw = base::Base64Decode(text);
  if (!raw) throw std::runtime_error(fmt::format("illegal base64 data in {}", key));
  out.assign(raw->begin(), raw->end());
}

template <typename T>
void In(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out = T();
    return;
  }
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // A number that does not fit the field must fail the batch, not become whatever the
    // conversion makes of it.
    auto v = base::JsonInteger<T>(*it);
    if (!v) throw std::runtime_error(fmt::format("{}: {} is not a valid integer", key, it->dump()));
    out = *v;
  } else {
    it->get_to(out);
  }
}

}  // namespace

ojson NodeToJSON(const db::Node& n) {
  ojson j;
  j["Name"] = n.Name;
  j["Role"] = n.Role;
  j["Iface"] = n.Iface;
  j["PublicIP"] = n.PublicIP;
  j["Endpoint"] = n.Endpoint;
  j["TokenHash"] = BytesOut(n.TokenHash);
  j["Enabled"] = n.Enabled;
  j["IdentityPub"] = BytesOut(n.IdentityPub);
  j["IdentityVersion"] = n.IdentityVersion;
  j["IdentityGrace"] = n.IdentityGrace;
  j["IdentityRaw"] = BytesOut(n.IdentityRaw);
  j["PrevIdentityPub"] = BytesOut(n.PrevIdentityPub);
  j["IdentityGraceUntil"] = n.IdentityGraceUntil;
  j["EndpointCands"] = n.EndpointCands;
  j["Endpoints"] = n.Endpoints;
  j["AdvertisedRoutes"] = n.AdvertisedRoutes;
  j["ExitNode"] = n.ExitNode;
  j["ExitPolicy"] = n.ExitPolicy;
  j["FilteredNetworks"] = n.FilteredNetworks;
  j["NodeSettings"] = n.NodeSettings;
  j["Removed"] = n.Removed;
  j["PrimaryHub"] = n.PrimaryHub;
  j["ExitChain"] = n.ExitChain;
  j["ChainPath"] = n.ChainPath;
  j["ChainsCapable"] = n.ChainsCapable;
  j["LegPub"] = n.LegPub;
  j["WGPub"] = n.WGPub;
  j["WGAddr"] = n.WGAddr;
  j["CreatedAt"] = n.CreatedAt;
  j["UpdatedAt"] = n.UpdatedAt;
  return j;
}

db::Node NodeFromJSON(const json& j) {
  db::Node n;
  In(j, "Name", n.Name);
  In(j, "Role", n.Role);
  In(j, "Iface", n.Iface);
  In(j, "PublicIP", n.PublicIP);
  In(j, "Endpoint", n.Endpoint);
  BytesIn(j, "TokenHash", n.TokenHash);
  In(j, "Enabled", n.Enabled);
  BytesIn(j, "IdentityPub", n.IdentityPub);
  In(j, "IdentityVersion", n.IdentityVersion);
  In(j, "IdentityGrace", n.IdentityGrace);
  BytesIn(j, "IdentityRaw", n.IdentityRaw);
  BytesIn(j, "PrevIdentityPub", n.PrevIdentityPub);
  In(j, "IdentityGraceUntil", n.IdentityGraceUntil);
  In(j, "EndpointCands", n.EndpointCands);
  In(j, "Endpoints", n.Endpoints);
  In(j, "AdvertisedRoutes", n.AdvertisedRoutes);
  In(j, "ExitNode", n.ExitNode);
  In(j, "ExitPolicy", n.ExitPolicy);
  In(j, "FilteredNetworks", n.FilteredNetworks);
  In(j, "NodeSettings", n.NodeSettings);
  In(j, "Removed", n.Removed);
  In(j, "PrimaryHub", n.PrimaryHub);
  In(j, "ExitChain", n.ExitChain);
  In(j, "ChainPath", n.ChainPath);
  In(j, "ChainsCapable", n.ChainsCapable);
  In(j, "LegPub", n.LegPub);
  In(j, "WGPub", n.WGPub);
  In(j, "WGAddr", n.WGAddr);
  In(j, "CreatedAt", n.CreatedAt);
  In(j, "UpdatedAt", n.UpdatedAt);
  return n;
}

ojson PeerToJSON(const db::Peer& p) {
  ojson j;
  j["Scope"] = p.Scope;
  j["Iface"] = p.Iface;
  j["Name"] = p.Name;
  j["Pubkey"] = p.Pubkey;
  j["PSK"] = BytesOut(p.PSK);
  j["AllowedIPs"] = p.AllowedIPs;
  j["Endpoint"] = p.Endpoint;
  j["Keepalive"] = p.Keepalive;
  j["State"] = p.State;
  return j;
}

db::Peer PeerFromJSON(const json& j) {
  db::Peer p;
  In(j, "Scope", p.Scope);
  In(j, "Iface", p.Iface);
  In(j, "Name", p.Name);
  In(j, "Pubkey", p.Pubkey);
  BytesIn(j, "PSK", p.PSK);
  In(j, "AllowedIPs", p.AllowedIPs);
  In(j, "Endpoint", p.Endpoint);
  In(j, "Keepalive", p.Keepalive);
  In(j, "State", p.State);
  return p;
}

ojson InterfaceToJSON(const db::Interface& i) {
  ojson j;
  j["Node"] = i.Node;
  j["Iface"] = i.Iface;
  j["Mode"] = i.Mode;
  j["ListenPort"] = i.ListenPort;
  j["Obfuscation"] = i.Obfuscation;
  j["ObfuscationNext"] = i.ObfuscationNext;
  j["ObfuscationEpoch"] = i.ObfuscationEpoch;
  return j;
}

db::Interface InterfaceFromJSON(const json& j) {
  db::Interface i;
  In(j, "Node", i.Node);
  In(j, "Iface", i.Iface);
  In(j, "Mode", i.Mode);
  In(j, "ListenPort", i.ListenPort);
  In(j, "Obfuscation", i.Obfuscation);
  In(j, "ObfuscationNext", i.ObfuscationNext);
  In(j, "ObfuscationEpoch", i.ObfuscationEpoch);
  return i;
}

ojson MemberToJSON(const db::ClusterMember& m) {
  ojson j;
  j["Name"] = m.Name;
  j["IdentityPub"] = BytesOut(m.IdentityPub);
  j["Roles"] = m.Roles;
  j["JoinedAt"] = m.JoinedAt;
  j["Endpoint"] = m.Endpoint;
  j["Accepted"] = m.Accepted;
  j["Voter"] = m.Voter;
  j["Leader"] = m.Leader;
  return j;
}

db::ClusterMember MemberFromJSON(const json& j) {
  db::ClusterMember m;
  In(j, "Name", m.Name);
  BytesIn(j, "IdentityPub", m.IdentityPub);
  In(j, "Roles", m.Roles);
  In(j, "JoinedAt", m.JoinedAt);
  In(j, "Endpoint", m.Endpoint);
  In(j, "Accepted", m.Accepted);
  In(j, "Voter", m.Voter);
  In(j, "Leader", m.Leader);
  return m;
}

ojson InviteToJSON(const db::Invite& i) {
  ojson j;
  j["TokenHash"] = i.TokenHash;
  j["Kind"] = i.Kind;
  j["Name"] = i.Name;
  j["Role"] = i.Role;
  j["Cluster"] = i.Cluster;
  j["Mode"] = i.Mode;
  j["TTL"] = i.TTL;
  j["CreatedAt"] = i.CreatedAt;
  j["UsedAt"] = i.UsedAt;
  j["Revoked"] = i.Revoked;
  return j;
}

db::Invite InviteFromJSON(const json& j) {
  db::Invite i;
  In(j, "TokenHash", i.TokenHash);
  In(j, "Kind", i.Kind);
  In(j, "Name", i.Name);
  In(j, "Role", i.Role);
  In(j, "Cluster", i.Cluster);
  In(j, "Mode", i.Mode);
  In(j, "TTL", i.TTL);
  In(j, "CreatedAt", i.CreatedAt);
  In(j, "UsedAt", i.UsedAt);
  In(j, "Revoked", i.Revoked);
  return i;
}

ojson PATToJSON(const db::PAT& p) {
  ojson j;
  j["TokenHash"] = p.TokenHash;
  j["Name"] = p.Name;
  j["TTL"] = p.TTL;
  j["CreatedAt"] = p.CreatedAt;
  j["Revoked"] = p.Revoked;
  return j;
}

db::PAT PATFromJSON(const json& j) {
  db::PAT p;
  In(j, "TokenHash", p.TokenHash);
  In(j, "Name", p.Name);
  In(j, "TTL", p.TTL);
  In(j, "CreatedAt", p.CreatedAt);
  In(j, "Revoked", p.Revoked);
  return p;
}

base::Result<std::string> EncodeOps(const std::vector<Ops>& ops) {
  ojson arr = ojson::array();
  for (const auto& op : ops) {
    ojson j;
    j["op"] = op.Op;
    if (op.Node) j["node"] = NodeToJSON(*op.Node);
    if (op.Peer) j["peer"] = PeerToJSON(*op.Peer);
    if (op.Iface) j["iface"] = InterfaceToJSON(*op.Iface);
    if (op.Member) j["member"] = MemberToJSON(*op.Member);
    if (op.Invite) j["invite"] = InviteToJSON(*op.Invite);
    if (op.Pat) j["pat"] = PATToJSON(*op.Pat);
    if (!op.MetaKey.empty()) j["meta_key"] = op.MetaKey;
    if (!op.MetaValue.empty()) j["meta_value"] = op.MetaValue;
    if (!op.PeerScope.empty()) j["peer_scope"] = op.PeerScope;
    if (!op.PeerIface.empty()) j["peer_iface"] = op.PeerIface;
    arr.push_back(std::move(j));
  }
  try {
    // Invalid UTF-8 in a text field becomes U+FFFD rather than failing the whole batch.
    return arr.dump(-1, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<std::string> EncodeOps(const std::vector<Ops>* ops) {
  if (ops == nullptr) return std::string("null");
  return EncodeOps(*ops);
}

base::Result<std::vector<Ops>> DecodeOps(std::string_view text) {
  std::vector<Ops> out;
  try {
    const json arr = json::parse(text);
    if (arr.is_null()) return out;
    if (!arr.is_array()) return base::Fail("batch is not a JSON array");
    for (const auto& j : arr) {
      if (!j.is_object()) return base::Fail("batch element is not a JSON object");
      Ops op;
      In(j, "op", op.Op);
      if (auto it = j.find("node"); it != j.end() && !it->is_null()) op.Node = NodeFromJSON(*it);
      if (auto it = j.find("peer"); it != j.end() && !it->is_null()) op.Peer = PeerFromJSON(*it);
      if (auto it = j.find("iface"); it != j.end() && !it->is_null()) {
        op.Iface = InterfaceFromJSON(*it);
      }
      if (auto it = j.find("member"); it != j.end() && !it->is_null()) {
        op.Member = MemberFromJSON(*it);
      }
      if (auto it = j.find("invite"); it != j.end() && !it->is_null()) {
        op.Invite = InviteFromJSON(*it);
      }
      if (auto it = j.find("pat"); it != j.end() && !it->is_null()) op.Pat = PATFromJSON(*it);
      In(j, "meta_key", op.MetaKey);
      In(j, "meta_value", op.MetaValue);
      In(j, "peer_scope", op.PeerScope);
      In(j, "peer_iface", op.PeerIface);
      out.push_back(std::move(op));
    }
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

base::Status applyOne(db::DB& store, const Ops& op) {
  const std::string& name = op.Op;
  if (name == "node_upsert") {
    if (!op.Node) return base::Fail("fsm: node_upsert без node");
    db::Node n = *op.Node;
    return store.PutNode(n);
  }
  if (name == "node_remove") return store.DeleteNode(op.MetaKey);
  if (name == "node_rename") {
    if (op.MetaKey.empty() || op.MetaValue.empty()) return base::Fail("fsm: node_rename без имён");
    return store.RenameNode(op.MetaKey, op.MetaValue);
  }
  if (name == "node_mark_removed") return store.MarkRemoved(op.MetaKey);
  if (name == "peer_upsert") {
    if (!op.Peer) return base::Fail("fsm: peer_upsert без peer");
    return store.PutPeer(*op.Peer);
  }
  if (name == "peer_remove") return store.DeletePeer(op.PeerScope, op.PeerIface);
  if (name == "iface_upsert") {
    if (!op.Iface) return base::Fail("fsm: iface_upsert без interface");
    return store.UpsertInterface(*op.Iface);
  }
  if (name == "member_upsert") {
    if (!op.Member) return base::Fail("fsm: member_upsert без member");
    db::ClusterMember m = *op.Member;
    return store.PutClusterMember(m);
  }
  if (name == "member_remove") return store.DeleteClusterMember(op.MetaKey);
  if (name == "invite_put") {
    if (!op.Invite) return base::Fail("fsm: invite_put без invite");
    return store.PutInvite(*op.Invite);
  }
  if (name == "pat_put") {
    if (!op.Pat) return base::Fail("fsm: pat_put без pat");
    return store.PutPAT(*op.Pat);
  }
  if (name == "pat_delete") return store.DeletePATByName(op.MetaKey);
  if (name == "meta_set") return store.MetaSet(op.MetaKey, op.MetaValue);
  return base::Failf("fsm: неизвестная операция {}", base::Quote(name));
}

base::Status FSMImpl::ApplyOpsDirect(db::DB& store, const std::vector<Ops>& ops) const {
  for (const auto& op : ops) {
    if (auto st = applyOne(store, op); !st) return st;
  }
  return base::Ok();
}

}  // namespace tarnvelle::cluster
