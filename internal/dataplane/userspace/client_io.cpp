// The client session's packet loops, its routing by destination with the relay fallback, and
// its sockets: the main socket and one socket per hub that is replaced when it goes quiet, all
// read by the packet loop, and the inbound queue that carries bursts on to the receive task.

#include <array>
#include <shared_mutex>

#include "config/config.h"
#include "dataplane/userspace/client.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

constexpr size_t kRecvBuffer = InboundQueue::kSlotSize;
constexpr int64_t kFreshHandshakeS = 25;  // a handshake this young counts as a live path

}  // namespace

int64_t EnvIntDefault(std::string_view key, int64_t def) {
  auto v = config::ParseInt(config::Lookup(key, ""));
  return v && *v > 0 ? *v : def;
}

HubSockSettings HubSockSettings::FromConfig() {
  HubSockSettings s;
  s.TickS = EnvIntDefault("TARNVELLE_HUB_SOCK_TICK_S", s.TickS);
  s.MinAgeS = EnvIntDefault("TARNVELLE_HUB_SOCK_MIN_AGE_S", s.MinAgeS);
  s.IdleS = EnvIntDefault("TARNVELLE_HUB_SOCK_IDLE_S", s.IdleS);
  s.RotateMinS = EnvIntDefault("TARNVELLE_HUB_SOCK_ROTATE_MIN_S", s.RotateMinS);
  return s;
}

void ClientSession::Start() {
  logx::Infof("dp: packetloop start");
  Spawn([this] { PacketLoop(); });
  Spawn([this] { InboundLoop(); });
  Spawn([this] { TimerLoop(); });
}

void ClientSession::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  inbound_.Stop();
  StopTasks();
  {
    std::lock_guard lock(mu_);
    hubSocks_.clear();
  }
  udp_.Close();
  if (tun_) (void)tun_->Close();  // null when the open failed before the device was made
}

void ClientSession::RouteFromTun(std::span<uint8_t> pkt) {
  IP dst;
  if (!DstIP(pkt, dst)) return;
  const int64_t now = NowSec();
  Target to;
  bool new_sock = false;
  {
    std::shared_lock lock(mu_);
    const std::shared_ptr<Peer>* p = PeerForDst(dst, now);
    if (!p) return;
    to.kp = (*p)->SendKeypair(now, t_);
    if (!to.kp || !(*p)->ep.Valid()) return;
    to.peer = *p;
    to.ep = (*p)->ep;
    if (!to.peer->directConfigured && !closed_) {
      auto it = hubSocks_.find(to.peer->pub);
      new_sock = it == hubSocks_.end();
      if (!new_sock) to.sock = it->second->sock;
    }
  }
  if (new_sock) {
    // The hub's socket is made on first use (and again after a rotation), which changes the
    // session.
    std::lock_guard lock(mu_);
    to.sock = SocketFor(*to.peer);
  }
  Stage(to, pkt, burstCodec_);
  AdvanceTo(to.peer->active, now);
  int64_t none = 0;
  if (to.peer->txSinceRx.load(std::memory_order_relaxed) == 0) {
    to.peer->txSinceRx.compare_exchange_strong(none, now, std::memory_order_relaxed);
  }
}

const std::shared_ptr<Peer>* ClientSession::PeerForDst(const IP& dst, int64_t now) const {
  const std::shared_ptr<Peer>* best = routes_->Find(dst, [](const auto&) { return true; });
  if (!best || !(*best)->direct) return best;
  const Peer& b = **best;
  const bool keyed = b.SendKeypair(now, t_) != nullptr;
  if (keyed && DirectPathAlive(b, now)) return best;
  // The fallback time waits for our own handshake; a peer we cannot initiate to gets none, and
  // relaying it is all there is until it keys the path itself.
  if (!keyed && b.dialable &&
      (fallbackS_ <= 0 || b.keylessSince == 0 || now - b.keylessSince < fallbackS_)) {
    return best;
  }
  // The direct path is down: relay through whichever keyed peer covers the destination next.
  return routes_->Find(dst, [&](const std::shared_ptr<Peer>& x) {
    return x.get() != &b && x->SendKeypair(now, t_) != nullptr;
  });
}

bool ClientSession::DirectPathAlive(const Peer& p, int64_t now) const {
  const int64_t stale = Stale();
  const int64_t rx = p.lastRx.load();
  const int64_t ok = p.bfdLastOK.load();
  return (rx > 0 && now - rx < stale) || (p.ts > 0 && now - p.ts < kFreshHandshakeS) ||
         (ok > 0 && NowNs() - ok < stale * 1'000'000'000);
}

bool ClientSession::AnswerSelf(const Target& from, std::span<uint8_t> plain) {
  auto self = self_.load();
  const size_t n = self ? EchoReplyIfSelf(plain, *self) : 0;
  if (n == 0) return false;
  Target back = from;
  back.sock = nullptr;  // answers leave through the main socket
  if (auto st = SendPayload(back, plain.first(n)); !st) {
    logx::Debugf("dp: icmp reply send: %v", st.error());
  }
  return true;
}

std::vector<SessionCore::Source> ClientSession::Sources() {
  std::vector<Source> out{{udp_.Fd(), [this] { Enqueue(batch_, batch_.Recv(udp_.Fd()), false); }}};
  std::shared_lock lock(mu_);
  for (const auto& [key, hs] : hubSocks_) {
    out.push_back({hs->sock->Fd(), [this, hs] {
                     const int n = batch_.Recv(hs->sock->Fd());
                     if (n > 0) hs->lastRx.store(NowSec());
                     Enqueue(batch_, n, true);
                   }});
  }
  return out;
}

void ClientSession::Enqueue(RecvBatch& batch, int n, bool from_hub) {
  // A lone datagram is handled right here when nothing waits before it.
  const bool lone = n == 1 && batch.Datagrams(0) == 1;
  uint64_t packets = 0, bytes = 0;
  for (int i = 0; i < n; ++i) {
    const Endpoint src = batch.Source(i);
    batch.ForEach(i, kRecvBuffer, [&](std::span<uint8_t> d) {
      ++packets;
      bytes += d.size();
      const auto handle = [&] {
        HandleDatagram(d, src);
        writer_->Flush();
      };
      if (lone && inbound_.HandleIfIdle(handle)) return;
      if (!inbound_.Push(d, src, from_hub)) m_.dropped.Add(1);
    });
  }
  if (!from_hub && packets > 0) {
    m_.packetsRx.Add(packets);
    m_.bytesRx.Add(bytes);
  }
}

void ClientSession::InboundLoop() {
  // Taken a batch at a time so that the codec unwraps the datagrams together.
  std::array<InboundQueue::Item*, wg::HeaderMaskBatch> items;
  std::array<std::span<uint8_t>, wg::HeaderMaskBatch> dgrams;
  std::array<Endpoint, wg::HeaderMaskBatch> srcs;
  while (const size_t n = inbound_.PopBatch(items, [this] { writer_->Flush(); })) {
    for (size_t i = 0; i < n; ++i) {
      dgrams[i] = std::span<uint8_t>(items[i]->buf.data(), items[i]->len);
      srcs[i] = items[i]->src;
    }
    const auto codec = GetCodec();
    HandleDatagrams(std::span(dgrams).first(n), std::span(srcs).first(n), codec.get());
  }
}

std::shared_ptr<UdpSocket> ClientSession::SocketFor(const Peer& peer) {
  if (peer.directConfigured || closed_) return nullptr;
  return HubSockFor(peer.pub);
}

std::shared_ptr<UdpSocket> ClientSession::HubSockFor(const std::string& key) {
  if (auto it = hubSocks_.find(key); it != hubSocks_.end()) return it->second->sock;
  auto sock = UdpSocket::Listen(0);
  if (!sock) {
    logx::Debugf("dp: hub sock listen: %v", sock.error());
    return nullptr;
  }
  auto hs = std::make_shared<HubSock>();
  hs->sock = std::make_shared<UdpSocket>(std::move(*sock));
  hs->born = NowSec();
  hs->lastRx.store(hs->born);
  hubSocks_[key] = hs;
  SourcesChanged();
  logx::Infof("dp: hub sock created pub=%s local=%s", KeyShort(key), hs->sock->LocalAddr());
  return hs->sock;
}

std::vector<std::string> ClientSession::RotateStaleHubSocks(int64_t now) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (auto it = hubSocks_.begin(); it != hubSocks_.end();) {
      const int64_t age = now - it->second->born;
      const int64_t quiet = now - it->second->lastRx.load();
      const int64_t last = hubSockLastRotate_[it->first];
      if (age < sockCfg_.MinAgeS || quiet < sockCfg_.IdleS ||
          (last > 0 && now - last < sockCfg_.RotateMinS)) {
        ++it;
        continue;
      }
      logx::Infof("dp: hub sock rotate pub=%s (age=%ds rx=%ds назад) — SNAT-путь протух",
                  KeyShort(it->first), age, quiet);
      hubSockLastRotate_[it->first] = now;
      keys.push_back(it->first);
      it = hubSocks_.erase(it);
    }
  }
  if (!keys.empty()) SourcesChanged();
  return keys;
}

int ClientSession::RotateHubSocksAll() {
  size_t closed = 0;
  {
    std::lock_guard lock(mu_);
    const int64_t now = NowSec();
    for (auto& [key, hs] : hubSocks_) hubSockLastRotate_[key] = now;
    closed = hubSocks_.size();
    hubSocks_.clear();
  }
  if (closed > 0) {
    SourcesChanged();
    logx::Infof("dp: ротация всех per-hub сокетов (%d) — смена физики", closed);
  }
  return static_cast<int>(closed);
}

void ClientSession::PokeHubAfterRotate(const std::string& key) {
  if (auto st = SendBFDProbe(key); !st) {
    logx::Debugf("dp: hub sock poke bfd pub=%s: %v", KeyShort(key), st.error());
  }
  std::optional<dataplane::PeerSpec> spec;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(key);
    if (it != peers_.end() && it->second->keypairs.empty()) {
      for (const auto& s : specs_) {
        if (s.PublicKey == key) spec = s;
      }
    }
  }
  if (spec) EnsureHandshake(*spec);
}

size_t ClientSession::HubSockCount() {
  std::lock_guard lock(mu_);
  return hubSocks_.size();
}

void ClientSession::SetHubSockSettings(HubSockSettings s) {
  std::lock_guard lock(mu_);
  sockCfg_ = s;
}

}  // namespace tarnvelle::userspace
