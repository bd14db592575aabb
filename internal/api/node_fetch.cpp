// The configuration fetch.
#include <chrono>

#include "api/server.h"
#include "base/text.h"
#include "db/node_settings.h"
#include "logx/logx.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

v1::PeerSpec peerToPB(const topo::Peer& p) {
  v1::PeerSpec out;
  out.set_name(p.Name);
  out.set_pubkey(p.Pubkey);
  out.set_psk(p.PSK);
  out.set_allowed_ips(JoinComma(p.AllowedIPs));
  out.set_endpoint(p.Endpoint);
  out.set_keepalive(p.Keepalive);
  for (const auto& c : p.EndpointCandidates) out.add_endpoint_candidates(c);
  out.set_direct(p.Direct);
  out.set_trust_src(p.TrustSrc);
  return out;
}

bool Server::spokeOverrideSelf(const std::string& name, const std::optional<db::Node>& rec) const {
  if (!rec || rec->Role != "spoke") return false;
  const std::string self = selfName();
  if (self.empty()) return false;
  if (auto row = db_->GetStatus("node:" + name); row && !row->HubActive.empty()) {
    return row->HubActive == self;
  }
  return rec->PrimaryHub.empty();
}

std::string Server::fetchObfuscation(const std::string& name) const {
  auto rec = db_->GetNode(name);
  if (!rec) return "";
  if (rec->Role == "hub") return nodeObfuscation(name);
  if (auto ifaces = db_->ListInterfaces(name);
      ifaces && !ifaces->empty() && ifaces->front().Mode == "plain") {
    return "";
  }
  auto hub = findHub();
  if (!hub) return "";
  return nodeObfuscation(hub->Name);
}

base::Result<v1::FetchResponse> Server::FetchConfig(const CallInfo& call,
                                                    const v1::FetchRequest& req) {
  if (auto st = authorizeNode(call); !st) return base::Fail(st.error());

  topo_->SetLeader(masterNode());
  if (auto cn = db_->MetaGet("cluster.name")) topo_->SetClusterName(*cn);
  const MetaMap cluster_entries = clusterConfigEntries();
  applyClusterTopo(cluster_entries);

  // The caller is who its certificate says. A pin that names no node (a cluster member without
  // a node record) does not let the caller pick another node's configuration by name.
  auto [name, role] = nodeByPin(call);
  (void)role;
  (void)req;
  if (name.empty()) return base::Fail("spki: пин не найден в БД");

  std::optional<db::Node> rec;
  if (auto r = db_->GetNode(name)) rec = std::move(*r);
  if (rec && rec->Removed) {
    v1::FetchResponse resp;
    resp.set_node_id(name);
    resp.set_removed(true);
    return resp;
  }

  auto desired = topo_->CachedDesired(name);
  if (!desired) return base::Fail(desired.error().Wrap("fetch"));
  if (rec && rec->Role == "spoke" && spokeOverrideSelf(name, rec)) {
    if (auto forced = topo_->CachedDesiredSpokeForHub(name, selfName())) {
      desired = std::move(forced);
    }
  }
  const topo::DesiredConfig& d = **desired;

  v1::FetchResponse resp;
  resp.set_etag(d.ETag);
  resp.set_dns_zone(d.DNSZone);
  if (rec) {
    const int64_t left = rec->IdentityGraceUntil - UnixSeconds();
    if (!rec->PrevIdentityPub.empty() && left < 21600) resp.set_rotate_identity(true);
    if (left > 0) resp.set_identity_grace(uint64_t(left));
    resp.set_identity_version(uint32_t(rec->IdentityVersion));
  }
  resp.set_iface(d.Iface);
  resp.set_mode(d.Mode == "plain" ? v1::PLAIN : v1::OBFUSCATED);
  resp.set_listen_port(uint32_t(d.ListenPort));
  resp.set_wg_subnet(topo_->WGSubnet());
  resp.set_address(d.Address);
  if (auto obf = fetchObfuscation(name); !obf.empty()) resp.set_obfuscation(obf);
  resp.set_hub_endpoint(hubDataplaneEndpoint(name));
  if (auto next = nodeObfuscationNext(name); !next.empty()) resp.set_obfuscation_next(next);
  for (auto& e : serverEndpoints(name)) *resp.add_hub_endpoints() = std::move(e);
  // The zone's own name: a spoke must ask for the domain its hubs serve, so a cluster name or
  // domain that is no DNS name counts as unset here as it does there.
  resp.set_internal_domain(topo_->DNSName());
  resp.set_dns_server(hubWGAddr(name));
  for (const auto& r : d.HostRoutes) resp.add_host_routes(r);
  for (const auto& e : *topo_->CachedExitCandidatesFor(name)) resp.add_exit_candidates(e);
  resp.set_dataplane_epoch(DataplaneEpoch());
  resp.set_node_id(name);
  const auto cc = clusterConfigFetchValues(cluster_entries);
  if (!cc.applied.empty() || !cc.staged.empty()) {
    resp.mutable_cluster_config()->insert(cc.applied.begin(), cc.applied.end());
    resp.mutable_cluster_config_next()->insert(cc.staged.begin(), cc.staged.end());
    resp.set_cluster_config_version(cc.version);
  }
  if (rec) {
    resp.set_exit_node(rec->ExitNode);
    if (auto settings = db::ParseNodeSettings(rec->NodeSettings)) {
      const auto applied = settings->AppliedValues();
      resp.set_exit_use(applied.ExitUse);
      resp.set_exit_preferred(applied.ExitPreferred);
      resp.set_profile_enabled(applied.ProfileEnabled);
      resp.set_profile_dns(applied.ProfileDns);
      resp.set_profile_lan(applied.ProfileLan);
    }
  }
  for (const auto& f : d.FilteredNetworks) resp.add_filtered_networks(f);
  if (auto m = db_->ReadMirror()) {
    for (const auto& r : (*m)->status) {
      if (r->Peer.starts_with("node:") && r->NetEpoch != 0) {
        (*resp.mutable_peer_net_epochs())[r->Peer.substr(5)] = r->NetEpoch;
      }
    }
  }

  if (req.etag() == d.ETag) {
    logx::Debugf("fetch[%s]: no-change (etag ok)", name);
  } else {
    auto* delta = resp.mutable_delta();
    for (const auto& p : d.Peers) *delta->add_add() = peerToPB(p);
    logx::Infof("fetch[%s]: delta peers=%d leader=%q", name, d.Peers.size(), topo_->Leader());
    for (const auto& p : d.Peers) {
      logx::Debugf("  peer %s allowed=%v", p.Name, ListText(p.AllowedIPs));
    }
  }
  return resp;
}

}  // namespace tarnvelle::api
