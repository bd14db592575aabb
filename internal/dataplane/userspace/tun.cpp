#include "dataplane/userspace/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/exec.h"
#include "base/text.h"
#include "dataplane/userspace/wg/constants.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

constexpr const char* kTunPath = "/dev/net/tun";
constexpr const char* kIP = "/usr/sbin/ip";
constexpr int kPathMTU = 1500;
constexpr int kOuterHeaders = 40 + 8;  // IPv6 and UDP: the larger of the two outer framings

}  // namespace

int TunMTU(size_t prefix_len) {
  const int room =
      kPathMTU - kOuterHeaders - static_cast<int>(wg::KeepaliveSize) - static_cast<int>(prefix_len);
  // Sealed payloads are padded to a multiple of 16, so only such sizes fill the room exactly.
  return room / static_cast<int>(wg::PaddingMultiple) * static_cast<int>(wg::PaddingMultiple);
}

bool WaitReadable(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

base::Result<std::unique_ptr<Tun>> Tun::Open(std::string_view name) {
  const std::string n = name.empty() ? std::string(kDefaultTunName) : std::string(name);
  const int fd = open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return base::Failf("tun: open {}: {} (нужен root/CAP_NET_ADMIN)", kTunPath,
                       base::ErrnoText(errno));
  }
  if (n.size() >= IFNAMSIZ) {
    close(fd);
    return base::Failf("tun: имя интерфейса слишком длинное: {}", base::Quote(n));
  }
  ifreq req{};
  std::memcpy(req.ifr_name, n.data(), n.size());
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &req) != 0) {
    const int err = errno;
    close(fd);
    return base::Failf("tun: TUNSETIFF {}: errno={}", n, err);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    return base::Failf("tun: setnonblock: {}", base::ErrnoText(err));
  }
  return std::unique_ptr<Tun>(new Tun(fd, n));
}

Tun::~Tun() { (void)Close(); }

base::Result<size_t> Tun::ReadPacket(std::span<uint8_t> buf) {
  const int fd = fd_.load();
  if (fd < 0) return base::Fail("tun: устройство закрыто");
  const ssize_t n = read(fd, buf.data(), buf.size());
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
  return base::Failf("tun read: {}", base::ErrnoText(errno));
}

base::Result<size_t> Tun::WritePacket(wg::Bytes pkt) {
  const int fd = fd_.load();
  const ssize_t n = fd < 0 ? -1 : write(fd, pkt.data(), pkt.size());
  if (n >= 0) return static_cast<size_t>(n);
  const int err = fd < 0 ? EBADF : errno;
  return base::Failf("tun write fd={} iface={} len={} ipver={}: {}", fd, name_, pkt.size(),
                     pkt.empty() ? 0 : pkt[0] >> 4, base::ErrnoText(err));
}

bool Tun::WaitReadable(int stop_fd) const {
  const int fd = fd_.load();
  return fd >= 0 && userspace::WaitReadable(fd, stop_fd);
}

void Tun::SetUp(std::string_view address, std::string_view subnet, int mtu) {
  std::vector<std::vector<std::string>> cmds = {
      {kIP, "link", "set", "dev", name_, "mtu", std::to_string(mtu), "up"}};
  if (!address.empty()) cmds.push_back({kIP, "addr", "add", std::string(address), "dev", name_});
  if (!subnet.empty()) {
    cmds.push_back({kIP, "route", "replace", std::string(subnet), "dev", name_});
  }
  for (auto& argv : cmds) {
    auto r = base::HostRunner().Run(base::Command{argv});
    if (!r.has_value() || !r->ok()) {
      logx::Debugf("tun: %s %s: %s", argv[1], argv[2], r.has_value() ? r->err : r.error().text());
    }
  }
}

base::Status Tun::Close() {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return base::Ok();
  if (close(fd) != 0) return base::Failf("tun: close: {}", base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace tarnvelle::userspace
