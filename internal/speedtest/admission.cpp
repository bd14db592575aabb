#include "speedtest/admission.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace tarnvelle::speedtest {
namespace {

// The interface's name and whether it is a loopback device, asked through the responder's own
// socket so that the answer comes from the socket's network namespace; empty name when it is
// gone.
std::pair<std::string, bool> describe(int fd, int ifindex) {
  ifreq req{};
  req.ifr_ifindex = ifindex;
  if (::ioctl(fd, SIOCGIFNAME, &req) != 0) return {"", false};
  std::string name(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
  const bool loopback = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK) != 0;
  return {name, loopback};
}

bool inSubnets(const Admission& a, in_addr addr) {
  if (!a.Subnets) return false;
  for (const auto& cidr : a.Subnets()) {
    if (InPrefix(cidr, addr)) return true;
  }
  return false;
}

}  // namespace

bool InPrefix(std::string_view cidr, in_addr addr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string net_text(cidr.substr(0, slash));
  in_addr net{};
  if (::inet_pton(AF_INET, net_text.c_str(), &net) != 1) return false;
  const std::string_view bits_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || bits < 0 || bits > 32) {
    return false;
  }
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ntohl(addr.s_addr) & mask) == (ntohl(net.s_addr) & mask);
}

bool Admits(const Admission& a, int fd, const sockaddr_in& src, int ifindex) {
  if (ifindex <= 0) return false;
  const auto [name, loopback] = describe(fd, ifindex);
  if (name.empty()) return false;
  if (loopback) {
    return (ntohl(src.sin_addr.s_addr) >> 24) == 127 || inSubnets(a, src.sin_addr);
  }
  return a.IsTunnel && a.IsTunnel(name) && inSubnets(a, src.sin_addr);
}

}  // namespace tarnvelle::speedtest
