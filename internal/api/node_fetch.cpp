// The configuration fetch.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <chrono>

#include "api/rpcstatus.h"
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

// Fills a peer of the reply in place (on the reply's arena when it has one).
void PeerToPB(const topo::Peer& p, v1::PeerSpec* out) {
  out->set_name(p.Name);
  out->set_pubkey(p.Pubkey);
  out->set_psk(p.PSK);
  out->set_allowed_ips(JoinComma(p.AllowedIPs));
  out->set_endpoint(p.Endpoint);
  out->set_keepalive(p.Keepalive);
  for (const auto& c : p.EndpointCandidates) out->add_endpoint_candidates(c);
  out->set_direct(p.Direct);
  out->set_trust_src(p.TrustSrc);
}

}  // namespace

bool Server::spokeOverrideSelf(const db::Mirror& m, const std::string& name,
                               const db::Node* rec) const {
  if (rec == nullptr || rec->Role != "spoke") return false;
  const std::string self = selfName(m);
  if (self.empty()) return false;
  if (const db::Status* row = m.FindStatus("node:" + name); row && !row->HubActive.empty()) {
    return row->HubActive == self;
  }
  return rec->PrimaryHub.empty();
}

std::string Server::fetchObfuscation(const db::Mirror& m, const std::string& name) const {
  const db::Node* rec = m.FindNode(name);
  if (rec == nullptr) return "";
  const db::Interface* own = m.FirstIface(name);
  if (rec->Role == "hub") return own ? own->Obfuscation : "";
  if (own && own->Mode == "plain") return "";
  const db::Node* hub = findHub(m);
  if (hub == nullptr) return "";
  const db::Interface* hub_iface = m.FirstIface(hub->Name);
  return hub_iface ? hub_iface->Obfuscation : "";
}

std::pair<std::string, std::string> Server::raftView() const {
  if (auto node = raft()) return {node->LeaderName(), node->ID()};
  return {};
}

namespace {

// The lines a fetch logs, whether its reply was built or kept.
void LogFetch(const std::string& name, const topo::DesiredConfig& d, bool etag_ok,
              const std::string& leader) {
  if (etag_ok) {
    logx::Debugf("fetch[%s]: no-change (etag ok)", name);
    return;
  }
  logx::Infof("fetch[%s]: delta peers=%d leader=%q", name, d.Peers.size(), leader);
  if (logx::Current()->level() > logx::Level::kDebug) return;
  for (const auto& p : d.Peers) {
    logx::Debugf("  peer %s allowed=%v", p.Name, ListText(p.AllowedIPs));
  }
}

}  // namespace

base::Result<v1::FetchResponse> Server::FetchConfig(const CallInfo& call,
                                                    const v1::FetchRequest& req) {
  v1::FetchResponse resp;
  if (auto st = fetchResponse(call, req, UnixSeconds(), nullptr, &resp); !st) {
    return base::Fail(st.error());
  }
  return resp;
}

base::Result<WireReply> Server::FetchConfigReply(const CallInfo& call,
                                                 const v1::FetchRequest& req) {
  // The tokens are read before anything else: a write that lands later replaces them, so a reply
  // built across it is kept under tokens that no longer hold.
  auto tokens = db_->GetChangeTokens();
  const auto raft_view = raftView();
  const int64_t now = UnixSeconds();
  if (tokens && call.has_cert) {
    if (auto kept = keptReply(call, req, *tokens, raft_view, now)) return *std::move(kept);
  }
  fetchReply kept;
  // The reply lives only to be serialized: its thousands of small parts go on one arena.
  google::protobuf::Arena arena;
  auto* resp = google::protobuf::Arena::CreateMessage<v1::FetchResponse>(&arena);
  if (auto st = fetchResponse(call, req, now, &kept, resp); !st) return base::Fail(st.error());
  // Protobuf reads fields in any order, so the node's own fields followed by the shared zone and
  // host routes parse to the message serialized in one piece.
  WireReply reply{{std::make_shared<const std::string>(resp->SerializeAsString())}};
  if (kept.parts) reply.segments.push_back(sharedSegment(kept.parts->Config));
  // A leader that changed while the reply was built may have changed it. A reply that carries
  // the peers is not kept: after a change every node's next fetch gets one, and keeping them
  // would hold a copy of nearly every peer per node until each polls again with the new ETag.
  if (tokens && kept.parts && kept.etag_ok && raftView() == raft_view) {
    kept.tokens = *tokens;
    kept.raft_view = raft_view;
    kept.reply = reply;
    std::lock_guard lock(fetchMu_);
    // Replies under other tokens can never hold again.
    if (!fetchReplies_.empty() && fetchReplies_.begin()->second.tokens != *tokens) {
      fetchReplies_.clear();
    }
    fetchReplies_.insert_or_assign(call.pin, std::move(kept));
  }
  return reply;
}

std::shared_ptr<const std::string> Server::sharedSegment(const topo::DesiredConfig& d) {
  {
    std::lock_guard lock(segmentMu_);
    // Content equality: host routes computed apart but equal share the segment too.
    if (segment_ && segmentZone_ == d.DNSZone && segmentRoutes_ == d.HostRoutes) return segment_;
  }
  v1::FetchResponse shared;
  shared.set_dns_zone(*d.DNSZone);
  for (const auto& r : *d.HostRoutes) shared.add_host_routes(r);
  auto bytes = std::make_shared<const std::string>(shared.SerializeAsString());
  std::lock_guard lock(segmentMu_);
  segmentZone_ = d.DNSZone;
  segmentRoutes_ = d.HostRoutes;
  segment_ = bytes;
  return bytes;
}

std::optional<WireReply> Server::keptReply(const CallInfo& call, const v1::FetchRequest& req,
                                           const db::DB::ChangeTokens& tokens,
                                           const std::pair<std::string, std::string>& raft_view,
                                           int64_t now) const {
  std::string name;
  std::optional<std::string> forced;
  std::shared_ptr<const topo::FetchParts> parts;
  WireReply reply;
  {
    std::lock_guard lock(fetchMu_);
    auto it = fetchReplies_.find(call.pin);
    if (it == fetchReplies_.end()) return std::nullopt;
    const fetchReply& e = it->second;
    if (e.tokens != tokens || e.raft_view != raft_view || now < e.from_s || now >= e.until_s ||
        (req.etag() == e.parts->Config.ETag) != e.etag_ok) {
      return std::nullopt;
    }
    name = e.name;
    forced = e.forced;
    parts = e.parts;
    reply = e.reply;
  }
  // Everything else the reply rests on went into the generator's answer, which comes back as
  // the very same object only while all of it holds (the kept one keeps its address taken).
  auto now_parts = topo_->CachedFetch(name, forced);
  if (!now_parts || *now_parts != parts) return std::nullopt;
  LogFetch(name, parts->Config, req.etag() == parts->Config.ETag, topo_->Leader());
  return reply;
}

base::Status Server::fetchResponse(const CallInfo& call, const v1::FetchRequest& req, int64_t now,
                                   fetchReply* kept, v1::FetchResponse* out) {
  v1::FetchResponse& resp = *out;
  if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
  // One copy of the store serves every question of this fetch.
  auto mirror = db_->ReadMirror();
  if (!mirror) return base::Fail(mirror.error());
  const db::Mirror& m = **mirror;
  // The caller is who its certificate says. A pin that names no node (a cluster member without
  // a node record) does not let the caller pick another node's configuration by name.
  const std::string name = nodeByPin(m, call).first;
  if (name.empty()) return base::Fail(std::string(kErrPinNotFound));

  topo_->SetLeader(masterNode(m));
  if (auto cn = db_->MetaGet("cluster.name")) topo_->SetClusterName(*cn);
  const MetaMap cluster_entries = clusterConfigEntries();
  applyClusterTopo(cluster_entries);

  const db::Node* rec = m.FindNode(name);
  if (rec && rec->Removed) {
    resp.set_node_id(name);
    resp.set_removed(true);
    return base::Ok();
  }

  auto parts = topo_->CachedFetch(name, std::nullopt);
  if (!parts) return base::Fail(parts.error().Wrap("fetch"));
  std::optional<std::string> forced;
  if (rec && rec->Role == "spoke" && spokeOverrideSelf(m, name, rec)) {
    std::string self = selfName(m);
    if (auto f = topo_->CachedFetch(name, self)) {
      parts = std::move(f);
      forced = std::move(self);
    }
  }
  const topo::FetchParts& fp = **parts;
  const topo::DesiredConfig& d = fp.Config;

  resp.set_etag(d.ETag);
  if (kept == nullptr) resp.set_dns_zone(*d.DNSZone);
  if (rec) {
    const int64_t left = rec->IdentityGraceUntil - now;
    if (!rec->PrevIdentityPub.empty() && left < 21600) resp.set_rotate_identity(true);
    if (left > 0) resp.set_identity_grace(uint64_t(left));
    resp.set_identity_version(uint32_t(rec->IdentityVersion));
  }
  resp.set_iface(d.Iface);
  resp.set_mode(d.Mode == "plain" ? v1::PLAIN : v1::OBFUSCATED);
  resp.set_listen_port(uint32_t(d.ListenPort));
  resp.set_wg_subnet(fp.WGSubnet);
  resp.set_address(d.Address);
  if (auto obf = fetchObfuscation(m, name); !obf.empty()) resp.set_obfuscation(obf);
  resp.set_hub_endpoint(hubDataplaneEndpoint(m, fp, name));
  if (const db::Interface* own = m.FirstIface(name); own && !own->ObfuscationNext.empty()) {
    resp.set_obfuscation_next(own->ObfuscationNext);
  }
  for (auto& e : serverEndpoints(m, fp, name)) *resp.add_hub_endpoints() = std::move(e);
  // The zone's own name: a spoke must ask for the domain its hubs serve, so a cluster name or
  // domain that is no DNS name counts as unset here as it does there.
  resp.set_internal_domain(fp.DNSName);
  resp.set_dns_server(hubWGAddr(m, name));
  if (kept == nullptr) {
    for (const auto& r : *d.HostRoutes) resp.add_host_routes(r);
  }
  for (const auto& e : fp.Exits) resp.add_exit_candidates(e);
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
  for (const auto& r : m.status) {
    if (r->Peer.starts_with("node:") && r->NetEpoch != 0) {
      (*resp.mutable_peer_net_epochs())[r->Peer.substr(5)] = r->NetEpoch;
    }
  }

  const bool etag_ok = req.etag() == d.ETag;
  if (!etag_ok) {
    auto* delta = resp.mutable_delta();
    for (const auto& p : d.Peers) PeerToPB(p, delta->add_add());
  }
  LogFetch(name, d, etag_ok, topo_->Leader());

  if (kept != nullptr) {
    // Time enters through the caller's identity grace alone: a previous pin of the caller's
    // stops matching when its grace ends, and the grace left is counted in whole seconds.
    int64_t until = INT64_MAX;
    for (const auto& n : m.nodes) {
      if (n->IdentityGraceUntil > now && BytesView(n->PrevIdentityPub) == call.pin) {
        until = std::min(until, n->IdentityGraceUntil);
      }
    }
    if (rec && rec->IdentityGraceUntil > now) until = std::min(until, now + 1);
    kept->from_s = now;
    kept->until_s = until;
    kept->name = name;
    kept->forced = std::move(forced);
    kept->parts = *parts;
    kept->etag_ok = etag_ok;
  }
  return base::Ok();
}

}  // namespace tarnvelle::api
