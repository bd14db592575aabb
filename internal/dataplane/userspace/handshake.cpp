// Handshakes of the session: answering a peer's initiation, starting one of our own, taking
// its response, and the keypairs they leave behind with the indexes that find them.
#include <algorithm>
#include <array>
#include <cstring>
#include <shared_mutex>

#include "base/base64.h"
#include "base/text.h"
#include "dataplane/userspace/core.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

std::string B64(const wg::Key& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

}  // namespace

void SessionCore::HandleInit(Bytes msg, const Endpoint& src, const Codec* c) {
  auto init = wg::ParseInit(msg);
  const auto own = Static();
  if (!init || !wg::VerifyInitMac1(msg, own->pub)) return;
  wg::NoiseHandshake hs;
  hs.StaticPrivate = own->priv;
  hs.StaticPublic = own->pub;
  hs.ResponderStatic = own->pub;
  hs.InitType = InitType(c);
  hs.RespType = RespType(c);
  hs.IndexInUse = [this](uint32_t idx) { return IndexInUse(idx); };
  auto who = hs.ConsumeInitiation(*init);
  if (!who) {
    uint64_t held = 0;
    if (initWarn_.Allow(held)) {
      logx::Warnf("%s: init consume: %v (ещё %d за 5 с)", tag_, who.error(), held);
    }
    return;
  }
  const std::string key = B64(who->Static);
  const int64_t now = NowSec();
  std::shared_ptr<Peer> peer;
  std::optional<std::array<uint8_t, wg::ResponseSize>> resend;
  Target to;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(key);
    if (it == peers_.end() || !it->second->configured) return;
    peer = it->second;
    const auto& kps = peer->keypairs;
    if (!kps.empty() && kps.front()->keys->ReceiverIndex == init->SenderIndex &&
        now - peer->ts < t_.RejectAfter && peer->lastResp) {
      resend = peer->lastResp;
      to = Target{peer, nullptr, src, SocketFor(*peer)};
    } else if (peer->greatestTs && !wg::TimestampAfter(who->Timestamp, *peer->greatestTs)) {
      return;
    }
  }
  if (resend) {
    // A retransmitted initiation: the same answer again, no new keypair.
    std::memcpy(Scratch::Local().msg(), resend->data(), resend->size());
    (void)SendMessage(to, resend->size(), wg::MessageHandshakeResponse, c);
    return;
  }
  hs.RemoteStatic = who->Static;
  auto resp = hs.CreateResponse();
  if (!resp) {
    logx::Warnf("%s: create response: %v", tag_, resp.error());
    return;
  }
  resp->ReceiverIndex = init->SenderIndex;
  auto wire = resp->Marshal();
  if (auto st = wg::SetResponseMacs(wire, who->Static); !st) {
    logx::Warnf("%s: response macs: %v", tag_, st.error());
    return;
  }
  auto keys = wg::DeriveTransportKeys(hs.chainingKey, false, hs.SenderIndex, hs.remoteIndex);
  if (!keys) return;
  (*keys)->DataType = DataType(c);
  to = Target{peer, nullptr, src, nullptr};
  {
    std::lock_guard lock(mu_);
    // The peers may have changed while the answer was built: a peer no longer configured (or
    // configured anew as another peer) takes no keypair, since nothing would ever drop its index.
    auto it = peers_.find(key);
    if (it == peers_.end() || it->second != peer || !peer->configured) return;
    peer->ep = src;
    peer->lastResp = wire;
    peer->ts = now;
    peer->greatestTs = who->Timestamp;
    peer->txSinceRx.store(0);
    AddKeypair(peer, std::move(*keys), now, false, "incoming-init(responder)");
    to.sock = SocketFor(*peer);
  }
  Scratch& s = Scratch::Local();
  std::memcpy(s.msg(), wire.data(), wire.size());
  (void)SendMessage(to, wire.size(), wg::MessageHandshakeResponse, c);
  if (tag_ == "server") {
    logx::Infof("server: handshake OK peer=%s... ep=%s", KeyShort(key), src.Text());
  } else {
    logx::Infof("dp: P2P handshake OK responder peer=%s...", KeyShort(key));
  }
  m_.handshakes.Add(1);
}

void SessionCore::Initiate(const std::shared_ptr<Peer>& p, const std::vector<Endpoint>& cands,
                           bool keyed) {
  auto peer_key = base::Base64Decode(p->pub);
  if (!peer_key) {
    logx::Warnf("%s: build init pub=%s: illegal base64 data", tag_, KeyShort(p->pub));
    return;
  }
  if (peer_key->size() != wg::PublicKeyLen) return;
  auto codec = GetCodec();
  auto hs = std::make_unique<wg::NoiseHandshake>();
  std::memcpy(hs->RemoteStatic.data(), peer_key->data(), wg::PublicKeyLen);
  const auto own = Static();
  hs->StaticPrivate = own->priv;
  hs->StaticPublic = own->pub;
  hs->ResponderStatic = hs->RemoteStatic;
  hs->InitType = InitType(codec.get());
  hs->RespType = RespType(codec.get());
  hs->IndexInUse = [this](uint32_t idx) { return IndexInUse(idx); };
  auto ss = StaticSharedWith(*p, own->priv, own->pub, hs->RemoteStatic);
  if (!ss) {
    logx::Warnf("%s: build init pub=%s: %v", tag_, KeyShort(p->pub), ss.error());
    return;
  }
  hs->precomputedSS = *ss;
  auto init = hs->CreateInitiation();
  if (!init) {
    logx::Warnf("%s: build init pub=%s: %v", tag_, KeyShort(p->pub), init.error());
    return;
  }
  auto wire = init->Marshal();
  if (auto st = wg::SetInitMacs(wire, hs->RemoteStatic); !st) return;
  Target to{p, nullptr, {}, nullptr};
  {
    std::lock_guard lock(mu_);
    if (!p->ep.Valid() && !cands.empty()) p->ep = cands.front();
    // A keyed peer's rekey goes where its traffic comes from, and a forced endpoint is used as
    // it is: neither waits for a candidate name that does not resolve at the moment.
    if (p->forcedEp) {
      to.ep = *p->forcedEp;
    } else if (keyed && p->ep.Valid()) {
      to.ep = p->ep;
    } else if (!cands.empty()) {
      const size_t i = p->candIdx < cands.size() ? p->candIdx : 0;
      to.ep = cands[i];
      p->candIdx = (i + 1) % cands.size();
    } else {
      return;
    }
    p->hs = std::move(hs);
    to.sock = SocketFor(*p);
  }
  // Every visit of a peer that does not answer passes here; its texts are made only when read.
  if (logx::Enabled(logx::Level::kDebug)) {
    logx::Debugf("%s: ensureHandshake pub=%s ep=%s keys=%t", tag_, KeyShort(p->pub), to.ep.Text(),
                 keyed);
  }
  if (codec) {
    auto junk = codec->EmitJunk();
    // The junk goes to the first candidate, or along with the initiation when none resolved.
    Target first = to;
    if (!cands.empty()) first.ep = cands.front();
    // Every junk datagram is tried; a path that is down gives one line per burst, not Jc.
    std::optional<base::Error> failed;
    for (const auto& j : junk ? *junk : std::vector<std::vector<uint8_t>>{}) {
      if (auto st = Transmit(first, j); !st && !failed) failed = st.error();
    }
    if (NewSendFailure(p->junkFailure, failed ? &*failed : nullptr)) {
      logx::Warnf("%s: junk err=%v", tag_, *failed);
    }
  }
  std::memcpy(Scratch::Local().msg(), wire.data(), wire.size());
  const auto st = SendMessage(to, wire.size(), wg::MessageHandshakeInitiation, codec.get());
  if (NewSendFailure(p->initFailure, st ? nullptr : &st.error())) {
    logx::Warnf("%s: handshake send failed pub=%s ep=%s err=%v", tag_, KeyShort(p->pub),
                to.ep.Text(), st.error());
  }
}

bool SessionCore::NewSendFailure(std::string& last, const base::Error* err) {
  std::lock_guard lock(mu_);
  if (!err) {
    last.clear();
    return false;
  }
  // The text names the address first, which changes as the candidates take turns; the cause
  // follows it.
  std::string_view cause = err->text();
  if (const size_t at = cause.rfind(": "); at != std::string_view::npos) {
    cause.remove_prefix(at + 2);
  }
  if (cause == last) return false;
  last = cause;
  return true;
}

base::Result<wg::Key> SessionCore::StaticSharedWith(Peer& p, const wg::Key& own_priv,
                                                    const wg::Key& own_pub, const wg::Key& remote) {
  {
    std::shared_lock lock(mu_);
    if (p.ss && p.ss->own == own_pub && p.ss->remote == remote) return p.ss->value;
  }
  // One of the three X25519 products of an initiation, and the same each time for a peer that
  // is retried every few seconds while it does not answer.
  auto ss = wg::DH(own_priv, remote);
  if (!ss) return ss;
  std::lock_guard lock(mu_);
  p.ss = Peer::StaticShared{own_pub, remote, *ss};
  return ss;
}

void SessionCore::OnResponse(Bytes msg, const Endpoint& src, const Codec* c) {
  auto resp = wg::ParseResponse(msg);
  if (!resp) {
    logx::Debugf("%s: ParseResponse err: %v", tag_, resp.error());
    return;
  }
  if (!wg::VerifyResponseMac1(msg, Static()->pub)) return;
  Target confirm;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Peer> p;
    for (const auto& [key, x] : peers_) {
      if (x->hs && x->hs->SenderIndex == resp->ReceiverIndex) p = x;
    }
    if (!p) return;
    if (auto st = p->hs->ConsumeResponse(*resp); !st) {
      logx::Warnf("%s: ConsumeResponse err: %v", tag_, st.error());
      return;
    }
    auto keys =
        wg::DeriveTransportKeys(p->hs->chainingKey, true, p->hs->SenderIndex, p->hs->remoteIndex);
    if (!keys) return;
    (*keys)->DataType = DataType(c);
    const int64_t now = NowSec();
    p->hs.reset();
    p->initiated = 0;
    p->pathChanged = false;
    p->ts = now;
    // The answer is heard from the peer: what we sent before it no longer waits for one.
    p->txSinceRx.store(0);
    if (src.Valid()) p->ep = src;
    AddKeypair(p, std::move(*keys), now, true, "handshake-response(initiator)");
    logx::Infof("%s: handshake OK (keys set) peer=%s ep=%s", tag_, KeyShort(p->pub), p->ep.Text());
    m_.handshakes.Add(1);
    confirm = Target{p, p->keypairs.front(), p->ep, SocketFor(*p)};
  }
  // The responder sends on the new keys only once it has seen them used.
  (void)SendPayload(confirm, {});
}

void SessionCore::AddKeypair(const std::shared_ptr<Peer>& p,
                             std::unique_ptr<wg::TransportKeys> keys, int64_t now, bool initiator,
                             const char* reason) {
  auto kp = std::make_shared<Keypair>();
  const uint32_t idx = keys->SenderIndex;
  kp->keys = std::move(keys);
  kp->created = now;
  kp->initiator = initiator;
  kp->lastUsed.store(now);
  kp->confirmed.store(initiator);
  if (!initiator) {
    // A new answer replaces the one the initiator never used (its response was lost, so it tried
    // again), as WireGuard replaces its next keypair: unconfirmed answers must not push the
    // keypair the peer still sends on out of the list.
    std::erase_if(p->keypairs, [&](const std::shared_ptr<Keypair>& k) {
      if (k->initiator || k->confirmed.load()) return false;
      auto it = byIndex_.find(k->keys->SenderIndex);
      if (it != byIndex_.end() && it->second == p) byIndex_.erase(it);
      return true;
    });
  }
  auto same = std::find_if(p->keypairs.begin(), p->keypairs.end(),
                           [&](const auto& k) { return k->keys->SenderIndex == idx; });
  if (same != p->keypairs.end()) {
    *same = std::move(kp);
  } else {
    p->keypairs.insert(p->keypairs.begin(), std::move(kp));
  }
  byIndex_[idx] = p;
  TraceIndexSet(idx, p->pub, reason);
  p->keylessSince = 0;
  Prune(p, now);
}

void SessionCore::Prune(const std::shared_ptr<Peer>& p, int64_t now) {
  auto& kps = p->keypairs;
  for (size_t i = 0; i < kps.size();) {
    const Keypair& k = *kps[i];
    const bool expired = now - k.created >= t_.RejectAfter;
    const bool unused = i > 0 && now - k.lastUsed.load() >= t_.RejectAfter;
    if (expired || unused || i >= kMaxKeypairs) {
      auto it = byIndex_.find(k.keys->SenderIndex);
      if (it != byIndex_.end() && it->second == p) byIndex_.erase(it);
      kps.erase(kps.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (kps.empty() && p->keylessSince == 0) p->keylessSince = now;
}

void SessionCore::PruneAll(int64_t now) {
  for (auto& [key, p] : peers_) Prune(p, now);
}

void SessionCore::DropIndexes(const Peer& p) {
  std::erase_if(byIndex_, [&](const auto& e) { return e.second.get() == &p; });
}

bool SessionCore::IndexInUse(uint32_t idx) {
  std::lock_guard lock(mu_);
  return byIndex_.contains(idx);
}

}  // namespace tarnvelle::userspace
