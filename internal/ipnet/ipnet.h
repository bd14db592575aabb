// Arithmetic on IPv4 prefixes in CIDR notation: the host range of a cluster subnet, overlap of two
// subnets, the union of a list of prefixes and a prefix minus other prefixes.
//
// Every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::ipnet {

// A subnet with its usable host range; addresses in dotted decimal.
struct Subnet {
  std::string Network;    // network address
  int Prefix = 0;         // prefix length
  std::string FirstHost;  // network address + 1
  std::string LastHost;   // broadcast address - 1
  int64_t Hosts = 0;      // 2^(32-prefix) - 2
};

// Parses an IPv4 prefix such as "10.99.0.0/24"; host bits are cleared, so "10.99.0.77/24" gives
// the same subnet. Fails for syntax errors, IPv6 prefixes and prefixes longer than /30, which
// leave no host addresses.
base::Result<Subnet> Parse(std::string_view cidr);

// Whether the host ranges of `a` and `b` share an address.
bool Overlaps(const Subnet& a, const Subnet& b);

// The smallest ascending list of prefixes that covers exactly the union of `list`. Entries are
// trimmed and empty ones skipped; the first entry that does not parse fails the call.
base::Result<std::vector<std::string>> Merge(const std::vector<std::string>& list);

// The smallest ascending list of prefixes that covers `super` minus every prefix of `cuts`
// (trimmed, empty ones skipped). An empty result is no error.
base::Result<std::vector<std::string>> Complement(std::string_view super,
                                                  const std::vector<std::string>& cuts);

// The canonical text "a.b.c.d/n" of an IPv4 prefix with its host bits cleared; a bare address is
// its /32. Nothing else passes (a keyword such as "default", an option, a blank, a second word):
// routes and networks from the hub reach `ip` and `nft` only in this form.
base::Result<std::string> CanonicalPrefix(std::string_view text);

// Whether `text` names a default route: an IPv4 or IPv6 prefix of length 0, whatever its address
// bits say. "10.99.0.0/0" is one as much as "0.0.0.0/0": the route operations canonicalise their
// argument, and `ip route replace 10.99.0.0/0` replaces the host's default route.
bool IsDefaultRoute(std::string_view text);

// Dotted decimal text of a 32-bit IPv4 address.
std::string FormatIPv4(uint32_t addr);

// Parses strict dotted decimal IPv4 text (four octets, no leading zeros, nothing else).
bool ParseIPv4(std::string_view text, uint32_t* addr);

}  // namespace tarnvelle::ipnet
