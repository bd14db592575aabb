// The TUN device through which the userspace sessions exchange plain IP packets with the host:
// "/dev/net/tun" opened with IFF_TUN | IFF_NO_PI, non-blocking. Readers wait on the descriptor
// (together with their session's stop descriptor) instead of polling it.
//
// Thread safety: one task reads while others write; the kernel allows that on one descriptor.
// `Close` is called once the session's tasks have ended; afterwards reads and writes fail.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "dataplane/userspace/handoff.h"
#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::userspace {

inline constexpr std::string_view kDefaultTunName = "tarnvelle0";

// The largest inner packet that, sealed (padded to 16 bytes, 32 bytes of WireGuard framing) and
// behind a prefix of `prefix_len` bytes, still fits a 1500-byte path in one IPv6 or IPv4 datagram.
int TunMTU(size_t prefix_len);

// Size of the virtio-net header in front of every frame of an offloading device.
inline constexpr size_t kVnetHdrLen = 10;
// The largest frame an offloading device hands over: a TCP or UDP super-packet and its header.
inline constexpr size_t kMaxFrame = kVnetHdrLen + 65535;

class Tun {
 public:
  // Opens the device `name` ("tarnvelle0" when empty). With `offload` the device is asked for
  // TCP and UDP segmentation and checksum offload (IFF_VNET_HDR; UDP where the kernel has it):
  // the host then hands over super-packets, which ForEachPacket cuts into segments, far fewer
  // reads for bulk traffic.
  static base::Result<std::unique_ptr<Tun>> Open(std::string_view name, bool offload = false);
  // Takes over `fd`, a descriptor that takes and gives whole frames as an opened device does (tests
  // use one end of a packet socket pair), under the name `name`.
  static std::unique_ptr<Tun> Adopt(int fd, std::string name, bool offload) {
    return std::unique_ptr<Tun>(new Tun(fd, std::move(name), offload));
  }
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  const std::string& Name() const { return name_; }
  bool Offload() const { return offload_; }
  int Fd() const { return fd_.load(); }

  // One packet into `buf`; 0 bytes and no error when none is waiting.
  base::Result<size_t> ReadPacket(std::span<uint8_t> buf);
  // One IP packet to the host (behind an empty virtio-net header on an offloading device).
  base::Result<size_t> WritePacket(wg::Bytes pkt);

  // Link up with `mtu`, the address when given, the route of `subnet` when given, through `ip`
  // wherever the host keeps it. Commands that fail are logged, never returned: an address that is
  // already there is no error.
  void SetUp(std::string_view address, std::string_view subnet, int mtu,
             base::Runner& runner = base::HostRunner());

  base::Status Close();

 private:
  Tun(int fd, std::string name, bool offload)
      : fd_(fd), name_(std::move(name)), offload_(offload) {}
  std::atomic<int> fd_;
  std::string name_;
  bool offload_;
};

// The IP packets of one frame read from an offloading device, each handed to `deliver`: a packet
// that needs no work in place, a TCP or UDP super-packet cut into segments (datagrams) built one
// after the other in `seg` (each valid until the next call), and a checksum left to us filled in.
// Frames that cannot be read are dropped; returns the number of packets delivered.
size_t ForEachPacket(std::span<uint8_t> frame, std::span<uint8_t> seg,
                     const std::function<void(std::span<uint8_t>)>& deliver);

// Writes decrypted packets to an offloading device, joining consecutive segments of one TCP flow
// into one super-packet (one write instead of dozens); anything else goes out as it is. The
// writes themselves happen on a task of the writer's own, in order, so that the host's receive
// work does not hold up decryption. Flush before waiting for more. Fed by one task.
//
// `written` runs on the task that wrote after the last write of a burst: the host answers many
// packets (an echo request, TCP segments) within the write, and taking the answer from the
// device right there spares it the wake-up of another task.
class TunWriter {
 public:
  explicit TunWriter(Tun& tun, std::function<void()> written = {});
  void Add(std::span<const uint8_t> pkt);
  void Flush();
  // Writes what was handed over and ends the writing task.
  void Stop() { out_.Stop(); }

  struct Frame {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxFrame);  // virtio-net header, packet
    size_t len = 0;                                              // 0: nothing to write
  };

 private:
  bool Joins(std::span<const uint8_t> pkt) const;
  void Start(std::span<const uint8_t> pkt);
  void Write(std::span<const uint8_t> pkt);
  void Submit(size_t len);

  Tun& tun_;
  std::function<void()> written_;
  std::unique_ptr<Frame> cur_ = std::make_unique<Frame>();  // the frame being filled
  size_t len_ = 0;  // bytes of the open super-packet, 0 when none is open
  size_t ip_len_ = 0, hdr_len_ = 0, seg_ = 0;
  int count_ = 0;
  uint32_t next_seq_ = 0;
  Handoff<Frame> out_;
};

// Blocks until `fd` is readable (true) or `stop_fd` is (false); EINTR is retried.
bool WaitReadable(int fd, int stop_fd);

}  // namespace tarnvelle::userspace
