// The direct spoke-to-spoke paths of a profile.
//
// Their supervisor (probing a direct path, falling back to the hub and trying again) comes with
// direct paths. Until then every direct path counts as switched off: a direct peer keeps its
// entry without networks, so the userspace session neither routes to it nor waits for it, and
// every spoke reaches the others through the hub at once.
#include "agent/spoke.h"

namespace tarnvelle::agent {

void syncDirectSup(SpokeProfile&, const std::vector<dataplane::PeerSpec>&) {}

bool directDisabled(const SpokeProfile&, const std::string&) { return true; }

void supForceProbe(SpokeProfile&) {}

}  // namespace tarnvelle::agent
