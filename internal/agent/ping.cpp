// Ping through the tunnel: which interface and peer carry a node's tunnel address, whether that
// peer is reached directly or through a hub, and the echoes; the round-trip helpers the exit pool
// and the hub supervision share; the spoke hooks of "ping" and "speedtest".
#include "ping/ping.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent/spoke.h"
#include "base/text.h"
#include "ipnet/hostvalue.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kListNodesTimeout = 3s;

// The tunnel address of node `name` in the ListNodes answer; "" when it is absent or has none.
std::string NodeAddr(const v1::ListNodesResponse* nodes, const std::string& name, bool* listed) {
  if (!nodes) return "";
  for (const auto& n : nodes->nodes()) {
    if (n.name() != name) continue;
    *listed = true;
    // Only an address literal: a name here would be looked up and pinged outside the tunnel.
    std::string addr = n.wg_addr();
    addr = addr.substr(0, addr.find('/'));
    return ipnet::ValidIPLiteral(addr) ? addr : "";
  }
  return "";
}

// What a spoke hook needs of its profile, taken under `ProfilesMu`.
struct ProfileView {
  std::string iface;
  std::shared_ptr<const dataplane::InterfaceSpec> spec;
  std::shared_ptr<dataplane::Datapath> dp;
  api::ClientPtr client;
};

base::Result<ProfileView> View(std::string_view what, const std::string& cluster) {
  ProfileView v;
  {
    std::lock_guard lock(ProfilesMu);
    auto it = agentProfiles.find(cluster);
    if (it == agentProfiles.end()) {
      return base::Failf("{}: кластер {} не подключён", what, base::Quote(cluster));
    }
    const SpokeProfile& p = *it->second;
    v.iface = p.iface;
    v.spec = p.lastSpec;
    v.dp = p.dp;
    v.client = p.client;
  }
  if (!v.spec || v.spec->Peers.empty()) {
    return base::Failf("{}: нет применённого data-plane конфига (кластер {})", what,
                       base::Quote(cluster));
  }
  return v;
}

std::optional<v1::ListNodesResponse> ListNodes(const base::Context& ctx, const api::ClientPtr& cl) {
  if (!cl) return std::nullopt;
  auto r = cl->Call(ctx.WithTimeout(kListNodesTimeout), &v1::Admin::Stub::ListNodes,
                    v1::ListNodesRequest());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Whether the direct path to a peer may be used, as the profile's back end tells it.
DirectCheck DirectCheckOf(const std::shared_ptr<dataplane::Datapath>& dp,
                          const std::string& cluster) {
  if (!dp) return nullptr;
  if (dp->Name() == "kernel") {
    return [cluster](const std::string& pub) {
      ProfilePtr p = FindSpokeProfile(cluster);
      return p && !directDisabled(*p, pub);
    };
  }
  if (dp->Name() == "userspace") {
    if (auto* alive = dynamic_cast<dataplane::PeerAlive*>(dp.get())) {
      // The session's own liveness, on a path the supervisor has not switched off.
      return [dp, alive, cluster](const std::string& pub) {
        ProfilePtr p = FindSpokeProfile(cluster);
        return alive->PeerDirectAlive(pub) && (!p || !directDisabled(*p, pub));
      };
    }
  }
  return nullptr;
}

}  // namespace

PingPath selectPingPath(const std::vector<IfacePeers>& entries, const std::string& addr,
                        const DirectCheck& direct) {
  PingPath out;
  if (!entries.empty()) out.iface = entries.front().Iface;
  for (const auto& e : entries) {
    const ping::PeerPath path = ping::PathFor(e.Peers, addr);
    if (!path.Found) continue;
    PingPath found{e.Iface, path.Name, path.Direct, true};
    if (!path.Direct || !direct) return found;
    for (const auto& peer : e.Peers) {
      if (peer.Name != path.Name || peer.PublicKey.empty()) continue;
      if (!direct(peer.PublicKey)) {
        found.direct = false;
        return found;
      }
    }
    return found;
  }
  return out;
}

std::string exitRttAddr(const std::vector<dataplane::PeerSpec>& peers, const std::string& name) {
  if (name.empty()) return "";  // the unnamed peers are nobody's
  for (const auto& peer : peers) {
    if (peer.Name != name) continue;
    for (const auto& net : peer.AllowedIPs) {
      const size_t slash = net.find('/');
      if (slash == std::string::npos || net.substr(slash + 1) != "32") continue;
      uint32_t a = 0;
      if (ipnet::ParseIPv4(net.substr(0, slash), &a)) return net.substr(0, slash);
    }
  }
  return "";
}

std::string viaPeerKey(const std::vector<IfacePeers>& entries, const std::string& iface,
                       const std::string& name) {
  if (name.empty()) return "";
  for (const auto& e : entries) {
    if (e.Iface != iface) continue;
    for (const auto& peer : e.Peers) {
      if (peer.Name == name) return peer.PublicKey;
    }
  }
  return "";
}

double pingExitRtt(const std::string& iface, const std::string& addr) {
  if (iface.empty() || addr.empty()) return 0;
  // Sent together: every pass of every spoke measures this way, and its hub then wakes once for
  // the three instead of three times.
  auto r = ping::RunTogether(iface, addr, 3, 1);
  return r && r->Received > 0 ? r->Avg : 0;
}

double medianFloat(const std::vector<double>& v) {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const size_t n = s.size();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

base::Result<api::LocalJson> doPing(const base::Context& ctx, const std::string& name,
                                    int64_t count, int64_t wait,
                                    const std::vector<IfacePeers>& entries,
                                    const v1::ListNodesResponse* nodes, const DirectCheck& direct) {
  std::string addr;
  bool listed = false;
  if (ipnet::ValidIPLiteral(name)) {
    addr = name;
  } else {
    addr = NodeAddr(nodes, name, &listed);
    for (size_t i = 0; addr.empty() && i < entries.size(); ++i) {
      addr = exitRttAddr(entries[i].Peers, name);
    }
  }
  if (addr.empty()) {
    if (listed) return base::Failf("ping: узел {} без wg-адреса (observer?)", base::Quote(name));
    return base::Failf("ping: узел {} не найден", base::Quote(name));
  }
  const PingPath path = selectPingPath(entries, addr, direct);
  const int n = static_cast<int>(std::clamp<int64_t>(count, 0, INT32_MAX));
  const int w = static_cast<int>(std::clamp<int64_t>(wait, 0, 3600));
  auto r = ping::Run(path.iface, addr, n, w, ctx);
  if (!r) return base::Fail(r.error());
  r->Target = name;
  r->Via = path.via;
  r->Path = path.found ? (path.direct ? "direct" : "hub") : "";
  r->Err.clear();
  return r->ToMap();
}

base::Result<api::LocalJson> PingHook(const std::string& cluster, const std::string& name,
                                      int64_t count, int64_t wait) {
  auto v = View("ping", cluster);
  if (!v) return base::Fail(v.error());
  // Bounded by the local request limit: a huge count must not keep a request worker busy.
  const base::Context ctx = base::Context::Background().WithTimeout(kLocalRequestLimit);
  auto nodes = ListNodes(ctx, v->client);
  return doPing(ctx, name, count, wait, {{v->iface, v->spec->Peers}}, nodes ? &*nodes : nullptr,
                DirectCheckOf(v->dp, cluster));
}

base::Result<api::LocalJson> SpeedtestHook(const std::string& cluster, const std::string& name,
                                           const api::LocalJson& params) {
  auto v = View("speedtest", cluster);
  if (!v) return base::Fail(v.error());
  const base::Context ctx = base::Context::Background().WithTimeout(kLocalRequestLimit);
  auto nodes = ListNodes(ctx, v->client);
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> dps;
  if (v->dp) dps[v->iface] = v->dp;
  return DoSpeedtest(ctx, name, speedtest::SpeedtestOptsFromParams(params),
                     {{v->iface, v->spec->Peers}}, nodes ? &*nodes : nullptr, dps,
                     DirectCheckOf(v->dp, cluster));
}

}  // namespace tarnvelle::agent
