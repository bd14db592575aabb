// The apply step: one desired interface onto its back end and the host, when its ETag changed;
// the host's part again when the host changed since.
#include <fmt/format.h>

#include <algorithm>

#include "agent/host/host.h"
#include "base/text.h"
#include "dataplane/obfs.h"
#include "hubagent/hubagent.h"
#include "ipnet/hostvalue.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent {
namespace {

std::string Short(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// The routes the host keeps into one hub interface: the whole cluster subnet into the obfuscated
// one, each peer's networks into the plain twin. In canonical form, as the route operations
// write them; entries that are no prefix are left out here and refused there.
std::set<std::string> WantedRoutes(const topo::DesiredConfig& want, const topo::Generator& g) {
  std::set<std::string> out;
  auto add = [&](std::string_view net) {
    if (auto c = ipnet::CanonicalPrefix(net)) out.insert(*c);
  };
  if (want.Mode == "obfuscated") {
    add(agent::host::SubnetHost(g.WGSubnet()));
    return out;
  }
  for (const auto& peer : want.Peers)
    for (const auto& a : peer.AllowedIPs)
      if (a.find('/') != std::string::npos) add(a);
  return out;
}

}  // namespace

void Agent::ApplyHost(const topo::DesiredConfig& want, const std::string& addr) {
  std::set<std::string> had = state_.Host(want.Iface).routes;
  // The host is read afresh: someone may have flushed the address or downed the link since the
  // last apply, and losing the last address takes the routes through the device with it. A new
  // address takes the old routes the same way.
  if (Routes().ReplaceIfaceAddr(want.Iface, addr)) had.clear();
  const std::set<std::string> wanted = WantedRoutes(want, *p_.g);
  for (const auto& r : had)
    if (!wanted.contains(r)) Routes().RouteDel(r, want.Iface);
  // A route that was lost comes back; one that is there is left alone (a plain twin has a route
  // per peer network, and a command each would make every change cost as many).
  if (!wanted.empty()) {
    const auto present = Routes().RoutesVia(want.Iface);
    for (const auto& r : wanted) {
      if (!present || !present->contains(r)) Routes().RouteReplace(r, want.Iface);
    }
  }
  state_.SetHost(want.Iface, {wanted});
  hostChecked_[want.Iface].Applied(want.ETag, Routes().NetGeneration());
}

// A link taken down and up loses every route through it (the /32 address brings none back), and
// a command of the apply may have failed: a quiet cluster would leave that until its next change.
// The host's change count says when to look, so that a quiet host is not even read.
void Agent::RecheckHost(const topo::DesiredConfig& want) {
  const std::string addr = want.Address.substr(0, want.Address.find('/'));
  if (addr.empty() || !state_.Dp(want.Iface)) return;
  if (hostChecked_[want.Iface].Quiet(want.ETag, Routes().NetGeneration())) return;
  ApplyHost(want, addr);
}

base::Status Agent::SyncOnce(const topo::DesiredConfig& want) {
  const std::string last = state_.Etag(want.Iface);
  if (want.ETag == last) {
    // The same configuration was applied and checked then.
    RecheckHost(want);
    return base::Ok();
  }
  logx::Infof("hub-agent: sync %s iface=%s etag=%s last=%s (etag changed)", p_.hubName, want.Iface,
              Short(want.ETag, 8), Short(last, 8));
  // The interface name and the address come from the replicated state: checked before they
  // reach a device, a path or a command.
  if (!ipnet::ValidIfaceName(want.Iface)) {
    return base::Failf("hub dp {}: недопустимое имя интерфейса", base::Quote(want.Iface));
  }
  const std::string addr = want.Address.substr(0, want.Address.find('/'));
  uint32_t ip = 0;
  if (!addr.empty() && !ipnet::ParseIPv4(addr, &ip)) {
    return base::Failf("hub apply: недопустимый адрес {}", base::Quote(want.Address));
  }
  if (want.ListenPort < 0 || want.ListenPort > 65535) {
    return base::Failf("hub apply: недопустимый порт {}", want.ListenPort);
  }

  auto dp = state_.Dp(want.Iface);
  if (!dp) {
    auto made =
        o_.newDatapath ? o_.newDatapath(p_.kind, want.Iface) : dataplane::New(p_.kind, want.Iface);
    if (!made) return base::Fail(made.error().Wrap(fmt::format("hub dp {}", want.Iface)));
    if (auto st = (*made)->EnsureInterface(p_.ctx); !st) {
      return base::Fail(st.error().Wrap(fmt::format("hub iface {}", want.Iface)));
    }
    dp = *made;
    if (!state_.SetDP(want.Iface, dp)) {
      // The profile's stop closed the state while this pass made the back end: nothing would
      // close it later.
      if (auto st = dp->Close(); !st)
        logx::Warnf("hub-agent: close dp %s: %v", want.Iface, st.error());
      return base::Ok();
    }
  }

  dataplane::InterfaceSpec spec;
  spec.Name = want.Iface;
  spec.Mode = want.Mode;
  spec.ListenPort = static_cast<uint16_t>(want.ListenPort);
  spec.PrivateKey.assign(reinterpret_cast<const char*>(kp_.Priv.data()), kp_.Priv.size());
  spec.Address = want.Address;
  spec.Server = true;
  if (!want.Obfuscation.empty() && want.Obfuscation != "{}") {
    if (auto o = dataplane::ObfuscationFromJSON(want.Obfuscation)) spec.Obfusc = *o;
  }
  for (const auto& peer : want.Peers) {
    dataplane::PeerSpec ps;
    ps.PublicKey = peer.Pubkey;
    ps.AllowedIPs.assign(peer.AllowedIPs.begin(), peer.AllowedIPs.end());
    ps.Endpoint = peer.Endpoint;
    ps.Keepalive = static_cast<uint16_t>(std::clamp<int64_t>(peer.Keepalive, 0, 65535));
    ps.TrustSrc = peer.TrustSrc;
    spec.Peers.push_back(std::move(ps));
  }
  const size_t peers = spec.Peers.size();
  const bool obfs = spec.Obfusc.Jc != 0;
  if (auto st = dp->ApplyConfig(p_.ctx, std::move(spec)); !st) {
    return base::Fail(st.error().Wrap("hub apply"));
  }
  if (!addr.empty()) ApplyHost(want, addr);
  logx::Infof("hub-agent: applied iface=%s mode=%s port=%d peers=%d obfs=%t", want.Iface, want.Mode,
              want.ListenPort, peers, obfs);
  for (const auto& peer : want.Peers) {
    logx::Debugf("  hub-peer %s allowed=[%s]", Short(peer.Pubkey, 12),
                 fmt::format("{}", fmt::join(peer.AllowedIPs, " ")));
  }
  state_.SetEtag(want.Iface, want.ETag);
  return base::Ok();
}

}  // namespace tarnvelle::hubagent
