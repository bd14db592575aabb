// The process-wide list of the subnets of this node's hub-side clusters, so that a new cluster or
// a join never brings a second network with overlapping addresses onto the host. Safe from any
// thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvelle::server {

// Records (or replaces) the subnet of a hub-side cluster.
void AddServerSubnet(std::string_view cluster, std::string_view subnet);
// Forgets it.
void RemoveServerSubnet(std::string_view cluster);
// The subnets of the spoke profiles, as (cluster, subnet); the node agent installs its source
// once at start, until then there are none.
void SetSpokeSubnetSource(std::function<std::vector<std::pair<std::string, std::string>>()> source);
// Every cluster subnet of this node, hub-side and spoke, empty ones left out.
std::vector<std::string> ClusterSubnets();
// True when `cidr` overlaps the subnet of a spoke profile or of a hub-side cluster other than
// `skip`; a CIDR that does not parse never conflicts.
bool SubnetConflicts(std::string_view cidr, std::string_view skip);

}  // namespace tarnvelle::server
