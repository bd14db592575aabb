// The hub round-trip and liveness caches of a profile: refreshed once per pass of the profile
// loop from the data plane's probe statistics and handshakes, published as maps that are never
// changed afterwards, so that the node-wide exit state reads them without a lock.
#include "agent/spoke.h"

namespace tarnvelle::agent {
namespace {

constexpr int64_t kMinWindowS = 5;
constexpr int64_t kDefaultGraceS = 180;

// The named, non-direct peers with a key of the applied configuration.
std::vector<std::pair<std::string, std::string>> HubPeers(const SpokeProfile& p) {
  std::shared_ptr<const dataplane::InterfaceSpec> spec;
  {
    std::lock_guard lock(ProfilesMu);
    spec = p.lastSpec;
  }
  std::vector<std::pair<std::string, std::string>> out;
  if (!spec) return out;
  for (const auto& peer : spec->Peers) {
    if (!peer.Direct && !peer.PublicKey.empty() && !peer.Name.empty()) {
      out.emplace_back(peer.Name, peer.PublicKey);
    }
  }
  return out;
}

// What one pass reads of the data plane for both caches.
struct HubEvidence {
  std::vector<std::pair<std::string, std::string>> peers;  // name, key
  std::map<std::string, dataplane::BFDPeerStats> bfd;
  std::map<std::string, dataplane::Handshake> hs;
};

std::map<std::string, double> RttMs(const HubEvidence& e) {
  std::map<std::string, double> out;
  for (const auto& [name, key] : e.peers) {
    auto it = e.bfd.find(key);
    if (it != e.bfd.end() && it->second.RTTNs > 0) out[name] = it->second.RTTNs / 1e6;
  }
  return out;
}

std::map<std::string, bool> Alive(const SpokeProfile& p, const HubEvidence& e) {
  std::map<std::string, bool> out;
  const auto params = p.params();
  const int64_t now = nowUnix();
  const int64_t product = int64_t{params->bfdIntervalMS} * params->bfdLoss;
  const int64_t window = product <= 0 ? kMinWindowS : std::max(product / 1000, kMinWindowS);
  const int64_t graceCfg = hubParams(p).GraceS;
  const int64_t grace = graceCfg > 0 ? graceCfg : kDefaultGraceS;
  for (const auto& [name, key] : e.peers) {
    int64_t lastOK = 0, last = 0;
    if (auto it = e.bfd.find(key); it != e.bfd.end()) lastOK = it->second.LastOKTs / 1'000'000'000;
    if (auto it = e.hs.find(key); it != e.hs.end()) last = it->second.LastHandshake;
    bool alive;
    if (lastOK > 0 && now - lastOK <= window) {
      alive = true;
    } else if (last > 0 && now - last <= grace) {
      alive = true;
    } else {
      alive = lastOK <= 0 && last <= 0;  // no evidence at all is no evidence of death
    }
    out[name] = alive;
  }
  return out;
}

}  // namespace

void refreshHubRTT(SpokeProfile& p, const base::Context& ctx) {
  if (!p.dp) return;
  HubEvidence e;
  e.peers = HubPeers(p);
  if (!e.peers.empty()) {
    if (auto s = p.dp->BFDStats(ctx)) e.bfd = std::move(*s);
    if (auto h = p.dp->Handshakes(ctx)) e.hs = std::move(*h);
  }
  p.hubRttCache.store(std::make_shared<const std::map<std::string, double>>(RttMs(e)));
  p.hubAliveCache.store(std::make_shared<const std::map<std::string, bool>>(Alive(p, e)));
}

std::shared_ptr<const std::map<std::string, double>> hubRttSnapshot(const SpokeProfile& p) {
  static const auto kEmpty = std::make_shared<const std::map<std::string, double>>();
  auto m = p.hubRttCache.load();
  return m ? m : kEmpty;
}

std::shared_ptr<const std::map<std::string, bool>> hubAliveSnapshot(const SpokeProfile& p) {
  static const auto kEmpty = std::make_shared<const std::map<std::string, bool>>();
  auto m = p.hubAliveCache.load();
  return m ? m : kEmpty;
}

}  // namespace tarnvelle::agent
