// The diagnostics of a spoke profile behind "show_diag": its profile view ("diag", "config"), the
// data plane's peers with counters and rates, the direct-path supervision with the hub peers'
// BFD state, the interface dumps and the hub probe.
//
// The profile loop writes most of the profile view alone; it publishes a copy of those members
// whenever a pass ends, also one that stops early (`publishDiagView`), so a report reads that copy
// and never a member the loop is changing. The members other tasks change too, and read under
// their locks, a report reads as it is made. No answer carries a private, preshared or
// header-protection key.
#include <fmt/format.h>

#include <chrono>

#include "agent/diagdump/diagdump.h"
#include "agent/spoke.h"
#include "base/text.h"
#include "rate/rate.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;
using Json = api::LocalJson;

constexpr auto kCountersBudget = 5s;
constexpr auto kBfdBudget = 2s;

// The applied endpoint of the hub peer: the first non-direct peer with an endpoint that lists the
// subnet itself. REQUIRES: `ProfilesMu` held.
std::string HubEndpointActive(const SpokeProfile& p) {
  if (!p.lastSpec || p.subnet.empty()) return "";
  for (const auto& peer : p.lastSpec->Peers) {
    if (peer.Direct || peer.Endpoint.empty()) continue;
    for (const auto& net : peer.AllowedIPs) {
      if (net == p.subnet) return peer.Endpoint;
    }
  }
  return "";
}

Json P2PParams(const SupParams& s) {
  return Json{{"fallback_s", s.p2pFallbackS}, {"rx_window_s", s.p2pRxWindowS},
              {"rx_stale_s", s.p2pRxStaleS},  {"idle_ttl_s", s.p2pIdleTtlS},
              {"probe_s", s.p2pProbeS},       {"probe_k", s.p2pProbeK},
              {"retry_s", s.p2pRetryS},       {"hs_fresh_s", s.p2pHSFreshS}};
}

// The members every view has from the start: what the profile was loaded with.
Json BaseView(const SpokeProfile& p) {
  return Json{{"cluster", p.cluster},
              {"iface", p.iface},
              {"node", p.nodeName},
              {"addr", p.addr},
              {"p2p_port", p.p2pPort}};
}

// The members that other tasks change too, read as the report is made: those stored under
// `ProfilesMu`, the probe times under `probeMu`, the parameters in force under their own lock.
// REQUIRES: `ProfilesMu` held.
void SharedMembers(const SpokeProfile& p, Json& v) {
  v["last_addr"] = p.lastAddr;
  v["subnet"] = p.subnet;
  v["master_hub"] = p.masterHub;
  v["hub_active"] = p.hubActive;
  v["hub_switch_reason"] = p.hubSwitchReason;
  v["known_hubs"] = p.knownHubs.size();
  v["hub_endpoint_active"] = HubEndpointActive(p);
  v["applied_owner"] = p.appliedOwner;
  v["toggle_off"] = p.appliedToggleOff;
  v["removed"] = p.removed;
  v["exit_candidates"] = p.exitCandidates;
  v["last_exit_rtt"] = p.lastExitRtt;
  v["last_exit_rtt_at"] = p.lastExitRttAt;
  v["last_exit_rx"] = p.lastExitRx;
  v["routes"] = Json{{"Subnet", p.routes.Subnet},
                     {"HostRoutes", p.routes.HostRoutes},
                     {"HostKey", p.routes.HostKey}};
  v["p2p"] = P2PParams(*p.params());
  std::lock_guard probe(p.probeMu);
  v["probe_ok_at"] = p.probeOkAt;
  v["probe_at"] = p.probeAt;
}

base::Result<Json> CountersKind(const SpokeProfile& p) {
  if (!p.dp) return base::Fail("show counters: нет data-plane");
  auto st = p.dp->CurrentState(base::Context::Background().WithTimeout(kCountersBudget));
  if (!st) return base::Fail(st.error().Wrap("show counters"));
  const auto rates = rate::Snapshot(p.iface);
  Json peers = Json::array();
  for (const auto& peer : st->Peers) {
    Json row{{"pub", peer.PublicKey},
             {"endpoint", peer.Endpoint},
             {"allowed_ips", peer.AllowedIPs},
             {"last_handshake", peer.LastHandshake},
             {"rx", peer.Rx},
             {"tx", peer.Tx}};
    if (auto it = rates.find(peer.PublicKey); it != rates.end()) {
      row["rx_bps"] = it->second.RxBps;
      row["tx_bps"] = it->second.TxBps;
      row["capacity_bps"] = it->second.CapacityBps;
      row["util_pct"] = it->second.UtilPct;
    }
    peers.push_back(std::move(row));
  }
  return Json{{"cluster", p.cluster}, {"iface", p.iface}, {"peers", std::move(peers)}};
}

base::Result<Json> SupervisionKind(SpokeProfile& p) {
  std::map<std::string, DirectSupPeer> records;
  std::map<std::string, std::string> hubs;
  std::shared_ptr<monitor::Monitor> mon;  // made on first use, under the same lock
  {
    std::lock_guard lock(p.supMu);
    records = p.directSup;
    hubs = p.hubSup;
    mon = p.mon;
  }
  std::map<std::string, monitor::State> snap;
  if (mon) snap = mon->Snapshot();
  std::map<std::string, dataplane::BFDPeerStats> bfd;
  if (p.dp) {
    if (auto st = p.dp->BFDStats(base::Context::Background().WithTimeout(kBfdBudget))) {
      bfd = std::move(*st);
    }
  }
  const auto params = p.params();
  const int64_t windowNs = monitor::BFDWindowNs(monParams(*params));
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  Json rows = Json::array();
  for (const auto& [pub, r] : records) {
    Json row{{"pub", pub},
             {"wg_addr", r.wgAddr},
             {"candidates", r.cands},
             {"idx", r.idx},
             {"direct", r.direct},
             {"retry_at", r.retryAt},
             {"prev_rx", 0},
             {"prev_tx", 0},
             {"probing", r.probing},
             {"probe_until", r.probeUntil}};
    if (auto it = snap.find(pub); it != snap.end()) {
      const monitor::State& s = it->second;
      row["probe_fails"] = s.ProbeFails;
      row["last_probe_ok"] = s.LastProbeOK;
      row["probe_dead_until"] = s.ProbeDeadUntil;
      row["bfd_rtt_ns"] = s.BFDRttNs;
      row["bfd_last_ok"] = s.BFDLastOK;
      row["bfd_loss"] = s.BFDLoss;
      row["bfd_active"] = s.BFDActive;
      row["source"] = s.Source;
    } else {
      row["probe_fails"] = 0;
      row["last_probe_ok"] = 0;
      row["probe_dead_until"] = 0;
    }
    rows.push_back(std::move(row));
  }
  for (const auto& [pub, name] : hubs) {
    Json row{{"pub", pub}, {"name", name}, {"hub", true}, {"direct", false}};
    auto m = snap.find(pub);
    if (m != snap.end() && m->second.BFDLastOK > 0) {
      row["bfd_rtt_ns"] = m->second.BFDRttNs;
      row["bfd_last_ok"] = m->second.BFDLastOK;
      row["bfd_loss"] = m->second.BFDLoss;
      row["bfd_active"] = m->second.BFDActive;
      row["source"] = m->second.Source;
    } else if (auto b = bfd.find(pub); b != bfd.end()) {
      const bool active = b->second.LastOKTs > 0 && nowNs - b->second.LastOKTs <= windowNs;
      row["bfd_rtt_ns"] = b->second.RTTNs;
      row["bfd_last_ok"] = b->second.LastOKTs / 1'000'000'000;
      row["bfd_loss"] = b->second.Loss;
      row["bfd_active"] = active;
      if (active) row["source"] = "bfd";
    }
    rows.push_back(std::move(row));
  }
  return Json{{"cluster", p.cluster}, {"peers", std::move(rows)}};
}

base::Result<Json> ProfileKind(SpokeProfile& p, const std::string& kind) {
  Json view;
  std::string exitActive, exitPreferred;
  std::map<std::string, int64_t> excluded;
  {
    std::lock_guard lock(ProfilesMu);
    view = p.diagView ? *p.diagView : BaseView(p);
    SharedMembers(p, view);
    exitPreferred = p.clusterExitPreferred;
    exitActive = poolActiveLocked();
    excluded = poolBlacklistLocked();
  }
  if (kind == "config") {
    view["dataplane"] = p.dp ? p.dp->Name() : "";
    return view;
  }
  view["exit_active"] = exitActive;
  view["exit_preferred"] = exitPreferred;
  view["exit_blacklist"] = excluded;
  return view;
}

}  // namespace

void publishDiagView(SpokeProfile& p) {
  Json v = BaseView(p);
  v["hub_endpoint"] = p.lastHubEndpoint;
  v["hub_endpoints"] = p.hubEndpoints;
  v["hub_endpoint_override"] = p.hubEndpointOverride;
  v["last_probe_ok"] = p.lastProbeOk;
  v["etag"] = p.etag;
  v["last_etag"] = p.lastEtag;
  v["dp_epoch"] = p.lastDpEpoch;
  v["wg_addr"] = p.wgAddr;
  v["cluster_config"] =
      Json{{"version", p.ccVersion}, {"values", p.ccApplied}, {"staged", p.ccStagedKey}};
  auto view = std::make_shared<const Json>(std::move(v));
  std::lock_guard lock(ProfilesMu);
  p.diagView = std::move(view);
}

base::Result<api::LocalJson> DiagHook(const std::string& cluster, const std::string& kind,
                                      const api::LocalJson&) {
  if (kind == "exit") return exitStateMap(exitStateNow());
  ProfilePtr p = FindSpokeProfile(cluster);
  if (!p) return base::Failf("show {}: кластер {} не подключён", kind, base::Quote(cluster));
  if (kind == "diag" || kind == "config") return ProfileKind(*p, kind);
  if (kind == "counters") return CountersKind(*p);
  if (kind == "supervision") return SupervisionKind(*p);
  if (kind == "dumps") {
    auto d = diagdump::DiagIfaceDumps(p->iface, p->dp.get());
    if (!d) return base::Fail(d.error().Wrap("dumps"));
    return std::move(*d);
  }
  if (kind == "probe") {
    std::vector<diagdump::Hub> hubs;
    {
      std::lock_guard lock(ProfilesMu);
      for (const auto& h : p->knownHubs) hubs.push_back({h.Name, h.DataplaneEp});
    }
    return diagdump::ProbeHubs(hubs);
  }
  return base::Failf(
      "show: неизвестный kind {} (config|hubs|counters|supervision|exit|diag|dumps|probe)",
      base::Quote(kind));
}

}  // namespace tarnvelle::agent
