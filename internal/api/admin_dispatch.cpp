// The administrative dispatch table, the forwarding of administrative calls and the Admin RPC
// handlers.
#include <set>

#include "api/admin.h"
#include "api/client.h"
#include "api/rpcstatus.h"
#include "api/server.h"
#include "base/text.h"

namespace tarnvelle::api {
namespace {

const std::set<std::string, std::less<>> kReadOnly = {
    "ListNodes", "NetworkStatus", "Dns", "ClusterConfigGet", "ClusterStatus", "ObfuscationStatus"};
const std::set<std::string, std::less<>> kServerOnly = {"AuthIssue", "AuthRevoke"};

base::Error NotRun(std::string_view name) {
  return base::Error(fmt::format("method {} not implemented", name), base::ErrorKind::kGrpc, 12);
}

const JSONMap kOK = {{"ok", true}};

template <typename T>
base::Result<JSONMap> OkOr(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return kOK;
}

base::Result<JSONMap> OkOr(const base::Status& r) {
  if (!r) return base::Fail(r.error());
  return kOK;
}

}  // namespace

// --- Workers of other subsystems: unimplemented unless the host runs them
// --------------------------

base::Result<v1::ClusterJoinResponse> AdminHost::AdminClusterJoin(const CallInfo&,
                                                                  const v1::ClusterJoinRequest&) {
  return base::Fail(NotRun("ClusterJoin"));
}
base::Result<v1::ClusterRequestsResponse> AdminHost::AdminClusterRequests() {
  return base::Fail(NotRun("ClusterRequests"));
}
base::Result<v1::ClusterOperationResponse> AdminHost::AdminClusterAccept(
    const v1::ClusterAcceptRequest&) {
  return base::Fail(NotRun("ClusterAccept"));
}
base::Result<v1::ClusterOperationResponse> AdminHost::AdminClusterDeny(
    const v1::ClusterDenyRequest&) {
  return base::Fail(NotRun("ClusterDeny"));
}
base::Status AdminHost::AdminClusterRemove(const v1::ClusterRemoveRequest&) {
  return base::Fail(NotRun("ClusterRemove"));
}
base::Result<v1::ClusterStatusResponse> AdminHost::AdminClusterStatus() {
  return base::Fail(NotRun("ClusterStatus"));
}
base::Result<v1::ClusterOperationResponse> AdminHost::AdminClusterTransferLeader(
    const v1::ClusterTransferLeaderRequest&) {
  return base::Fail(NotRun("ClusterTransferLeader"));
}
base::Result<v1::ClusterConfigResponse> AdminHost::AdminClusterConfigGet(
    const v1::ClusterConfigGetRequest&) {
  return base::Fail(NotRun("ClusterConfigGet"));
}
base::Result<v1::ClusterOperationResponse> AdminHost::AdminClusterConfigSet(
    const v1::ClusterConfigSetRequest&) {
  return base::Fail(NotRun("ClusterConfigSet"));
}
base::Result<v1::ObfuscationRotateResponse> AdminHost::AdminObfuscationRotate(
    const v1::ObfuscationRotateRequest&) {
  return base::Fail(NotRun("ObfuscationRotate"));
}
base::Result<v1::ObfuscationStatusResponse> AdminHost::AdminObfuscationStatus() {
  return base::Fail(NotRun("ObfuscationStatus"));
}

Admin::Admin(AdminHost& host) : h_(host) {}

// --- The dispatch table
// ---------------------------------------------------------------------------

base::Result<JSONMap> ServerHandler::callAdmin(const CallInfo& call, std::string_view method,
                                               const JSONMap& args) const {
  Admin& a = *srv;
  AdminHost& h = a.host();
  auto publish = [&](const std::string& event, JSONMap data) {
    if (!Publish) return;
    data["cluster"] = cluster;
    Publish(event, data);
  };

  if (method == "AddJoinKey") {
    auto req = addJoinKeyFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = a.AdminAddJoinKey(*req);
    if (!r) return base::Fail(r.error());
    return JSONMap{{"key", r->key()}};
  }
  if (method == "AuthIssue") {
    auto req = authIssueFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = a.AdminAuthIssue(*req);
    if (!r) return base::Fail(r.error());
    return JSONMap{{"token", r->token()}};
  }
  if (method == "AuthList") {
    auto r = a.AdminAuthList();
    if (!r) return base::Fail(r.error());
    JSONMap pats = JSONMap::array();
    for (const auto& p : r->pats()) {
      pats.push_back(JSONMap{{"name", p.name()},
                             {"ttl", p.ttl()},
                             {"created_at", p.created_at()},
                             {"expired", p.expired()}});
    }
    return JSONMap{{"pats", std::move(pats)}};
  }
  if (method == "AuthRevoke") {
    auto req = authRevokeFromJSON(args);
    if (!req) return base::Fail(req.error());
    return OkOr(a.AdminAuthRevoke(*req));
  }
  if (method == "ClusterAccept") {
    auto req = clusterAcceptDenyFromJSON(args);
    if (!req) return base::Fail(req.error());
    // The pending request's name and role are read before it is accepted, for the event.
    std::string name, role;
    if (Publish) {
      if (auto pending = h.AdminClusterRequests()) {
        for (const auto& p : pending->requests()) {
          if (p.id() == req->id()) {
            name = p.name();
            role = p.role();
            break;
          }
        }
      }
    }
    auto r = h.AdminClusterAccept(*req);
    if (!r) return base::Fail(r.error());
    publish("join.accepted", JSONMap{{"id", req->id()}, {"name", name}, {"role", role}});
    JSONMap out{{"ok", r->ok()}};
    if (!r->message().empty()) out["message"] = r->message();
    return out;
  }
  if (method == "ClusterConfigGet") {
    v1::ClusterConfigGetRequest req;
    req.set_key(ArgText(args, "key"));
    auto r = h.AdminClusterConfigGet(req);
    if (!r) return base::Fail(r.error());
    JSONMap values = JSONMap::object();
    for (const auto& [k, v] : r->values()) values[k] = v;
    JSONMap next = JSONMap::object();
    for (const auto& [k, v] : r->next()) next[k] = v;
    return JSONMap{{"values", std::move(values)}, {"version", r->version()}, {"next", next}};
  }
  if (method == "ClusterConfigSet") {
    auto req = clusterConfigSetFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = h.AdminClusterConfigSet(*req);
    if (!r) return base::Fail(r.error());
    return JSONMap{{"ok", r->ok()}, {"message", r->message()}};
  }
  if (method == "ClusterDeny") {
    v1::ClusterDenyRequest req;
    req.set_id(ArgText(args, "id"));
    if (req.id().empty()) return base::Fail("cluster: нужен id");
    auto r = h.AdminClusterDeny(req);
    if (!r) return base::Fail(r.error());
    return JSONMap{{"ok", r->ok()}};
  }
  if (method == "ClusterInvite") {
    v1::ClusterInviteRequest req;
    req.set_name(ArgText(args, "name"));
    req.set_role(ArgText(args, "role"));
    auto r = a.AdminClusterInvite(req);
    if (!r) return base::Fail(r.error());
    return JSONMap{{"token", r->token()}};
  }
  if (method == "ClusterJoin") {
    auto req = clusterJoinFromJSON(args);
    if (!req) return base::Fail(req.error());
    CallInfo bare;  // no caller identity and a context of its own without deadline
    auto r = h.AdminClusterJoin(bare, *req);
    if (!r) return base::Fail(r.error());
    return JSONMap{{"member_id", r->member_id()}, {"cluster", r->cluster()}};
  }
  if (method == "ClusterRemove") {
    auto req = clusterRemoveFromJSON(args);
    if (!req) return base::Fail(req.error());
    if (auto st = h.AdminClusterRemove(*req); !st) return base::Fail(st.error());
    return JSONMap::object();
  }
  if (method == "ClusterRequests") {
    auto r = h.AdminClusterRequests();
    if (!r) return base::Fail(r.error());
    JSONMap list = JSONMap::array();
    for (const auto& p : r->requests()) {
      list.push_back(JSONMap{{"id", p.id()},
                             {"name", p.name()},
                             {"role", p.role()},
                             {"endpoint", p.endpoint()},
                             {"cluster", p.cluster()}});
    }
    return JSONMap{{"requests", std::move(list)}};
  }
  if (method == "ClusterStatus") {
    auto r = h.AdminClusterStatus();
    if (!r) return base::Fail(r.error());
    JSONMap members = JSONMap::array();
    for (const auto& m : r->members()) {
      members.push_back(JSONMap{{"name", m.name()},
                                {"role", m.role()},
                                {"voter", m.voter()},
                                {"leader", m.leader()},
                                {"index", m.index()}});
    }
    return JSONMap{{"cluster", r->cluster()},
                   {"leader", r->leader()},
                   {"has_quorum", r->has_quorum()},
                   {"voters", r->voters()},
                   {"members", std::move(members)}};
  }
  if (method == "ClusterTransferLeader") {
    v1::ClusterTransferLeaderRequest req;
    req.set_name(ArgText(args, "name"));
    auto r = h.AdminClusterTransferLeader(req);
    if (!r) return base::Fail(r.error());
    return kOK;
  }
  if (method == "ConfigExport") {
    auto req = configExportFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = a.AdminConfigExport(*req);
    if (!r) return base::Fail(r.error());
    return configExportToJSON(*r);
  }
  if (method == "Dns") {
    v1::DnsResponse r = a.AdminDns();
    return JSONMap{{"zone", r.zone()}, {"internal_domain", r.internal_domain()}};
  }
  if (method == "ListNodes") {
    std::string local = h.nodeByPin(call).first;
    if (local.empty()) local = h.selfName();
    auto r = a.AdminListNodes(local);
    if (!r) return base::Fail(r.error());
    return nodesToJSON(*r);
  }
  if (method == "NetworkStatus") {
    auto r = a.AdminNetworkStatus();
    if (!r) return base::Fail(r.error());
    return networkStatusToJSON(*r);
  }
  if (method == "NodeSetEndpoints") {
    auto req = nodeEndpointsFromJSON(args);
    if (!req) return base::Fail(req.error());
    return OkOr(a.AdminNodeSetEndpoints(*req));
  }
  if (method == "NodeSetExitNode") {
    v1::ExitNodeRequest req;
    req.set_name(ArgText(args, "name"));
    req.set_enable(ArgFlag(args, "enable"));
    return OkOr(a.AdminNodeSetExitNode(req));
  }
  if (method == "ObfuscationRotate") {
    v1::ObfuscationRotateRequest req;
    req.set_iface(ArgText(args, "iface"));
    auto r = h.AdminObfuscationRotate(req);
    if (!r) return base::Fail(r.error());
    publish("obfuscation.epoch", JSONMap{{"epoch", r->epoch()}, {"required", r->required()}});
    return JSONMap{{"ok", r->ok()},
                   {"epoch", r->epoch()},
                   {"staged", r->staged()},
                   {"required", r->required()}};
  }
  if (method == "ObfuscationStatus") {
    auto r = h.AdminObfuscationStatus();
    if (!r) return base::Fail(r.error());
    return obfsStatusToJSON(*r);
  }
  if (method == "PeerBlock" || method == "PeerUnblock") {
    auto req = peerRefFromJSON(args);
    if (!req) return base::Fail(req.error());
    bool block = method == "PeerBlock";
    auto r = block ? a.AdminPeerBlock(*req) : a.AdminPeerUnblock(*req);
    if (!r) return base::Fail(r.error());
    publish(block ? "peer.blocked" : "peer.unblocked", JSONMap{{"name", req->name()}});
    return kOK;
  }
  if (method == "PeerInvite") {
    auto req = peerInviteFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = a.AdminPeerInvite(*req);
    if (!r) return base::Fail(r.error());
    return JSONMap{{"token", r->token()}};
  }
  if (method == "PeerSetChain") {
    return OkOr(a.AdminPeerSetChain(ArgText(args, "name"), ArgText(args, "exit_chain")));
  }
  if (method == "PeerSetExitPolicy") {
    return OkOr(a.AdminPeerSetExitPolicy(ArgText(args, "name"), ArgText(args, "policy")));
  }
  if (method == "PeerSetFilteredNetworks") {
    return OkOr(a.AdminPeerSetFilteredNetworks(ArgText(args, "name"), ArgTexts(args, "networks")));
  }
  if (method == "RemoveNode") {
    auto req = removeNodeFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = a.AdminRemoveNode(*req);
    if (!r) return base::Fail(r.error());
    return JSONMap::object();
  }
  if (method == "RenameNode") {
    auto req = renameNodeFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = a.AdminRenameNode(*req);
    if (!r) return base::Fail(r.error());
    return JSONMap::object();
  }
  if (method == "SetNodeSettings") {
    auto req = setNodeSettingsFromJSON(args);
    if (!req) return base::Fail(req.error());
    auto r = a.AdminSetNodeSettingsLocal(*req);
    if (!r) return base::Fail(r.error());
    return setSettingsToJSON(*r);
  }
  return base::Failf("forward_admin: неизвестный метод {}", base::Quote(method));
}

// --- Forwarded calls ----------------------------------------------------------------------------

base::Status Admin::authorizeLiveNode(const CallInfo& call) const {
  if (auto st = h_.authorizeNode(call); !st) return st;
  // A removed node keeps its record, and so its pin, until the clean-up deletes it; the removal
  // took the cluster's state from it all the same. Servers leave with their record deleted, so a
  // pin that also names a live record or a cluster member is that one's.
  auto nodes = h_.store().ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  const db::Node* removed = nullptr;
  for (const auto& n : *nodes) {
    if (!h_.pinMatchesNode(n, call.pin)) continue;
    if (!n.Removed) return base::Ok();
    if (removed == nullptr) removed = &n;
  }
  if (removed == nullptr) return base::Ok();
  if (auto members = h_.store().ListClusterMembers()) {
    for (const auto& m : *members) {
      if (!m.IdentityPub.empty() && BytesView(m.IdentityPub) == call.pin) return base::Ok();
    }
  }
  return base::Failf("spki: узел {} удалён из кластера", base::Quote(removed->Name));
}

bool Admin::callerIsServer(const CallInfo& call) const {
  if (!call.has_cert) return false;
  if (auto members = h_.store().ListClusterMembers()) {
    for (const auto& m : *members) {
      if (!m.IdentityPub.empty() && BytesView(m.IdentityPub) == call.pin) return true;
    }
  }
  if (auto nodes = h_.store().ListNodes()) {
    for (const auto& n : *nodes) {
      if ((n.Role == "hub" || n.Role == "observer") && h_.pinMatchesNode(n, call.pin)) {
        return true;
      }
    }
  }
  return false;
}

base::Result<v1::AdminForwardResponse> Admin::ForwardAdmin(const CallInfo& call,
                                                           const v1::AdminForwardRequest& req) {
  if (auto st = authorizeLiveNode(call); !st) return base::Fail(st.error());
  const std::string& method = req.method();

  if (method == "ClusterRemovedNotify") {
    if (!callerIsServer(call)) return base::Fail(std::string(kErrPinNotFound));
    h_.runClusterRemovedNotify();
    return v1::AdminForwardResponse();
  }

  bool self_removal = false;
  if (method == "ClusterRemove" && !req.args_json().empty()) {
    auto args = nlohmann::json::parse(req.args_json(), nullptr, false);
    if (args.is_object()) {
      std::string name = ArgText(args, "name");
      self_removal = !name.empty() && selfRemoveAuthorized(call, name);
    }
  }

  // A server forwards what its operator ran on its own socket, which an observer runs unchecked
  // while it leads: an observer in the cluster passes the administrator's check as a hub does,
  // and, as a hub, not once it is blocked or taken out.
  auto liveObserver = [&] {
    auto nodes = h_.store().ListNodes();
    if (!call.has_cert || !nodes) return false;
    for (const auto& n : *nodes) {
      if (n.Role == "observer" && n.Enabled && !n.Removed && h_.pinMatchesNode(n, call.pin)) {
        return true;
      }
    }
    return false;
  };
  auto serverOrAdmin = [&] { return liveObserver() ? base::Ok() : h_.authorize(call); };
  bool read_only = kReadOnly.contains(method);
  if (kServerOnly.contains(method)) {
    if (!req.pat().empty()) {
      return base::Failf("auth {}: только на сервере (hub), PAT не принимается", method);
    }
    if (auto st = serverOrAdmin(); !st) {
      return base::Fail(st.error().Wrap(fmt::format("auth {}: только на сервере (hub)", method)));
    }
  } else if (!read_only && !self_removal) {
    auto st = req.pat().empty() ? serverOrAdmin() : h_.authorizePAT(req.pat());
    if (!st) return base::Fail(st.error());
  }

  if (!read_only) {
    if (auto raft = h_.raft(); raft && !raft->IsLeader()) {
      return h_.callLeader(call.ctx, &v1::Node::Stub::ForwardAdmin, req, "forward to leader");
    }
  }
  return AdminDispatch(call, method, req.args_json());
}

base::Result<v1::AdminForwardResponse> Admin::AdminDispatch(const CallInfo& call,
                                                            std::string_view method,
                                                            std::string_view args_json) {
  JSONMap args = JSONMap::object();
  if (!args_json.empty()) {
    try {
      args = nlohmann::json::parse(args_json);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Error(e.what()).Wrap("forward: args_json"));
    }
    if (!args.is_object()) {
      return base::Failf("forward: args_json: ожидался JSON-объект, получено {}", args.type_name());
    }
  }
  ServerHandler handler{this, "", nullptr};
  auto result = handler.callAdmin(call, method, args);
  if (!result) return base::Fail(result.error());
  v1::AdminForwardResponse out;
  try {
    out.set_result_json(result->dump());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error(e.what()).Wrap("forward: result"));
  }
  return out;
}

// --- Admin RPC handlers
// ---------------------------------------------------------------------------

#define TV_CHECKED(check, call_expr)                           \
  do {                                                         \
    if (auto st = (check); !st) return base::Fail(st.error()); \
    return call_expr;                                          \
  } while (0)

base::Result<v1::ListNodesResponse> Admin::ListNodes(const CallInfo& call,
                                                     const v1::ListNodesRequest&) {
  TV_CHECKED(authorizeLiveNode(call), AdminListNodes(h_.nodeByPin(call).first));
}
base::Result<v1::NetworkStatusResponse> Admin::NetworkStatus(const CallInfo& call,
                                                             const v1::NetworkStatusRequest&) {
  TV_CHECKED(h_.authorize(call), AdminNetworkStatus());
}
base::Result<v1::DnsResponse> Admin::Dns(const CallInfo& call, const v1::DnsRequest&) {
  TV_CHECKED(h_.authorize(call), base::Result<v1::DnsResponse>(AdminDns()));
}
base::Result<v1::AddJoinKeyResponse> Admin::AddJoinKey(const CallInfo& call,
                                                       const v1::AddJoinKeyRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminAddJoinKey(req));
}
base::Result<v1::PeerInviteResponse> Admin::PeerInvite(const CallInfo& call,
                                                       const v1::PeerInviteRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminPeerInvite(req));
}
base::Result<v1::ClusterInviteResponse> Admin::ClusterInvite(const CallInfo& call,
                                                             const v1::ClusterInviteRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminClusterInvite(req));
}
base::Result<v1::RemoveNodeResponse> Admin::RemoveNode(const CallInfo& call,
                                                       const v1::RemoveNodeRequest& req) {
  if (!selfRemoveAuthorized(call, req.name())) {
    if (auto st = h_.authorize(call); !st) return base::Fail(st.error());
  }
  // A spoke leaving asks whichever hub it talks to, and only the leader can replicate the
  // removal; the leader takes the call on this hub's certificate.
  if (auto raft = h_.raft(); raft && !raft->IsLeader()) {
    return h_.callLeader(call.ctx, &v1::Admin::Stub::RemoveNode, req, "forward to leader");
  }
  return AdminRemoveNode(req);
}
base::Result<v1::RenameNodeResponse> Admin::RenameNode(const CallInfo& call,
                                                       const v1::RenameNodeRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminRenameNode(req));
}
base::Result<v1::PeerOperationResponse> Admin::PeerBlock(const CallInfo& call,
                                                         const v1::PeerRef& req) {
  TV_CHECKED(h_.authorize(call), AdminPeerBlock(req));
}
base::Result<v1::PeerOperationResponse> Admin::PeerUnblock(const CallInfo& call,
                                                           const v1::PeerRef& req) {
  TV_CHECKED(h_.authorize(call), AdminPeerUnblock(req));
}
base::Result<v1::PeerOperationResponse> Admin::NodeSetExitNode(const CallInfo& call,
                                                               const v1::ExitNodeRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminNodeSetExitNode(req));
}
base::Result<v1::PeerOperationResponse> Admin::NodeSetEndpoints(
    const CallInfo& call, const v1::NodeEndpointsRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminNodeSetEndpoints(req));
}
base::Result<v1::ConfigExportResponse> Admin::ConfigExport(const CallInfo& call,
                                                           const v1::ConfigExportRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminConfigExport(req));
}
base::Result<v1::AuthIssueResponse> Admin::AuthIssue(const CallInfo& call,
                                                     const v1::AuthIssueRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminAuthIssue(req));
}
base::Result<v1::AuthRevokeResponse> Admin::AuthRevoke(const CallInfo& call,
                                                       const v1::AuthRevokeRequest& req) {
  TV_CHECKED(h_.authorize(call), AdminAuthRevoke(req));
}
base::Result<v1::AuthListResponse> Admin::AuthList(const CallInfo& call,
                                                   const v1::AuthListRequest&) {
  TV_CHECKED(h_.authorize(call), AdminAuthList());
}

#undef TV_CHECKED

}  // namespace tarnvelle::api
