// The per-peer state both userspace sessions keep: transport keypairs with their use times and
// counters, the timers that govern handshakes and keepalives, the metric cells of the packet path
// and a limiter for per-packet warnings.
//
// Locking: fields marked "session lock" are read and written under the owning session's mutex;
// atomics are updated without it and times only move forward.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataplane/userspace/packet.h"
#include "dataplane/userspace/udp.h"
#include "dataplane/userspace/wg/noise.h"
#include "dataplane/userspace/wg/transport.h"
#include "metricsx/metrics.h"

namespace tarnvelle::userspace {

// WireGuard's timers, in seconds, and the sessions' own periods. Tests shorten them.
struct Timers {
  int64_t RekeyAfter = 120;       // the initiator renews a keypair this old
  int64_t RejectAfter = 180;      // a keypair this old is neither used nor accepted
  int64_t RekeyTimeout = 5;       // an unanswered rekey initiation is repeated after this
  int64_t KeepaliveTimeout = 10;  // a passive keepalive follows received data after this
  int64_t HandshakeRetry = 25;    // the handshake loop's period while every peer is keyed
  int64_t HandshakeRetryKeyless = 2;
  int64_t HubKeepalive = 25;  // the hub's keepalive to every keyed peer
  int64_t PruneEvery = 30;
};

inline constexpr size_t kMaxKeypairs = 3;  // previous, current and next, as WireGuard keeps

int64_t NowSec();
int64_t NowNs();
// Stores `v` when it is later than what `a` holds.
void AdvanceTo(std::atomic<int64_t>& a, int64_t v);
// Stores `v` unless `a` holds it already: a value read far more often than it changes stays
// shared between the cores instead of moving to the writer on every packet.
template <typename T>
void StoreChanged(std::atomic<T>& a, T v) {
  if (a.load(std::memory_order_relaxed) != v) a.store(v, std::memory_order_relaxed);
}

struct Keypair {
  std::unique_ptr<wg::TransportKeys> keys;
  int64_t created = 0;
  bool initiator = false;  // we sent the initiation of this keypair
  std::atomic<int64_t> lastUsed{0};
  // The responder's keypair is used for sending only once the initiator has used it: until then
  // the initiator may not have the keys (a lost response).
  std::atomic<bool> confirmed{false};
};

struct Peer {
  std::string pub;  // standard Base64

  // Session lock.
  std::vector<std::shared_ptr<Keypair>> keypairs;  // newest first
  std::shared_ptr<const std::vector<Prefix>> allowed = std::make_shared<std::vector<Prefix>>();
  std::vector<std::string> allowedText;
  Endpoint ep;
  std::string configuredEp;  // the endpoint the configuration gives, as written; empty: none
  bool direct = false;       // routed as a direct peer; the agent's supervision may change it
  // The configuration's Direct flag: a spoke (main socket) or a hub (a socket of its own).
  bool directConfigured = false;
  bool trustSrc = false;  // inner sources outside `allowed` are let through
  bool configured = true;
  bool dialable = false;  // the configuration gives an endpoint or candidates to initiate to
  uint16_t keepalive = 0;
  bool supDown = false;
  std::optional<Endpoint> forcedEp;
  // A new forced endpoint to try: a handshake is due now, however young the keypair; cleared when
  // one of our initiations is answered.
  bool pathChanged = false;
  std::unique_ptr<wg::NoiseHandshake> hs;  // the pending initiation
  int64_t initiated = 0;
  size_t candIdx = 0;
  int64_t ts = 0;  // last completed handshake
  int64_t keylessSince = 0;
  std::optional<std::array<uint8_t, wg::ResponseSize>> lastResp;
  // DH(own static, peer static) for our initiations, with the two keys it was made from: used
  // only while both are the same, so a new own key (a hub's, in place) makes it anew.
  struct StaticShared {
    wg::Key own{}, remote{}, value{};
  };
  std::optional<StaticShared> ss;
  std::optional<wg::Tai64N> greatestTs;
  // The causes of the last failed sends of junk and of an initiation: a peer retried every 2 s
  // is warned about again only when the cause changes or a send went through in between.
  std::string junkFailure, initFailure;

  // Atomics, Unix seconds. The receive path and the send path update theirs per packet, each on
  // a cache line of its own, so that the two tasks do not take the line from each other.
  alignas(64) std::atomic<uint64_t> rx{0};     // cumulative message bytes received
  std::atomic<int64_t> lastRx{0};              // an authenticated message received
  alignas(64) std::atomic<uint64_t> tx{0};     // cumulative message bytes sent
  std::atomic<int64_t> lastTx{0};              // any message sent
  alignas(64) std::atomic<int64_t> active{0};  // data sent or received
  std::atomic<int64_t> txSinceRx{0};           // first send since the last receive, 0 when none
  std::atomic<int64_t> dataRxSinceTx{0};       // first data received since the last send, 0: none
  std::atomic<int64_t> bfdRTT{0}, bfdLastOK{0};
  std::atomic<uint64_t> bfdSeq{0};
  std::atomic<uint32_t> bfdLoss{0};

  // Session lock. The newest keypair that may send now, or none.
  std::shared_ptr<Keypair> SendKeypair(int64_t now, const Timers& t) const;
  std::shared_ptr<Keypair> FindKeypair(uint32_t own_index) const;
  // Session lock. Replaces the allowed networks; entries that are no prefix never match.
  void SetAllowed(const std::vector<std::string>& nets);
};

// Whether the packet's source address lies in one of `allowed`.
bool SourceAllowed(const std::vector<Prefix>& allowed, Bytes pkt);

// The packet path's metric cells, looked up once.
struct Metrics {
  metricsx::Cell& packetsTx;
  metricsx::Cell& bytesTx;
  metricsx::Cell& packetsRx;
  metricsx::Cell& bytesRx;
  metricsx::Cell& dropped;
  metricsx::Cell& handshakes;
  metricsx::Cell& rekeys;
  static Metrics& Get();
};

// Lets one line through per period; counts what it held back.
class LogEvery {
 public:
  explicit LogEvery(std::chrono::seconds period) : period_ns_(period.count() * 1'000'000'000) {}
  // Whether to log now; `suppressed` gets the number of lines held back since the last one.
  bool Allow(uint64_t& suppressed);

 private:
  int64_t period_ns_;
  std::atomic<int64_t> next_{0};
  std::atomic<uint64_t> held_{0};
};

}  // namespace tarnvelle::userspace
