// The daemon's side of "speedtest": the node's address, the path its address takes in the
// applied configuration, a round-trip time before and after, the test itself through that path,
// and the measured capacity recorded for the peer that carried it. Spoke profiles and hub
// profiles call it with their own interfaces and data paths.
#include "agent/spoke.h"
#include "base/text.h"
#include "ipnet/hostvalue.h"
#include "ping/ping.h"
#include "rate/rate.h"
#include "speedtest/client.h"

namespace tarnvelle::agent {
namespace {

base::Result<std::string> resolveNodeAddr(const std::string& name,
                                          const std::vector<IfacePeers>& entries,
                                          const v1::ListNodesResponse* nodes) {
  if (ipnet::ValidIPLiteral(name)) return name;
  if (nodes) {
    for (const auto& n : nodes->nodes()) {
      if (n.name() != name) continue;
      if (!n.wg_addr().empty()) return n.wg_addr().substr(0, n.wg_addr().find('/'));
      break;
    }
  }
  for (const auto& e : entries) {
    if (std::string a = exitRttAddr(e.Peers, name); !a.empty()) return a;
  }
  return base::Failf("speedtest: узел {} не найден", base::Quote(name));
}

double EchoMs(const base::Context& ctx, const std::string& iface, const std::string& addr) {
  auto r = ping::Run(iface, addr, 1, 1, ctx);
  return r && r->Received > 0 ? r->Avg : 0;
}

}  // namespace

base::Result<api::LocalJson> DoSpeedtest(
    const base::Context& ctx, const std::string& name, const speedtest::SpeedtestOpts& opts,
    const std::vector<IfacePeers>& entries, const v1::ListNodesResponse* nodes,
    const std::map<std::string, std::shared_ptr<dataplane::Datapath>>& dps,
    const DirectCheck& direct) {
  auto addr = resolveNodeAddr(name, entries, nodes);
  if (!addr) return base::Fail(addr.error());
  const PingPath path = selectPingPath(entries, *addr, direct);
  if (!path.found || path.iface.empty()) {
    return base::Failf("speedtest: нет маршрута к {} в применённом конфиге", *addr);
  }
  std::shared_ptr<dataplane::Datapath> dp;
  if (auto it = dps.find(path.iface); it != dps.end()) {
    dp = it->second;
  } else if (!dps.empty()) {
    dp = dps.begin()->second;
  }
  if (!dp) return base::Failf("speedtest: нет data-plane для {}", path.iface);
  const std::string pub = viaPeerKey(entries, path.iface, path.via);

  const double before = EchoMs(ctx, path.iface, *addr);
  auto r = speedtest::Measure(ctx, *addr, opts, speedtest::PeerWire(dp, pub));
  if (!r) return base::Fail(r.error());
  r->RTTAfterMs = EchoMs(ctx, path.iface, *addr);
  r->Target = name;
  r->Iface = path.iface;
  r->Via = path.via;
  r->Path = path.direct ? "direct" : path.via.empty() ? "" : "hub";
  r->Kind = dp->Name();
  r->RTTBeforeMs = before;
  if (!pub.empty() && r->CapacityBps > 0) rate::SetCapacity(path.iface, pub, r->CapacityBps);
  return r->ToMap();
}

}  // namespace tarnvelle::agent
