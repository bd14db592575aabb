// Cluster-level keys: the configuration keys whose value every node of a cluster shares.
//
// Their values are replicated through the cluster's meta entries ("cluster_config." + key, the
// prepared "cluster_config." + key + ".next" and the per-node staging markers), so that an
// administrator sets them once for the whole cluster. The table, both maps and the value check
// are fixed at program start and read-only afterwards: any thread may read them without a lock.
//
// Reading a cluster-level value: the value in force for the cluster, then the node's own
// configuration, then the table's default; an empty text at any step counts as absent.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnvelle::config {

// How a new value reaches running nodes: "dynamic" values apply without a reconnect; a
// "reconnect" value changes addressing or naming and is committed only after every node staged it.
using ClusterCategory = std::string;
inline constexpr std::string_view kClusterDynamic = "dynamic";
inline constexpr std::string_view kClusterReconnect = "reconnect";

// One row of the fixed table.
struct ClusterKey {
  std::string_view key;
  std::string_view def;
  std::string_view category;
};

// The 37 keys in their fixed table order.
std::span<const ClusterKey> ClusterKeyTable();

// Key to category and key to default, built once from the table.
const std::map<std::string, ClusterCategory, std::less<>>& clusterLevelKeys();
const std::map<std::string, std::string, std::less<>>& clusterLevelDefaults();

// Keys are compared exactly: case and spacing matter, nothing is trimmed.
bool IsClusterLevelKey(std::string_view key);
// The key's category, or the empty text for other keys.
ClusterCategory ClusterCategoryOf(std::string_view key);
// The key's default text, or the empty text for other keys.
std::string ClusterDefault(std::string_view key);
// A copy of the key-to-category map that the caller may change.
std::map<std::string, ClusterCategory, std::less<>> ClusterLevelKeys();
// The 37 keys sorted by byte order.
std::vector<std::string> SortedClusterKeys();

// "cluster_config." + key: the value in force.
std::string ClusterConfigMetaKey(std::string_view key);
// "cluster_config." + key + ".next": a prepared value not yet committed.
std::string ClusterConfigNextMetaKey(std::string_view key);
// "cluster_config.staged." + key + ":" + node: this node has staged the prepared value.
std::string ClusterConfigStagedMetaKey(std::string_view key, std::string_view node);

// Checks the form of a new value (not its range); the error of the first failed rule.
base::Status ValidateClusterValue(std::string_view key, std::string_view value);

// The values a bootstrapping hub seeds from its own configuration, in SortedClusterKeys order:
// each key's value from `m` (the environment first, as in Get) or else its default, only when
// not empty and valid; invalid local values are skipped silently. The caller still skips keys
// that already have a value in force.
std::vector<std::pair<std::string, std::string>> ClusterSeedValues(const Set& m);

}  // namespace tarnvelle::config
