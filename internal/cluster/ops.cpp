/*
 * Turns lists of replicated operations into JSON batch text and back, and carries each operation
 * out on the store. Encoding writes an operation's records through one field list per record type,
 * and decoding walks the same lists, so both directions agree on keys. Conversion problems while
 * decoding surface as exceptions inside the helpers and become error results in DecodeOps.
 * Applying is a separate step: applyOne checks that the record an operation needs is present, then
 * makes the store call its name selects, and ApplyOpsDirect runs a whole list that way. Nothing
 * here keeps state between calls.
 */
#include "cluster/ops.h"

#include <concepts>
#include <stdexcept>
#include <type_traits>

#include "base/base64.h"
#include "base/json_int.h"
#include "base/text.h"

namespace tarnvelle::cluster {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Byte fields: standard Base64 with padding, null when empty.
ojson Out(const db::Bytes& b) {
  if (b.empty()) return nullptr;
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Other fields pass through by reference. For db::Bytes the non-template overload above wins, so
// callers need not know which fields hold bytes.
template <typename T>
const T& Out(const T& v) {
  return v;
}

// Chosen over the template below for byte fields. The output is cleared first, so a missing or
// null key yields empty bytes; "AQI=" yields the two bytes 01 02. A value that is not a string
// throws from get.
void In(const json& j, const char* key, db::Bytes& out) {
  out = db::Bytes();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto raw = base::Base64Decode(it->get<std::string>());
  if (!raw) throw std::runtime_error(fmt::format("illegal base64 data in {}", key));
  out.assign(raw->begin(), raw->end());
}

template <typename T>
void In(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    // Resetting rather than returning at once means a reused object cannot keep an old value for
    // an absent key.
    out = T();
    return;
  }
  // bool counts as integral in C++, so it is excluded here and read by get_to, which throws unless
  // the JSON value is true or false.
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

// Each record's fields under their keys, in the order they travel: one list serves the writer and
// the reader.
template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// R is const db::Node when writing and db::Node when reading; Is ignores the const, so one
// template takes both. The key strings are the batch format: since a missing key reads as empty,
// renaming one makes existing text lose that field without an error. A record member that is not
// listed does not travel at all.
template <Is<db::Node> R>
void Fields(R& n, auto&& f) {
  f("Name", n.Name);
  f("Role", n.Role);
  f("Iface", n.Iface);
  f("PublicIP", n.PublicIP);
  f("Endpoint", n.Endpoint);
  f("TokenHash", n.TokenHash);
  f("Enabled", n.Enabled);
  f("IdentityPub", n.IdentityPub);
  f("IdentityVersion", n.IdentityVersion);
  f("IdentityGrace", n.IdentityGrace);
  f("IdentityRaw", n.IdentityRaw);
  f("PrevIdentityPub", n.PrevIdentityPub);
  f("IdentityGraceUntil", n.IdentityGraceUntil);
  f("EndpointCands", n.EndpointCands);
  f("Endpoints", n.Endpoints);
  f("AdvertisedRoutes", n.AdvertisedRoutes);
  f("ExitNode", n.ExitNode);
  f("ExitPolicy", n.ExitPolicy);
  f("FilteredNetworks", n.FilteredNetworks);
  f("NodeSettings", n.NodeSettings);
  f("Removed", n.Removed);
  f("PrimaryHub", n.PrimaryHub);
  f("ExitChain", n.ExitChain);
  f("ChainPath", n.ChainPath);
  f("ChainsCapable", n.ChainsCapable);
  f("LegPub", n.LegPub);
  f("WGPub", n.WGPub);
  f("WGAddr", n.WGAddr);
  f("CreatedAt", n.CreatedAt);
  f("UpdatedAt", n.UpdatedAt);
}

template <Is<db::Peer> R>
void Fields(R& p, auto&& f) {
  f("Scope", p.Scope);
  f("Iface", p.Iface);
  f("Name", p.Name);
  f("Pubkey", p.Pubkey);
  f("PSK", p.PSK);
  f("AllowedIPs", p.AllowedIPs);
  f("Endpoint", p.Endpoint);
  f("Keepalive", p.Keepalive);
  f("State", p.State);
}

template <Is<db::Interface> R>
void Fields(R& i, auto&& f) {
  f("Node", i.Node);
  f("Iface", i.Iface);
  f("Mode", i.Mode);
  f("ListenPort", i.ListenPort);
  f("Obfuscation", i.Obfuscation);
  f("ObfuscationNext", i.ObfuscationNext);
  f("ObfuscationEpoch", i.ObfuscationEpoch);
}

template <Is<db::ClusterMember> R>
void Fields(R& m, auto&& f) {
  f("Name", m.Name);
  f("IdentityPub", m.IdentityPub);
  f("Roles", m.Roles);
  f("JoinedAt", m.JoinedAt);
  f("Endpoint", m.Endpoint);
  f("Accepted", m.Accepted);
  f("Voter", m.Voter);
  f("Leader", m.Leader);
}

template <Is<db::Invite> R>
void Fields(R& i, auto&& f) {
  f("TokenHash", i.TokenHash);
  f("Kind", i.Kind);
  f("Name", i.Name);
  f("Role", i.Role);
  f("Cluster", i.Cluster);
  f("Mode", i.Mode);
  f("TTL", i.TTL);
  f("CreatedAt", i.CreatedAt);
  f("UsedAt", i.UsedAt);
  f("Revoked", i.Revoked);
}

template <Is<db::PAT> R>
void Fields(R& p, auto&& f) {
  f("TokenHash", p.TokenHash);
  f("Name", p.Name);
  f("TTL", p.TTL);
  f("CreatedAt", p.CreatedAt);
  f("Revoked", p.Revoked);
}

// An operation's record under `key`, when it has one.
template <typename R>
void RecordIn(const json& j, const char* key, std::optional<R>& out) {
  // Absent and null both leave the optional unset, which applyOne later reports for an operation
  // that needs the record. An empty object is different: it gives a record that is present with
  // its listed fields empty.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = RecordFromJSON<R>(*it);
}

}  // namespace

template <typename R>
ojson RecordToJSON(const R& r) {
  ojson j;
  // The ordered JSON type keeps insertion order, so keys appear in the order of the Fields list
  // instead of sorted by name.
  Fields(r, [&](const char* key, const auto& v) { j[key] = Out(v); });
  return j;
}

template <typename R>
R RecordFromJSON(const json& j) {
  // Anything but an object would read as a record with every field empty.
  if (!j.is_object()) throw std::runtime_error("record is not a JSON object");
  R r;
  Fields(r, [&](const char* key, auto& v) { In(j, key, v); });
  return r;
}

// The header only declares these templates, so other source files link against the instantiations
// below. A new record type needs its own Fields overload and a pair of lines here.
template ojson RecordToJSON(const db::Node&);
template db::Node RecordFromJSON(const json&);
template ojson RecordToJSON(const db::Peer&);
template db::Peer RecordFromJSON(const json&);
template ojson RecordToJSON(const db::Interface&);
template db::Interface RecordFromJSON(const json&);
template ojson RecordToJSON(const db::ClusterMember&);
template db::ClusterMember RecordFromJSON(const json&);
template ojson RecordToJSON(const db::Invite&);
template db::Invite RecordFromJSON(const json&);
template ojson RecordToJSON(const db::PAT&);
template db::PAT RecordFromJSON(const json&);

base::Result<std::string> EncodeOps(const std::vector<Ops>& ops) {
  ojson arr = ojson::array();
  for (const auto& op : ops) {
    ojson j;
    j["op"] = op.Op;
    if (op.Node) j["node"] = RecordToJSON(*op.Node);
    if (op.Peer) j["peer"] = RecordToJSON(*op.Peer);
    if (op.Iface) j["iface"] = RecordToJSON(*op.Iface);
    if (op.Member) j["member"] = RecordToJSON(*op.Member);
    if (op.Invite) j["invite"] = RecordToJSON(*op.Invite);
    if (op.Pat) j["pat"] = RecordToJSON(*op.Pat);
    // Empty strings are left out and decode back to empty ones, so nothing is lost. A meta_set of
    // key "a" with an empty value travels as {"op":"meta_set","meta_key":"a"}.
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
    // Empty text is a parse error, not an empty batch; "null" and "[]" are the empty forms.
    const json arr = json::parse(text);
    if (arr.is_null()) return out;
    if (!arr.is_array()) return base::Fail("batch is not a JSON array");
    for (const auto& j : arr) {
      if (!j.is_object()) return base::Fail("batch element is not a JSON object");
      Ops op;
      // A missing name becomes an empty one. Names are not checked while decoding; an unknown one
      // fails in applyOne.
      In(j, "op", op.Op);
      RecordIn(j, "node", op.Node);
      RecordIn(j, "peer", op.Peer);
      RecordIn(j, "iface", op.Iface);
      RecordIn(j, "member", op.Member);
      RecordIn(j, "invite", op.Invite);
      RecordIn(j, "pat", op.Pat);
      In(j, "meta_key", op.MetaKey);
      In(j, "meta_value", op.MetaValue);
      In(j, "peer_scope", op.PeerScope);
      In(j, "peer_iface", op.PeerIface);
      out.push_back(std::move(op));
    }
  } catch (const std::exception& e) {
    // Operations decoded before the failure are dropped, so a caller gets the whole batch or an
    // error.
    return base::Fail(e.what());
  }
  return out;
}

base::Status applyOne(db::DB& store, const Ops& op) {
  const std::string& name = op.Op;
  if (name == "node_upsert") {
    if (!op.Node) return base::Fail("fsm: node_upsert без node");
    // The store is handed a local copy, so the caller's operation stays unchanged.
    db::Node n = *op.Node;
    return store.PutNode(n);
  }
  if (name == "node_remove") return store.DeleteNode(op.MetaKey);
  if (name == "node_rename") {
    // Both names must be given; the other operations keyed by MetaKey pass it to the store
    // unchecked.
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
  // An unknown name is an error rather than a skipped step, so it also ends the batch.
  return base::Failf("fsm: неизвестная операция {}", base::Quote(name));
}

base::Status FSMImpl::ApplyOpsDirect(db::DB& store, const std::vector<Ops>& ops) const {
  for (const auto& op : ops) {
    // No rollback happens here: if the second of three operations fails, the first stays applied
    // and the third is not tried.
    if (auto st = applyOne(store, op); !st) return st;
  }
  return base::Ok();
}

}  // namespace tarnvelle::cluster
