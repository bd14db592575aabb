#include "dataplane/userspace/core.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/text.h"
#include "dataplane/keys.h"
#include "dataplane/userspace/spin.h"
#include "dataplane/userspace/wg/bytes.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

// The largest prefix the cluster's parameter generator draws; the TUN's MTU leaves room for it
// so that a rotation to new parameters needs no new MTU.
constexpr size_t kLargestGeneratedPrefix = 150;

// Batches of at least this many datagrams are sealed by the send stage and its helper together,
// which take them this many at a time; below it, handing work over costs more than it saves.
constexpr size_t kSharedSealMin = 8;
constexpr size_t kSealChunk = 2;
// The same for opening a run of received data messages of one keypair.
constexpr size_t kSharedOpenMin = 8;
constexpr size_t kOpenChunk = 8;
// Only full-size messages are worth it: a part mixed with short ones (a fragmented datagram's
// tail) opens faster alone.
constexpr size_t kSharedOpenBytes = 1024;

size_t MessageSize(size_t payload_len) { return wg::TransportKeys::MessageSize(payload_len); }

bool HasSource(Bytes pkt) {
  IP src;
  return SrcIP(pkt, src);
}

}  // namespace

Scratch& Scratch::Local() {
  thread_local Scratch s;
  return s;
}

SessionCore::~SessionCore() = default;

base::Status SessionCore::Open(const dataplane::InterfaceSpec& spec, UdpSocket sock) {
  auto tun = Tun::Open(spec.Name, true);
  if (!tun) {
    // A kernel without TUN offloads still gives a plain device.
    logx::Debugf("%s: %v", tag_, tun.error());
    tun = Tun::Open(spec.Name, false);
  }
  if (!tun) return std::unexpected(tun.error());
  auto kp = dataplane::WGKeypairFromPriv(spec.PrivateKey);
  if (!kp) return std::unexpected(kp.error());
  tun_ = std::move(*tun);
  writer_ = std::make_unique<TunWriter>(*tun_, [this] { TakeAnswers(); });
  sealHelper_ = std::make_unique<CoWorker>();
  openHelper_ = std::make_unique<CoWorker>();
  sender_ = std::make_unique<Handoff<SendBatch>>([this](SendBatch& b) { SealAndSendBatch(b); });
  udp_ = std::move(sock);
  SetStatic(kp->Priv, kp->Pub);
  if (spec.Obfusc.Jc != 0) {
    SetCodec(std::make_shared<const Codec>(wg::ObfuscationFromCluster(spec.Obfusc)));
  }
  return base::Ok();
}

void SessionCore::SetUp(std::string_view address, std::string_view subnet) {
  auto c = GetCodec();
  const size_t prefix = c ? std::max<size_t>(c->S4, kLargestGeneratedPrefix) : 0;
  tun_->SetUp(address, subnet, TunMTU(prefix));
}

uint32_t SessionCore::InitType(const Codec* c) const {
  return c ? c->H1 : wg::MessageHandshakeInitiation;
}
uint32_t SessionCore::RespType(const Codec* c) const {
  return c ? c->H2 : wg::MessageHandshakeResponse;
}
uint32_t SessionCore::DataType(const Codec* c) const { return c ? c->H4 : wg::MessageData; }

std::map<std::string, dataplane::Counters> SessionCore::Counters() {
  std::lock_guard lock(mu_);
  std::map<std::string, dataplane::Counters> out;
  for (const auto& [key, p] : peers_) out[key] = {p->rx.load(), p->tx.load()};
  return out;
}

std::map<std::string, dataplane::BFDPeerStats> SessionCore::BFDStats() {
  std::lock_guard lock(mu_);
  std::map<std::string, dataplane::BFDPeerStats> out;
  for (const auto& [key, p] : peers_) {
    out[key] = {p->bfdRTT.load(), p->bfdLastOK.load(), p->bfdLoss.load(), p->bfdSeq.load()};
  }
  return out;
}

std::map<std::string, dataplane::Handshake> SessionCore::Handshakes() {
  std::lock_guard lock(mu_);
  std::map<std::string, dataplane::Handshake> out;
  for (const auto& [key, p] : peers_) out[key] = {p->ts};
  return out;
}

base::Status SessionCore::Transmit(const Target& to, Bytes datagram) {
  const UdpSocket& s = to.sock ? *to.sock : udp_;
  auto st = s.SendTo(to.ep, datagram);
  if (st && to.peer) {
    AdvanceTo(to.peer->lastTx, NowSec());
    StoreChanged(to.peer->dataRxSinceTx, int64_t{0});
  }
  return st;
}

base::Status SessionCore::SendMessage(const Target& to, size_t msg_len, uint32_t kind,
                                      const Codec* c) {
  Scratch& s = Scratch::Local();
  std::span<uint8_t> dgram(s.msg(), msg_len);
  if (c) {
    const size_t prefix = c->PrefixLen(kind);
    dgram = std::span<uint8_t>(s.msg() - prefix, prefix + msg_len);
    if (auto st = c->ObfuscateInPlace(dgram, kind); !st) return st;
  }
  return Transmit(to, dgram);
}

base::Status SessionCore::SealAndSend(const Target& to, Bytes payload, const Codec* c) {
  Scratch& s = Scratch::Local();
  const size_t size = wg::TransportKeys::MessageSize(payload.size());
  auto n = to.kp->keys->EncodeDataInto(payload, std::span<uint8_t>(s.msg(), size));
  if (!n) return std::unexpected(n.error());
  to.kp->lastUsed.store(NowSec(), std::memory_order_relaxed);
  if (to.peer) to.peer->tx.fetch_add(*n, std::memory_order_relaxed);
  return SendMessage(to, *n, wg::MessageData, c);
}

void SessionCore::Stage(const Target& to, Bytes payload,
                        const std::shared_ptr<const Codec>& codec) {
  // A packet the scratch buffer cannot hold sealed; only a device MTU near 64 KiB lets one in.
  if (payload.size() > Scratch::kMaxPayload) {
    m_.dropped.Add(1);
    return;
  }
  const size_t prefix = codec ? codec->PrefixLen(wg::MessageData) : 0;
  const size_t dlen = prefix + wg::TransportKeys::MessageSize(payload.size());
  if (dlen > SendBatch::kMaxBytes) {
    FlushStaged();
    (void)SealAndSend(to, payload, codec.get());
    return;
  }
  SendBatch* b = staged_.get();
  const bool same = b->count > 0 && b->to.kp == to.kp && b->to.sock == to.sock &&
                    b->to.ep == to.ep && b->codec == codec && dlen <= b->seg;
  if (b->count > 0 && !same) {
    FlushStaged();
    b = staged_.get();
  }
  if (b->count == 0) {
    b->to = to;
    b->codec = codec;
    b->prefix = prefix;
    b->seg = dlen;
  }
  std::memcpy(b->buf.data() + b->used + prefix + wg::DataHeaderSize, payload.data(),
              payload.size());
  b->payload[b->count++] = static_cast<uint16_t>(payload.size());
  b->used += dlen;
  // A shorter datagram can only be the last of a GSO batch.
  if (dlen < b->seg || b->count == SendBatch::kMaxSegments ||
      b->used + b->seg > SendBatch::kMaxBytes) {
    FlushStaged();
  }
}

void SessionCore::FlushStaged() {
  SendBatch& b = *staged_;
  if (b.count == 0) return;
  if (b.count == 1 && sender_->FinishIfIdle(b)) return;
  if (!sender_->Submit(staged_)) b = SendBatch{};  // stopping: nothing is sent any more
}

size_t SessionCore::SealAlone(SendBatch& b) {
  Keypair& kp = *b.to.kp;
  const Codec* c = b.codec.get();
  size_t sealed = 0;
  for (; sealed < b.count; ++sealed) {
    uint8_t* d = b.buf.data() + sealed * b.seg;
    const size_t plen = b.payload[sealed];
    auto n = kp.keys->EncodeDataInto(Bytes(d + b.prefix + wg::DataHeaderSize, plen),
                                     std::span<uint8_t>(d + b.prefix, MessageSize(plen)));
    if (!n) break;
    if (c && !c->ObfuscateInPlace(std::span<uint8_t>(d, b.prefix + *n), wg::MessageData)) break;
  }
  return sealed;
}

size_t SessionCore::SealShared(SendBatch& b) {
  wg::TransportKeys& keys = *b.to.kp->keys;
  // Lanes first: a lane that cannot be set up leaves the counters untouched.
  for (wg::SealLane& lane : sealLanes_) {
    if (!lane.Bind(keys)) return 0;
  }
  auto r = keys.ReserveCounters(b.count);
  if (!r) return 0;
  struct Job {
    SessionCore* self;
    SendBatch& b;
    const Codec* c;
    uint64_t first;
    std::atomic<size_t> failed;  // the first datagram that could not be sealed
  } job{this, b, b.codec.get(), r->first, r->count};
  const CoWorker::Item seal = [&job](size_t i, int worker) {
    SendBatch& b = job.b;
    uint8_t* d = b.buf.data() + i * b.seg;
    const size_t plen = b.payload[i];
    auto n = job.self->sealLanes_[worker].Seal(job.first + i,
                                               Bytes(d + b.prefix + wg::DataHeaderSize, plen),
                                               std::span<uint8_t>(d + b.prefix, MessageSize(plen)));
    if (n && (!job.c ||
              job.c->ObfuscateInPlace(std::span<uint8_t>(d, b.prefix + *n), wg::MessageData))) {
      return;
    }
    size_t seen = job.failed.load();
    while (i < seen && !job.failed.compare_exchange_weak(seen, i)) {
    }
  };
  sealHelper_->Run(r->count, kSealChunk, seal);
  return job.failed.load();
}

void SessionCore::SealAndSendBatch(SendBatch& b) {
  Keypair& kp = *b.to.kp;
  const size_t sealed = b.count >= kSharedSealMin ? SealShared(b) : SealAlone(b);
  size_t bytes = 0;
  for (size_t i = 0; i < sealed; ++i) bytes += MessageSize(b.payload[i]);
  if (sealed > 0) {
    const UdpSocket& s = b.to.sock ? *b.to.sock : udp_;
    const Bytes data(b.buf.data(), sealed == b.count ? b.used : sealed * b.seg);
    if (sealed == 1 || !s.SendSegments(b.to.ep, data, b.seg)) {
      for (size_t off = 0; off < data.size(); off += b.seg) {
        (void)s.SendTo(b.to.ep, data.subspan(off, std::min(b.seg, data.size() - off)));
      }
    }
    const int64_t now = NowSec();
    StoreChanged(kp.lastUsed, now);
    b.to.peer->tx.fetch_add(bytes, std::memory_order_relaxed);
    AdvanceTo(b.to.peer->lastTx, now);
    StoreChanged(b.to.peer->dataRxSinceTx, int64_t{0});
  }
  b.to = Target{};
  b.codec.reset();
  b.count = b.used = b.seg = 0;
}

bool SessionCore::DrainTun() {
  constexpr int kBurst = 64;  // frames read before the staged batch goes out
  uint64_t packets = 0, bytes = 0;
  const std::function<void(std::span<uint8_t>)> route = [&](std::span<uint8_t> pkt) {
    ++packets;
    bytes += pkt.size();
    RouteFromTun(pkt);
  };
  burstCodec_ = GetCodec();
  bool ok = true;
  for (int i = 0; i < kBurst; ++i) {
    auto n = tun_->ReadPacket(frame_);
    if (!n) {
      uint64_t held = 0;
      if (tunWarn_.Allow(held)) {
        logx::Warnf("%s: tun read err=%v (ещё %d за 5 с)", tag_, n.error(), held);
      }
      ok = false;
      break;
    }
    if (*n == 0) break;
    const std::span<uint8_t> f(frame_.data(), *n);
    if (tun_->Offload()) {
      ForEachPacket(f, segment_, route);
    } else {
      route(f);
    }
  }
  FlushStaged();
  if (packets > 0) {
    m_.packetsTx.Add(packets);
    m_.bytesTx.Add(bytes);
  }
  return ok;
}

void SessionCore::SourcesChanged() {
  sourcesGen_.fetch_add(1);
  sourcesChanged_.Signal();
}

void SessionCore::PacketLoop() {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kFixed = 3;  // the stop signal, the change signal, the TUN
  std::vector<Source> sources;
  std::vector<pollfd> fds;
  uint64_t gen = ~uint64_t{0};
  LoopPace pace;
  // A failing TUN (its device removed) stays readable and fails every read: it is left out of
  // the wait until then, instead of being read again at once.
  Clock::time_point tunRetry{};
  while (run_.load(std::memory_order_relaxed)) {
    if (const uint64_t g = sourcesGen_.load(); g != gen) {
      gen = g;
      sources = Sources();
      fds.assign(
          {{stop_.Fd(), POLLIN, 0}, {sourcesChanged_.Fd(), POLLIN, 0}, {tun_->Fd(), POLLIN, 0}});
      for (const Source& s : sources) fds.push_back({s.fd, POLLIN, 0});
    }
    const auto now = Clock::now();
    std::optional<Clock::duration> timeout = pace.Timeout(now);
    if (tunRetry != Clock::time_point{}) {
      if (tunRetry <= now) {
        tunRetry = {};
        fds[2].fd = tun_->Fd();
      } else {
        fds[2].fd = -1;
        timeout = std::min(timeout.value_or(Clock::duration::max()), tunRetry - now);
      }
    }
    timespec ts{};
    if (timeout) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
      ts = {.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000};
    }
    const int n = ppoll(fds.data(), fds.size(), timeout ? &ts : nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logx::Warnf("%s: poll: %s", tag_, base::ErrnoText(errno));
      return;
    }
    if (n == 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) sourcesChanged_.Clear();
    const auto ready = Clock::now();
    bool handled = false;
    if (fds[2].revents != 0) {
      std::lock_guard lock(tunRead_);
      if (!DrainTun()) tunRetry = ready + std::chrono::seconds(1);
      handled = true;
    }
    for (size_t i = kFixed; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      sources[i - kFixed].read();
      handled = true;
    }
    if (handled) pace.Handled(ready, Clock::now());
  }
}

void SessionCore::TakeAnswers() {
  std::unique_lock lock(tunRead_, std::try_to_lock);
  if (lock.owns_lock() && run_.load(std::memory_order_relaxed)) DrainTun();
}

base::Status SessionCore::SendPayload(const Target& to, Bytes payload) {
  if (payload.size() > Scratch::kMaxPayload) return base::Fail("wg: payload too large");
  auto c = GetCodec();
  return SealAndSend(to, payload, c.get());
}

void SessionCore::HandleDatagram(std::span<uint8_t> dgram, const Endpoint& src) {
  auto codec = GetCodec();
  HandleDatagrams(std::span(&dgram, 1), std::span(&src, 1), codec.get());
}

namespace {

// The message `u` found inside `dgram`, or an empty span for what is to be dropped.
std::span<uint8_t> MessageIn(std::span<uint8_t> dgram, const base::Result<wg::Unwrapped>& u) {
  if (!u || u->Message.empty()) return {};
  return dgram.subspan(static_cast<size_t>(u->Message.data() - dgram.data()), u->Message.size());
}

}  // namespace

void SessionCore::HandleDatagrams(std::span<const std::span<uint8_t>> dgrams,
                                  std::span<const Endpoint> srcs, const Codec* c) {
  RxPeer last{.now = NowSec()};
  std::array<base::Result<wg::Unwrapped>, wg::HeaderMaskBatch> unwrapped;
  std::array<std::span<uint8_t>, wg::HeaderMaskBatch> msgs;
  std::array<uint32_t, wg::HeaderMaskBatch> types;
  std::array<const Endpoint*, wg::HeaderMaskBatch> from;
  for (size_t at = 0; at < dgrams.size(); at += unwrapped.size()) {
    const auto part = dgrams.subspan(at, std::min(unwrapped.size(), dgrams.size() - at));
    if (c) c->DeobfuscateBatch(part, unwrapped);
    size_t n = 0;
    bool handshakes = false;
    for (size_t k = 0; k < part.size(); ++k) {
      if (part[k].empty()) continue;
      if (!c) {
        msgs[n] = part[k];
        types[n] = part[k].size() >= 4 ? wg::LoadLE32(part[k].data()) : 0;
      } else {
        msgs[n] = MessageIn(part[k], unwrapped[k]);
        if (msgs[n].empty()) {
          m_.dropped.Add(1);
          continue;
        }
        types[n] = unwrapped[k]->Type;
      }
      handshakes |= types[n] == InitType(c) || types[n] == RespType(c);
      from[n++] = &srcs[at + k];
    }
    // A handshake may change the index table under the data that follows it: such a part is
    // handled one message after the other.
    if (!handshakes && HandleDataShared(std::span(msgs).first(n), std::span(from).first(n), last)) {
      continue;
    }
    for (size_t k = 0; k < n; ++k) HandleMessage(msgs[k], types[k], *from[k], c, last);
  }
}

bool SessionCore::HandleDataShared(std::span<const std::span<uint8_t>> msgs,
                                   std::span<const Endpoint* const> srcs, RxPeer& last) {
  // Tracing looks at every message on its own.
  if (msgs.size() < kSharedOpenMin || trace_.on.load(std::memory_order_relaxed) ||
      msgs[0].size() < kSharedOpenBytes) {
    return false;
  }
  // The first message's index is read only once its length is known to hold one.
  const uint32_t idx = wg::LoadLE32(msgs[0].data() + 4);
  for (const auto& m : msgs) {
    if (m.size() < kSharedOpenBytes || wg::LoadLE32(m.data() + 4) != idx) return false;
  }
  std::unique_lock share(openShare_, std::try_to_lock);
  if (!share.owns_lock()) return false;
  Resolve(idx, *srcs[0], msgs[0], last);
  Target& from = last.from;
  if (!from.kp) return false;  // dropped one by one, as unknown indexes always are
  wg::TransportKeys& keys = *from.kp->keys;
  for (wg::OpenLane& lane : openLanes_) {
    if (!lane.Bind(keys)) return false;
  }
  std::array<base::Result<std::span<uint8_t>>, wg::HeaderMaskBatch> plain;
  const CoWorker::Item open = [&](size_t i, int worker) {
    plain[i] = openLanes_[worker].Open(msgs[i], msgs[i].subspan(wg::DataHeaderSize));
  };
  openHelper_->Run(msgs.size(), kOpenChunk, open);
  // In arrival order, as if each had been opened alone: the replay window, the endpoint and
  // the TUN see the same sequence.
  for (size_t i = 0; i < msgs.size(); ++i) {
    const base::Status accepted =
        plain[i] ? keys.Accept(msgs[i]) : base::Status(std::unexpected(plain[i].error()));
    if (accepted) {
      Deliver(msgs[i], wg::TrimPayload(*plain[i]), *srcs[i], last);
    } else {
      DecodeFailed(from, msgs[i], accepted.error());
    }
  }
  return true;
}

void SessionCore::HandleMessage(std::span<uint8_t> msg, uint32_t type, const Endpoint& src,
                                const Codec* c, RxPeer& last) {
  if (type == InitType(c)) {
    HandleInit(msg, src, c);
    last.known = false;  // the handshake may have changed the index table
  } else if (type == RespType(c)) {
    OnResponse(msg, src, c);
    last.known = false;
  } else {
    HandleData(msg, src, last);
  }
}

void SessionCore::Resolve(uint32_t idx, const Endpoint& src, Bytes msg, RxPeer& last) {
  if (last.known && last.idx == idx && !trace_.on.load(std::memory_order_relaxed)) return;
  last.idx = idx;
  last.known = true;
  last.from = Target{};
  last.allowed.reset();
  last.trust = false;
  std::shared_lock lock(mu_);
  auto it = byIndex_.find(idx);
  if (it != byIndex_.end()) {
    last.from.peer = it->second;
    last.from.kp = last.from.peer->FindKeypair(idx);
    // Refused on receipt as on sending once it is this old, not only from the prune pass on.
    if (last.from.kp && last.now - last.from.kp->created >= t_.RejectAfter) last.from.kp.reset();
    last.from.ep = last.from.peer->ep;
    last.allowed = last.from.peer->allowed;
    last.trust = last.from.peer->trustSrc;
  }
  TraceData(src, msg, last.from.peer.get(), byIndex_.size());
}

void SessionCore::HandleData(std::span<uint8_t> msg, const Endpoint& src, RxPeer& last) {
  if (msg.size() < wg::KeepaliveSize) {
    m_.dropped.Add(1);
    return;
  }
  Resolve(wg::LoadLE32(msg.data() + 4), src, msg, last);
  if (!last.from.kp) {
    m_.dropped.Add(1);
    return;
  }
  auto plain = last.from.kp->keys->DecodeDataInto(msg, msg.subspan(wg::DataHeaderSize));
  if (!plain) {
    DecodeFailed(last.from, msg, plain.error());
    return;
  }
  Deliver(msg, *plain, src, last);
}

void SessionCore::DecodeFailed(const Target& from, Bytes msg, const base::Error& err) {
  m_.dropped.Add(1);
  if (trace_.on.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    TraceDecodeError(*from.peer, msg, NowSec());
  }
  uint64_t held = 0;
  if (decodeWarn_.Allow(held)) {
    logx::Warnf("%s: decode err peer=%s: %v (ещё %d за 5 с)", tag_, KeyShort(from.peer->pub), err,
                held);
  }
}

void SessionCore::Deliver(Bytes msg, std::span<uint8_t> plain, const Endpoint& src, RxPeer& last) {
  Target& from = last.from;
  const int64_t now = last.now;
  Peer& p = *from.peer;
  StoreChanged(from.kp->lastUsed, now);
  StoreChanged(from.kp->confirmed, true);
  p.rx.fetch_add(msg.size(), std::memory_order_relaxed);
  AdvanceTo(p.lastRx, now);
  AdvanceTo(p.active, now);
  StoreChanged(p.txSinceRx, int64_t{0});
  if (!(from.ep == src) && src.Valid()) {
    // The endpoint follows the address the peer's authenticated packets come from.
    std::lock_guard lock(mu_);
    p.ep = src;
    from.ep = src;
  }
  if (plain.empty()) return;
  if (p.dataRxSinceTx.load(std::memory_order_relaxed) == 0) {
    int64_t none = 0;
    p.dataRxSinceTx.compare_exchange_strong(none, now, std::memory_order_relaxed);
  }
  if (auto m = DecodeBFD(plain)) {
    HandleBFD(from.peer, from.kp, *m, src);
    return;
  }
  if (AnswerSelf(from, plain)) return;
  // A trusted source forwards traffic of others (a chain leg, the hub that ends a spoke's
  // chain): its packets keep their inner source.
  if (last.trust ? !HasSource(plain) : !SourceAllowed(*last.allowed, plain)) {
    m_.dropped.Add(1);
    return;
  }
  writer_->Add(plain);
}

void SessionCore::HandleBFD(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp,
                            const BFDMarker& m, const Endpoint& src) {
  const int64_t now = NowNs();
  if (m.Type == kBFDProbe) {
    std::array<uint8_t, kBFDLen> reply;
    EncodeBFD(reply, {kBFDReply, m.Seq, m.TsSend, static_cast<uint64_t>(now)});
    Target to{peer, kp, src, nullptr};
    if (!src.Valid()) {
      std::lock_guard lock(mu_);
      to.ep = peer->ep;
    }
    // Replies leave through the main socket, to where the probe came from.
    if (auto st = SendPayload(to, reply); !st) logx::Debugf("dp: bfd reply send: %v", st.error());
    return;
  }
  const int64_t rtt = now - static_cast<int64_t>(m.TsSend);
  if (rtt >= 0) peer->bfdRTT.store(rtt);
  peer->bfdLastOK.store(now);
  peer->bfdLoss.store(0);
}

void SessionCore::RebuildRoutes(const std::vector<std::shared_ptr<Peer>>& ordered) {
  auto r = std::make_shared<Routes>();
  for (const auto& p : ordered) {
    for (const Prefix& pre : *p->allowed) r->Add(pre, p);
  }
  routes_ = std::move(r);
}

void SessionCore::StopTasks(const std::function<void()>& drain) {
  run_.store(false);
  stop_.Signal();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  if (drain) drain();
  if (writer_) writer_->Stop();  // after the receive task, its only producer
  if (sender_) sender_->Stop();  // after every task that reads the TUN
}

}  // namespace tarnvelle::userspace
