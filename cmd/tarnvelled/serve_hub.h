// The hub parts of a server profile in the daemon: the hub agent, the host firewall, the
// data-plane selection and the hub DNS registry, as the profile reaches them through
// `ProfileDeps`.
#pragma once

#include "profile.h"

namespace tarnvelle::daemon {

// Fills the hub agent, firewall, data-plane and DNS entries of `deps`.
void AddHubParts(ProfileDeps& deps);

}  // namespace tarnvelle::daemon
