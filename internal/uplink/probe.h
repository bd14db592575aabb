// Reachability and uplink probes. `ProbeUDP` sends one datagram of random bytes and calls the
// endpoint unreachable only when the system reports it refused or unreachable (silence counts as
// reachable). `Probe` checks internet access by a TCP connection, bound to an interface when one
// is named, falling back to ICMP echo when the address carried no port.
//
// Both are stateless and safe from any number of tasks; each call owns its socket and blocks for
// at most its time-out (plus two echo waits in the ICMP fallback).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"

namespace tarnvelle::uplink {

inline constexpr int kDefaultPort = 443;
inline constexpr std::chrono::milliseconds kDefaultTimeout{3000};

struct ProbeResult {
  bool Reachable = false;
  std::string Err;  // empty when reachable
};

// `host` is a name or an address; an IPv6 literal may keep its brackets.
ProbeResult ProbeUDP(const std::string& host, int port, std::chrono::milliseconds timeout);

// "[host]:port" for an IPv6 literal without brackets, else "host:port".
std::string HostPort(std::string_view host, int port);

struct SplitAddr {
  std::string host;
  int port = 0;
  bool explicit_port = false;
};
// "host:port" (brackets around IPv6) or a bare host; fails on an empty address or a port
// outside 1..65535.
base::Result<SplitAddr> Split(std::string_view address);

struct ProbeOutcome {
  bool ok = false;
  std::string method;  // "tcp" or "icmp" when ok
};
ProbeOutcome Probe(const std::string& iface, const std::string& address,
                   std::chrono::milliseconds timeout);

}  // namespace tarnvelle::uplink
