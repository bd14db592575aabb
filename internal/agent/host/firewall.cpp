// Host firewall openings through the process-wide firewall manager, and their release keys.
#include <mutex>

#include "agent/host/host.h"
#include "base/exec.h"
#include "logx/logx.h"

namespace tarnvelle::agent::host {
namespace {

std::mutex g_fw_mu;  // guards g_fw; the manager itself serialises its openings
std::shared_ptr<firewall::Manager> g_fw;

std::shared_ptr<firewall::Manager> Manager() {
  std::lock_guard lock(g_fw_mu);
  return g_fw;
}

}  // namespace

void InitFirewall(const config::Set& cfg) {
  if (config::IsDarwin()) return;
  const std::string mode = config::Get(cfg, "TARNVELLE_UFW", "auto");
  std::shared_ptr<firewall::Manager> m = firewall::Manager::Detect(mode, base::HostRunner());
  std::lock_guard lock(g_fw_mu);
  g_fw = std::move(m);
}

void SetFirewallForTesting(std::unique_ptr<firewall::Manager> m) {
  std::lock_guard lock(g_fw_mu);
  g_fw = std::move(m);
}

bool FirewallReady() { return Manager() != nullptr; }

std::string FwAllow(int port, const std::string& proto) {
  auto m = Manager();
  if (!m || port <= 0) return "";
  if (auto st = m->Allow(port, proto); !st) {
    logx::Warnf("ufw: %v", st.error());
    return "";
  }
  return firewall::Key(port, proto);
}

std::string FwAllowOnIface(const std::string& iface, int port, const std::string& proto) {
  auto m = Manager();
  if (!m || port <= 0 || iface.empty()) return "";
  if (auto st = m->AllowOnIface(iface, port, proto); !st) {
    logx::Warnf("ufw: %v", st.error());
    return "";
  }
  return firewall::KeyOnIface(iface, port, proto);
}

void FwRelease(const std::string& key) {
  if (key.empty()) return;
  auto m = Manager();
  if (!m) return;
  auto [iface, port, proto] = firewall::SplitKeyOnIface(key);
  if (!iface.empty()) return m->RemoveOnIface(iface, port, proto);
  auto [p, pr] = firewall::SplitKey(key);
  m->Remove(p, pr);
}

int FwControlPort(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return static_cast<int>(Atoi(listen.substr(colon + 1)));
}

}  // namespace tarnvelle::agent::host
