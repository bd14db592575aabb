// Network epochs: the other spokes' counts of their uplink changes, learnt from every fetch.
//
// Withdrawing a direct path to a spoke whose epoch rose, and giving it back once that spoke has
// proven reachable again, come with direct paths; until then no direct path is in use (all
// spoke-to-spoke traffic goes through the hub), so the epochs are only recorded.
#include "agent/spoke.h"

namespace tarnvelle::agent {

void applyPeerNetEpochs(SpokeProfile& p, const std::map<std::string, uint64_t>& epochs) {
  std::string self;
  {
    std::lock_guard lock(ProfilesMu);
    self = p.nodeName;
  }
  for (const auto& [name, epoch] : epochs) {
    if (name == self || epoch == 0) continue;
    p.peerNetEpoch[name] = epoch;
  }
}

void releaseHeldPeers(SpokeProfile&, const base::Context&) {
  // Nothing is ever held.
}

}  // namespace tarnvelle::agent
