// NAT and forwarding for exits and relays: IPv4 forwarding, the masquerade rule for the uplink,
// forward accepts for the tunnels, and the alternative data-port redirect.
//
// Traffic from the uplink into a tunnel is forwarded only when it belongs to a connection: the
// uplink's accept is narrowed to established and related packets, and a new connection from the
// uplink into an exit tunnel is dropped (the forward chain's policy is accept, so narrowing alone
// would block nothing). The uplink is the device of the default route, looked up when an exit or
// relay is switched on and when `RefreshUplink` is called (switching on an interface that is on
// already looks at nothing, so the callers refresh when the host's network changed); without one
// an exit cannot be switched on.
// Every rule carries the daemon's tag and is removed by it.
//
// Thread safety: every `Manager` operation holds its mutex throughout, including the commands;
// the back end holds its own inside (lock order: manager, then back end).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exec.h"

namespace tarnvelle::nat {

// The nft table (family ip) that holds the alternative data-port redirect, and nothing else.
inline constexpr std::string_view kAltPortTable = "qz_altport";

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Status Disable() = 0;
  virtual base::Status DisableIface(const std::string& iface) = 0;
  virtual base::Status DisableRelay(const std::string& iface) = 0;
  virtual base::Status Enable(const std::string& iface) = 0;
  virtual std::string Name() const = 0;
  virtual base::Status Relay(const std::string& iface) = 0;
  // Moves the uplink rules when the default route now leaves by another device.
  virtual base::Status RefreshUplink() = 0;
};

// The back end that writes forward accepts with `nft` ("nft") or `iptables` ("iptables"); the
// masquerade rule is written with `nft` by both, so without the program no exit can be switched
// on (relays need none).
std::unique_ptr<Backend> NewBackend(base::Runner& runner, bool iptables);

class Manager {
 public:
  // Picks `iptables` when installed, else `nft`, else no back end (exits cannot be switched on).
  static std::unique_ptr<Manager> Detect(base::Runner& runner);
  Manager(base::Runner& runner, std::unique_ptr<Backend> backend);

  base::Status Enable(const std::string& iface);
  base::Status Disable(const std::string& iface);
  base::Status EnableRelay(const std::string& iface);
  base::Status DisableRelay(const std::string& iface);
  bool Enabled(const std::string& iface);
  // Moves the rules of every exit and relay to the device of the default route when it is
  // another now; one reading of the route, and no change, while it is not.
  base::Status RefreshUplink();
  // The device of the first default route not beginning with "tarnvelle"; empty when none.
  std::string PhysIface();
  std::string BackendName();

  // Lets the data plane be reached on `alt` as well as `listen` (UDP); nothing unless both are
  // ports and differ.
  base::Status EnableAltPortRedirect(int alt, int listen);
  void DisableAltPortRedirect();

 private:
  void RecordForwarding();
  void ReleaseForwarding();

  base::Runner& run_;
  std::unique_ptr<Backend> backend_;
  std::mutex mu_;  // guards everything below
  bool warned_ = false;
  std::set<std::string> active_;
  std::set<std::string> relay_;
  int forward_users_ = 0;
  std::string forward_orig_;
};

}  // namespace tarnvelle::nat
