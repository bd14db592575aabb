// The client session's configuration, its handshakes in both roles and its timers.
//
// Rekeying follows WireGuard: the initiator of a keypair renews it once it is RekeyAfter old (a
// responder's keypair once it nears RejectAfter), a keypair is renewed after RekeyAfterMessages,
// and data sent without anything coming back for KeepaliveTimeout + RekeyTimeout starts a
// handshake. Idle direct peers without a keepalive are left to expire; hub peers and peers with a
// keepalive are kept keyed. Keepalives are WireGuard's: the persistent one of the peer's setting
// and the passive one, KeepaliveTimeout after the first data received since our last send.
#include "dataplane/userspace/client.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <unordered_set>

#include "base/base64.h"
#include "base/text.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

constexpr int64_t kDirectDefaultPort = 51831;

std::shared_ptr<const std::vector<IP>> SelfAddrs(std::string_view address) {
  auto v = std::make_shared<std::vector<IP>>();
  if (auto ip = ParseSelfAddr(address)) v->push_back(*ip);
  return v;
}

// Whether `ip` lies in a subnet of one of the host's own interfaces (loopback and our tunnels
// left out).
bool InLocalSubnet(std::string_view ip_text) {
  auto ip = ParseIP(ip_text);
  ifaddrs* list = nullptr;
  if (!ip || getifaddrs(&list) != 0) return false;
  bool in = false;
  for (ifaddrs* a = list; a && !in; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || std::string_view(a->ifa_name) == "lo" ||
        std::string_view(a->ifa_name).starts_with("tarnvelle")) {
      continue;
    }
    const Endpoint addr = Endpoint::FromSockaddr(a->ifa_addr, sizeof(sockaddr_in6));
    const Endpoint mask = Endpoint::FromSockaddr(a->ifa_netmask, sizeof(sockaddr_in6));
    if (!addr.Valid() || !mask.Valid()) continue;
    const bool v4 = IN6_IS_ADDR_V4MAPPED(&addr.sa.sin6_addr);
    const uint8_t* pa = addr.sa.sin6_addr.s6_addr + (v4 ? 12 : 0);
    const uint8_t* pm = mask.sa.sin6_addr.s6_addr + (v4 ? 12 : 0);
    if (static_cast<size_t>(ip->len) != (v4 ? 4u : 16u)) continue;
    bool match = true;
    for (size_t i = 0; i < ip->len && match; ++i) match = (ip->b[i] & pm[i]) == (pa[i] & pm[i]);
    in = match;
  }
  freeifaddrs(list);
  return in;
}

std::string WithPort(std::string_view host, const dataplane::PeerSpec& p) {
  if (host.find(':') != std::string_view::npos) return std::string(host);
  int64_t port = kDirectDefaultPort;
  if (p.Keepalive != 0 && !p.Endpoint.empty()) {
    auto [h, ep_port] = endpoint::SplitHostPort(p.Endpoint);
    if (ep_port > 0) port = ep_port;
  }
  return endpoint::WithPort(host, port);
}

// The peer's endpoint, then its candidates, without repeats, in the candidate order.
std::vector<std::string> OrderCands(const dataplane::PeerSpec& p) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view h) {
    std::string e = WithPort(h, p);
    if (seen.insert(e).second) out.push_back(std::move(e));
  };
  if (!p.Endpoint.empty()) add(p.Endpoint);
  for (const auto& c : p.EndpointCandidates) add(c);
  return endpoint::SortCands(out, InLocalSubnet);
}

// The first peer with an endpoint and an allowed network: the hub the spoke talks to.
std::string ActiveHub(const std::vector<dataplane::PeerSpec>& peers) {
  for (const auto& p : peers) {
    if (p.Endpoint.empty()) continue;
    for (const auto& a : p.AllowedIPs) {
      if (!a.empty()) return p.PublicKey;
    }
  }
  return "";
}

}  // namespace

bool IsPlainMode(std::string_view mode) { return base::ToLower(mode) == "plain"; }

base::Result<std::unique_ptr<ClientSession>> ClientSession::Open(
    const dataplane::InterfaceSpec& spec, Timers timers) {
  auto sock = UdpSocket::Listen(spec.ListenPort);
  if (!sock) {
    if (spec.ListenPort != 0) {
      return base::Failf(
          "udp: P2P-порт {} занят (iface {}): {} — освободите порт (чужой процесс или профиль "
          "кластера) либо задайте TARNVELLE_P2P_PORT для узла",
          spec.ListenPort, spec.Name, sock.error());
    }
    return base::Fail(sock.error().Wrap("udp"));
  }
  std::unique_ptr<ClientSession> s(new ClientSession(timers));
  if (auto st = s->SessionCore::Open(spec, std::move(*sock)); !st) {
    return std::unexpected(st.error());
  }
  s->sockCfg_ = HubSockSettings::FromConfig();
  s->UpdateConfig(spec);
  return s;
}

ClientSession::~ClientSession() { Close(); }

void ClientSession::UpdateConfig(const dataplane::InterfaceSpec& spec) {
  std::lock_guard lock(mu_);
  const std::string old_hub = ActiveHub(specs_);
  const std::string new_hub = ActiveHub(spec.Peers);
  fallbackS_ = spec.FallbackS;
  rxStaleS_ = spec.RxStaleS;
  self_.store(SelfAddrs(spec.Address));
  auto old_codec = GetCodec();
  std::shared_ptr<const Codec> codec = old_codec;
  if (spec.Obfusc.Jc != 0) {
    codec = std::make_shared<const Codec>(wg::ObfuscationFromCluster(spec.Obfusc));
  } else if (IsPlainMode(spec.Mode)) {
    codec = nullptr;
  }
  ApplyPeers(spec.Peers);
  const bool rewrapped = (codec == nullptr) != (old_codec == nullptr) ||
                         (codec && old_codec && !(*codec == *old_codec));
  if (rewrapped) {
    // Keypairs carry the data type of the old parameters: new handshakes in the new form.
    SetCodec(codec);
    for (const auto& p : order_) DropKeys(*p);
    byIndex_.clear();
  }
  if (!old_hub.empty() && !new_hub.empty() && old_hub != new_hub) {
    logx::Infof("dp: активный хаб сменился (%s → %s), сбрасываем ключи", KeyShort(old_hub),
                KeyShort(new_hub));
    if (auto it = peers_.find(old_hub); it != peers_.end()) DropKeys(*it->second);
  }
  // The timer task planned its sleep on the old peers: a new one (a hub the spoke moved to, above
  // all), new keys or a new keepalive get their handshake or keepalive now, not after it.
  KickHandshakes();
}

void ClientSession::DropKeys(Peer& p) {
  p.keypairs.clear();
  p.hs.reset();
  p.initiated = 0;
  if (p.keylessSince == 0) p.keylessSince = NowSec();
}

void ClientSession::ApplyPeers(const std::vector<dataplane::PeerSpec>& peers) {
  std::unordered_set<std::string> wanted;
  std::vector<std::shared_ptr<Peer>> order;
  std::vector<dataplane::PeerSpec> specs;
  for (const auto& ps : peers) {
    if (ps.Remove || ps.PublicKey.empty() || !wanted.insert(ps.PublicKey).second) continue;
    auto& p = peers_[ps.PublicKey];
    if (!p) {
      p = std::make_shared<Peer>();
      p->pub = ps.PublicKey;
    }
    p->SetAllowed(ps.AllowedIPs);
    p->direct = ps.Direct;
    p->directConfigured = ps.Direct;
    p->trustSrc = ps.TrustSrc;
    p->keepalive = ps.Keepalive;
    p->dialable = !ps.Endpoint.empty() || !ps.EndpointCandidates.empty();
    order.push_back(p);
    specs.push_back(ps);
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    logx::Infof("dp: пир %s удалён из сессии (block/дельтa)", KeyShort(it->first));
    DropIndexes(*it->second);
    it = peers_.erase(it);
  }
  order_ = std::move(order);
  specs_ = std::move(specs);
  RebuildRoutes(order_);
}

base::Status ClientSession::SetPeerEndpoint(std::string_view key, std::string_view endpoint) {
  std::optional<Endpoint> ep;
  base::Status st = base::Ok();
  if (!endpoint.empty()) {
    // An address that cannot be used lets go of the one forced before: the caller has moved
    // off it, and the peer's own endpoint is the better guess until it tries again.
    if (auto r = Endpoint::Resolve(endpoint)) {
      ep = *r;
    } else {
      logx::Warnf("dp: forced endpoint %s: %v", endpoint, r.error());
      st = std::unexpected(r.error());
    }
  }
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(std::string(key)); it != peers_.end()) {
    Peer& p = *it->second;
    if (ep && p.forcedEp != ep) p.pathChanged = true;
    p.forcedEp = ep;
  }
  KickHandshakes();
  return st;
}

void ClientSession::SetPeerAllowed(std::string_view key, const std::vector<std::string>& allowed) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(key));
  if (it == peers_.end()) return;
  it->second->SetAllowed(allowed);
  it->second->direct = !allowed.empty();
  it->second->supDown = allowed.empty();
  RebuildRoutes(order_);
  KickHandshakes();
}

void ClientSession::KickHandshakes() {
  if (!kicked_.exchange(true)) kick_.Signal();
}

void ClientSession::RekeyAll() {
  {
    std::lock_guard lock(mu_);
    for (const auto& p : order_) {
      if (p->keypairs.empty()) continue;
      logx::Debugf("dp: rekey-all сброс ключей peer=%s", KeyShort(p->pub));
      DropKeys(*p);
      p->ep = Endpoint{};
    }
    byIndex_.clear();
  }
  KickHandshakes();
}

bool ClientSession::PeerDirectAlive(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(std::string(key));
  if (it == peers_.end()) return false;
  const Peer& p = *it->second;
  return p.direct && !p.keypairs.empty() && DirectPathAlive(p, NowSec());
}

base::Status ClientSession::SendBFDProbe(std::string_view key) {
  Target to;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(std::string(key));
    if (it == peers_.end()) return base::Ok();
    to.peer = it->second;
    to.kp = to.peer->SendKeypair(NowSec(), t_);
    if (!to.kp || !to.peer->ep.Valid()) return base::Ok();
    to.ep = to.peer->ep;
    to.sock = SocketFor(*to.peer);
    seq = to.peer->bfdSeq.fetch_add(1) + 1;
  }
  std::array<uint8_t, kBFDLen> probe;
  EncodeBFD(probe, {kBFDProbe, seq, static_cast<uint64_t>(NowNs()), 0});
  if (auto st = SendPayload(to, probe); !st) {
    if (logx::Enabled(logx::Level::kDebug)) {
      logx::Debugf("dp: bfd probe send peer=%s ep=%s: %v", KeyShort(key), to.ep.Text(), st.error());
    }
    return st;
  }
  return base::Ok();
}

std::shared_ptr<Peer> ClientSession::TimerKeyedLocked(const dataplane::PeerSpec& spec) const {
  auto it = peers_.find(spec.PublicKey);
  return it == peers_.end() || !it->second->dialable || it->second->supDown ? nullptr : it->second;
}

void ClientSession::EnsureHandshake(const dataplane::PeerSpec& spec) {
  const int64_t now = NowSec();
  std::shared_ptr<Peer> p;
  bool keyed = false;
  {
    std::lock_guard lock(mu_);
    p = TimerKeyedLocked(spec);
    if (!p || !HandshakeDueLocked(*p, now, &keyed)) return;
  }
  std::vector<Endpoint> cands;
  for (const auto& c : OrderCands(spec)) {
    if (auto e = Endpoint::Resolve(c)) cands.push_back(*e);
  }
  Initiate(p, cands, keyed);
}

void ClientSession::TimerLoop() {
  auto tick = [this] {
    std::lock_guard lock(mu_);
    return sockCfg_.TickS;
  };
  int64_t next_watch = NowSec() + tick();
  int64_t next_prune = NowSec() + t_.PruneEvery;
  while (run_.load()) {
    std::vector<dataplane::PeerSpec> specs;
    {
      std::lock_guard lock(mu_);
      specs = specs_;
    }
    for (const auto& p : specs) EnsureHandshake(p);
    const int64_t now = NowSec();
    {
      std::vector<std::shared_ptr<Peer>> peers;
      {
        std::lock_guard lock(mu_);
        peers = order_;
      }
      Keepalives(peers, now, 0);
    }
    if (now >= next_watch) {
      next_watch = now + tick();
      for (const auto& key : RotateStaleHubSocks(now)) PokeHubAfterRotate(key);
    }
    if (now >= next_prune) {
      next_prune = now + t_.PruneEvery;
      std::lock_guard lock(mu_);
      PruneAll(now);
    }
    MaybeDumpIndex(now);
    const int64_t at = NowSec();
    int64_t due = std::min(next_watch, next_prune);
    {
      std::lock_guard lock(mu_);
      for (const auto& spec : specs_) {
        if (auto p = TimerKeyedLocked(spec)) {
          due = std::min(due, HandshakeAtLocked(*p, p->SendKeypair(at, t_).get(), at));
        }
      }
      due = std::min(due, NextKeepaliveLocked(order_, at, 0));
    }
    pollfd fds[2] = {{stop_.Fd(), POLLIN, 0}, {kick_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, TimerSleepMs(due, at)) > 0 && fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      uint64_t v;
      (void)!read(kick_.Fd(), &v, sizeof v);
      kicked_.store(false);
    }
  }
}

}  // namespace tarnvelle::userspace
