// Node records: table `nodes`.
#include <string>

#include "db/impl.h"
#include "db/node_settings.h"

namespace tarnvelle::db {
namespace {

// Columns in the order of the Node fields; every node statement binds and reads in this order.
#define TV_NODE_COLUMNS                                                                           \
  "name, role, iface, public_ip, endpoint, token_hash, enabled, identity_pub, identity_version, " \
  "identity_grace, identity_raw, prev_identity_pub, identity_grace_until, endpoint_candidates, "  \
  "endpoints, advertised_routes, exit_node, exit_policy, filtered_networks, node_settings, "      \
  "removed, primary_hub, exit_chain, chain_path, chains_capable, leg_pub, wg_pub, wg_addr, "      \
  "created_at, updated_at"

constexpr const char* kInsertNode =
    "INSERT INTO nodes (" TV_NODE_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30)";

constexpr const char* kUpsertNode =
    "INSERT INTO nodes (" TV_NODE_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30) "
    "ON CONFLICT (name) DO UPDATE SET role = excluded.role, iface = excluded.iface, "
    "public_ip = CASE WHEN excluded.public_ip <> '' THEN excluded.public_ip "
    "ELSE nodes.public_ip END, "
    "endpoint = excluded.endpoint, token_hash = excluded.token_hash, enabled = excluded.enabled, "
    "identity_pub = excluded.identity_pub, identity_version = excluded.identity_version, "
    "identity_grace = excluded.identity_grace, identity_raw = excluded.identity_raw, "
    "prev_identity_pub = excluded.prev_identity_pub, "
    "identity_grace_until = excluded.identity_grace_until, "
    "endpoint_candidates = excluded.endpoint_candidates, "
    "endpoints = CASE WHEN excluded.endpoints <> '' THEN excluded.endpoints "
    "ELSE nodes.endpoints END, "
    "advertised_routes = excluded.advertised_routes, exit_node = excluded.exit_node, "
    "exit_policy = excluded.exit_policy, filtered_networks = excluded.filtered_networks, "
    "node_settings = excluded.node_settings, removed = excluded.removed, "
    "primary_hub = excluded.primary_hub, exit_chain = excluded.exit_chain, "
    "chain_path = excluded.chain_path, chains_capable = excluded.chains_capable, "
    "leg_pub = excluded.leg_pub, wg_pub = excluded.wg_pub, wg_addr = excluded.wg_addr, "
    "updated_at = excluded.updated_at";

constexpr const char* kGetNode = "SELECT " TV_NODE_COLUMNS " FROM nodes WHERE name = ?1";

// The listing leaves the token hash and both times unread.
constexpr const char* kListNodes =
    "SELECT name, role, iface, public_ip, endpoint, NULL, enabled, identity_pub, "
    "identity_version, identity_grace, identity_raw, prev_identity_pub, identity_grace_until, "
    "endpoint_candidates, endpoints, advertised_routes, exit_node, exit_policy, "
    "filtered_networks, node_settings, removed, primary_hub, exit_chain, chain_path, "
    "chains_capable, leg_pub, wg_pub, wg_addr, '', '' FROM nodes ORDER BY name";

void BindNode(sqlite::Stmt& s, const Node& n) {
  s.BindAll(n.Name, n.Role, n.Iface, n.PublicIP, n.Endpoint, n.TokenHash, n.Enabled, n.IdentityPub,
            n.IdentityVersion, n.IdentityGrace, n.IdentityRaw, n.PrevIdentityPub,
            n.IdentityGraceUntil, n.EndpointCands, n.Endpoints, n.AdvertisedRoutes, n.ExitNode,
            n.ExitPolicy, n.FilteredNetworks, n.NodeSettings, n.Removed, n.PrimaryHub, n.ExitChain,
            n.ChainPath, n.ChainsCapable, n.LegPub, n.WGPub, n.WGAddr, n.CreatedAt, n.UpdatedAt);
}

Node ReadNode(const sqlite::Stmt& s) {
  Node n;
  n.Name = s.Text(0);
  n.Role = s.Text(1);
  n.Iface = s.Text(2);
  n.PublicIP = s.Text(3);
  n.Endpoint = s.Text(4);
  n.TokenHash = s.Blob(5);
  n.Enabled = s.Flag(6);
  n.IdentityPub = s.Blob(7);
  n.IdentityVersion = s.Int(8);
  n.IdentityGrace = s.Int(9);
  n.IdentityRaw = s.Blob(10);
  n.PrevIdentityPub = s.Blob(11);
  n.IdentityGraceUntil = s.Int(12);
  n.EndpointCands = s.Text(13);
  n.Endpoints = s.Text(14);
  n.AdvertisedRoutes = s.Text(15);
  n.ExitNode = s.Flag(16);
  n.ExitPolicy = s.Text(17);
  n.FilteredNetworks = s.Text(18);
  n.NodeSettings = s.Text(19);
  n.Removed = s.Flag(20);
  n.PrimaryHub = s.Text(21);
  n.ExitChain = s.Text(22);
  n.ChainPath = s.Text(23);
  n.ChainsCapable = s.Flag(24);
  n.LegPub = s.Text(25);
  n.WGPub = s.Text(26);
  n.WGAddr = s.Text(27);
  n.CreatedAt = s.Text(28);
  n.UpdatedAt = s.Text(29);
  return n;
}

base::Status WriteNode(DB::Impl& impl, const char* sql, const Node& n) {
  return Wrap(WithConn(impl, [&](sqlite::Conn& c) -> base::Status {
    auto st = c.Prepare(sql);
    if (!st) return base::Fail(st.error());
    BindNode(*st, n);
    return st->Exec();
  }));
}

// One UPDATE of the named row that also stamps updated_at (bound last).
template <typename... Args>
base::Status Touch(DB::Impl& impl, const char* sql, const Args&... args) {
  std::string now = Now();
  return Wrap(WithConn(impl, [&](sqlite::Conn& c) { return ExecSQL(c, sql, args..., now); }));
}

}  // namespace

base::Status DB::AddNode(Node& n) {
  n.CreatedAt = Now();
  n.UpdatedAt = n.CreatedAt;
  if (n.NodeSettings.empty()) n.NodeSettings = "{}";
  return WriteNode(*impl_, kInsertNode, n);
}

base::Status DB::PutNode(Node& n) {
  if (n.CreatedAt.empty() || n.UpdatedAt.empty()) {
    std::string now = Now();
    if (n.CreatedAt.empty()) n.CreatedAt = now;
    if (n.UpdatedAt.empty()) n.UpdatedAt = now;
  }
  if (n.NodeSettings.empty()) n.NodeSettings = "{}";
  return WriteNode(*impl_, kUpsertNode, n);
}

base::Result<Node> DB::GetNode(std::string_view name) const {
  return Wrap(WithConn(
      *impl_, [&](sqlite::Conn& c) { return QueryOne<Node>(c, kGetNode, ReadNode, name); }));
}

base::Result<std::vector<Node>> DB::ListNodes() const {
  return Wrap(
      WithConn(*impl_, [&](sqlite::Conn& c) { return QueryAll<Node>(c, kListNodes, ReadNode); }));
}

base::Status DB::DeleteNode(std::string_view name) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return impl_->Tx(c, [&]() -> base::Status {
      if (auto st = ExecSQL(c, "DELETE FROM nodes WHERE name = ?1", name); !st) return st;
      if (auto st = ExecSQL(c, "DELETE FROM peers WHERE scope = ?1", name); !st) return st;
      return ExecSQL(c, "DELETE FROM interfaces WHERE node = ?1", name);
    });
  }));
}

base::Status DB::MarkRemoved(std::string_view name) {
  return Touch(*impl_, "UPDATE nodes SET removed = 1, enabled = 0, updated_at = ?2 WHERE name = ?1",
               name);
}

base::Status DB::RenameNode(std::string_view old_name, std::string_view new_name) {
  std::string now = Now();
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return impl_->Tx(c, [&]() -> base::Status {
      if (auto st = ExecSQL(c, "UPDATE nodes SET name = ?2, updated_at = ?3 WHERE name = ?1",
                            old_name, new_name, now);
          !st) {
        return st;
      }
      if (auto st = ExecSQL(c, "UPDATE peers SET name = ?2 WHERE name = ?1", old_name, new_name);
          !st) {
        return st;
      }
      if (auto st = ExecSQL(c, "UPDATE peers SET scope = ?2 WHERE scope = ?1", old_name, new_name);
          !st) {
        return st;
      }
      return ExecSQL(c, "UPDATE interfaces SET node = ?2 WHERE node = ?1", old_name, new_name);
    });
  }));
}

base::Status DB::SetNodePin(std::string_view name, const Bytes& pin, const Bytes& raw,
                            int64_t version, int64_t grace, const Bytes& prev_pin,
                            int64_t grace_until) {
  return Touch(*impl_,
               "UPDATE nodes SET identity_pub = ?2, identity_raw = ?3, identity_version = ?4, "
               "identity_grace = ?5, prev_identity_pub = ?6, identity_grace_until = ?7, "
               "updated_at = ?8 WHERE name = ?1",
               name, pin, raw, version, grace, prev_pin, grace_until);
}

base::Status DB::SetNodeWGPub(std::string_view name, std::string_view key) {
  return Touch(*impl_, "UPDATE nodes SET wg_pub = ?2, updated_at = ?3 WHERE name = ?1", name, key);
}

base::Status DB::SetNodeWGAddr(std::string_view name, std::string_view addr) {
  return Touch(*impl_, "UPDATE nodes SET wg_addr = ?2, updated_at = ?3 WHERE name = ?1", name,
               addr);
}

base::Status DB::SetNodeExit(std::string_view name, bool exit) {
  return Touch(*impl_, "UPDATE nodes SET exit_node = ?2, updated_at = ?3 WHERE name = ?1", name,
               exit);
}

base::Status DB::SetNodeSettingsJSON(std::string_view name, std::string_view json) {
  if (json.empty()) json = "{}";
  return Touch(*impl_, "UPDATE nodes SET node_settings = ?2, updated_at = ?3 WHERE name = ?1", name,
               json);
}

base::Status DB::SetExitPolicy(std::string_view name, std::string_view policy) {
  return Touch(*impl_, "UPDATE nodes SET exit_policy = ?2, updated_at = ?3 WHERE name = ?1", name,
               policy);
}

base::Status DB::UpdateEndpointCands(std::string_view name, std::string_view json) {
  return Touch(*impl_, "UPDATE nodes SET endpoint_candidates = ?2, updated_at = ?3 WHERE name = ?1",
               name, json);
}

base::Status DB::SetNodeEnabled(std::string_view name, bool enabled) {
  return Touch(*impl_, "UPDATE nodes SET enabled = ?2, updated_at = ?3 WHERE name = ?1", name,
               enabled);
}

base::Status DB::SetNodeEndpoint(std::string_view name, std::string_view endpoint) {
  return Touch(*impl_, "UPDATE nodes SET endpoint = ?2, updated_at = ?3 WHERE name = ?1", name,
               endpoint);
}

base::Result<std::vector<std::string>> DB::ClearExitPreferredRefs(std::string_view name) {
  auto nodes = ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  std::vector<std::string> changed;
  for (const auto& n : *nodes) {
    if (n.NodeSettings.empty() || n.NodeSettings == "{}") continue;
    auto ns = ParseNodeSettings(n.NodeSettings);
    if (!ns) continue;
    auto pref = ns->Get("exit_preferred");
    if (!pref || pref->Value.empty()) continue;
    auto slash = pref->Value.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    if (std::string_view(pref->Value).substr(slash + 1) != name) continue;
    ns->ApplyAdmin("exit_preferred", "", false);
    auto text = ns->Marshal();
    if (!text) continue;
    if (!SetNodeSettingsJSON(n.Name, *text)) continue;
    changed.push_back(n.Name);
  }
  return changed;
}

}  // namespace tarnvelle::db
