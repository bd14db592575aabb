#include "agent/host/host.h"
#include "hubagent/hubagent.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent {

std::shared_ptr<dataplane::Datapath> State::Dp(const std::string& iface) const {
  std::lock_guard lock(mu_);
  auto it = dps_.find(iface);
  return it == dps_.end() ? nullptr : it->second;
}

bool State::SetDP(const std::string& iface, std::shared_ptr<dataplane::Datapath> dp) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  dps_[iface] = std::move(dp);
  return true;
}

std::vector<std::string> State::Ifaces() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, dp] : dps_) out.push_back(name);
  return out;
}

std::map<std::string, std::shared_ptr<dataplane::Datapath>> State::All() const {
  std::lock_guard lock(mu_);
  return dps_;
}

std::string State::Etag(const std::string& iface) const {
  std::lock_guard lock(mu_);
  auto it = etags_.find(iface);
  return it == etags_.end() ? "" : it->second;
}

void State::SetEtag(const std::string& iface, const std::string& etag) {
  std::lock_guard lock(mu_);
  etags_[iface] = etag;
}

State::HostState State::Host(const std::string& iface) const {
  std::lock_guard lock(mu_);
  auto it = host_.find(iface);
  return it == host_.end() ? HostState{} : it->second;
}

void State::SetHost(const std::string& iface, HostState h) {
  std::lock_guard lock(mu_);
  host_[iface] = std::move(h);
}

void State::SetChain(std::shared_ptr<ChainEngine> c) {
  std::lock_guard lock(mu_);
  chain_ = std::move(c);
}

std::shared_ptr<ChainEngine> State::Chain() const {
  std::lock_guard lock(mu_);
  return chain_;
}

void State::SetLegPub(std::string k) {
  std::lock_guard lock(mu_);
  legPub_ = std::move(k);
}

std::string State::LegPub() const {
  std::lock_guard lock(mu_);
  return legPub_;
}

void State::SwitchNAT(const std::string& iface, const std::function<void()>& on) {
  std::lock_guard sw(switchMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    switched_.insert(iface);
  }
  on();
}

void State::CloseAll() {
  std::shared_ptr<ChainEngine> chain;
  std::map<std::string, std::shared_ptr<dataplane::Datapath>> dps;
  std::set<std::string> switched;
  {
    // Taken out whole, so that a task still running finds nothing, and the back ends are
    // called without the lock.
    std::lock_guard lock(mu_);
    closed_ = true;
    chain.swap(chain_);
    dps.swap(dps_);
    switched.swap(switched_);
    etags_.clear();
    host_.clear();
  }
  if (chain) {
    if (auto st = chain->Close(); !st) logx::Warnf("hub-agent: close chain engine: %v", st.error());
  }
  for (const auto& [iface, dp] : dps) switched.insert(iface);
  {
    // After a switch still under way, which may have come before the close took `switched_`.
    std::lock_guard sw(switchMu_);
    for (const auto& iface : switched) {
      agent::host::ExitNAT(iface, false);
      agent::host::RelayOff(iface);
    }
  }
  for (const auto& [iface, dp] : dps) {
    if (auto st = dp->Close(); !st) logx::Warnf("hub-agent: close dp %s: %v", iface, st.error());
  }
}

}  // namespace tarnvelle::hubagent
