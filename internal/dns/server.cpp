#include "dns/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "logx/logx.h"

namespace tarnvelle::dns {

base::Result<std::unique_ptr<Server>> Server::New(const std::string& address, int port) {
  auto fail = [&](int err) {
    return base::Failf("dns listen {}:{}: {}", address, port, base::ErrnoText(err));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    return fail(EINVAL);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  return std::unique_ptr<Server>(new Server(fd));
}

Server::~Server() {
  (void)Close();
  if (fd_ >= 0) ::close(fd_);
}

void Server::Serve(const base::Context&) {
  logx::Infof("dns: serve на %s:%d", Addr(), Port());
  for (;;) {
    std::shared_ptr<const Zone> zone;
    int fd;
    {
      std::lock_guard lock(mu_);
      if (!run_) return;
      zone = zone_;
      fd = fd_;
    }
    // `Close` shuts the socket down, which ends the wait at once; the bound is only a backstop.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) continue;
    {
      // Read again after the wait: a server closed meanwhile answers nothing more, and a query
      // gets the zone that was set while the loop waited.
      std::lock_guard lock(mu_);
      if (!run_) return;
      zone = zone_;
    }
    uint8_t buf[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const auto answer = Respond(*zone, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (answer.empty()) continue;
    if (::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_len) < 0)
      logx::Warnf("dns: write err=%v", base::ErrnoText(errno));
  }
}

void Server::SetZone(Zone zone) {
  std::lock_guard lock(mu_);
  zone_ = std::make_shared<const Zone>(std::move(zone));
}

base::Status Server::Close() {
  std::lock_guard lock(mu_);
  if (!run_) return base::Ok();
  run_ = false;
  // Wakes the serving task at once; the descriptor itself is given back by the destructor, after
  // the owner has waited for that task, so its number cannot be reused under the loop.
  if (fd_ >= 0 && ::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
    return base::Failf("dns close: {}", base::ErrnoText(errno));
  return base::Ok();
}

std::string Server::Addr() {
  std::lock_guard lock(mu_);
  if (fd_ < 0 || !run_) return "";
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

int Server::Port() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace tarnvelle::dns
