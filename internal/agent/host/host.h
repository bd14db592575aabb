// Small process-wide services that the spoke side, the hub agent and the server profiles share:
// the exit NAT and relay switches over the one NAT manager, host firewall openings with the keys
// that release them, the node name file, a start-up warning about split DNS and the number
// parsers of the agent's settings.
//
// The NAT manager is detected on first use and kept for the process; the firewall manager is
// chosen once at daemon start by `InitFirewall`. Both managers serialise their own operations, so
// every function here is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "dataplane/nat/nat.h"
#include "firewall/firewall.h"

namespace tarnvelle::agent::host {

// ---- exit NAT and relay ----

// The process-wide NAT manager, detected on the host on the first call (iptables, else nft, else
// a manager without a back end on which enabling fails).
nat::Manager& ExitNATBackend();
// Test seam: the manager the functions below use from now on; null goes back to the host's.
void SetExitNATBackendForTesting(nat::Manager* m);

// Switches masquerading for `iface` on (`exit`) or off. True only when it is on now; an empty
// interface does nothing and gives false.
bool ExitNAT(const std::string& iface, bool exit);
// Lets `iface` forward between tunnels; an empty interface does nothing.
base::Status RelayForward(const std::string& iface);
// Takes relay forwarding of `iface` away again.
void RelayOff(const std::string& iface);
// Moves the exit and relay rules to the host's uplink when the default route left by another
// device; a reading of the route while it did not, nothing before the first switch.
base::Status RefreshNATUplink();

// ---- host firewall ----

// Chooses the firewall manager for the mode of TARNVELLE_UFW (environment, then `cfg`, default
// "auto"). Nothing on macOS. Called once at daemon start.
void InitFirewall(const config::Set& cfg);
// Test seam: replaces the manager (null: none).
void SetFirewallForTesting(std::unique_ptr<firewall::Manager> m);
// Whether a manager was chosen.
bool FirewallReady();

// Opens `port`/`proto` on every interface and answers the key that releases it; the empty key
// when nothing could be opened (no manager, a port of 0 or less, a failing ufw: logged).
std::string FwAllow(int port, const std::string& proto);
// The same on one interface; the empty key also for an empty interface.
std::string FwAllowOnIface(const std::string& iface, int port, const std::string& proto);
// Releases what a key opened; the empty key does nothing.
void FwRelease(const std::string& key);
// The port of a listen address: the number after its last ":", 0 without one.
int FwControlPort(std::string_view listen);

// ---- files ----

// The whole content of "node.name" in `dir`, unchanged; empty when it cannot be read.
std::string LoadNodeName(const std::string& dir);
// Warns once per process when the data directory holds a spoke profile and resolvectl is
// missing: the cluster's zone cannot reach the spoke's resolver then.
void WarnIfResolvectlMissing(const std::string& dataDir);

// ---- numbers ----

// A decimal integer with an optional sign read from the start of `s`, stopping at the first
// character that cannot continue it; 0 when `s` does not begin with a number.
int64_t Atoi(std::string_view s);
// The environment variable as a strict decimal integer when greater than 0; otherwise 0 (an
// unset or empty variable silently, any other value with an info line).
int64_t EnvInt(std::string_view key);
// The environment variable as a strict decimal integer, 0 for 0 and below; `def` when unset or
// empty, and (with an info line) for any text that is no integer.
int64_t EnvIntDefZero(std::string_view key, int64_t def);
// `subnet` unchanged when it has a "/", else followed by "/32".
std::string SubnetHost(std::string_view subnet);
// A non-negative decimal number without sign or exponent; at most six fraction digits are read
// and the rest of the text after them is ignored.
std::optional<double> ParseFloatSimple(std::string_view s);

}  // namespace tarnvelle::agent::host
