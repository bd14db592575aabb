// The in-tunnel probe monitor of a korvalink hub: the module sends each probe and counts the
// answers itself, the monitor asks for one probe per peer every interval and turns the answers
// into one verdict per peer, logging link up and link down.
#include <limits>
#include <mutex>

#include "hubagent/hubagent.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kOtherKindWait{60000};
constexpr milliseconds kSwitchedOffWait{1000};

// Longer intervals are cut to this, so that no setting can overflow the clock.
constexpr int64_t kLongestIntervalMs = 86400000;

std::string Short(std::string_view key) { return std::string(key.substr(0, 12)); }

}  // namespace

std::vector<BFDRow> BFDTable::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<BFDRow> out;
  for (const auto& [iface, peers] : peers_)
    for (const auto& [pub, p] : peers) out.push_back({iface, pub, p});
  return out;
}

milliseconds BFDTable::Tick(const base::Context& ctx, db::DB& db, const State& st,
                            std::string_view kind, int64_t nowNs) {
  std::unique_lock lock(mu_);
  if (kind != "korvalink") return kOtherKindWait;
  if (ClusterInt(db, "TARNVELLE_BFD_ENABLED") == 0) return kSwitchedOffWait;
  int64_t interval = ClusterInt(db, "TARNVELLE_BFD_INTERVAL_MS");
  if (interval <= 0) interval = 1000;
  interval = std::min(interval, kLongestIntervalMs);
  int64_t loss = ClusterInt(db, "TARNVELLE_BFD_LOSS");
  if (loss <= 0) loss = 3;
  loss = std::min<int64_t>(loss, 1000000);
  // Both bounds together still reach past the clock in nanoseconds: such a window never ends.
  constexpr int64_t kNsPerMs = 1000000;
  const int64_t windowNs =
      std::min(interval * loss, std::numeric_limits<int64_t>::max() / kNsPerMs) * kNsPerMs;

  for (const auto& [iface, dp] : st.All()) {
    auto stats = dp->BFDStats(ctx);
    if (!stats) {
      if (!errWarned_) {
        logx::Warnf("hub-bfd: %s bfd stats: %v", iface, stats.error());
        errWarned_ = true;
      } else {
        logx::Debugf("hub-bfd: %s bfd stats: %v", iface, stats.error());
      }
      continue;
    }
    errWarned_ = false;
    auto& peers = peers_[iface];
    for (const auto& [pub, s] : *stats) {
      // This pass judges the answers to the probes of earlier passes; its own probe is judged
      // by the next.
      if (auto sent = dp->SendProbe(ctx, pub); !sent) {
        logx::Debugf("hub-bfd: %s probe %s: %v", iface, Short(pub), sent.error());
      }
      BFDPeer& p = peers[pub];
      p.rttNs = s.RTTNs;
      p.loss = s.Loss;
      if (s.LastOKTs > 0) {
        p.lastOK = s.LastOKTs / 1000000000;
        p.sawReply = true;
      }
      const bool alive = s.LastOKTs > 0 && nowNs - s.LastOKTs <= windowNs;
      if (alive == p.alive) continue;
      if (alive) {
        logx::Infof("hub-bfd: %s peer=%s link up (rtt=%dms)", iface, Short(pub), s.RTTNs / 1000000);
      } else if (p.sawReply) {
        logx::Infof("hub-bfd: %s peer=%s link down (нет reply окно %dms)", iface, Short(pub),
                    windowNs / 1000000);
      }
      p.alive = alive;
    }
  }
  return milliseconds(interval);
}

void Agent::BFDLoop() {
  logx::Infof("hub-bfd: движок запущен (dataplane=%s)", p_.kind);
  for (;;) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const milliseconds wait = state_.Bfd().Tick(p_.ctx, *p_.db, state_, p_.kind, now);
    if (!p_.ctx.WaitFor(wait)) return;
  }
}

}  // namespace tarnvelle::hubagent
