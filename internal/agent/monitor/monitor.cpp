#include "agent/monitor/monitor.h"

#include <chrono>

namespace tarnvelle::agent::monitor {

std::string ShortKey(std::string_view pub) { return std::string(pub.substr(0, 12)); }

Monitor::Monitor(std::shared_ptr<dataplane::Datapath> dp, std::string iface, std::string cluster,
                 Options o)
    : dp_(std::move(dp)),
      iface_(std::move(iface)),
      cluster_(std::move(cluster)),
      o_(std::move(o)) {}

int64_t Monitor::nowNs() const {
  if (o_.NowNs) return o_.NowNs();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Monitor::PeerState* Monitor::find(std::string_view pub) {
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : &it->second;
}

const Monitor::PeerState* Monitor::find(std::string_view pub) const {
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : &it->second;
}

void Monitor::SetParams(const Params& p) {
  std::lock_guard lock(mu_);
  params_ = p;
}

void Monitor::SyncPeer(std::string_view pub, std::string_view wg_addr) {
  std::lock_guard lock(mu_);
  PeerState* s = find(pub);
  if (s == nullptr) {
    const int64_t now = nowNs() / 1'000'000'000;
    s = &peers_.emplace(std::string(pub), PeerState{.direct = true, .lastData = now}).first->second;
  }
  s->wgAddr = wg_addr;
}

void Monitor::SeedHub(std::string_view pub) {
  std::lock_guard lock(mu_);
  if (find(pub) == nullptr) peers_.emplace(std::string(pub), PeerState{});
}

void Monitor::SetDirect(std::string_view pub, bool direct) {
  std::lock_guard lock(mu_);
  if (PeerState* s = find(pub)) s->direct = direct;
}

void Monitor::ResetProbe(std::string_view pub) {
  std::lock_guard lock(mu_);
  if (PeerState* s = find(pub)) s->probeFails = s->probeDeadUntil = 0;
}

void Monitor::SetProbeDeadUntil(std::string_view pub, int64_t t) {
  std::lock_guard lock(mu_);
  if (PeerState* s = find(pub)) s->probeDeadUntil = t;
}

void Monitor::MarkData(std::string_view pub, int64_t t) {
  std::lock_guard lock(mu_);
  if (PeerState* s = find(pub)) s->lastData = t;
}

int64_t Monitor::LastData(std::string_view pub) const {
  std::lock_guard lock(mu_);
  const PeerState* s = find(pub);
  return s == nullptr ? 0 : s->lastData;
}

void Monitor::Retain(const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& e) { return !keep.contains(e.first); });
}

std::map<std::string, State> Monitor::Snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, State> out;
  for (const auto& [pub, s] : peers_) {
    out[pub] = State{.PrevRx = s.prevRx,
                     .PrevTx = s.prevTx,
                     .LastData = s.lastData,
                     .ProbeFails = s.probeFails,
                     .LastProbeOK = s.lastProbeOk,
                     .ProbeDeadUntil = s.probeDeadUntil,
                     .BFDRttNs = s.bfdRttNs,
                     .BFDLastOK = s.bfdLastOK,
                     .BFDLoss = s.bfdLoss,
                     .BFDActive = s.bfdActive,
                     .BFDStale = params_.BFDEnabled && !s.bfdActive && s.bfdLastOK > 0,
                     .Source = s.source};
  }
  return out;
}

}  // namespace tarnvelle::agent::monitor
