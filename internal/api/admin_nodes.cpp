// Node listing, network status and the administration of single node records.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "api/admin.h"
#include "api/client.h"
#include "api/server.h"
#include "base/text.h"
#include "db/endpoints.h"
#include "db/node_settings.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

// The reason of a stored chain path; empty when the text does not parse.
std::string ChainReason(const std::string& path) {
  if (path.empty()) return "";
  auto j = nlohmann::json::parse(path, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("reason");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string AddrNoPrefix(const std::string& addr) { return addr.substr(0, addr.find('/')); }

std::string EndpointOf(const AdminHost& h, const db::Node& n) {
  if (n.Role == "hub" || n.Role == "observer") return h.nodeControlEp(n);
  return n.Endpoint;
}

bool IsServerRole(const std::string& role) { return role == "hub" || role == "observer"; }

cluster::Ops NodeUpsert(const db::Node& n) {
  cluster::Ops op;
  op.Op = "node_upsert";
  op.Node = n;
  return op;
}

// A CIDR prefix of either family: its masked address bytes and length.
struct Prefix {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t addr[16] = {};
  int bits = 0;
  int size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  Prefix p;
  if (inet_pton(AF_INET, host.c_str(), p.addr) == 1) {
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), p.addr) == 1) {
    p.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > p.size() * 8) return std::nullopt;
  p.bits = bits;
  for (int i = 0; i < p.size(); ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    p.addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return p;
}

std::string PrefixText(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.family, p.addr, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(p.bits);
}

// Whether `outer` contains the (masked) address of `inner`.
bool Contains(const Prefix& outer, const Prefix& inner) {
  if (outer.family != inner.family) return false;
  for (int i = 0; i < outer.size(); ++i) {
    int keep = std::clamp(outer.bits - i * 8, 0, 8);
    uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    if ((outer.addr[i] & mask) != (inner.addr[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool ValidNodeName(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

int64_t nodeOfflineAfterS() {
  const char* v = std::getenv("TARNVELLE_OFFLINE_S");
  if (v == nullptr || *v == '\0') return 60;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || n <= 0) return 60;
  return n;
}

std::optional<int> subnetPrefixLen(std::string_view cidr) {
  auto p = ParsePrefix(cidr);
  if (!p) return std::nullopt;
  return p->bits;
}

bool subnetOverlap(std::string_view a, std::string_view b) {
  auto pa = ParsePrefix(a);
  auto pb = ParsePrefix(b);
  if (!pa || !pb) return false;
  return Contains(*pa, *pb) || Contains(*pb, *pa);
}

base::Result<std::string> validateFilteredNetworks(const std::vector<std::string>& nets,
                                                   const std::string& subnet) {
  if (nets.empty()) return std::string("[]");
  std::set<std::string> kept;
  for (const auto& raw : nets) {
    std::string text(base::TrimSpace(raw));
    if (text.empty()) continue;
    auto p = ParsePrefix(text);
    if (!p) return base::Failf("filtered-networks: некорректный CIDR {}", base::Quote(text));
    std::string canon = PrefixText(*p);
    if (p->family == AF_INET && p->bits == 0) {
      return base::Fail("filtered-networks: 0.0.0.0/0 запрещён (перекрывается с exit-default)");
    }
    if (!subnet.empty() && subnetOverlap(canon, subnet)) {
      return base::Failf("filtered-networks: {} перекрывается с WG_SUBNET {}", canon, subnet);
    }
    kept.insert(canon);
  }
  if (kept.empty()) return std::string("null");
  return nlohmann::json(std::vector<std::string>(kept.begin(), kept.end())).dump();
}

bool Admin::selfRemoveAuthorized(const CallInfo& call, std::string_view name) const {
  if (name.empty() || !call.has_cert || call.pin.empty()) return false;
  auto n = h_.store().GetNode(name);
  if (!n || n->IdentityPub.empty()) return false;
  return BytesView(n->IdentityPub) == call.pin;
}

base::Result<v1::ListNodesResponse> Admin::AdminListNodes(const std::string& local) {
  std::unique_ptr<Client> leader;
  if (auto raft = h_.raft(); raft && !raft->IsLeader()) {
    auto c = h_.dialLeader(base::Context::Background());
    if (c) {
      leader = std::move(*c);
      auto resp = leader->Call(base::Context::Background(), &v1::Admin::Stub::ListNodes,
                               v1::ListNodesRequest());
      if (resp) {
        for (auto& n : *resp->mutable_nodes()) n.set_local(!local.empty() && n.name() == local);
        (void)leader->Close();
        return *resp;
      }
    }
  }
  struct CloseLater {
    std::unique_ptr<Client>& c;
    ~CloseLater() {
      if (c) (void)c->Close();
    }
  } close_later{leader};

  auto mirror = h_.store().ReadMirror();
  if (!mirror) return base::Fail(mirror.error());
  const db::Mirror& m = **mirror;
  std::string master = h_.masterNode();
  const int64_t now = UnixSeconds();
  // When a row was last written; a time that does not parse counts as now.
  auto seen_at = [&](const db::Status& s) {
    auto t = base::ParseRFC3339(s.TS);
    return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count()
             : now;
  };
  int64_t threshold = nodeOfflineAfterS();

  v1::ListNodesResponse out;
  out.mutable_nodes()->Reserve(static_cast<int>(m.nodes.size()));
  for (const auto& rec : m.nodes) {
    const db::Node& n = *rec;
    if (n.Removed) continue;
    v1::NodeInfo* ni = out.add_nodes();
    ni->set_name(n.Name);
    ni->set_role(n.Role);
    ni->set_iface(n.Iface);
    ni->set_enabled(n.Enabled);
    ni->set_exit_node(n.ExitNode);
    ni->set_exit_policy(n.ExitPolicy);
    ni->set_primary_hub(n.PrimaryHub);
    ni->set_exit_chain(n.ExitChain);
    ni->set_chain_path(n.ChainPath);
    ni->set_chains_capable(n.ChainsCapable);
    ni->set_endpoint(EndpointOf(h_, n));
    ni->set_wg_addr(AddrNoPrefix(n.WGAddr));
    ni->set_chain_reason(ChainReason(n.ChainPath));
    ni->set_leader(n.Name == master);
    const db::Status* self = m.FindStatus("node:" + n.Name);
    const db::Status* by_key = n.WGPub.empty() ? nullptr : m.FindStatus(n.WGPub);
    const int64_t last = self != nullptr     ? seen_at(*self)
                         : by_key != nullptr ? seen_at(*by_key)
                                             : 0;
    ni->set_last_seen(last);
    ni->set_offline(last == 0 || now - last > threshold);
    ni->set_local(n.Name == local);
    if (self != nullptr) {
      const db::Status& s = *self;
      ni->set_exit_active(s.ExitActive);
      ni->set_version(s.Version);
      ni->set_service(s.Service);
      ni->set_platform(s.Platform);
      ni->set_dataplane(s.Dataplane);
      ni->set_hub_rtt(s.HubRtt);
    }
    if (auto eps = db::ParseEndpoints(n.Endpoints)) {
      for (const auto& e : *eps) {
        v1::Endpoint* pe = ni->add_endpoints();
        pe->set_address(e.Address);
        pe->set_port(static_cast<uint32_t>(e.Port));
        pe->set_transport(e.Transport);
        pe->set_priority(static_cast<int32_t>(e.Priority));
      }
    } else {
      logx::Warnf("nodes[%s]: endpoints: %v", n.Name, eps.error().text());
    }
    if (auto st = db::ParseNodeSettings(n.NodeSettings)) {
      db::Applied a = st->AppliedValues();
      if (a.ExitUseSet) ni->set_exit_use(a.ExitUse);
      if (a.ExitPreferredSet) ni->set_exit_preferred(a.ExitPreferred);
      ni->set_profile_enabled(a.ProfileEnabled);
      ni->set_profile_dns(a.ProfileDns);
      ni->set_profile_lan(a.ProfileLan);
      ni->set_hard(!st->HardKeys().empty());
    }
  }
  return out;
}

base::Result<v1::NetworkStatusResponse> Admin::AdminNetworkStatus() {
  auto mirror = h_.store().ReadMirror();
  if (!mirror) return base::Fail(mirror.error());
  const db::Mirror& m = **mirror;

  v1::NetworkStatusResponse out;
  out.mutable_nodes()->Reserve(static_cast<int>(m.nodes.size()));
  for (const auto& rec : m.nodes) {
    const db::Node& n = *rec;
    v1::NodeStatus* ns = out.add_nodes();
    ns->set_name(n.Name);
    ns->set_role(n.Role);
    ns->set_iface(n.Iface);
    ns->set_enabled(n.Enabled);
    ns->set_exit_node(n.ExitNode);
    ns->set_exit_chain(n.ExitChain);
    ns->set_chain_path(n.ChainPath);
    ns->set_wg_addr(n.WGAddr);
    ns->set_endpoint(EndpointOf(h_, n));
    ns->set_chain_reason(ChainReason(n.ChainPath));
    for (auto& c : endpoint::ParseCands(n.EndpointCands)) ns->add_endpoint_candidates(c);
    if (const db::Status* row = n.WGPub.empty() ? nullptr : m.FindStatus(n.WGPub)) {
      const db::Status& s = *row;
      ns->set_latest_handshake(static_cast<uint64_t>(std::max<int64_t>(s.LatestHandshake, 0)));
      ns->set_rx(s.Rx);
      ns->set_tx(s.Tx);
      ns->set_endpoint_observed(s.EndpointObserved);
    }
    if (const db::Status* row = m.FindStatus("node:" + n.Name)) {
      const db::Status& s = *row;
      ns->set_exit_active(s.ExitActive);
      ns->set_exit_rtt(s.ExitRtt);
      ns->set_exit_preferred(s.ExitPreferred);
      ns->set_internet_ok(s.InternetOk);
      ns->set_internet_at(s.InternetAt);
    }
  }
  return out;
}

base::Status Admin::upsertNode(db::Node n) { return h_.mutate({NodeUpsert(n)}); }

base::Result<v1::RemoveNodeResponse> Admin::AdminRemoveNode(const v1::RemoveNodeRequest& r) {
  // An empty name names no node, yet every reset preferred exit would match it.
  if (r.name().empty()) return base::Fail("remove_node: нужен name");
  if (auto n = h_.store().GetNode(r.name()); n && IsServerRole(n->Role)) {
    return base::Failf(
        "peers remove: {} — {}, серверный узел; удаляйте через cluster remove (или cluster "
        "leave на самом узле)",
        base::Quote(r.name()), n->Role);
  }
  cluster::Ops mark;
  mark.Op = "node_mark_removed";
  mark.MetaKey = r.name();
  cluster::Ops peer;
  peer.Op = "peer_remove";
  peer.PeerScope = r.name();
  peer.PeerIface = "tarnvelle0";
  {
    // A status report writes the record whole from what it read: not while this one commits.
    std::lock_guard row(h_.nodeRowMu());
    if (auto st = h_.mutate({mark, peer}); !st) return base::Fail(st.error());
  }
  clearExitPreferredRefs(r.name());
  return v1::RemoveNodeResponse();
}

base::Result<v1::RenameNodeResponse> Admin::AdminRenameNode(const v1::RenameNodeRequest& r) {
  const std::string& from = r.name();
  const std::string& to = r.new_name();
  if (from.empty() || to.empty() || from == to) {
    return base::Fail("node rename: нужны name и new_name (разные)");
  }
  if (!ValidNodeName(to)) {
    return base::Failf("node rename: невалидное имя {} (DNS-label [a-z0-9][a-z0-9-]* ≤63)",
                       base::Quote(to));
  }
  auto old = h_.store().GetNode(from);
  if (!old) return base::Failf("node rename: узел {} не найден", base::Quote(from));
  if (IsServerRole(old->Role)) {
    return base::Failf("node rename: {} — {}, серверный узел; переименовывать можно только спицу",
                       base::Quote(from), old->Role);
  }
  std::lock_guard row(h_.nodeRowMu());
  if (h_.store().GetNode(to)) return base::Failf("node rename: имя {} занято", base::Quote(to));
  cluster::Ops op;
  op.Op = "node_rename";
  op.MetaKey = from;
  op.MetaValue = to;
  if (auto st = h_.mutate({op}); !st) return base::Fail(st.error());
  return v1::RenameNodeResponse();
}

base::Result<db::Node> Admin::nodeFor(std::string_view op, const std::string& name) {
  auto n = h_.store().GetNode(name);
  if (n) {
    // The hubs take a spoke into their tunnels by its enabled mark alone: a removed record
    // written back would let its key in again while the node stays hidden and told it is removed.
    // Enrolment or an export writes a fresh record instead.
    if (n->Removed) return base::Failf("{}: узел {} удалён", op, base::Quote(name));
    return n;
  }
  if (n.error().IsNotFound()) {
    return base::Fail(n.error().Wrap(fmt::format("{}: узел {} не найден", op, base::Quote(name))));
  }
  return base::Fail(n.error().Wrap(fmt::format("{}: узел {}", op, base::Quote(name))));
}

base::Result<v1::PeerOperationResponse> Admin::setFlag(
    std::string_view op, const std::string& name, const std::function<void(db::Node&)>& change) {
  std::lock_guard row(h_.nodeRowMu());
  auto n = nodeFor(op, name);
  if (!n) return base::Fail(n.error());
  change(*n);
  if (auto st = upsertNode(*n); !st) return base::Fail(st.error());
  v1::PeerOperationResponse out;
  out.set_ok(true);
  return out;
}

base::Result<v1::PeerOperationResponse> Admin::AdminPeerBlock(const v1::PeerRef& r) {
  return setFlag("peers block", r.name(), [](db::Node& n) { n.Enabled = false; });
}

base::Result<v1::PeerOperationResponse> Admin::AdminPeerUnblock(const v1::PeerRef& r) {
  return setFlag("peers unblock", r.name(), [](db::Node& n) { n.Enabled = true; });
}

base::Result<v1::PeerOperationResponse> Admin::AdminNodeSetExitNode(const v1::ExitNodeRequest& r) {
  bool on = r.enable();
  return setFlag("set exit-node", r.name(), [on](db::Node& n) { n.ExitNode = on; });
}

base::Result<v1::PeerOperationResponse> Admin::AdminNodeSetEndpoints(
    const v1::NodeEndpointsRequest& r) {
  std::lock_guard row(h_.nodeRowMu());
  auto n = nodeFor("node endpoints", r.name());
  if (!n) return base::Fail(n.error());
  std::vector<db::Endpoint> eps;
  for (const auto& e : r.endpoints()) {
    db::Endpoint ep{e.address(), e.port(), e.transport(), e.priority()};
    if (auto st = ep.Validate(); !st) return base::Fail(st.error().Wrap("endpoint " + e.address()));
    eps.push_back(std::move(ep));
  }
  auto text = db::EncodeEndpoints(eps);
  if (!text) return base::Fail(text.error());
  n->Endpoints = *text;
  if (auto st = upsertNode(*n); !st) return base::Fail(st.error());
  v1::PeerOperationResponse out;
  out.set_ok(true);
  return out;
}

base::Status Admin::AdminPeerSetExitPolicy(const std::string& name, const std::string& policy) {
  std::lock_guard row(h_.nodeRowMu());
  auto n = nodeFor("exit-политика", name);
  if (!n) return base::Fail(n.error());
  if (!policy.empty() && policy != "auto" && policy != "none" && policy != "allow" &&
      !h_.store().GetNode(policy)) {
    return base::Failf("exit-политика {}: нужен auto|none|allow или имя узла", base::Quote(policy));
  }
  n->ExitPolicy = policy;
  return upsertNode(*n);
}

base::Status Admin::AdminPeerSetFilteredNetworks(const std::string& name,
                                                 const std::vector<std::string>& nets) {
  auto n = nodeFor("filtered networks", name);
  if (!n) return base::Fail(n.error());
  auto text = validateFilteredNetworks(nets, h_.WGSubnet());
  if (!text) return base::Fail(text.error());
  std::lock_guard row(h_.nodeRowMu());
  auto again = nodeFor("filtered networks", name);
  if (!again) return base::Fail(again.error());
  again->FilteredNetworks = *text;
  return upsertNode(*again);
}

// The store offers a local clearing of these references, but a local write would make this hub's
// state differ from the other members' until they happened to see the records. The changes are
// therefore computed here and only replicated.
void Admin::clearExitPreferredRefs(const std::string& removed) {
  auto all = h_.store().ListNodes();
  if (!all) {
    logx::Warnf("set: очистка exit_preferred ссылок на %s: %v", removed, all.error().text());
    return;
  }
  // A spoke of several clusters writes one preferred exit, named "<cluster>/<node>", into its
  // record in each: only the references to this cluster's node go with it.
  auto own = h_.store().MetaGet("cluster.name");
  const std::string cluster = own && !own->empty() ? *own : "default";
  std::vector<std::string> changed;
  for (const auto& listed : *all) {
    std::lock_guard row(h_.nodeRowMu());
    auto n = h_.store().GetNode(listed.Name);
    if (!n) continue;
    auto st = db::ParseNodeSettings(n->NodeSettings);
    if (!st) continue;
    auto pref = st->Get("exit_preferred");
    if (!pref || pref->Value.empty()) continue;
    if (splitPoolKey(pref->Value) != std::pair{cluster, removed}) continue;
    st->ApplyAdmin("exit_preferred", "", false);
    auto text = st->Marshal();
    if (!text) continue;
    n->NodeSettings = *text;
    changed.push_back(n->Name);
    if (auto ok = upsertNode(*n); !ok) {
      logx::Warnf("set: raft apply очистки %s: %v", n->Name, ok.error().text());
    }
  }
  if (!changed.empty()) {
    std::string names;
    for (const auto& c : changed) names += (names.empty() ? "" : ", ") + c;
    logx::Infof("set: очищен exit_preferred на узлах [%s] (ссылались на удалённый %s)", names,
                removed);
  }
}

}  // namespace tarnvelle::api
