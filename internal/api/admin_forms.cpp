#include "api/admin_forms.h"

#include <cmath>

#include "base/base64.h"
#include "base/json_int.h"
#include "base/text.h"

namespace tarnvelle::api {
namespace {

const JSONMap* Find(const JSONMap& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// The integer part of a JSON number as a T; a value of another type reads as 0, a number that
// does not fit T is refused.
template <std::integral T>
base::Result<T> IntOf(const JSONMap* v, std::string_view key) {
  if (v == nullptr || !v->is_number()) return T(0);
  auto n = base::JsonInteger<T>(*v, base::Fraction::Truncate);
  if (!n) return base::Failf("{}: число {} вне допустимого диапазона", key, v->dump());
  return *n;
}

JSONMap List(JSONMap items) { return items.is_null() ? JSONMap::array() : items; }

}  // namespace

std::string ArgText(const JSONMap& args, std::string_view key) {
  const JSONMap* v = Find(args, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool ArgFlag(const JSONMap& args, std::string_view key) {
  const JSONMap* v = Find(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

base::Result<int64_t> ArgInt(const JSONMap& args, std::string_view key) {
  return IntOf<int64_t>(Find(args, key), key);
}

std::vector<std::string> ArgTexts(const JSONMap& args, std::string_view key) {
  std::vector<std::string> out;
  const JSONMap* v = Find(args, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

v1::ClientMode ArgMode(const JSONMap& args, std::string_view key) {
  return base::ToLower(ArgText(args, key)) == "plain" ? v1::PLAIN : v1::OBFUSCATED;
}

base::Result<v1::AddJoinKeyRequest> addJoinKeyFromJSON(const JSONMap& args) {
  v1::AddJoinKeyRequest r;
  r.set_name(ArgText(args, "name"));
  if (r.name().empty()) return base::Fail("add_join_key: нужен name");
  r.set_role(ArgText(args, "role"));
  r.set_mode(ArgMode(args, "mode"));
  return r;
}

base::Result<v1::PeerInviteRequest> peerInviteFromJSON(const JSONMap& args) {
  v1::PeerInviteRequest r;
  r.set_name(ArgText(args, "name"));
  r.set_role(ArgText(args, "role"));
  r.set_mode(ArgMode(args, "mode"));
  return r;
}

base::Result<v1::RemoveNodeRequest> removeNodeFromJSON(const JSONMap& args) {
  v1::RemoveNodeRequest r;
  r.set_name(ArgText(args, "name"));
  if (r.name().empty()) return base::Fail("remove_node: нужен name");
  return r;
}

base::Result<v1::RenameNodeRequest> renameNodeFromJSON(const JSONMap& args) {
  v1::RenameNodeRequest r;
  r.set_name(ArgText(args, "name"));
  r.set_new_name(ArgText(args, "new_name"));
  if (r.name().empty() || r.new_name().empty()) {
    return base::Fail("rename_node: нужны name и new_name");
  }
  return r;
}

base::Result<v1::ClusterRemoveRequest> clusterRemoveFromJSON(const JSONMap& args) {
  v1::ClusterRemoveRequest r;
  r.set_name(ArgText(args, "name"));
  if (r.name().empty()) return base::Fail("cluster_remove: нужен name");
  return r;
}

base::Result<v1::NodeEndpointsRequest> nodeEndpointsFromJSON(const JSONMap& args) {
  v1::NodeEndpointsRequest r;
  r.set_name(ArgText(args, "name"));
  const JSONMap* list = Find(args, "endpoints");
  if (list == nullptr || !list->is_array()) return r;
  for (const auto& e : *list) {
    v1::Endpoint* ep = r.add_endpoints();
    if (!e.is_object()) continue;
    ep->set_address(ArgText(e, "address"));
    auto port = IntOf<uint32_t>(Find(e, "port"), "port");
    if (!port) return base::Fail(port.error());
    auto priority = IntOf<int32_t>(Find(e, "priority"), "priority");
    if (!priority) return base::Fail(priority.error());
    ep->set_port(*port);
    ep->set_transport(ArgText(e, "transport"));
    ep->set_priority(*priority);
  }
  return r;
}

base::Result<v1::PeerRef> peerRefFromJSON(const JSONMap& args) {
  v1::PeerRef r;
  r.set_scope(ArgText(args, "scope"));
  r.set_iface(ArgText(args, "iface"));
  r.set_name(ArgText(args, "name"));
  if (r.name().empty()) return base::Fail("peer: нужен name");
  return r;
}

base::Result<v1::ConfigExportRequest> configExportFromJSON(const JSONMap& args) {
  v1::ConfigExportRequest r;
  r.set_name(ArgText(args, "name"));
  if (r.name().empty()) return base::Fail("config_export: нужен name");
  r.set_mode(ArgMode(args, "mode"));
  r.set_pubkey(ArgText(args, "pubkey"));
  std::string route = base::ToLower(ArgText(args, "route"));
  if (route == "split") {
    r.set_route(v1::ROUTE_SPLIT);
  } else if (route == "exit") {
    r.set_route(v1::ROUTE_EXIT);
  } else if (route == "full-tunnel") {
    r.set_route(v1::ROUTE_FULL_TUNNEL);
  } else {
    r.set_route(v1::ROUTE_VPN);
  }
  r.set_exit(ArgText(args, "exit"));
  for (auto& n : ArgTexts(args, "allowed_ips")) r.add_allowed_ips(n);
  return r;
}

base::Result<v1::ClusterJoinRequest> clusterJoinFromJSON(const JSONMap& args) {
  v1::ClusterJoinRequest r;
  r.set_token(ArgText(args, "token"));
  if (r.token().empty()) return base::Fail("cluster join: нужен token");
  r.set_name(ArgText(args, "name"));
  r.set_role(ArgText(args, "role"));
  r.set_endpoint(ArgText(args, "endpoint"));
  r.set_cluster(ArgText(args, "cluster"));
  if (auto key = base::Base64Decode(ArgText(args, "identity_pub"))) r.set_identity_pub(*key);
  return r;
}

base::Result<v1::ClusterAcceptRequest> clusterAcceptDenyFromJSON(const JSONMap& args) {
  v1::ClusterAcceptRequest r;
  r.set_id(ArgText(args, "id"));
  if (r.id().empty()) return base::Fail("cluster: нужен id");
  return r;
}

base::Result<v1::AuthIssueRequest> authIssueFromJSON(const JSONMap& args) {
  v1::AuthIssueRequest r;
  r.set_name(ArgText(args, "name"));
  if (r.name().empty()) return base::Fail("auth issue: нужен name");
  auto ttl = ArgInt(args, "ttl");
  if (!ttl) return base::Fail(ttl.error().Wrap("auth issue"));
  r.set_ttl(*ttl);
  return r;
}

base::Result<v1::AuthRevokeRequest> authRevokeFromJSON(const JSONMap& args) {
  v1::AuthRevokeRequest r;
  r.set_name(ArgText(args, "name"));
  if (r.name().empty()) return base::Fail("auth revoke: нужен name");
  return r;
}

base::Result<v1::SetNodeSettingsRequest> setNodeSettingsFromJSON(const JSONMap& args) {
  v1::SetNodeSettingsRequest r;
  r.set_node(ArgText(args, "node"));
  auto text = [&](std::string_view key, auto set) {
    const JSONMap* v = Find(args, key);
    if (v != nullptr && v->is_string()) set(v->get<std::string>());
  };
  auto flag = [&](std::string_view key, auto set) {
    const JSONMap* v = Find(args, key);
    if (v != nullptr && v->is_boolean()) set(v->get<bool>());
  };
  text("exit_use", [&](const std::string& s) { r.set_exit_use(s); });
  text("exit_preferred", [&](const std::string& s) { r.set_exit_preferred(s); });
  flag("profile_enabled", [&](bool b) { r.set_profile_enabled(b); });
  flag("profile_dns", [&](bool b) { r.set_profile_dns(b); });
  flag("profile_lan", [&](bool b) { r.set_profile_lan(b); });
  r.set_hard(ArgFlag(args, "hard"));
  r.set_clear_hard(ArgFlag(args, "clear_hard"));
  return r;
}

base::Result<v1::ClusterConfigSetRequest> clusterConfigSetFromJSON(const JSONMap& args) {
  v1::ClusterConfigSetRequest r;
  r.set_key(ArgText(args, "key"));
  if (r.key().empty()) return base::Fail("cluster config: нужен key");
  r.set_value(ArgText(args, "value"));
  r.set_prepare(ArgFlag(args, "prepare"));
  return r;
}

JSONMap nodesToJSON(const v1::ListNodesResponse& r) {
  JSONMap nodes = JSONMap::array();
  for (const auto& n : r.nodes()) {
    JSONMap m = {
        {"name", n.name()},
        {"role", n.role()},
        {"iface", n.iface()},
        {"endpoint", n.endpoint()},
        {"wg_addr", n.wg_addr()},
        {"enabled", n.enabled()},
        {"exit", n.exit_node()},
        {"exit_active", n.exit_active()},
        {"exit_policy", n.exit_policy()},
        {"primary_hub", n.primary_hub()},
        {"hub_rtt", n.hub_rtt()},
        {"version", n.version()},
        {"leader", n.leader()},
        {"last_seen", n.last_seen()},
        {"offline", n.offline()},
        {"local", n.local()},
        {"service", n.service()},
        {"platform", n.platform()},
        {"dataplane", n.dataplane()},
    };
    auto text = [&](const char* key, const std::string& v) {
      if (!v.empty()) m[key] = v;
    };
    auto truth = [&](const char* key, bool v) {
      if (v) m[key] = "true";
    };
    text("exit_chain", n.exit_chain());
    text("chain_path", n.chain_path());
    text("chain_reason", n.chain_reason());
    if (n.chains_capable()) m["chains_capable"] = true;
    if (n.endpoints_size() > 0) {
      JSONMap eps = JSONMap::array();
      for (const auto& e : n.endpoints()) {
        JSONMap em = {{"address", e.address()}, {"port", e.port()}, {"priority", e.priority()}};
        if (!e.transport().empty()) em["transport"] = e.transport();
        eps.push_back(std::move(em));
      }
      m["endpoints"] = std::move(eps);
    }
    text("exit_use", n.exit_use());
    text("exit_preferred", n.exit_preferred());
    truth("profile_enabled", n.profile_enabled());
    truth("profile_dns", n.profile_dns());
    truth("profile_lan", n.profile_lan());
    truth("hard", n.hard());
    nodes.push_back(std::move(m));
  }
  return JSONMap{{"nodes", std::move(nodes)}};
}

JSONMap networkStatusToJSON(const v1::NetworkStatusResponse& r) {
  JSONMap nodes = JSONMap::array();
  for (const auto& n : r.nodes()) {
    JSONMap cands = JSONMap::array();
    for (const auto& c : n.endpoint_candidates()) cands.push_back(c);
    nodes.push_back(JSONMap{
        {"name", n.name()},
        {"role", n.role()},
        {"iface", n.iface()},
        {"endpoint", n.endpoint()},
        {"enabled", n.enabled()},
        {"exit", n.exit_node()},
        {"wg_addr", n.wg_addr()},
        {"latest_handshake", n.latest_handshake()},
        {"rx", n.rx()},
        {"tx", n.tx()},
        {"endpoint_observed", n.endpoint_observed()},
        {"exit_active", n.exit_active()},
        {"exit_rtt", n.exit_rtt()},
        {"exit_preferred", n.exit_preferred()},
        {"endpoint_candidates", std::move(cands)},
        {"internet_ok", n.internet_ok()},
        {"internet_at", n.internet_at()},
    });
  }
  return JSONMap{{"nodes", std::move(nodes)}};
}

std::string RouteText(v1::ClientRoute route) {
  switch (route) {
    case v1::ROUTE_SPLIT:
      return "split";
    case v1::ROUTE_EXIT:
      return "exit";
    case v1::ROUTE_FULL_TUNNEL:
      return "full-tunnel";
    default:
      return "vpn";
  }
}

JSONMap configExportToJSON(const v1::ConfigExportResponse& r) {
  JSONMap configs = JSONMap::array();
  for (const auto& c : r.configs()) {
    JSONMap allowed = JSONMap::array();
    for (const auto& a : c.allowed_ips()) allowed.push_back(a);
    configs.push_back(JSONMap{
        {"name", c.name()},
        {"filename", c.filename()},
        {"config", c.config()},
        {"peer", c.peer()},
        {"endpoint", c.endpoint()},
        {"allowed_ips", std::move(allowed)},
        {"route", RouteText(c.route())},
        {"rotated", c.rotated()},
    });
  }
  return JSONMap{{"config", r.config()}, {"configs", List(std::move(configs))}};
}

JSONMap obfsStatusToJSON(const v1::ObfuscationStatusResponse& r) {
  JSONMap pending = JSONMap::array();
  for (const auto& p : r.pending_nodes()) {
    pending.push_back(JSONMap{{"name", p.name()},
                              {"staged", p.staged()},
                              {"skipped", p.skipped()},
                              {"reason", p.reason()},
                              {"last_seen", p.last_seen()}});
  }
  return JSONMap{{"state", r.state()},
                 {"epoch", r.epoch()},
                 {"epoch_pending", r.epoch_pending()},
                 {"required", r.required()},
                 {"staged", r.staged()},
                 {"skipped", r.skipped()},
                 {"deadline_in", r.deadline_in()},
                 {"pending_nodes", std::move(pending)}};
}

JSONMap setSettingsToJSON(const v1::SetSettingsResponse& r) {
  return JSONMap{{"ok", r.ok()},
                 {"message", r.message()},
                 {"exit_use", r.exit_use()},
                 {"exit_preferred", r.exit_preferred()},
                 {"profile_enabled", r.profile_enabled()},
                 {"profile_dns", r.profile_dns()},
                 {"profile_lan", r.profile_lan()},
                 {"hard", r.hard()}};
}

}  // namespace tarnvelle::api
