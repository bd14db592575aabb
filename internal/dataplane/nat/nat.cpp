#include "dataplane/nat/nat.h"

#include <fmt/format.h>

#include "base/text.h"
#include "dataplane/hostcmd.h"
#include "dataplane/hosttag.h"
#include "ipnet/hostvalue.h"
#include "logx/logx.h"

namespace tarnvelle::nat {
namespace {

using dataplane::kIptablesTool;
using dataplane::kNftTool;
using dataplane::kSysctlTool;
using dataplane::RunTool;

// Serialises the alternative-port table of all server profiles.
std::mutex g_redirect_mu;

base::Status CheckIface(const std::string& iface) {
  if (ipnet::ValidIfaceName(iface)) return base::Ok();
  return base::Failf("недопустимое имя интерфейса {}", base::Quote(iface));
}

}  // namespace

std::unique_ptr<Manager> Manager::Detect(base::Runner& runner) {
  if (runner.Find(kIptablesTool.name, kIptablesTool.dirs)) {
    const auto v = RunTool(runner, kIptablesTool, {"-V"});
    const std::string version(base::TrimSpace(v.out));
    logx::Infof("nat: бэкенд iptables (%s)", version.empty() ? "?" : version);
    return std::make_unique<Manager>(runner, NewBackend(runner, true));
  }
  if (runner.Find(kNftTool.name, kNftTool.dirs)) {
    logx::Infof("nat: бэкенд nftables (nft)");
    return std::make_unique<Manager>(runner, NewBackend(runner, false));
  }
  logx::Warnf("nat: iptables/nft не найдены — exit-node недоступен (NAT не применяется)");
  return std::make_unique<Manager>(runner, nullptr);
}

Manager::Manager(base::Runner& runner, std::unique_ptr<Backend> backend)
    : run_(runner), backend_(std::move(backend)) {}

void Manager::RecordForwarding() {
  if (forward_users_ != 0) return;
  forward_orig_ =
      std::string(base::TrimSpace(RunTool(run_, kSysctlTool, {"-n", "net.ipv4.ip_forward"}).out));
}

void Manager::ReleaseForwarding() {
  if (forward_users_ <= 0) return;
  if (--forward_users_ == 0 && forward_orig_ == "0")
    RunTool(run_, kSysctlTool, {"-w", "net.ipv4.ip_forward=0"});
}

base::Status Manager::Enable(const std::string& iface) {
  std::lock_guard lock(mu_);
  if (!backend_) {
    if (!warned_)
      logx::Warnf("exit-node: NAT недоступен (нет iptables/nft) — включить exit-node нельзя");
    warned_ = true;
    return base::Fail("exit-node: NAT недоступен (нет iptables/nft)");
  }
  if (active_.contains(iface)) return base::Ok();
  if (auto ok = CheckIface(iface); !ok) return base::Fail(ok.error().Wrap("exit-node"));
  RecordForwarding();
  if (auto st = backend_->Enable(iface); !st) return base::Fail(st.error().Wrap("exit-node"));
  ++forward_users_;
  active_.insert(iface);
  return base::Ok();
}

base::Status Manager::Disable(const std::string& iface) {
  std::lock_guard lock(mu_);
  if (!backend_ || !active_.contains(iface)) return base::Ok();
  active_.erase(iface);
  // Told also while the interface stays a relay: the back end keeps the tunnel's rules for the
  // relay, and an exit it still counted would keep them after the relay ended.
  if (auto st = backend_->DisableIface(iface); !st) return st;
  if (active_.empty())
    if (auto st = backend_->Disable(); !st) return st;
  ReleaseForwarding();
  return base::Ok();
}

base::Status Manager::EnableRelay(const std::string& iface) {
  std::lock_guard lock(mu_);
  if (!backend_) return base::Fail("relay: NAT недоступен (нет iptables/nft)");
  if (relay_.contains(iface)) return base::Ok();
  if (auto ok = CheckIface(iface); !ok) return base::Fail(ok.error().Wrap("relay"));
  RecordForwarding();
  if (auto st = backend_->Relay(iface); !st) return base::Fail(st.error().Wrap("relay"));
  ++forward_users_;
  relay_.insert(iface);
  return base::Ok();
}

base::Status Manager::DisableRelay(const std::string& iface) {
  std::lock_guard lock(mu_);
  if (!backend_ || !relay_.contains(iface)) return base::Ok();
  relay_.erase(iface);
  // The same the other way round: the back end keeps the tunnel's rules while it is an exit.
  if (auto st = backend_->DisableRelay(iface); !st) return st;
  ReleaseForwarding();
  return base::Ok();
}

bool Manager::Enabled(const std::string& iface) {
  std::lock_guard lock(mu_);
  return active_.contains(iface);
}

base::Status Manager::RefreshUplink() {
  std::lock_guard lock(mu_);
  // A relay alone has rules that name the uplink as well: its drop of new connections from it.
  if (!backend_ || (active_.empty() && relay_.empty())) return base::Ok();
  if (auto st = backend_->RefreshUplink(); !st)
    return base::Fail(st.error().Wrap(active_.empty() ? "relay" : "exit-node"));
  return base::Ok();
}

std::string Manager::PhysIface() { return dataplane::DefaultPhysIface(run_); }

std::string Manager::BackendName() {
  std::lock_guard lock(mu_);
  return backend_ ? backend_->Name() : "";
}

base::Status Manager::EnableAltPortRedirect(int alt, int listen) {
  if (alt <= 0 || listen <= 0 || alt == listen) return base::Ok();
  if (alt > 65535 || listen > 65535)
    return base::Failf("nat: неверный порт {} или {}", alt, listen);
  std::lock_guard lock(g_redirect_mu);
  // Made afresh, so a table of an earlier run does not keep an old redirect.
  for (std::string expr :
       {fmt::format("add table ip {}", kAltPortTable),
        fmt::format("delete table ip {}", kAltPortTable),
        fmt::format("add table ip {}", kAltPortTable),
        fmt::format(
            "add chain ip {} PREROUTING {{ type nat hook prerouting priority dstnat; policy "
            "accept; }}",
            kAltPortTable),
        fmt::format("add rule ip {} PREROUTING udp dport {} redirect to :{} comment \"{}\"",
                    kAltPortTable, alt, listen, dataplane::kHostRuleTag)})
    RunTool(run_, kNftTool, {std::move(expr)});
  logx::Infof("nat: data-plane принимается и на udp/%d (redirect → %d)", alt, listen);
  return base::Ok();
}

void Manager::DisableAltPortRedirect() {
  std::lock_guard lock(g_redirect_mu);
  RunTool(run_, kNftTool, {fmt::format("delete table ip {}", kAltPortTable)});
}

}  // namespace tarnvelle::nat
