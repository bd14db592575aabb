// The exit NAT and relay switches over the process-wide NAT manager.
#include <atomic>
#include <mutex>

#include "agent/host/host.h"
#include "base/exec.h"
#include "logx/logx.h"

namespace tarnvelle::agent::host {
namespace {

std::atomic<nat::Manager*> g_nat_override{nullptr};
std::atomic<nat::Manager*> g_nat_detected{nullptr};  // set once the host's was detected

}  // namespace

nat::Manager& ExitNATBackend() {
  if (nat::Manager* m = g_nat_override.load()) return *m;
  // Detected once, even when several tasks ask at the same time; kept for the process.
  static nat::Manager* detected = [] {
    nat::Manager* m = nat::Manager::Detect(base::HostRunner()).release();
    g_nat_detected.store(m);
    return m;
  }();
  return *detected;
}

void SetExitNATBackendForTesting(nat::Manager* m) { g_nat_override.store(m); }

bool ExitNAT(const std::string& iface, bool exit) {
  if (iface.empty()) return false;
  nat::Manager& m = ExitNATBackend();
  if (!exit) {
    if (auto st = m.Disable(iface); !st) logx::Warnf("exit-node: %v", st.error());
    return false;
  }
  if (auto st = m.Enable(iface); !st) {
    logx::Warnf("%v", st.error());
    return false;
  }
  return true;
}

base::Status RelayForward(const std::string& iface) {
  if (iface.empty()) return base::Ok();
  return ExitNATBackend().EnableRelay(iface);
}

void RelayOff(const std::string& iface) {
  if (iface.empty()) return;
  if (auto st = ExitNATBackend().DisableRelay(iface); !st) logx::Warnf("relay: %v", st.error());
}

base::Status RefreshNATUplink() {
  nat::Manager* m = g_nat_override.load();
  if (!m) m = g_nat_detected.load();
  // Nothing was switched on in this process yet, so no rule names an uplink.
  if (!m) return base::Ok();
  return m->RefreshUplink();
}

}  // namespace tarnvelle::agent::host
