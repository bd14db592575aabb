// The node-wide exit pool: which exit carries this node's internet traffic, chosen among the
// exit candidates of every spoke cluster.
//
// The election comes with the exit pool. Until then the pool has no owner: every profile keeps
// the default route where its hub placed it (and only while its exit toggle is on), and the
// node's exit settings from each fetch are kept for the status report and "get_settings".
#include <algorithm>

#include "agent/spoke.h"
#include "logx/logx.h"

namespace tarnvelle::agent {

std::string poolOwner(const base::Context&) { return ""; }

std::string poolOwnerFast() { return ""; }

std::string PoolActiveLocalOf(const std::string&) { return ""; }

std::string poolActiveKey() { return ""; }

void poolDrop(int64_t) {}

bool applyClusterExitSettings(SpokeProfile& p, const v1::FetchResponse& resp) {
  bool changed = false;
  if (resp.has_exit_use()) {
    if (resp.exit_use() != p.clusterExitUse) {
      logx::Infof("sync[%s]: кластерный exit_use=%s", p.cluster,
                  resp.exit_use().empty() ? std::string("(сброс)") : resp.exit_use());
      changed = true;
    }
    p.clusterExitUse = resp.exit_use();
  }
  if (resp.has_exit_preferred()) {
    if (resp.exit_preferred() != p.clusterExitPreferred) {
      logx::Infof("sync[%s]: кластерный exit_preferred=%s", p.cluster,
                  resp.exit_preferred().empty() ? std::string("(сброс)") : resp.exit_preferred());
      changed = true;
    }
    p.clusterExitPreferred = resp.exit_preferred();
  }
  return changed;
}

std::string poolPrefLocked() {
  // The registry is a map: its keys come in byte order.
  for (const auto& [name, p] : agentProfiles) {
    if (!p->clusterExitPreferred.empty()) return p->clusterExitPreferred;
  }
  return "";
}

std::string GetPreferredExit() {
  std::lock_guard lock(ProfilesMu);
  return poolPrefLocked();
}

}  // namespace tarnvelle::agent
