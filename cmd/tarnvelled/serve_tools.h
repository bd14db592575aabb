// Ping, speed test and diagnostics of a hub profile, as the profile's local hooks run them.
#pragma once

#include <memory>

#include "profile.h"

namespace tarnvelle::daemon {

std::shared_ptr<HubTools> NewHubTools();

}  // namespace tarnvelle::daemon
