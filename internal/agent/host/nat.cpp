// The exit NAT and relay switches over the process-wide NAT manager.
#include <atomic>
#include <map>
#include <mutex>

#include "agent/host/host.h"
#include "base/exec.h"
#include "logx/logx.h"

namespace tarnvelle::agent::host {
namespace {

std::atomic<nat::Manager*> g_nat_override{nullptr};
std::atomic<nat::Manager*> g_nat_detected{nullptr};  // set once the host's was detected

std::mutex g_failure_mu;                              // guards g_enable_failure
std::map<std::string, std::string> g_enable_failure;  // interface → why NAT is not on there

// Records why NAT could not be switched on for `iface`, or that nothing keeps it off (an empty
// cause); true when a cause is new. NAT is asked for again on every pass: a cause that stands is
// warned about once, and again only when it changes or NAT was on or off in between.
bool NoteEnableFailure(const std::string& iface, const std::string& cause) {
  std::lock_guard lock(g_failure_mu);
  if (cause.empty()) {
    g_enable_failure.erase(iface);
    return false;
  }
  std::string& last = g_enable_failure[iface];
  if (last == cause) return false;
  last = cause;
  return true;
}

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
    NoteEnableFailure(iface, "");
    if (auto st = m.Disable(iface); !st) logx::Warnf("exit-node: %v", st.error());
    return false;
  }
  if (auto st = m.Enable(iface); !st) {
    if (NoteEnableFailure(iface, st.error().text())) logx::Warnf("%v", st.error());
    return false;
  }
  NoteEnableFailure(iface, "");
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
