// WireGuard's timers: when a peer owes a handshake or a keepalive, and how long the timer task
// may sleep until the next of them.
#include <algorithm>

#include "dataplane/userspace/core.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {

int64_t SessionCore::HandshakeAtLocked(const Peer& p, const Keypair* kp, int64_t now) const {
  if (kp == nullptr) return p.initiated != 0 ? p.initiated + t_.HandshakeRetryKeyless : now;
  if (p.hs && now - p.initiated < t_.RekeyTimeout) return p.initiated + t_.RekeyTimeout;
  if (p.pathChanged) return now;
  if (kp->keys->SendingCounter() >= wg::RekeyAfterMessages) return now;
  // The keypair ages out then, and the peer is keyless from that second.
  int64_t at = kp->created + t_.RejectAfter;
  // An idle direct peer without keepalive is not rekeyed; its traffic resuming brings the rekey
  // back, at the timer's next round.
  const bool keep_up = !p.direct || p.keepalive > 0 || now - p.lastTx.load() < t_.RekeyAfter;
  if (keep_up) {
    at = std::min(
        at, kp->created + (kp->initiator ? t_.RekeyAfter
                                         : t_.RejectAfter - t_.KeepaliveTimeout - t_.RekeyTimeout));
  }
  // Sent to without an answer for this long: the peer is keyed again.
  if (const int64_t tx_wait = p.txSinceRx.load(); tx_wait > 0) {
    at = std::min(at, tx_wait + t_.KeepaliveTimeout + t_.RekeyTimeout);
  }
  return at;
}

bool SessionCore::HandshakeDueLocked(Peer& p, int64_t now, bool* keyed) {
  auto kp = p.SendKeypair(now, t_);
  *keyed = kp != nullptr;
  if (HandshakeAtLocked(p, kp.get(), now) > now) return false;
  if (*keyed) {
    logx::Debugf("%s: rekey pub=%s (сессия старше %ds, старые ключи оставляем)", tag_,
                 KeyShort(p.pub), now - kp->created);
    m_.rekeys.Add(1);
  }
  p.initiated = now;
  if (!*keyed && p.keylessSince == 0) p.keylessSince = now;
  return true;
}

int64_t SessionCore::KeepaliveAtLocked(const Peer& p, int64_t now, int64_t every) const {
  if (!p.ep.Valid() || !p.SendKeypair(now, t_)) return kNever;
  const int64_t tx = p.lastTx.load();
  const int64_t period = every > 0 ? every : p.keepalive;
  int64_t at = period > 0 ? tx + period : kNever;
  // Counted from the first data after our last send: data that keeps coming must not keep
  // putting the answer off, or a peer that only sends takes our silence for a dead path.
  if (const int64_t data_rx = p.dataRxSinceTx.load(); data_rx > 0) {
    at = std::min(at, data_rx + t_.KeepaliveTimeout);
  }
  return at;
}

void SessionCore::Keepalives(const std::vector<std::shared_ptr<Peer>>& peers, int64_t now,
                             int64_t every) {
  std::vector<Target> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : peers) {
      if (KeepaliveAtLocked(*p, now, every) > now) continue;
      due.push_back(Target{p, p->SendKeypair(now, t_), p->ep, SocketFor(*p)});
    }
  }
  for (const auto& to : due) (void)SendPayload(to, {});
}

int64_t SessionCore::NextKeepaliveLocked(const std::vector<std::shared_ptr<Peer>>& peers,
                                         int64_t now, int64_t every) const {
  int64_t at = kNever;
  for (const auto& p : peers) at = std::min(at, KeepaliveAtLocked(*p, now, every));
  return at;
}

int SessionCore::TimerSleepMs(int64_t due, int64_t now) const {
  // The index trace dumps on its own period, looked at every second.
  if (trace_.on.load(std::memory_order_relaxed)) due = std::min(due, now + 1);
  // Traffic that comes while the task sleeps makes a keepalive or a rekey due no sooner than
  // this after it; any other change of the peers wakes the task.
  const int64_t longest = std::max<int64_t>(1, std::min(t_.RekeyTimeout, t_.KeepaliveTimeout));
  // Deadlines are whole seconds and the task wakes in the same phase of the second as before.
  return static_cast<int>(std::clamp<int64_t>(due - now, 1, longest) * 1000);
}

}  // namespace tarnvelle::userspace
