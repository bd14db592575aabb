// Network epochs: this node's count of its uplink changes ("net.epoch"), reported to the hub, and
// the other spokes' counts learnt from every fetch. When another spoke's epoch rises its direct
// path is withdrawn, so traffic to it goes through the hub, and held withdrawn until that spoke
// completed a fresh handshake or the hold time passed.
#include <charconv>

#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "base/text.h"
#include "config/config.h"
#include "logx/logx.h"
#include "monitor/monitor.h"
#include "pki/files.h"

namespace tarnvelle::agent {
namespace {

constexpr int64_t kDefaultHoldS = 15;
constexpr int64_t kFreshHandshakeS = 10;
constexpr char kEpochFile[] = "net.epoch";

}  // namespace

uint64_t loadNetEpoch(const std::string& dir) {
  auto text = pki::ReadFile(dir + "/" + kEpochFile);
  if (!text) return 0;
  const std::string_view v = base::TrimSpace(*text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

uint64_t bumpNetEpoch(SpokeProfile& p) {
  // The larger of the stored and the reported epoch: a file that was lost or torn must not make
  // the epoch fall below what the hub already holds, which would hide every later change.
  const uint64_t stored = p.dir.empty() ? 0 : loadNetEpoch(p.dir);
  const uint64_t base = std::max(stored, p.netEpoch);
  const uint64_t next = base == 0 ? 2 : base + 1;
  p.netEpoch = next;
  if (!p.dir.empty()) {
    // Written whole or not at all; a failure keeps the raised epoch in memory.
    (void)pki::WriteFileAtomic(p.dir + "/" + kEpochFile, std::to_string(next));
  }
  logx::Infof("net[%s]: эпоха сети → %d (пиры снимут direct-сессии, пока адрес не подтверждён)",
              p.cluster, next);
  return next;
}

int64_t peerHoldS() {
  auto v = config::ParseInt(config::Lookup("TARNVELLE_P2P_HOLD_S", ""));
  if (!v || *v < 0) return kDefaultHoldS;
  return *v;
}

void applyPeerNetEpochs(SpokeProfile& p, const std::map<std::string, uint64_t>& epochs) {
  if (epochs.empty() || !p.dp) return;
  // The supervisor's lock, taken before `ProfilesMu` as the supervisor and the apply take it and
  // held from reading the networks to setting them: an apply recorded in between (the default
  // route moved to another peer) would be undone by a list read before it.
  std::lock_guard sup(p.supMu);
  std::string self;
  std::shared_ptr<const dataplane::InterfaceSpec> spec;
  {
    std::lock_guard lock(ProfilesMu);
    self = p.nodeName;
    spec = p.lastSpec;
  }
  if (!spec) return;
  const int64_t now = nowUnix();
  for (const auto& [name, epoch] : epochs) {
    if (name == self || epoch == 0) continue;
    auto it = p.peerNetEpoch.find(name);
    const bool known = it != p.peerNetEpoch.end();
    const uint64_t prev = known ? it->second : 0;
    p.peerNetEpoch[name] = epoch;
    if (!known || prev >= epoch) continue;
    for (const auto& peer : spec->Peers) {
      if (peer.Name != name || !peer.Direct || peer.PublicKey.empty()) continue;
      // Only its tunnel address leaves the direct path: a default route or a network behind the
      // peer has no other way and stays, as the data plane replaces the whole list.
      const std::string host = hostNet(peer);
      std::vector<std::string> nets;
      for (const auto& n : peer.AllowedIPs) {
        if (n != host) nets.push_back(n);
      }
      if (auto st = p.dp->SetPeerAllowed(p.ctx, peer.PublicKey, nets); !st) {
        logx::Warnf("net[%s]: пир %s сменил сеть (эпоха %d), снять direct: %v", p.cluster, name,
                    epoch, st.error().text());
        continue;
      }
      p.peerHeldUntil[peer.PublicKey] = now + peerHoldS();
      logx::Infof("net[%s]: пир %s сменил сеть (эпоха %d) — direct снят, трафик через relay",
                  p.cluster, name, epoch);
    }
  }
}

void releaseHeldPeers(SpokeProfile& p, const base::Context& ctx) {
  if (p.peerHeldUntil.empty() || !p.dp) return;
  const int64_t now = nowUnix();
  std::map<std::string, dataplane::Handshake> hs;
  if (auto got = p.dp->Handshakes(ctx)) hs = std::move(*got);
  // The supervisor's lock, as the apply takes it: a relay fallback made between reading the
  // networks and setting them would be undone, the address put back on a path found dead.
  std::lock_guard sup(p.supMu);
  std::shared_ptr<const dataplane::InterfaceSpec> spec;
  {
    std::lock_guard lock(ProfilesMu);
    spec = p.lastSpec;
  }
  if (!spec) return;
  for (auto it = p.peerHeldUntil.begin(); it != p.peerHeldUntil.end();) {
    const std::string key = it->first;
    if (now < it->second) {
      auto h = hs.find(key);
      const bool fresh = h != hs.end() && h->second.LastHandshake > 0 &&
                         now - h->second.LastHandshake <= kFreshHandshakeS;
      if (!fresh) {
        ++it;
        continue;
      }
    }
    it = p.peerHeldUntil.erase(it);
    const dataplane::PeerSpec* held = nullptr;
    for (const auto& peer : spec->Peers) {
      if (peer.PublicKey != key) continue;
      held = &peer;
      break;
    }
    // A path the supervisor relayed in the meantime is its own to bring back.
    if (!held || hostNet(*held).empty() || directDisabledLocked(p, key)) continue;
    if (auto st = p.dp->SetPeerAllowed(ctx, key, held->AllowedIPs); !st) {
      logx::Debugf("net[%s]: вернуть direct пиру %s: %v", p.cluster, monitor::ShortKey(key),
                   st.error().text());
      continue;
    }
    if (auto* kick = dynamic_cast<dataplane::HandshakeKicker*>(p.dp.get())) kick->KickHandshakes();
    logx::Infof("net[%s]: удержание снято — direct пиру %s возвращён, подтверждение за супервизией",
                p.cluster, monitor::ShortKey(key));
  }
}

}  // namespace tarnvelle::agent
