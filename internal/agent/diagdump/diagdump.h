// Interface diagnostics of a node's own tunnels, as JSON-ready maps for the local method
// "show_diag": one interface as every available source sees it at once (the data plane's own
// view, a userspace WireGuard's control socket, the kernel module over generic netlink, the
// throughput tracker), so that a difference between the sources shows side by side; and the
// reachability of the known hubs' data-plane endpoints from outside the tunnel.
//
// No map carries a private, preshared or header-protection key. Empty lists are empty JSON lists.
// The functions keep no state and run on the caller's task; any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataplane/datapath.h"
#include "dataplane/netlink/genl.h"
#include "rate/rate.h"

namespace tarnvelle::agent::diagdump {

using Json = nlohmann::json;

// The directory of the userspace WireGuard control sockets.
inline constexpr std::string_view kUapiDir = "/var/run/wireguard";

// Where the dumps look. The defaults are the host's own.
struct Sources {
  std::string UapiDir = std::string(kUapiDir);
  // How the kernel module's family is reached; the kernel's generic netlink when unset.
  dataplane::netlink::ConnFactory Netlink;
  // The throughput tracker; the process-wide one when null.
  const rate::Tracker* Rates = nullptr;
  // Unix seconds; the system clock when unset.
  std::function<int64_t()> Now;
};

// {"netlink", "backend", "ts", "uapi", "rates", "current_state"} of `iface` and its data plane.
// Fails with "нет data-plane" without one, and with "current_state: %w" when the data plane
// cannot report within 5 s (the other parts are then dropped).
base::Result<Json> DiagIfaceDumps(std::string_view iface, dataplane::Datapath* dp,
                                  const Sources& src = {});

// The interface through its control socket "<dir>/<iface>.sock", in either dialect the reader
// speaks: {"public_key", "listen_port", "fwmark", "protocol", "peers"}; null on any failure. Keys
// sent in hex are shown in Base64; a server that names no key of its own (wireguard-go) gets the
// one of the private key it sends, which goes no further.
Json UapiDump(std::string_view iface, std::string_view dir = kUapiDir);

// The data plane's interface as the "amneziawg" module's family reports it: {"ifname",
// "public_key", "listen_port", "fwmark", "peers"}; null on any failure, so an interface of
// another module gives null.
Json NetlinkDump(const dataplane::Datapath& dp, const dataplane::netlink::ConnFactory& conns = {});

// One known hub as the profile's snapshot has it.
struct Hub {
  std::string Name;
  std::string DataplaneEp;  // "host:port"
};

// {"hubs": [{"name", "addr", "port", "reachable", "rtt_ms", "error"}], "ts"}: the UDP probe of
// each hub whose data-plane endpoint has a host and a port from 1 to 65535, one after another,
// each waiting up to `timeout` (silence counts as reachable). Never fails.
Json ProbeHubs(const std::vector<Hub>& hubs,
               std::chrono::milliseconds timeout = std::chrono::seconds(3),
               const std::function<int64_t()>& now = {});

}  // namespace tarnvelle::agent::diagdump
