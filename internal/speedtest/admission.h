// Which datagrams the speed-test responder answers. A test makes the responder stream at up to
// 1 Gbit/s for 15 s to the source of one small datagram, so it answers only what came through one
// of this node's tunnels from an address of one of its clusters, or what a process of this host
// sent over loopback; a forged source from any other interface gets no answer at all.
//
// The tests are the caller's: the daemon knows its tunnel interfaces and cluster subnets and may
// change them at any time, so both are asked again for every request. They are called on the
// responder's task and must not block.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvelle::speedtest {

struct Admission {
  // Whether `ifname` is one of this node's tunnel interfaces. Unset: none is.
  std::function<bool(std::string_view ifname)> IsTunnel;
  // The cluster subnets of this node, such as "10.99.0.0/24"; entries that do not parse as an
  // IPv4 prefix are skipped. Unset: none.
  std::function<std::vector<std::string>()> Subnets;
};

// Whether a datagram from `src` that arrived on interface `ifindex` may be answered: arrived on a
// tunnel interface from a cluster subnet, or on loopback from a loopback address or a cluster
// subnet. An unknown arrival interface (0) is never admitted. `fd` is the socket the datagram
// came on: the interface is looked up in its network namespace.
bool Admits(const Admission& a, int fd, const sockaddr_in& src, int ifindex);

// Whether the IPv4 address `addr` (network order) lies in the prefix `cidr`.
bool InPrefix(std::string_view cidr, in_addr addr);

}  // namespace tarnvelle::speedtest
