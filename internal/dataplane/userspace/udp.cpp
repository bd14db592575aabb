#include "dataplane/userspace/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "dataplane/userspace/packet.h"
#include "endpoint/endpoint.h"

namespace tarnvelle::userspace {
namespace {

constexpr int kSocketBuffer = 4 << 20;  // the namespaces' rmem_max; larger values are capped

Endpoint FromIP(const IP& ip, uint16_t port) {
  Endpoint e;
  e.sa.sin6_family = AF_INET6;
  e.sa.sin6_port = htons(port);
  if (ip.len == 4) {
    e.sa.sin6_addr.s6_addr[10] = 0xFF;
    e.sa.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&e.sa.sin6_addr.s6_addr[12], ip.b.data(), 4);
  } else {
    std::memcpy(e.sa.sin6_addr.s6_addr, ip.b.data(), 16);
  }
  return e;
}

}  // namespace

std::string Endpoint::Text() const {
  if (!Valid()) return "";
  const std::string port = std::to_string(ntohs(sa.sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr)) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin6_addr.s6_addr[12], buf, sizeof buf);
    return std::string(buf) + ":" + port;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &sa.sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + port;
}

bool Endpoint::operator==(const Endpoint& o) const {
  return sa.sin6_family == o.sa.sin6_family && sa.sin6_port == o.sa.sin6_port &&
         std::memcmp(&sa.sin6_addr, &o.sa.sin6_addr, sizeof sa.sin6_addr) == 0;
}

Endpoint Endpoint::FromSockaddr(const sockaddr* s, socklen_t len) {
  if (s->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(s);
    IP ip;
    ip.len = 4;
    std::memcpy(ip.b.data(), &v4->sin_addr, 4);
    return FromIP(ip, ntohs(v4->sin_port));
  }
  Endpoint e;
  if (s->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(&e.sa, s, sizeof e.sa);
    e.sa.sin6_flowinfo = 0;
  }
  return e;
}

base::Result<Endpoint> Endpoint::Resolve(std::string_view host_port) {
  auto [host, port] = endpoint::SplitHostPort(host_port);
  if (port <= 0 || port > 65535 || host.empty()) {
    return base::Failf("udp resolve {}: missing port in address", host_port);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto ip = ParseIP(host)) return FromIP(*ip, static_cast<uint16_t>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Failf("udp resolve {}: {}", host_port, gai_strerror(rc));
  }
  Endpoint e = FromSockaddr(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  e.sa.sin6_port = htons(static_cast<uint16_t>(port));
  return e;
}

EventFd::EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
EventFd::~EventFd() {
  if (fd_ >= 0) close(fd_);
}
void EventFd::Signal() {
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

void EventFd::Clear() {
  uint64_t v;
  (void)!read(fd_, &v, sizeof v);
}

base::Result<UdpSocket> UdpSocket::Listen(uint16_t port) {
  UdpSocket s;
  s.fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd_ >= 0) {
    const int off = 0;
    setsockopt(s.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int err = errno;
      s.Close();
      if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) {
        return base::Failf("listen udp :{}: {}", port, base::ErrnoText(err));
      }
    }
  }
  if (s.fd_ < 0) {
    s.family_ = AF_INET;
    s.fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd_ < 0) return base::Failf("listen udp :{}: {}", port, base::ErrnoText(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int err = errno;
      s.Close();
      return base::Failf("listen udp :{}: {}", port, base::ErrnoText(err));
    }
  }
  setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  const int on = 1;
  setsockopt(s.fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
  setsockopt(s.fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  return s;
}

UdpSocket::~UdpSocket() { Close(); }
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_), family_(o.family_) {
  no_gso_.store(o.no_gso_.load());
  o.fd_ = -1;
}
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    family_ = o.family_;
    no_gso_.store(o.no_gso_.load());
    o.fd_ = -1;
  }
  return *this;
}

void UdpSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

base::Status UdpSocket::Rebind(uint16_t port) {
  auto fresh = Listen(port);
  if (!fresh) return std::unexpected(fresh.error());
  if (fd_ < 0 || fresh->family_ != family_) {
    return base::Failf("listen udp :{}: другое семейство адресов", port);
  }
  // dup2 swaps what the number refers to in one step; the fresh socket's own number goes.
  if (::dup2(fresh->fd_, fd_) < 0)
    return base::Failf("listen udp :{}: {}", port, base::ErrnoText(errno));
  no_gso_.store(fresh->no_gso_.load());
  return base::Ok();
}

uint16_t UdpSocket::LocalPort() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

std::string UdpSocket::LocalAddr() const {
  return (family_ == AF_INET ? "0.0.0.0:" : "[::]:") + std::to_string(LocalPort());
}

namespace {

// The socket address of `to` in the socket's family; its length, 0 when it cannot be expressed.
socklen_t ToSockaddr(int family, const Endpoint& to, sockaddr_storage& out) {
  if (family == AF_INET) {
    if (!IN6_IS_ADDR_V4MAPPED(&to.sa.sin6_addr)) return 0;
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = to.sa.sin6_port;
    std::memcpy(&a->sin_addr, &to.sa.sin6_addr.s6_addr[12], 4);
    return sizeof(sockaddr_in);
  }
  std::memcpy(&out, &to.sa, sizeof to.sa);
  return sizeof to.sa;
}

}  // namespace

base::Status UdpSocket::SendTo(const Endpoint& to, wg::Bytes data) const {
  sockaddr_storage a{};
  const socklen_t len = ToSockaddr(family_, to, a);
  if (len == 0) return base::Fail("udp: no IPv6 on this host");
  const ssize_t n = sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
  if (n < 0) return base::Failf("udp send {}: {}", to.Text(), base::ErrnoText(errno));
  return base::Ok();
}

bool UdpSocket::SendSegments(const Endpoint& to, wg::Bytes data, size_t seg) const {
  if (no_gso_.load(std::memory_order_relaxed)) return false;
  sockaddr_storage a{};
  const socklen_t len = ToSockaddr(family_, to, a);
  if (len == 0) return false;
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = &a;
  m.msg_namelen = len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t size = static_cast<uint16_t>(seg);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  if (sendmsg(fd_, &m, 0) >= 0) return true;
  if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    no_gso_.store(true, std::memory_order_relaxed);
  }
  return false;
}

RecvBatch::RecvBatch() : bufs_(kBatch, std::vector<uint8_t>(65535)) {}

int RecvBatch::Recv(int fd) {
  for (int i = 0; i < kBatch; ++i) {
    iov_[i] = {bufs_[i].data(), bufs_[i].size()};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
    msgs_[i].msg_hdr.msg_control = control_[i].data();
    msgs_[i].msg_hdr.msg_controllen = control_[i].size();
    msgs_[i].msg_len = 0;
  }
  const int n = recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
  count_ = n < 0 ? 0 : n;
  return count_;
}

size_t RecvBatch::Segment(int i) const {
  auto* m = const_cast<msghdr*>(&msgs_[i].msg_hdr);
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), std::min<size_t>(sizeof seg, c->cmsg_len - CMSG_LEN(0)));
      return seg > 0 ? static_cast<size_t>(seg) : 0;
    }
  }
  return 0;
}

Endpoint RecvBatch::Source(int i) const {
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&addrs_[i]),
                                msgs_[i].msg_hdr.msg_namelen);
}

InboundQueue::InboundQueue() : slots_(kSlots) {}

bool InboundQueue::Push(wg::Bytes data, const Endpoint& src, bool from_hub) {
  std::lock_guard lock(mu_);
  if (count_ == kSlots || stopped_) return false;
  Item& it = slots_[(head_ + count_) % kSlots];
  it.len = std::min(data.size(), kSlotSize);
  std::memcpy(it.buf.data(), data.data(), it.len);
  it.src = src;
  it.from_hub = from_hub;
  ++count_;
  if (count_ == 1) cv_.notify_one();
  return true;
}

InboundQueue::Item* InboundQueue::Pop(const std::function<void()>& idle) {
  Item* it = nullptr;
  return PopBatch(std::span(&it, 1), idle) == 1 ? it : nullptr;
}

size_t InboundQueue::PopBatch(std::span<Item*> out, const std::function<void()>& idle) {
  if (out.empty()) return 0;
  std::unique_lock lock(mu_);
  head_ = (head_ + lent_) % kSlots;
  count_ -= lent_;
  lent_ = 0;
  if (count_ == 0 && !stopped_ && idle) {
    // The callback and a reader's own handling drive the same writer: it waits for a reader
    // that is handling, and no reader handles anything itself until it has returned.
    idling_ = true;
    cv_.wait(lock, [&] { return stopped_ || count_ > 0 || !inline_; });
    if (count_ == 0 && !stopped_) {
      lock.unlock();
      idle();
      lock.lock();
    }
    idling_ = false;
  }
  cv_.wait(lock, [&] { return stopped_ || (count_ > 0 && !inline_); });
  if (stopped_) return 0;
  lent_ = std::min(count_, out.size());
  for (size_t i = 0; i < lent_; ++i) out[i] = &slots_[(head_ + i) % kSlots];
  return lent_;
}

bool InboundQueue::HandleIfIdle(const std::function<void()>& handle) {
  {
    std::lock_guard lock(mu_);
    if (count_ > 0 || lent_ > 0 || inline_ || idling_ || stopped_) return false;
    inline_ = true;
  }
  handle();
  std::lock_guard lock(mu_);
  inline_ = false;
  // The consumer only waits here for datagrams queued meanwhile or to call its idle callback;
  // waking it for nothing would cost the reader a system call and another core a wake-up.
  if (count_ > 0 || idling_) cv_.notify_all();
  return true;
}

void InboundQueue::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

size_t InboundQueue::Size() {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tarnvelle::userspace
