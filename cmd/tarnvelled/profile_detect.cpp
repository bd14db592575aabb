// Node name and public address detection. Only reads the system; never fails.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "profile.h"

namespace tarnvelle::daemon {
namespace {

constexpr std::array<std::string_view, 13> kSkippedPrefixes = {
    "docker", "veth",   "br-",   "virbr", "tap", "dummy", "flannel",
    "cni",    "cilium", "weave", "vbox",  "lxc", "kube"};

// The address of a text in prefix notation or a bare address, as IPv4 when it is one (plain or
// IPv4-mapped); false for anything else.
bool IPv4Of(std::string_view text, in_addr* out) {
  std::string host(text.substr(0, text.find('/')));
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  std::memcpy(&out->s_addr, a6.s6_addr + 12, 4);
  return true;
}

bool GlobalUnicast(in_addr a) {
  uint32_t v = ntohl(a.s_addr);
  if (v == 0 || v == 0xffffffffu) return false;
  if ((v >> 24) == 127) return false;                   // loopback
  if ((v >> 28) == 0xe) return false;                   // multicast
  if ((v >> 16) == ((169u << 8) | 254u)) return false;  // link-local
  return true;
}

std::string Dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

std::string SystemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Connecting a UDP socket sends nothing; it only makes the system choose the source address.
std::string SystemDefaultRouteAddr() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    out = Dotted(local.sin_addr);
  }
  ::close(fd);
  return out;
}

std::vector<HostSource::Iface> SystemInterfaces() {
  std::vector<HostSource::Iface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    HostSource::Iface* ifc = nullptr;
    for (auto& e : out) {
      if (e.name == it->ifa_name) ifc = &e;
    }
    if (ifc == nullptr) {
      out.push_back({it->ifa_name,
                     (it->ifa_flags & IFF_LOOPBACK) != 0,
                     (it->ifa_flags & IFF_POINTOPOINT) != 0,
                     {}});
      ifc = &out.back();
    }
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    ifc->addrs.push_back(Dotted(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

HostSource HostSource::System() {
  return {SystemHostName, SystemDefaultRouteAddr, SystemInterfaces};
}

std::string SanitizeNodeName(std::string_view host) {
  std::string s = base::ToLower(host);
  if (auto dot = s.find('.'); dot != std::string::npos && dot > 0) s.resize(dot);
  std::string out;
  for (char c : s) {
    if (out.size() >= 63) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && !out.empty());
    if (keep) out += c;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string DetectNodeName(const HostSource& src) {
  return src.hostName ? SanitizeNodeName(src.hostName()) : "";
}

std::string FirstGlobalUnicast(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    in_addr v4;
    if (IPv4Of(a, &v4) && GlobalUnicast(v4)) return Dotted(v4);
  }
  return "";
}

std::string DetectPublicIP(const HostSource& src) {
  if (src.defaultRouteAddr) {
    if (auto ip = FirstGlobalUnicast({src.defaultRouteAddr()}); !ip.empty()) return ip;
  }
  if (!src.interfaces) return "";
  for (const auto& ifc : src.interfaces()) {
    if (ifc.loopback || ifc.pointToPoint) continue;
    bool skipped = false;
    for (auto prefix : kSkippedPrefixes) skipped = skipped || ifc.name.starts_with(prefix);
    if (skipped) continue;
    if (auto ip = FirstGlobalUnicast(ifc.addrs); !ip.empty()) return ip;
  }
  return "";
}

}  // namespace tarnvelle::daemon
