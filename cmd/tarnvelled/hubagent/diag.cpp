// The hub's diagnostics kinds. Every failure is the request's error; nothing is logged here.
#include "hubagent/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "agent/diagdump/diagdump.h"
#include "base/text.h"
#include "rate/rate.h"

namespace tarnvelle::hubagent {
namespace {

constexpr std::chrono::seconds kReadBound{5};
constexpr std::chrono::seconds kProbeTimeout{3};

std::vector<std::string> SortedIfaces(const State* hs) {
  std::vector<std::string> out;
  if (hs) out = hs->Ifaces();
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<Json> Counters(const DiagDeps& d) {
  const auto ifaces = SortedIfaces(d.hs);
  if (ifaces.empty()) return base::Fail("show counters: нет data-plane");
  // One bound for the whole answer, whatever the caller's own.
  const auto ctx = base::Context::Background().WithTimeout(kReadBound);
  Json peers = Json::array();
  for (const auto& iface : ifaces) {
    auto dp = d.hs->Dp(iface);
    if (!dp) continue;
    auto st = dp->CurrentState(ctx);
    if (!st) return base::Fail(st.error().Wrap(fmt::format("show counters: {}", iface)));
    const auto rates = rate::Snapshot(iface);
    for (const auto& p : st->Peers) {
      Json row = {{"iface", iface},
                  {"pub", p.PublicKey},
                  {"endpoint", p.Endpoint},
                  {"allowed_ips", p.AllowedIPs},
                  {"last_handshake", p.LastHandshake},
                  {"rx", p.Rx},
                  {"tx", p.Tx}};
      if (auto it = rates.find(p.PublicKey); it != rates.end()) {
        row["rx_bps"] = it->second.RxBps;
        row["tx_bps"] = it->second.TxBps;
        row["capacity_bps"] = it->second.CapacityBps;
        row["util_pct"] = it->second.UtilPct;
      }
      peers.push_back(std::move(row));
    }
  }
  // The exit-chain legs follow the hub's own interfaces.
  if (auto chain = d.hs->Chain()) {
    for (auto& row : chain->LegCounters(ctx)) peers.push_back(std::move(row));
  }
  return Json{{"hub", d.self}, {"peers", std::move(peers)}};
}

base::Result<Json> Dumps(const DiagDeps& d) {
  const auto ifaces = SortedIfaces(d.hs);
  if (ifaces.empty()) return base::Fail("dumps: нет data-plane");
  std::string iface = ifaces.front();
  auto dp = d.hs->Dp(d.hubIface);
  if (dp) {
    iface = d.hubIface;
  } else {
    dp = d.hs->Dp(iface);
  }
  auto out = agent::diagdump::DiagIfaceDumps(iface, dp.get());
  if (!out) return base::Fail(out.error().Wrap("dumps"));
  return *out;
}

base::Result<Json> Probe(const DiagDeps& d) {
  auto nodes = d.db->ListNodes();
  if (!nodes) return base::Fail(nodes.error().Wrap("probe: список узлов"));
  std::sort(nodes->begin(), nodes->end(),
            [](const db::Node& a, const db::Node& b) { return a.Name < b.Name; });
  std::vector<agent::diagdump::Hub> hubs;
  for (const auto& n : *nodes) {
    if (n.Role != "hub" || !n.Enabled || n.Name == d.self || n.WGPub.empty() || n.WGAddr.empty())
      continue;
    hubs.push_back({n.Name, d.g->HubEndpoint(n.Name, "obfuscated")});
  }
  return agent::diagdump::ProbeHubs(hubs, kProbeTimeout);
}

base::Result<Json> Supervision(const DiagDeps& d) {
  std::map<std::string, std::string> names;
  if (auto nodes = d.db->ListNodes()) {
    for (const auto& n : *nodes)
      if (!n.WGPub.empty()) names[n.WGPub] = n.Name;
  }
  Json peers = Json::array();
  if (d.hs) {
    auto rows = d.hs->Bfd().Snapshot();
    std::sort(rows.begin(), rows.end(), [](const BFDRow& a, const BFDRow& b) {
      return a.iface != b.iface ? a.iface < b.iface : a.pub < b.pub;
    });
    for (const auto& r : rows) {
      const auto it = names.find(r.pub);
      const BFDPeer& p = r.peer;
      peers.push_back({{"iface", r.iface},
                       {"pub", r.pub},
                       {"name", it == names.end() ? "" : it->second},
                       {"rtt_ns", p.rttNs},
                       {"bfd_rtt_ns", p.rttNs},
                       {"loss", p.loss},
                       {"bfd_loss", p.loss},
                       {"last_ok", p.lastOK},
                       {"bfd_last_ok", p.lastOK},
                       {"alive", p.alive},
                       {"bfd_active", p.alive},
                       {"saw_reply", p.sawReply},
                       {"source", p.alive ? "bfd" : ""},
                       {"hub", true}});
    }
  }
  return Json{{"hub", d.self}, {"peers", std::move(peers)}};
}

base::Result<Json> Summary(const DiagDeps& d) {
  Json out = d.cfg.is_object() ? d.cfg : Json::object();
  const auto ifaces = SortedIfaces(d.hs);
  const auto ctx = base::Context::Background().WithTimeout(kReadBound);
  size_t peers = 0;
  for (const auto& iface : ifaces) {
    auto dp = d.hs->Dp(iface);
    if (!dp) continue;
    auto st = dp->CurrentState(ctx);
    if (!st) return base::Fail(st.error().Wrap(fmt::format("diag: {}", iface)));
    peers += st->Peers.size();
  }
  out["ifaces"] = ifaces;
  out["peers_count"] = peers;
  return out;
}

}  // namespace

base::Result<Json> HubDiag(const std::string& kind, const DiagDeps& d) {
  if (kind == "config") return d.cfg;
  if (kind == "counters") return Counters(d);
  if (kind == "dumps") return Dumps(d);
  if (kind == "probe") return Probe(d);
  if (kind == "supervision") return Supervision(d);
  if (kind == "diag") return Summary(d);
  return base::Failf("show: неизвестный kind {} (config|counters|dumps|probe|supervision|diag)",
                     base::Quote(kind));
}

}  // namespace tarnvelle::hubagent
