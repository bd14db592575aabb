// Configurations for outside WireGuard clients: the client is registered as a spoke of the
// cluster and gets one configuration text per tunnel peer it may use.
#include <algorithm>

#include "api/admin.h"
#include "api/invite.h"
#include "api/node_keys.h"
#include "base/base64.h"
#include "base/text.h"
#include "dataplane/keys.h"
#include "endpoint/endpoint.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

// The ranges that route "exit" leaves outside the tunnel.
const std::vector<std::string> kExportLocalExceptions = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10"};

constexpr const char* kNoExits =
    " в кластере нет активных exit-нод (nodes set <имя> --exit-node on)";

v1::ClientRoute RouteValue(const std::string& route) {
  if (route == "split") return v1::ROUTE_SPLIT;
  if (route == "exit") return v1::ROUTE_EXIT;
  if (route == "full-tunnel") return v1::ROUTE_FULL_TUNNEL;
  return v1::ROUTE_VPN;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// A record of that name that an export must never replace: a server node, or a node that
// enrolled with an identity of its own.
base::Status RefuseNodeName(const std::optional<db::Node>& n) {
  if (!n) return base::Ok();
  if (IsServerRole(n->Role) || !n->IdentityPub.empty()) {
    return base::Failf(
        "config export: имя {} занято узлом кластера (role={}) — выберите другое имя клиента",
        base::Quote(n->Name), n->Role);
  }
  return base::Ok();
}

std::optional<db::Node> Existing(const db::DB& store, const std::string& name) {
  auto n = store.GetNode(name);
  if (!n) return std::nullopt;
  return *n;
}

// A line break inside a field would start a line of its own in the text, which wg-quick reads as
// a setting (PreUp and the like run as root on the client): such a field refuses the export.
base::Status RefuseControl(std::string_view field, std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return base::Failf("config export: {} {} содержит управляющий символ — конфиг не выдан",
                         field, base::Quote(value));
    }
  }
  return base::Ok();
}

// The endpoint a client file may carry: a strict "host:port", else none.
std::string UsableEndpoint(std::string ep) {
  if (!endpoint::ValidHostPort(ep)) ep.clear();
  return ep;
}

}  // namespace

std::string endpointHost(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string host(endpoint.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

base::Result<std::string> buildClientConfig(const clientConfigSpec& s) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"name", &s.name}, {"addr", &s.addr},     {"priv", &s.priv},
      {"peer", &s.peer}, {"pubkey", &s.pubkey}, {"endpoint", &s.endpoint},
      {"dns", &s.dns},   {"mode", &s.mode},     {"route", &s.route}};
  for (const auto& [field, value] : fields) {
    if (auto st = RefuseControl(field, *value); !st) return base::Fail(st.error());
  }
  for (const auto& a : s.allowed) {
    if (auto st = RefuseControl("allowed", a); !st) return base::Fail(st.error());
  }
  std::string t = "[Interface]\n";
  if (s.prefix >= 1) {
    t += fmt::format("Address = {}/{}\n", s.addr, s.prefix);
  } else {
    t += "Address = " + s.addr + "\n";
  }
  if (!s.priv.empty()) {
    t += "PrivateKey = " + s.priv + "\n";
  } else {
    t += "# PrivateKey: сервер не выдаёт его при --pubkey. Впишите сюда\n";
    t += "# приватный ключ клиента (32 байта, base64), соответствующий публичному:\n";
    t += "#   PrivateKey = <ваш приватный ключ>\n";
  }
  t += "ListenPort = 0\n";
  if (!s.dns.empty()) t += "DNS = " + s.dns + "\n";
  if (s.mode == "obfuscated" && s.obfs) {
    const auto& o = *s.obfs;
    const std::pair<const char*, uint32_t> lines[] = {
        {"Jc", o.Jc}, {"Jmin", o.Jmin}, {"Jmax", o.Jmax}, {"S1", o.S1}, {"S2", o.S2}, {"S3", o.S3},
        {"S4", o.S4}, {"H1", o.H1},     {"H2", o.H2},     {"H3", o.H3}, {"H4", o.H4}};
    for (const auto& [k, v] : lines) t += fmt::format("{} = {}\n", k, v);
    t += "HeaderProtectionKey = " + base::Base64Encode(o.HeaderProtectionKey.value_or("")) + "\n";
  }
  t += "\n[Peer]\n";
  t += fmt::format("# {} -> {} ({}, route={})\n", s.name, s.peer, s.mode, s.route);
  t += "PublicKey = " + s.pubkey + "\n";
  if (!s.endpoint.empty()) t += "Endpoint = " + s.endpoint + "\n";
  t += "AllowedIPs = " + Join(s.allowed, ", ") + "\n";
  t += "PersistentKeepalive = 25\n";
  return t;
}

base::Result<v1::ConfigExportResponse> Admin::AdminConfigExport(const v1::ConfigExportRequest& r) {
  const std::string& name = r.name();
  if (name.empty()) return base::Fail("config export: пустое имя клиента");
  // The name becomes a node, a comment line of the text and the files' names.
  if (!ValidNodeName(name)) {
    return base::Failf("config export: невалидное имя {} (DNS-label [a-z0-9][a-z0-9-]* ≤63)",
                       base::Quote(name));
  }
  if (auto st = RefuseNodeName(Existing(h_.store(), name)); !st) return base::Fail(st.error());
  std::string mode = r.mode() == v1::PLAIN ? "plain" : "obfuscated";
  std::string route = RouteText(r.route());

  auto peers = exportPeers(route, r.exit(), mode);
  if (!peers) return base::Fail(peers.error());
  std::string dns = (route == "vpn" || route == "split") ? h_.hubWGAddr("") : "";
  std::string subnet = h_.WGSubnet();
  int prefix = 0;
  if (auto p = subnetPrefixLen(subnet)) prefix = *p;

  // The peers' fields and the networks are checked before the client is registered: a refusal
  // must not have replaced the client's key, which would break the configurations exported
  // before.
  std::vector<std::string> extra(r.allowed_ips().begin(), r.allowed_ips().end());
  std::vector<std::vector<std::string>> allowed_per_peer;
  for (const auto& p : *peers) {
    if (auto st = RefuseControl("peer", p.node.Name); !st) return base::Fail(st.error());
    if (auto st = RefuseControl("pubkey", p.node.WGPub); !st) return base::Fail(st.error());
    auto allowed = exportAllowedIPs(route, extra, p.endpoint);
    if (!allowed) return base::Fail(allowed.error());
    allowed_per_peer.push_back(std::move(*allowed));
  }

  auto client = registerExportClient(name, r.pubkey(), mode);
  if (!client) return base::Fail(client.error());

  v1::ConfigExportResponse out;
  for (size_t i = 0; i < peers->size(); ++i) {
    const exportPeer& p = (*peers)[i];
    const std::vector<std::string>* allowed = &allowed_per_peer[i];
    std::string file = peers->size() == 1 ? name + ".conf" : name + "-" + p.node.Name + ".conf";
    clientConfigSpec spec;
    spec.name = name;
    spec.addr = client->addr.substr(0, client->addr.find('/'));
    spec.prefix = prefix;
    spec.priv = client->priv;
    spec.peer = p.node.Name;
    spec.pubkey = p.node.WGPub;
    spec.endpoint = p.endpoint;
    spec.allowed = *allowed;
    spec.dns = dns;
    spec.mode = mode;
    spec.route = route;
    spec.obfs = p.obfs;
    auto text = buildClientConfig(spec);
    if (!text) return base::Fail(text.error());
    v1::ClientConfig* c = out.add_configs();
    c->set_name(name);
    c->set_filename(file);
    c->set_config(*text);
    c->set_peer(p.node.Name);
    c->set_endpoint(p.endpoint);
    for (const auto& a : *allowed) c->add_allowed_ips(a);
    c->set_route(RouteValue(route));
    c->set_rotated(client->rotated);
    logx::Debugf("config export: client=%s route=%s peer=%s endpoint=%s mode=%s rotated=%v", name,
                 route, p.node.Name, p.endpoint, mode, client->rotated);
  }
  if (out.configs_size() > 0) out.set_config(out.configs(0).config());
  return out;
}

base::Result<std::vector<Admin::exportPeer>> Admin::exportPeers(const std::string& route,
                                                                const std::string& exit,
                                                                const std::string& mode) {
  auto hub = h_.findHub();
  if (!hub) return base::Fail(hub.error());
  std::vector<exportPeer> out;
  if (route == "exit" || route == "full-tunnel") {
    auto policy = h_.store().MetaGet("cluster_config.TARNVELLE_EXIT_DEFAULT");
    std::string stored = policy ? *policy : "";
    if (stored != "allow") {
      return base::Failf(
          "config export: exit запрещён политикой кластера (TARNVELLE_EXIT_DEFAULT={}) — "
          "включите: cluster config set TARNVELLE_EXIT_DEFAULT allow",
          base::Quote(stored));
    }
    auto exits = exitNodes(exit);
    if (!exits) return base::Fail(exits.error());
    for (auto& n : *exits) {
      auto ep = exitEndpoint(n, mode);
      if (!ep) return base::Fail(ep.error());
      auto obfs = peerObfuscation(n, mode);
      out.push_back({std::move(n), *ep, std::move(obfs)});
    }
    return out;
  }
  std::string ep = UsableEndpoint(h_.HubEndpoint(hub->Name, mode));
  auto obfs = h_.hubObfuscation(hub->Name);
  out.push_back({*hub, ep, std::move(obfs)});
  return out;
}

base::Result<std::vector<db::Node>> Admin::exitNodes(const std::string& selection) {
  if (selection == "all") {
    auto all = h_.store().ListNodes();
    if (!all) return base::Fail(all.error());
    std::vector<db::Node> out;
    for (auto& n : *all) {
      if (n.ExitNode && n.Enabled) out.push_back(n);
    }
    std::sort(out.begin(), out.end(),
              [](const db::Node& a, const db::Node& b) { return a.Name < b.Name; });
    if (out.empty()) return base::Fail(std::string("config export:") + kNoExits);
    return out;
  }
  if (selection.empty()) {
    return base::Failf("config export: --route exit|full-tunnel требует --exit <имя>{}",
                       exitHint());
  }
  auto n = h_.store().GetNode(selection);
  if (!n) {
    return base::Failf("config export: exit-нода {} не найдена{}", base::Quote(selection),
                       exitHint());
  }
  if (!n->ExitNode || !n->Enabled) {
    return base::Failf(
        "config export: узел {} не является активной exit-нодой (nodes list, columns "
        "exit/enabled)",
        base::Quote(n->Name));
  }
  return std::vector<db::Node>{*n};
}

std::string Admin::exitHint() {
  auto all = h_.store().ListNodes();
  if (!all) return "";
  std::vector<std::string> names;
  for (const auto& n : *all) {
    if (n.ExitNode && n.Enabled) names.push_back(n.Name);
  }
  if (names.empty()) return kNoExits;
  std::sort(names.begin(), names.end());
  return ": активные exit-ноды — " + Join(names, ", ") +
         " (--exit all — конфиг на каждую, один узел-клиент)";
}

std::string Admin::nodeIfaceMode(const std::string& name) {
  auto ifs = h_.store().ListInterfaces(name);
  if (!ifs || ifs->empty()) return "";
  return ifs->front().Mode;
}

bool Admin::hasOtherIface(const std::string& name, const std::string& iface) {
  auto ifs = h_.store().ListInterfaces(name);
  if (!ifs) return true;  // unknown rows are dropped with the record rather than left in place
  return std::any_of(ifs->begin(), ifs->end(),
                     [&](const db::Interface& i) { return i.Iface != iface; });
}

base::Result<std::string> Admin::exitEndpoint(const db::Node& n, const std::string& mode) {
  std::string ep;
  if (n.Role == "hub") {
    ep = h_.HubEndpoint(n.Name, mode);
  } else {
    std::string own = nodeIfaceMode(n.Name);
    if (own.empty()) own = "obfuscated";
    if (own != mode) {
      return base::Failf(
          "config export: exit-нода {} в режиме {}, клиент — {}: P2P между интерфейсами разных "
          "режимов не работает (смените режим одного из них)",
          n.Name, own, mode);
    }
    ep = h_.p2pEndpoint(n);
  }
  ep = UsableEndpoint(std::move(ep));
  if (ep.empty()) {
    return base::Failf(
        "config export: у exit-ноды {} нет публичного endpoint (public_ip и endpoint_candidates "
        "пусты) — клиент не сможет подключиться",
        n.Name);
  }
  return ep;
}

std::optional<dataplane::ObfuscationParams> Admin::peerObfuscation(const db::Node& n,
                                                                   const std::string& mode) {
  if (mode != "obfuscated") return std::nullopt;
  if (n.Role == "hub") return h_.hubObfuscation(n.Name);
  auto p = dataplane::ObfuscationFromJSON(h_.nodeObfuscation(n.Name));
  if (!p) return std::nullopt;
  return *p;
}

base::Result<Admin::exportClient> Admin::registerExportClient(const std::string& name,
                                                              const std::string& pubkey,
                                                              const std::string& mode) {
  auto hub = h_.findHub();
  if (!hub) return base::Fail(hub.error());

  std::optional<db::Node> before = Existing(h_.store(), name);
  std::string priv;
  std::string pub;
  if (!pubkey.empty()) {
    if (!dataplane::CheckWGPublicKey(pubkey)) {
      return base::Fail("config export: неверный pubkey (нужен 32-байтовый base64)");
    }
    pub = pubkey;
  } else {
    auto kp = dataplane::GenerateWGKeypair();
    if (!kp) return base::Fail(kp.error());
    priv = kp->PrivBase64();
    pub = kp->PubBase64();
  }
  bool rotated = before && !before->WGPub.empty() && before->WGPub != pub;
  if (rotated && pubkey.empty()) {
    logx::Warnf("config export: узел %s — WG-ключ перевыпущен, прежний конфиг не работает", name);
  }

  std::lock_guard<std::mutex> lock(h_.enrollMu());
  std::optional<db::Node> cur = Existing(h_.store(), name);
  // Checked again under the lock: an enrolment may have taken the name meanwhile.
  if (auto st = RefuseNodeName(cur); !st) return base::Fail(st.error());
  if (auto st = RefuseHeldKey(h_.store(), pubkey, name, "config export"); !st) {
    return base::Fail(st.error());
  }
  std::string addr = cur && !cur->WGAddr.empty() ? cur->WGAddr : h_.nextSpokeAddr();
  if (addr.empty()) {
    return base::Failf("config export: нет свободного адреса в подсети {}", h_.WGSubnet());
  }

  db::Node n;
  n.Name = name;
  n.Role = "spoke";
  n.Enabled = true;
  n.Iface = mode == "plain" ? "tarnvelle1" : "tarnvelle0";
  n.WGPub = pub;
  n.WGAddr = addr;
  if (cur) {
    n.PublicIP = cur->PublicIP;
    n.EndpointCands = cur->EndpointCands;
    n.Endpoints = cur->Endpoints;
    n.CreatedAt = cur->CreatedAt;
  }
  db::Interface iface;
  iface.Node = name;
  iface.Iface = n.Iface;
  iface.Mode = mode;
  // The client's row on the hub is keyed by the client's own name, as every spoke's row is, so
  // that each client keeps its own row and removing the client removes it.
  db::Peer peer;
  peer.Scope = name;
  peer.Iface = hub->Iface;
  peer.Name = name;
  peer.Pubkey = pub;
  peer.AllowedIPs = addr.substr(0, addr.find('/')) + "/32";
  peer.Keepalive = 25;
  peer.State = "active";

  std::vector<cluster::Ops> ops(3);
  ops[0].Op = "node_upsert";
  ops[0].Node = n;
  ops[1].Op = "iface_upsert";
  ops[1].Iface = iface;
  ops[2].Op = "peer_upsert";
  ops[2].Peer = peer;
  // A client exported before under the other mode keeps its interface row of that mode, which
  // sorts first and so decides the hub interface that carries it: the client's rows go first in
  // the same batch, and the three writes above stand for it whole.
  if (cur && hasOtherIface(name, n.Iface)) {
    cluster::Ops drop;
    drop.Op = "node_remove";
    drop.MetaKey = name;
    ops.insert(ops.begin(), std::move(drop));
  }
  if (auto st = h_.mutate(ops); !st) return base::Fail(st.error().Wrap("config export"));
  return exportClient{priv, addr, rotated};
}

base::Result<std::vector<std::string>> Admin::exportAllowedIPs(
    const std::string& route, const std::vector<std::string>& extra, const std::string& endpoint) {
  std::string subnet = h_.WGSubnet();
  if (route == "vpn") return std::vector<std::string>{subnet};
  if (route == "full-tunnel") return std::vector<std::string>{"0.0.0.0/0"};
  if (route == "split") {
    std::vector<std::string> nets;
    for (const auto& raw : extra) {
      std::string t(base::TrimSpace(raw));
      if (t.empty()) continue;
      if (!subnetPrefixLen(t)) {
        return base::Failf("config export: некорректная подсеть {} в --allowed-ips",
                           base::Quote(t));
      }
      nets.push_back(t);
    }
    if (nets.empty()) return base::Fail("config export: --route split требует --allowed-ips");
    nets.push_back(subnet);
    return ipnet::Merge(nets);
  }
  if (route == "exit") {
    std::vector<std::string> cuts = kExportLocalExceptions;
    uint32_t ip = 0;
    if (std::string host = endpointHost(endpoint); ipnet::ParseIPv4(host, &ip)) {
      cuts.push_back(host + "/32");
    }
    auto rest = ipnet::Complement("0.0.0.0/0", cuts);
    if (!rest) return base::Fail(rest.error().Wrap("config export: exit"));
    rest->push_back(subnet);
    return ipnet::Merge(*rest);
  }
  return base::Failf("config export: неизвестный --route {} (vpn|split|exit|full-tunnel)",
                     base::Quote(route));
}

}  // namespace tarnvelle::api
