#include "uplink/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "ping/ping.h"

namespace tarnvelle::uplink {
namespace {

bool IsUnreachable(std::string_view text) {
  const std::string lower = base::ToLower(text);
  for (const char* needle : {"connection refused", "refused", "unreachable",
                             "network is unreachable", "host unreachable", "no route", "icmp"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The first address of host and port, numeric or by name.
base::Result<addrinfo*> Resolve(const std::string& host, int port, int socktype) {
  addrinfo hints{};
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  return res;
}

}  // namespace

std::string HostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

ProbeResult ProbeUDP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // An endpoint's host keeps the brackets of an IPv6 literal, which the lookup does not take.
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  auto ai = Resolve(std::string(bare), port, SOCK_DGRAM);
  if (!ai) return {false, fmt::format("dial udp {}: {}", HostPort(host, port), ai.error().text())};
  Fd s{::socket((*ai)->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const int rc = s.fd < 0 ? -1 : ::connect(s.fd, (*ai)->ai_addr, (*ai)->ai_addrlen);
  ::freeaddrinfo(*ai);
  if (rc != 0)
    return {false, fmt::format("dial udp {}: {}", HostPort(host, port), base::ErrnoText(errno))};
  uint8_t junk[16];
  RAND_bytes(junk, sizeof junk);
  if (::send(s.fd, junk, sizeof junk, 0) != static_cast<ssize_t>(sizeof junk))
    return {false, fmt::format("write: {}", base::ErrnoText(errno))};
  pollfd p{s.fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0))) != 1)
    return {true, ""};
  uint8_t buf[64];
  if (::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT) < 0) {
    const std::string text =
        fmt::format("read udp {}: {}", HostPort(host, port), base::ErrnoText(errno));
    if (IsUnreachable(text)) return {false, text};
  }
  return {true, ""};
}

base::Result<SplitAddr> Split(std::string_view address) {
  const std::string_view a = base::TrimSpace(address);
  if (a.empty()) return base::Fail("uplink: пустой адрес пробы");
  std::string_view host, port;
  bool split = false;
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':') {
      host = a.substr(1, close - 1);
      port = a.substr(close + 2);
      split = true;
    }
  } else if (const size_t colon = a.rfind(':');
             colon != std::string_view::npos && a.find(':') == colon) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    split = true;
  }
  if (split) {
    int p = 0;
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) p = std::stoi(std::string(port));
    if (!digits || p < 1 || p > 65535)
      return base::Failf("uplink: неверный порт в {}", base::Quote(a));
    return SplitAddr{std::string(host), p, true};
  }
  std::string_view h = a;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return SplitAddr{std::string(h), 0, false};
}

namespace {

// Connects within the time-out, bound to `iface` when it is named.
bool DialTCP(const std::string& iface, const std::string& host, int port,
             std::chrono::milliseconds timeout) {
  auto ai = Resolve(host, port, SOCK_STREAM);
  if (!ai) return false;
  Fd s{::socket((*ai)->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  bool ok = s.fd >= 0;
  if (ok && !iface.empty())
    ok = ::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(),
                      static_cast<socklen_t>(iface.size())) == 0;
  if (ok && ::connect(s.fd, (*ai)->ai_addr, (*ai)->ai_addrlen) != 0) {
    ok = errno == EINPROGRESS;
    pollfd p{s.fd, POLLOUT, 0};
    ok = ok && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    int err = 0;
    socklen_t len = sizeof err;
    ok = ok && ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::freeaddrinfo(*ai);
  return ok;
}

// The IPv4 address of a host for the echo fallback.
std::string IPv4Of(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char text[NI_MAXHOST] = {};
  ::getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  return text;
}

}  // namespace

ProbeOutcome Probe(const std::string& iface, const std::string& address,
                   std::chrono::milliseconds timeout) {
  auto split = Split(address);
  if (!split || split->host.empty()) return {};
  if (timeout.count() <= 0) timeout = kDefaultTimeout;
  const int port = split->port ? split->port : kDefaultPort;
  if (DialTCP(iface, split->host, port, timeout)) return {true, "tcp"};
  if (split->explicit_port) return {};
  // The echo fallback is not bound to the interface.
  const std::string addr = IPv4Of(split->host);
  if (addr.empty()) return {};
  const int wait = std::max<int>(1, static_cast<int>(timeout.count() / 1000));
  auto res = ping::Run(iface, addr, 2, wait);
  if (res && res->Received > 0) return {true, "icmp"};
  return {};
}

}  // namespace tarnvelle::uplink
