// The exit NAT and relay switches over the process-wide NAT manager.
#include <atomic>
#include <mutex>

#include "agent/host/host.h"
#include "base/exec.h"
#include "logx/logx.h"

namespace tarnvelle::agent::host {
namespace {

std::atomic<nat::Manager*> g_nat_override{nullptr};

}  // namespace

nat::Manager& ExitNATBackend() {
  if (nat::Manager* m = g_nat_override.load()) return *m;
  // Detected once, even when several tasks ask at the same time; kept for the process.
  static nat::Manager* detected = nat::Manager::Detect(base::HostRunner()).release();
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

}  // namespace tarnvelle::agent::host
