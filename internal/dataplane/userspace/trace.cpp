// Debug tracing of the sessions' index table, for hunting packets that find no keys: every
// registration, every data lookup, every drop, every failed decryption with the fingerprints of
// the keys tried, and a periodic dump of the table. Off unless TARNVELLE_DP_DEBUG_IDX is "1";
// dumps also need TARNVELLE_DP_DEBUG_DUMP_S. Keys appear only as fingerprints.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "dataplane/userspace/core.h"
#include "dataplane/userspace/wg/bytes.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

constexpr int64_t kMinDumpEvery = 30;

}  // namespace

void IndexTrace::Refresh() {
  const char* idx = std::getenv("TARNVELLE_DP_DEBUG_IDX");
  on.store(idx != nullptr && std::string_view(idx) == "1", std::memory_order_relaxed);
  const char* dump = std::getenv("TARNVELLE_DP_DEBUG_DUMP_S");
  int64_t every = 0;
  if (dump != nullptr && *dump != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(dump, &end, 10);
    if (*end == '\0' && v > 0) every = v;
  }
  dump_every.store(every, std::memory_order_relaxed);
}

void SessionCore::TraceIndexSet(uint32_t idx, const std::string& key, const char* reason) {
  if (!trace_.on.load(std::memory_order_relaxed)) return;
  logx::Infof("dp-dbg: byIndex[%d]=%s%s (%s)", idx, KeyShort(key), " новый", reason);
}

void SessionCore::TraceData(const Endpoint& src, Bytes msg, const Peer* p, size_t byindex_n) {
  if (!trace_.on.load(std::memory_order_relaxed)) return;
  const uint32_t idx = msg.size() >= 8 ? wg::LoadLE32(msg.data() + 4) : 0;
  const std::string key = p ? p->pub : "";
  logx::Warnf("dp-dbg: data recv src=%s len=%d idx=%d resolved=%s sessions=%d byIndexN=%d",
              src.Text(), msg.size(), idx, KeyShort(key), p ? p->keypairs.size() : 0, byindex_n);
  if (!p || p->keypairs.empty()) {
    logx::Warnf("dp-dbg: drop без сессий: idx не резолвнулся в пира с ключами (pub=%q)", key);
  }
}

void SessionCore::TraceDecodeError(const Peer& p, Bytes msg, int64_t now) {
  if (!trace_.on.load(std::memory_order_relaxed)) return;
  const uint32_t idx = msg.size() >= 8 ? wg::LoadLE32(msg.data() + 4) : 0;
  const uint32_t cur = p.keypairs.empty() ? 0 : p.keypairs.front()->keys->SenderIndex;
  std::string live;
  for (const auto& kp : p.keypairs) {
    live += (live.empty() ? "" : " ") + std::to_string(kp->keys->SenderIndex);
  }
  logx::Warnf(
      "dp-dbg: decode err peer=%s wireIdx=%d curSenderIdx=%d match=%v ep=%s age=%d "
      "liveIdx=[%s]",
      KeyShort(p.pub), idx, cur, idx == cur, p.ep.Text(), now - p.ts, live);
  for (const auto& kp : p.keypairs) {
    const auto [recv, send] = kp->keys->Fingerprints();
    logx::Warnf("dp-dbg:   kp sIdx=%d rIdx=%d age=%d recvKey=%s sendKey=%s highest=%d",
                kp->keys->SenderIndex, kp->keys->ReceiverIndex, now - kp->created, recv, send,
                kp->keys->Highest());
  }
  const uint64_t ctr = msg.size() >= 16 ? wg::LoadLE64(msg.data() + 8) : 0;
  logx::Warnf("dp-dbg:   pkt ctr=%d len=%d direct=%v pkts=%d", ctr, msg.size(), p.direct, p.ts);
}

void SessionCore::MaybeDumpIndex(int64_t now) {
  trace_.Refresh();
  const int64_t every = trace_.dump_every.load(std::memory_order_relaxed);
  if (!trace_.on.load(std::memory_order_relaxed) || every <= 0) return;
  std::lock_guard lock(mu_);
  if (now - trace_.last_dump < std::max(every, kMinDumpEvery)) return;
  trace_.last_dump = now;
  for (const auto& [idx, p] : byIndex_) {
    const bool known = peers_.contains(p->pub);
    std::string mark = "ok";
    if (!known) {
      mark = "NO-PEER";
    } else if (p->keypairs.empty()) {
      mark = "NO-KEYS";
    } else if (p->keypairs.front()->keys->SenderIndex != idx) {
      mark = fmt::format("STALE(cur={},n={},live={})", p->keypairs.front()->keys->SenderIndex,
                         p->keypairs.size(), p->FindKeypair(idx) != nullptr);
    }
    logx::Warnf("dp-dbg: byIndex[%d]=%s %s ep=%s age=%ds", idx, KeyShort(p->pub), mark,
                known ? p->ep.Text() : "-", known && p->ts >= 1 ? now - p->ts : -1);
  }
}

}  // namespace tarnvelle::userspace
