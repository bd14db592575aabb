// The configuration sync with the hub: one fetch by ETag, what the answer carries taken over in a
// fixed order, the full configuration applied when the ETag differed, and the status report.
#include <fmt/format.h>

#include <algorithm>

#include "agent/join.h"
#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "base/text.h"
#include "config/config.h"
#include "dataplane/obfs.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"
#include "server/subnets.h"
#include "tarnvelle/v1/enum_text.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kReportBudget = 2s;
constexpr auto kMeasureBudget = 1500ms;
constexpr int64_t kRttMaxAge = 25;  // s: an older round-trip time is measured again

std::mutex g_textMu;  // guards the three texts below
std::string g_version = "0.0.0";
std::string g_service;
std::string g_dataplane;

std::string Text(const std::string& v) {
  std::lock_guard lock(g_textMu);
  return v;
}

// The allowed networks of a wire peer: split at ",", empty items dropped, items kept as they are.
std::vector<std::string> SplitAllowed(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

bool HasDefaultRoute(const dataplane::InterfaceSpec& spec) {
  for (const auto& peer : spec.Peers)
    if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), "0.0.0.0/0") !=
        peer.AllowedIPs.end())
      return true;
  return false;
}

// Steps 4 and 5: the hub endpoint and the hubs. Whether the master hub changed.
bool TakeHubs(SpokeProfile& p, const base::Context& ctx, const v1::FetchResponse& resp) {
  if (!resp.hub_endpoint().empty()) p.lastHubEndpoint = resp.hub_endpoint();
  if (resp.hub_endpoints().empty()) return false;
  std::vector<KnownHub> hubs;
  std::string master, before;
  {
    std::lock_guard lock(ProfilesMu);
    master = before = p.masterHub;
  }
  const v1::HubEndpoint* masterEntry = nullptr;
  for (const auto& h : resp.hub_endpoints()) {
    hubs.push_back({h.name(), h.role(), h.control_ep(), h.dataplane_ep(), h.pin(),
                    h.has_enabled() ? h.enabled() : true});
    if (h.master()) {
      master = h.name();
      if (!h.dataplane_ep().empty()) p.lastHubEndpoint = h.dataplane_ep();
    }
  }
  {
    std::lock_guard state(p.stateMu);
    std::lock_guard lock(ProfilesMu);
    p.knownHubs = hubs;
    p.masterHub = master;
  }
  saveKnownHubs(p.dir, hubs, master);
  for (const auto& h : resp.hub_endpoints()) {
    if (h.name() == master) {
      masterEntry = &h;
      break;
    }
  }
  p.hubEndpoints = hubEndpointList(masterEntry);
  const bool changed = master != before;
  if (changed) {
    logx::Infof("sync[%s]: активный хаб сменился: %s → %s (форсирую probing direct)", p.cluster,
                before, master);
    // The override is one of the old master's endpoints: kept, the apply of the new master's
    // configuration would aim its hub peer at the old master.
    setHubEndpointOverride(p, "");
  }
  pickHubActive(p, ctx);
  return changed;
}

// Step 6: the exit candidates.
void TakeExitCandidates(SpokeProfile& p, const v1::FetchResponse& resp) {
  std::vector<std::string> cands(resp.exit_candidates().begin(), resp.exit_candidates().end());
  bool changed;
  {
    std::lock_guard lock(ProfilesMu);
    changed = cands != p.exitCandidates;
    p.exitCandidates = cands;
  }
  const std::string active = poolActiveKey(), prefix = p.cluster + "/";
  if (active.starts_with(prefix) &&
      std::find(cands.begin(), cands.end(), active.substr(prefix.size())) == cands.end()) {
    poolDropKey(active, p.params()->ep.CooldownS);
  }
  if (changed) {
    publish("exit.candidates", api::LocalJson{{"cluster", p.cluster}, {"candidates", cands}});
  }
  logx::Debugf("sync[%s]: exit-candidates=%v", p.cluster,
               fmt::format("[{}]", fmt::join(cands, " ")));
}

// Step 9: the exit settings and the profile switches; whether any changed.
bool TakeSettings(SpokeProfile& p, const v1::FetchResponse& resp) {
  std::lock_guard lock(ProfilesMu);
  bool changed = applyClusterExitSettings(p, resp);
  if (resp.profile_enabled() != p.clusterProfileEnabled) {
    logx::Infof("sync[%s]: кластерный profile_enabled=%v", p.cluster, resp.profile_enabled());
  }
  changed = changed || resp.profile_enabled() != p.clusterProfileEnabled ||
            resp.profile_dns() != p.clusterProfileDns || resp.profile_lan() != p.clusterProfileLan;
  p.clusterProfileEnabled = resp.profile_enabled();
  p.clusterProfileDns = resp.profile_dns();
  p.clusterProfileLan = resp.profile_lan();
  return changed;
}

// Step 10: the full configuration. A soft error stops the exchange.
base::Status TakeConfig(SpokeProfile& p, const base::Context& ctx, const v1::FetchResponse& resp,
                        const dataplane::WGKeypair& kp, const std::string& node,
                        bool masterChanged) {
  // The device is always the profile's own: a hub's answer must not reconfigure another
  // cluster's interface or the host's.
  if (!resp.iface().empty() && resp.iface() != p.iface && resp.iface() != p.ifaceNoted) {
    logx::Warnf("sync[%s]: хаб назвал интерфейс %q, настраиваю свой %s", p.cluster, resp.iface(),
                p.iface);
    p.ifaceNoted = resp.iface();
  }
  auto spec = std::make_shared<dataplane::InterfaceSpec>();
  spec->Name = p.iface;
  spec->Mode = v1::EnumText(resp.mode());
  spec->ListenPort = static_cast<uint16_t>(std::min<uint32_t>(resp.listen_port(), 65535));
  spec->PrivateKey.assign(reinterpret_cast<const char*>(kp.Priv.data()), kp.Priv.size());
  spec->Address = resp.address();
  spec->HostRoutes.assign(resp.host_routes().begin(), resp.host_routes().end());
  spec->FilteredNetworks.assign(resp.filtered_networks().begin(), resp.filtered_networks().end());

  std::string subnet;
  {
    std::lock_guard lock(ProfilesMu);
    subnet = p.subnet;
  }
  // The subnet is kept in the form the applied peers' networks take (the guard below rewrites
  // them so): the hub peer is found by its exact text, and the cluster's key may carry host bits.
  const std::string& sent = resp.wg_subnet();
  const auto canonical = ipnet::CanonicalPrefix(sent);
  const std::string wanted = canonical ? *canonical : sent;
  const bool moved = !wanted.empty() && wanted != subnet;
  if (moved) {
    std::string why =
        server::SubnetConflicts(wanted, p.cluster) ? "другой кластер" : hostSubnetConflict(wanted);
    if (!why.empty()) {
      logx::Warnf(
          "sync[%s]: КОНФЛИКТ подсети %s с другим кластером — конфиг НЕ применён (FR-AGENT-10)",
          p.cluster, sent);
      logx::Infof("sync[%s]: подсеть %s: %s", p.cluster, sent, why);
      return base::Failf("FR-AGENT-10: подсеть {} конфликтует с другим кластером", sent);
    }
  }
  // The address becomes one of the host's own: outside the cluster's subnet it could take the
  // place of one the host needs, its gateway's say.
  if (const std::string& in = moved ? wanted : subnet; !addressInSubnet(resp.address(), in)) {
    logx::Warnf("sync[%s]: адрес %s вне подсети кластера %s — конфиг НЕ применён", p.cluster,
                resp.address(), in);
    return base::Failf("адрес {} вне подсети кластера {}", resp.address(), in);
  }
  p.wgAddr = resp.address();
  fwEnsure(p);  // the direct port follows from the address
  if (moved) {
    subnet = wanted;
    std::lock_guard state(p.stateMu);
    std::lock_guard lock(ProfilesMu);
    p.subnet = subnet;
  }
  if (!resp.obfuscation().empty()) {
    if (auto o = dataplane::ObfuscationFromJSON(resp.obfuscation())) spec->Obfusc = *o;
  }
  for (const auto& w : resp.delta().add()) {
    dataplane::PeerSpec ps;
    ps.Name = w.name();
    ps.PublicKey = w.pubkey();
    ps.AllowedIPs = SplitAllowed(w.allowed_ips());
    ps.Endpoint = w.endpoint();
    ps.Keepalive = static_cast<uint16_t>(std::clamp<int32_t>(w.keepalive(), 0, 65535));
    ps.EndpointCandidates.assign(w.endpoint_candidates().begin(), w.endpoint_candidates().end());
    ps.Direct = w.direct();
    ps.TrustSrc = w.trust_src();
    if (!ps.Name.empty() && ps.Name != node && !ps.Endpoint.empty() && !ps.Direct) {
      p.lastHubEndpoint = ps.Endpoint;
    }
    spec->Peers.push_back(std::move(ps));
  }
  if (auto dropped = guardSpokeSpec(*spec, subnet); !dropped.empty()) {
    logx::Warnf("sync[%s]: вне подсети кластера %s, не маршрутизирую: %v", p.cluster, subnet,
                fmt::format("[{}]", fmt::join(dropped, " ")));
  }
  {
    std::lock_guard state(p.stateMu);
    std::lock_guard lock(ProfilesMu);
    p.lastRawSpec = spec;
  }
  if (profileDisabled(p)) {
    logx::Infof("sync[%s]: delta принят, профиль выключен (enabled=false) — apply пропущен",
                p.cluster);
  } else if (auto st = applySpecOpt(p, ctx, false); !st) {
    return st;
  }
  if (masterChanged) supForceProbe(p);
  logx::Infof("sync[%s]: applied iface=%s addr=%s peers=%d exit=%t", p.cluster, spec->Name,
              spec->Address, spec->Peers.size(), HasDefaultRoute(*spec));
  return base::Ok();
}

// Step 13: the status report. A soft error when the enabled profile's data plane has no state.
base::Result<v1::ReportStatusRequest> BuildReport(SpokeProfile& p, const base::Context& ctx,
                                                  const std::string& node) {
  v1::ReportStatusRequest req;
  req.set_node_id(node);
  req.set_version(Text(g_version));
  req.set_service(Text(g_service));
  req.set_platform(config::Platform());
  req.set_dataplane(Text(g_dataplane));
  req.set_net_epoch(p.netEpoch);
  req.set_chains_capable(p.dp && p.dp->SupportsTrustSrc());
  req.add_peers()->set_peer("node:" + node);
  req.set_exit_preferred(GetPreferredExit());
  std::string active;
  {
    std::lock_guard lock(ProfilesMu);
    active = p.hubActive;
  }
  req.set_hub_active(active);
  if (!active.empty() && nowUnix() - p.lastHubRttAt > kRttMaxAge &&
      ctxHasBudget(ctx, kMeasureBudget)) {
    const double rtt = measureHubRtt(p, active);
    std::lock_guard state(p.stateMu);
    std::lock_guard lock(ProfilesMu);
    p.lastHubRtt = rtt;
    p.lastHubRttAt = nowUnix();
  }
  req.set_hub_rtt(p.lastHubRtt);
  if (!p.params()->ep.ProbeAddr.empty()) {
    std::lock_guard probe(p.probeMu);
    if (p.probeAt > 0) {
      req.set_exit_probe_ok(p.probeOK);
      req.set_exit_probe_at(p.probeAt);
    }
  }
  if (profileDisabled(p)) return req;
  if (!p.dp) return base::Failf("sync[{}]: нет data-plane состояния", p.cluster);
  auto state = p.dp->CurrentState(ctx);
  if (!state) {
    logx::Warnf("sync[%s]: status: %v", p.cluster, state.error().text());
    return base::Failf("sync[{}]: нет data-plane состояния", p.cluster);
  }
  for (const auto& c : localCandidates(p)) req.add_local_candidates(c);
  req.set_exit_active(poolActiveKey());
  if (const std::string owner = PoolActiveLocalOf(p.cluster); !owner.empty()) {
    if (nowUnix() - p.lastExitRttAt > kRttMaxAge && ctxHasBudget(ctx, kMeasureBudget)) {
      const double rtt = measureExitRtt(p, owner);
      std::lock_guard state(p.stateMu);
      std::lock_guard lock(ProfilesMu);
      p.lastExitRtt = rtt;
      p.lastExitRttAt = nowUnix();
    }
    req.set_exit_rtt(p.lastExitRtt);
  }
  for (const auto& peer : state->Peers) {
    auto* e = req.add_peers();
    e->set_peer(peer.PublicKey);
    e->set_latest_handshake(static_cast<uint64_t>(std::max<int64_t>(peer.LastHandshake, 0)));
    e->set_rx(peer.Rx);
    e->set_tx(peer.Tx);
  }
  return req;
}

}  // namespace

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetReportedVersion(std::string version) {
  std::lock_guard lock(g_textMu);
  g_version = std::move(version);
}
void SetReportedService(std::string service) {
  std::lock_guard lock(g_textMu);
  g_service = std::move(service);
}
void SetDataplane(std::string kind) {
  std::lock_guard lock(g_textMu);
  g_dataplane = std::move(kind);
}
std::string ReportedDataplane() {
  std::lock_guard lock(g_textMu);
  return g_dataplane;
}

namespace {

std::unexpected<hardSyncErr> Hard(base::Error err) {
  return std::unexpected(hardSyncErr{std::move(err)});
}

SyncStatus Soft(base::Status st) {
  if (st) return {};
  return std::unexpected(hardSyncErr{st.error(), false});
}

}  // namespace

base::Status reportNow(SpokeProfile& p, const base::Context& ctx) {
  api::ClientPtr cl;
  std::string node;
  {
    std::lock_guard lock(ProfilesMu);
    cl = p.client;
    node = p.nodeName;
  }
  if (!cl) return base::Fail("status: нет соединения");
  auto report = BuildReport(p, ctx, node);
  if (!report) return base::Fail(report.error());
  auto sent = cl->Call(ctx.WithTimeout(kReportBudget), &v1::Node::Stub::ReportStatus, *report);
  if (!sent) return base::Fail(sent.error().Wrap("status"));
  return base::Ok();
}

SyncStatus syncOnce(SpokeProfile& p, const base::Context& ctx, const dataplane::WGKeypair& kp,
                    api::LocalHandlerImpl* handler) {
  // 1: the connection and the node name this exchange uses throughout.
  api::ClientPtr cl;
  std::string node;
  {
    std::lock_guard lock(ProfilesMu);
    cl = p.client;
    node = p.nodeName;
  }
  if (!cl) return Hard(base::Error("sync: нет соединения"));

  // 2: the fetch.
  v1::FetchRequest freq;
  freq.set_node_id(node);
  freq.set_etag(p.etag);
  auto fetched = cl->Call(ctx, &v1::Node::Stub::FetchConfig, freq);
  if (!fetched) return Hard(fetched.error().Wrap("fetch"));
  const v1::FetchResponse& resp = *fetched;

  // 3: the hub asks for a new identity; else a rotation still waiting for the hub's word on its
  // new pair is settled.
  if (resp.rotate_identity()) {
    if (auto st = agentRotateIdentity(ctx, cl, node, p.dir, resp.identity_version(), &p, handler);
        !st) {
      logx::Warnf("identity rotate[%s]: %v", p.cluster, st.error().text());
    }
  } else if (auto st = settleStagedIdentity(ctx, cl, p.dir, &p, handler); !st) {
    logx::Warnf("identity rotate[%s]: %v", p.cluster, st.error().text());
  }

  // 4-9: hubs, exit candidates, epochs, exit NAT, settings.
  const bool masterChanged = TakeHubs(p, ctx, resp);
  TakeExitCandidates(p, resp);
  applyPeerNetEpochs(p, {resp.peer_net_epochs().begin(), resp.peer_net_epochs().end()});
  releaseHeldPeers(p, ctx);
  if (!profileDisabled(p)) syncExitNAT(p, resp.exit_node());
  const bool settingsChanged = TakeSettings(p, resp);

  // 10: the full configuration, when the ETag differed.
  if (resp.has_delta() && !resp.delta().add().empty()) {
    if (auto st = TakeConfig(p, ctx, resp, kp, node, masterChanged); !st) return Soft(st);
  }

  // 11: split DNS.
  syncSplitDNS(p, resp.internal_domain(), resp.dns_server());

  // 12: the settings changed.
  if (settingsChanged) {
    ensureEnabledState(p, ctx);
    if (toggleChanged(p)) {
      if (auto st = reapplyForToggle(p, ctx); !st) {
        logx::Warnf("sync[%s]: apply кластерных параметров: %v", p.cluster, st.error().text());
      }
    }
    pokeSpokeLoops();
    api::LocalJson ev{{"cluster", p.cluster}};
    {
      std::lock_guard lock(ProfilesMu);
      ev["exit_use"] = p.clusterExitUse;
      ev["exit_preferred"] = p.clusterExitPreferred;
      ev["profile_enabled"] = p.clusterProfileEnabled;
    }
    publish("settings.changed", ev);
  }

  // 13: the report. A node the hub took out of the cluster is removed even when its interface
  // never came up or the hub no longer takes its report: otherwise it would stay for ever.
  // A rename in this answer: the report already carries the new name, or the hub, which names
  // the caller by its pin, drops its own row and takes it for silent.
  auto report = BuildReport(p, ctx, resp.node_id().empty() ? node : resp.node_id());
  if (!report) {
    if (!resp.removed()) {
      // The enabled data plane has no state: its interface went away (deleted, its module
      // reloaded). An answer to the same ETag carries no peers, so nothing would apply, and the
      // apply is what makes the interface again: the next fetch asks for everything.
      p.etag.clear();
      return Soft(base::Fail(report.error()));
    }
    report = v1::ReportStatusRequest();
    report->set_node_id(node);
  }

  // 14-15: staged obfuscation; the cluster configuration.
  if (!resp.obfuscation_next().empty()) {
    report->set_obfuscation_staged(stageObfs(p.dir, resp.obfuscation_next()));
  } else if (stagedObfsMatch(p.dir, resp.obfuscation())) {
    applyStagedObfs(p.dir);
  }
  if (std::string key = applyClusterConfig(p, resp); !key.empty()) {
    report->set_cluster_config_staged(key);
  }

  // 16: the report goes with a budget of its own.
  auto sent = cl->Call(base::Context::Background().WithTimeout(kReportBudget),
                       &v1::Node::Stub::ReportStatus, *report);
  if (!sent && !resp.removed()) return Soft(base::Fail(sent.error().Wrap("status")));

  // 17: a hub that restarted bumped the data-plane epoch: fresh sessions everywhere.
  if (resp.dataplane_epoch() > p.lastDpEpoch) {
    const uint64_t was = p.lastDpEpoch;
    p.lastDpEpoch = resp.dataplane_epoch();
    if (was != 0) {
      logx::Infof("sync[%s]: dataplane-epoch %d → %d (хаб перезапустился), rekey", p.cluster, was,
                  p.lastDpEpoch);
      if (p.dp) p.dp->RekeyAll();
      supForceProbe(p);
    } else {
      logx::Infof("sync[%s]: dataplane-epoch %d (первое наблюдение, без rekey)", p.cluster,
                  p.lastDpEpoch);
    }
  }

  // 18: a rename.
  if (!resp.node_id().empty() && resp.node_id() != node) {
    logx::Infof("sync[%s]: переименован %s → %s (обновляю профиль)", p.cluster, node,
                resp.node_id());
    {
      std::lock_guard state(p.stateMu);
      std::lock_guard lock(ProfilesMu);
      p.nodeName = resp.node_id();
    }
    if (auto st = writeProfileFile(p.dir, "node.name", resp.node_id()); !st) {
      logx::Warnf("sync[%s]: записать node.name: %v", p.cluster, st.error().text());
    }
  }

  // 19: removed from the cluster.
  if (resp.removed()) {
    logx::Infof("sync[%s]: узел удалён из кластера — снимаю профиль", p.cluster);
    {
      std::lock_guard state(p.stateMu);
      std::lock_guard lock(ProfilesMu);
      p.removed = true;
    }
    return Soft(base::Failf("узел удалён из кластера {}", base::Quote(p.cluster)));
  }

  // 20: the whole exchange succeeded.
  p.lastEtag = resp.etag();
  return {};
}

}  // namespace tarnvelle::agent
