// The tag that marks every firewall rule the daemon adds: the nft rule comment, and the iptables
// comment match. A masquerade rule names only the uplink, so the tag is the only way to tell the
// daemon's rules from a container engine's; teardown and prune remove by it.
#pragma once

#include <string_view>

namespace tarnvelle::dataplane {

inline constexpr std::string_view kHostRuleTag = "tarnvelle";

}  // namespace tarnvelle::dataplane
