// The TUN device through which the userspace sessions exchange plain IP packets with the host:
// "/dev/net/tun" opened with IFF_TUN | IFF_NO_PI, non-blocking. Readers wait on the descriptor
// (together with their session's stop descriptor) instead of polling it.
//
// Thread safety: one task reads while others write; the kernel allows that on one descriptor.
// `Close` is called once the session's tasks have ended; afterwards reads and writes fail.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::userspace {

inline constexpr std::string_view kDefaultTunName = "tarnvelle0";

// The largest inner packet that, sealed (padded to 16 bytes, 32 bytes of WireGuard framing) and
// behind a prefix of `prefix_len` bytes, still fits a 1500-byte path in one IPv6 or IPv4 datagram.
int TunMTU(size_t prefix_len);

class Tun {
 public:
  // Opens the device `name` ("tarnvelle0" when empty).
  static base::Result<std::unique_ptr<Tun>> Open(std::string_view name);
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_.load(); }

  // One packet into `buf`; 0 bytes and no error when none is waiting.
  base::Result<size_t> ReadPacket(std::span<uint8_t> buf);
  base::Result<size_t> WritePacket(wg::Bytes pkt);
  // Blocks until a packet can be read (true) or `stop_fd` becomes readable (false).
  bool WaitReadable(int stop_fd) const;

  // Link up with `mtu`, the address when given, the route of `subnet` when given. Commands that
  // fail are logged, never returned: an address that is already there is no error.
  void SetUp(std::string_view address, std::string_view subnet, int mtu);

  base::Status Close();

 private:
  Tun(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::atomic<int> fd_;
  std::string name_;
};

// Blocks until `fd` is readable (true) or `stop_fd` is (false); EINTR is retried.
bool WaitReadable(int fd, int stop_fd);

}  // namespace tarnvelle::userspace
