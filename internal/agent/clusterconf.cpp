// What a configuration fetch delivers besides the interface: the cluster-wide configuration with
// its two-phase changes (one key acknowledged at a time), the two-phase obfuscation rotation
// ("obfs.next"), and split DNS for the cluster's zone.
#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "base/exec.h"
#include "logx/logx.h"
#include "pki/files.h"

namespace tarnvelle::agent {
namespace {

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace

std::string applyClusterConfig(SpokeProfile& p, const v1::FetchResponse& resp) {
  std::map<std::string, std::string> applied(resp.cluster_config().begin(),
                                             resp.cluster_config().end());
  const auto& next = resp.cluster_config_next();
  const auto pending = next.find(p.ccStagedKey);
  // A staged key that left the pending set was committed or rolled back; a commit also raises
  // the version, which must not hide it.
  const bool unstaged = !p.ccStagedKey.empty() && pending == next.end();
  // A new value under the staged key is a stage of its own: the leader cleared every node's
  // acknowledgement of the key when it staged the value.
  const bool revalued =
      !p.ccStagedKey.empty() && pending != next.end() && pending->second != p.ccStagedValue;
  if (resp.cluster_config_version() != p.ccVersion || !p.ccStored) {
    // An answer without any configuration is stored too: the next one with the same version
    // changes nothing, so the staged key is kept and the parameters are not recomputed.
    p.ccApplied = applied;
    p.ccStored = true;
    p.ccVersion = resp.cluster_config_version();
    p.ccStagedKey.clear();
    applyClusterParams(p);
    logx::Debugf("sync[%s]: cluster-config version=%d values=%v", p.cluster, p.ccVersion,
                 MapText(p.ccApplied));
  }
  if (unstaged) {
    p.ccStagedKey.clear();
    p.ccApplied = applied;
    p.ccVersion = resp.cluster_config_version();
    logx::Infof("sync[%s]: cluster-config stage снят (commit/rollback)", p.cluster);
  }
  if (revalued) p.ccStagedKey.clear();
  if (p.ccStagedKey.empty() && !next.empty()) {
    // The smallest key first, so that every report of a run stages the same one.
    std::map<std::string, std::string> ordered(next.begin(), next.end());
    const auto& [key, value] = *ordered.begin();
    p.ccStagedKey = key;
    p.ccStagedValue = value;
    logx::Infof("sync[%s]: cluster-config stage %s=%s (ack на лидер)", p.cluster, key, value);
  }
  // Named in every report while it stays pending: the leader keeps acknowledgements in its own
  // store only, so one lost with a failed report, or never seen by a new leader, is given again,
  // and the change does not roll back for want of it. The leader writes only the first.
  return p.ccStagedKey;
}

bool stageObfs(const std::string& dir, const std::string& next) {
  if (auto have = pki::ReadFile(dir + "/obfs.next"); have && *have == next) return true;
  return writeProfileFile(dir, "obfs.next", next).has_value();
}

bool stagedObfsMatch(const std::string& dir, const std::string& current) {
  if (current.empty()) return false;
  auto have = pki::ReadFile(dir + "/obfs.next");
  return have && *have == current;
}

void applyStagedObfs(const std::string& dir) { (void)::unlink((dir + "/obfs.next").c_str()); }

dns::SplitDNS& splitDNSImpl() {
  static std::once_flag once;
  static std::unique_ptr<dns::SplitDNS> impl;
  std::call_once(once, [] { impl = dns::NewSplitDNS(base::HostRunner()); });
  return *impl;
}

base::Status applySplitDNS(const std::string& iface, const std::string& domain,
                           const std::string& server) {
  return splitDNSImpl().Apply(iface, domain, server);
}

base::Status removeSplitDNS(const std::string& iface, const std::string& domain) {
  return splitDNSImpl().Remove(iface, domain);
}

void syncSplitDNS(SpokeProfile& p, const std::string& domain, const std::string& server) {
  if (domain.empty() || server.empty()) return;
  // Held throughout: a teardown that runs meanwhile (a leave, the daemon's stop) would not see
  // a zone written after it.
  std::lock_guard state(p.stateMu);
  std::string zone, was;
  {
    std::lock_guard lock(ProfilesMu);
    if (p.appliedDisabled || p.removed || p.shutDown) return;
    zone = p.dnsZone;
    was = p.dnsServer;
  }
  const bool changed = zone != domain || was != server;
  const SpokeHostOps ops = HostOps();
  // The old zone goes first: its drop-in would outlive the profile, as the teardown removes
  // only the zone last recorded.
  if (!zone.empty() && zone != domain) {
    if (auto st = ops.removeSplitDNS(p.iface, zone); !st) {
      logx::Warnf("split-dns[%s]: %s: %v", p.cluster, zone, st.error().text());
    }
  }
  auto st = ops.applySplitDNS(p.iface, domain, server);
  if (!st && changed) logx::Warnf("split-dns[%s]: %v", p.cluster, st.error().text());
  if (st && changed) {
    logx::Infof("sync[%s]: split-DNS домен %s → %s (dns %s → %s)", p.cluster, zone, domain, was,
                server);
  }
  std::lock_guard lock(ProfilesMu);
  p.dnsZone = domain;
  p.dnsServer = server;
}

}  // namespace tarnvelle::agent
