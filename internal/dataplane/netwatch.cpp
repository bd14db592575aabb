#include "dataplane/netwatch.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnvelle::dataplane {
namespace {

int Subscribe(int protocol, uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<NetWatch> NetWatch::Open() {
  const int route = Subscribe(
      NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE);
  if (route < 0) return nullptr;
  const int nft = Subscribe(NETLINK_NETFILTER, 1u << (NFNLGRP_NFTABLES - 1));
  if (nft < 0) {
    ::close(route);
    return nullptr;
  }
  return std::unique_ptr<NetWatch>(new NetWatch(route, nft));
}

NetWatch::~NetWatch() {
  for (int fd : fds_) ::close(fd);
}

uint64_t NetWatch::Generation(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  for (int fd : fds_) gen_ += drain(fd);
  if (now - recheckedAt_ >= kRecheck) {
    ++gen_;
    recheckedAt_ = now;
  }
  return gen_;
}

uint64_t NetWatch::drain(int fd) {
  // Only the arrival matters, not the content: a short buffer truncates a datagram and the rest
  // of it is dropped, which is all the reading there is to do.
  uint64_t seen = 0;
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 || errno == ENOBUFS) {
      ++seen;
      continue;
    }
    if (errno == EINTR) continue;
    // Nothing pending; any other failure means the watch cannot tell, which counts as a change.
    if (errno != EAGAIN && errno != EWOULDBLOCK) ++seen;
    return seen;
  }
}

}  // namespace tarnvelle::dataplane
