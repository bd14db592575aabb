#include "dataplane/userspace/hub.h"

#include <poll.h>

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "dataplane/keys.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

constexpr size_t kHubRecvBuffer = 4096;

// Whether a hub session starts handshakes with a peer of these settings; see InitiatesLocked.
bool Initiates(bool interface_initiates, bool trusted, uint16_t keepalive,
               const std::string& configured_ep) {
  return interface_initiates || (trusted && keepalive > 0 && !configured_ep.empty());
}

}  // namespace

base::Result<std::unique_ptr<HubSession>> HubSession::Open(const dataplane::InterfaceSpec& spec,
                                                           Timers timers) {
  auto sock = UdpSocket::Listen(spec.ListenPort);
  if (!sock) return base::Fail(sock.error().Wrap(fmt::format("server udp {}", spec.ListenPort)));
  std::unique_ptr<HubSession> s(new HubSession(timers));
  if (auto st = s->SessionCore::Open(spec, std::move(*sock)); !st) {
    return std::unexpected(st.error());
  }
  s->initiate_.store(spec.Initiate);
  s->UpdatePeers(spec.Peers);
  return s;
}

HubSession::~HubSession() { Close(); }

void HubSession::UpdatePeers(const std::vector<dataplane::PeerSpec>& peers) {
  // A peer that only answers keeps the address its handshakes come from; one the session keys
  // itself goes where its configuration says, which it learns from nowhere else.
  const bool initiate = initiate_.load();
  const auto moved = [&](const Peer& p, const dataplane::PeerSpec& ps) {
    return ps.Endpoint != p.configuredEp &&
           Initiates(initiate, ps.TrustSrc, ps.Keepalive, ps.Endpoint);
  };
  // The configured endpoints of the peers that have none yet or move, resolved before the lock:
  // every packet takes it, and a host name whose name server does not answer would hold the
  // data plane for the whole time-out.
  std::map<std::string, Endpoint> resolved;
  {
    std::shared_lock lock(mu_);
    for (const auto& ps : peers) {
      if (ps.Remove || ps.PublicKey.empty() || ps.Endpoint.empty()) continue;
      auto it = peers_.find(ps.PublicKey);
      if (it == peers_.end() || !it->second->ep.Valid() || moved(*it->second, ps)) {
        resolved.try_emplace(ps.Endpoint);
      }
    }
  }
  for (auto& [text, ep] : resolved) {
    if (auto r = Endpoint::Resolve(text)) ep = *r;  // else it stays invalid
  }
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> wanted;
  std::vector<std::shared_ptr<Peer>> order;
  for (const auto& ps : peers) {
    if (ps.Remove || ps.PublicKey.empty()) continue;
    auto& p = peers_[ps.PublicKey];
    if (!p) {
      p = std::make_shared<Peer>();
      p->pub = ps.PublicKey;
    }
    if (auto ep = resolved.find(ps.Endpoint);
        ep != resolved.end() && ep->second.Valid() && (!p->ep.Valid() || moved(*p, ps))) {
      p->ep = ep->second;
    }
    p->SetAllowed(ps.AllowedIPs);
    p->trustSrc = ps.TrustSrc;
    p->keepalive = ps.Keepalive;
    p->configuredEp = ps.Endpoint;
    if (wanted.insert(ps.PublicKey).second) order.push_back(p);
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    DropIndexes(*it->second);
    it = peers_.erase(it);
  }
  order_ = std::move(order);
  RebuildRoutes(order_);
  peersChanged_.Signal();
}

std::map<std::string, HubSession::PeerSeen> HubSession::Seen() {
  std::lock_guard lock(mu_);
  std::map<std::string, PeerSeen> out;
  for (const auto& [key, p] : peers_) out[key] = {p->ep.Text(), p->ts};
  return out;
}

base::Status HubSession::Reconfigure(const dataplane::InterfaceSpec& spec) {
  initiate_.store(spec.Initiate);
  if (spec.ListenPort != 0 && spec.ListenPort != Port()) {
    if (auto st = udp_.Rebind(spec.ListenPort); !st) {
      return base::Fail(st.error().Wrap(fmt::format("server udp {}", spec.ListenPort)));
    }
    SourcesChanged();  // the packet loop waits on the socket anew
    logx::Infof("server: %s слушает порт %d", TunName(), spec.ListenPort);
  }
  if (!spec.PrivateKey.empty()) {
    auto kp = dataplane::WGKeypairFromPriv(spec.PrivateKey);
    if (!kp) return std::unexpected(kp.error());
    if (kp->Priv != Static()->priv) {
      // Keypairs made under the old key stay valid until the spokes handshake with the new one.
      SetStatic(kp->Priv, kp->Pub);
      logx::Infof("server: %s ключ интерфейса сменён", TunName());
    }
  }
  std::shared_ptr<const Codec> codec;
  if (spec.Obfusc.Jc != 0) {
    codec = std::make_shared<const Codec>(wg::ObfuscationFromCluster(spec.Obfusc));
  }
  const auto old = GetCodec();
  if ((codec == nullptr) != (old == nullptr) || (codec && !(*codec == *old))) {
    std::lock_guard lock(mu_);
    SetCodec(codec);
    for (auto& [key, p] : peers_) {
      p->keypairs.clear();
      p->lastResp.reset();
    }
    byIndex_.clear();
    logx::Infof("server: %s обфускация сменилась — ключи пиров сброшены до их handshake",
                TunName());
  }
  peersChanged_.Signal();  // keys dropped or handshakes of its own: the timer task looks again
  return base::Ok();
}

void HubSession::Start() {
  logx::Infof("server: packetloop start iface=%s port=%s", TunName(), udp_.LocalAddr());
  // Few buffers: each holds a whole burst of reads.
  received_ = std::make_unique<Handoff<RecvBatch>>([this](RecvBatch& b) { Receive(b); }, 4);
  Spawn([this] { PacketLoop(); });
  Spawn([this] { TimerLoop(); });
}

void HubSession::Close() {
  if (closed_) return;
  closed_ = true;
  StopTasks([this] {
    if (received_) received_->Stop();
  });
  udp_.Close();
  if (tun_) (void)tun_->Close();  // null when the open failed before the device was made
}

void HubSession::RouteFromTun(std::span<uint8_t> pkt) {
  IP dst;
  const bool has_dst = DstIP(pkt, dst);
  const int64_t now = NowSec();
  Target to;
  {
    std::shared_lock lock(mu_);
    const std::shared_ptr<Peer>* p =
        has_dst ? routes_->Find(dst,
                                [&](const std::shared_ptr<Peer>& x) {
                                  return x->ep.Valid() && x->SendKeypair(now, t_) != nullptr;
                                })
                : nullptr;
    if (p) {
      to = Target{*p, (*p)->SendKeypair(now, t_), (*p)->ep, nullptr};
    } else {
      uint64_t held = 0;
      if (routeWarn_.Allow(held)) {
        std::string list;
        for (const auto& x : order_) {
          list += fmt::format("{}{}(allowed=[{}],keys={},ep={})", list.empty() ? "" : " ",
                              KeyShort(x->pub), fmt::join(x->allowedText, " "),
                              !x->keypairs.empty(), x->ep.Text());
        }
        logx::Warnf("server: tun dst=%s no target (peers=%d): [%s] (ещё %d за 5 с)",
                    has_dst ? dst.Text() : "", order_.size(), list, held);
      }
      return;
    }
  }
  Stage(to, pkt, burstCodec_);
  // Data left unanswered for long enough makes a peer this session initiates towards due for a
  // new handshake: a next hop that restarted has lost the keys it is still sealed with.
  int64_t none = 0;
  if (to.peer->txSinceRx.load(std::memory_order_relaxed) == 0) {
    to.peer->txSinceRx.compare_exchange_strong(none, now, std::memory_order_relaxed);
  }
}

std::vector<SessionCore::Source> HubSession::Sources() {
  return {{udp_.Fd(), [this] { ReadSocket(); }}};
}

void HubSession::ReadSocket() {
  if (batch_->Recv(udp_.Fd()) == 0) return;
  const bool lone = batch_->Count() == 1 && batch_->Datagrams(0) == 1;
  if (lone && received_->FinishIfIdle(*batch_)) return;
  (void)received_->Submit(batch_);  // false only once stopping
}

void HubSession::Receive(RecvBatch& b) {
  uint64_t packets = 0, bytes = 0;
  const auto codec = GetCodec();
  // Gathered so that the codec unwraps them together; handled in the order they arrived.
  std::array<std::span<uint8_t>, wg::HeaderMaskBatch> dgrams;
  std::array<Endpoint, wg::HeaderMaskBatch> srcs;
  size_t n = 0;
  const auto flush = [&] {
    HandleDatagrams(std::span(dgrams).first(n), std::span(srcs).first(n), codec.get());
    n = 0;
  };
  for (int i = 0; i < b.Count(); ++i) {
    const Endpoint src = b.Source(i);
    b.ForEach(i, kHubRecvBuffer, [&](std::span<uint8_t> d) {
      ++packets;
      bytes += d.size();
      if (d.empty()) return;
      dgrams[n] = d;
      srcs[n] = src;
      if (++n == dgrams.size()) flush();
    });
  }
  if (n > 0) flush();
  m_.packetsRx.Add(packets);
  m_.bytesRx.Add(bytes);
  writer_->Flush();
}

bool HubSession::InitiatesLocked(const Peer& p) const {
  return Initiates(initiate_.load(), p.trustSrc, p.keepalive, p.configuredEp);
}

void HubSession::InitiateDue(const std::vector<std::shared_ptr<Peer>>& peers, int64_t now) {
  for (const auto& p : peers) {
    std::vector<Endpoint> to;
    bool keyed = false;
    {
      std::lock_guard lock(mu_);
      if (!p->ep.Valid() || !InitiatesLocked(*p) || !HandshakeDueLocked(*p, now, &keyed)) {
        continue;
      }
      to.push_back(p->ep);
    }
    Initiate(p, to, keyed);
  }
}

void HubSession::TimerLoop() {
  int64_t next_prune = NowSec() + t_.PruneEvery;
  while (run_.load()) {
    const int64_t now = NowSec();
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lock(mu_);
      peers = order_;
    }
    InitiateDue(peers, now);
    Keepalives(peers, now, t_.HubKeepalive);
    if (now >= next_prune) {
      next_prune = now + t_.PruneEvery;
      std::lock_guard lock(mu_);
      PruneAll(now);
    }
    MaybeDumpIndex(now);
    // Without peers there is nothing to key, keep alive or prune until one arrives.
    int wait = -1;
    if (!peers.empty()) {
      const int64_t at = NowSec();
      int64_t due = next_prune;
      {
        std::lock_guard lock(mu_);
        for (const auto& p : peers) {
          if (p->ep.Valid() && InitiatesLocked(*p)) {
            due = std::min(due, HandshakeAtLocked(*p, p->SendKeypair(at, t_).get(), at));
          }
        }
        due = std::min(due, NextKeepaliveLocked(peers, at, t_.HubKeepalive));
      }
      wait = TimerSleepMs(due, at);
    }
    pollfd fds[2] = {{stop_.Fd(), POLLIN, 0}, {peersChanged_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, wait) > 0 && fds[0].revents != 0) break;
    if (fds[1].revents != 0) peersChanged_.Clear();
  }
}

}  // namespace tarnvelle::userspace
