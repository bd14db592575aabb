#include "dataplane/userspace/peer.h"

#include <chrono>

namespace tarnvelle::userspace {

int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AdvanceTo(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

std::shared_ptr<Keypair> Peer::SendKeypair(int64_t now, const Timers& t) const {
  const std::shared_ptr<Keypair>* fallback = nullptr;
  for (const auto& kp : keypairs) {
    if (now - kp->created >= t.RejectAfter) continue;
    if (kp->initiator || kp->confirmed.load(std::memory_order_relaxed)) return kp;
    if (!fallback) fallback = &kp;
  }
  return fallback ? *fallback : nullptr;
}

std::shared_ptr<Keypair> Peer::FindKeypair(uint32_t own_index) const {
  for (const auto& kp : keypairs) {
    if (kp->keys->SenderIndex == own_index) return kp;
  }
  return nullptr;
}

void Peer::SetAllowed(const std::vector<std::string>& nets) {
  auto list = std::make_shared<std::vector<Prefix>>();
  for (const auto& n : nets) {
    if (auto p = ParsePrefix(n)) list->push_back(*p);
  }
  allowed = std::move(list);
  allowedText = nets;
}

bool SourceAllowed(const std::vector<Prefix>& allowed, Bytes pkt) {
  IP src;
  if (!SrcIP(pkt, src)) return false;
  for (const Prefix& p : allowed) {
    if (p.Contains(src)) return true;
  }
  return false;
}

Metrics& Metrics::Get() {
  static Metrics m{
      metricsx::Default().Inc("tarnvelle_packets_tx_total"),
      metricsx::Default().Inc("tarnvelle_bytes_tx_total"),
      metricsx::Default().Inc("tarnvelle_packets_rx_total"),
      metricsx::Default().Inc("tarnvelle_bytes_rx_total"),
      metricsx::Default().Inc("tarnvelle_packets_dropped_total"),
      metricsx::Default().Inc("tarnvelle_handshakes_total"),
      metricsx::Default().Inc("tarnvelle_rekey_total"),
  };
  return m;
}

bool LogEvery::Allow(uint64_t& suppressed) {
  const int64_t now = NowNs();
  int64_t next = next_.load(std::memory_order_relaxed);
  if (now < next || !next_.compare_exchange_strong(next, now + period_ns_)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

}  // namespace tarnvelle::userspace
