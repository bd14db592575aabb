#include "dataplane/userspace/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/exec.h"
#include "base/text.h"
#include "dataplane/hostcmd.h"
#include "dataplane/userspace/wg/constants.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

constexpr const char* kTunPath = "/dev/net/tun";
constexpr int kPathMTU = 1500;
constexpr int kOuterHeaders = 40 + 8;  // IPv6 and UDP: the larger of the two outer framings

constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTCPv4 = 1;
constexpr uint8_t kGsoTCPv6 = 4;
constexpr uint8_t kGsoUDP = 5;  // UDP over either IP version, cut by payload size
constexpr size_t kUdpHeader = 8;
constexpr size_t kUdpCsumOff = 6, kTcpCsumOff = 16;  // the checksum fields in their headers
// UDP segmentation offload for either IP version (kernel 6.2 on; the headers of Debian 12 predate
// the names). The kernel takes them only together.
constexpr unsigned kTunUSO = 0x20 | 0x40;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Store32Add(uint8_t* p, uint32_t add) {
  uint32_t v = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  v += add;
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return v;
}

// The one's-complement sum of big-endian words, not yet folded. The sum does not depend on the
// byte order of the words (only its two bytes come out swapped), so a little-endian host adds
// whole 32-bit words as they lie in memory and swaps the folded result once.
uint64_t Sum(const uint8_t* p, size_t n, uint64_t acc = 0) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t le = 0;
    for (; i + 4 <= n; i += 4) {
      uint32_t w;
      std::memcpy(&w, p + i, 4);
      le += w;
    }
    while (le >> 16) le = (le & 0xFFFF) + (le >> 16);
    acc += std::byteswap(static_cast<uint16_t>(le));
  }
  for (; i + 1 < n; i += 2) acc += uint32_t{p[i]} << 8 | p[i + 1];
  if (i < n) acc += uint32_t{p[i]} << 8;
  return acc;
}
uint16_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// The TCP or UDP checksum of one segment, into the field at `field` of the transport header:
// pseudo header of the IP header at `pkt`, then the segment. A UDP sum of zero is sent as all
// ones, since zero means "no checksum".
void L4Checksum(uint8_t* pkt, size_t ip_len, size_t len, uint8_t proto, size_t field) {
  uint8_t* l4 = pkt + ip_len;
  const size_t l4_len = len - ip_len;
  l4[field] = l4[field + 1] = 0;
  uint64_t s = pkt[0] >> 4 == 4 ? Sum(pkt + 12, 8) : Sum(pkt + 8, 32);
  s += proto + l4_len;
  const uint16_t c = Fold(Sum(l4, l4_len, s));
  Store16(l4 + field, c == 0 && proto == 17 ? 0xFFFF : c);
}

// Sets the IP header of a segment of `len` bytes cut from a super-packet, the `count`-th.
void SegmentIPHeader(uint8_t* s, size_t ip_len, size_t len, size_t count) {
  if (s[0] >> 4 == 4) {
    Store16(s + 2, static_cast<uint16_t>(len));
    Store16(s + 4, static_cast<uint16_t>(Load16(s + 4) + count));
    s[10] = s[11] = 0;
    Store16(s + 10, Fold(Sum(s, ip_len)));
  } else {
    Store16(s + 4, static_cast<uint16_t>(len - 40));
  }
}

// Cuts what follows `hdr_len` bytes of headers into chunks of `size` bytes. Each segment is built
// in `seg` from the headers and its chunk, gets its IP header set and then its transport header
// from `finish(segment, length, offset of the chunk in the payload, last)`, and is delivered.
template <typename Finish>
size_t Cut(std::span<const uint8_t> pkt, std::span<uint8_t> seg, size_t ip_len, size_t hdr_len,
           size_t size, const std::function<void(std::span<uint8_t>)>& deliver, Finish finish) {
  size_t count = 0;
  for (size_t off = hdr_len; off < pkt.size(); off += size, ++count) {
    const size_t chunk = std::min(size, pkt.size() - off);
    const size_t len = hdr_len + chunk;
    uint8_t* s = seg.data();
    std::memcpy(s, pkt.data(), hdr_len);
    std::memcpy(s + hdr_len, pkt.data() + off, chunk);
    SegmentIPHeader(s, ip_len, len, count);
    finish(s, len, off - hdr_len, off + chunk >= pkt.size());
    deliver(std::span<uint8_t>(s, len));
  }
  return count;
}

// The IP header length of a super-packet whose own headers agree with its virtio header, 0 when
// they do not: the IP version its segmentation type names (either one for UDP), the checksum
// starting right after an IP header without IPv6 extension headers, and the transport protocol
// of the type. Whatever is cut relies on it: the pseudo header read and every field written lie
// within the headers then.
size_t SuperPacketIPLen(std::span<const uint8_t> pkt, uint8_t gso, size_t csum_start,
                        uint8_t proto) {
  if (pkt.empty()) return 0;
  const int version = pkt[0] >> 4;
  if (version == 4 && gso != kGsoTCPv6) {
    const size_t ihl = size_t{static_cast<uint8_t>(pkt[0] & 0x0F)} * 4;
    if (ihl < 20 || ihl != csum_start || pkt.size() < ihl || pkt[9] != proto) return 0;
    return ihl;
  }
  if (version == 6 && gso != kGsoTCPv4) {
    if (csum_start != 40 || pkt.size() < 40 || pkt[6] != proto) return 0;
    return 40;
  }
  return 0;
}

}  // namespace

size_t ForEachPacket(std::span<uint8_t> frame, std::span<uint8_t> seg,
                     const std::function<void(std::span<uint8_t>)>& deliver) {
  if (frame.size() <= kVnetHdrLen) return 0;
  const uint8_t flags = frame[0];
  const uint8_t gso = frame[1] & 0x7F;
  const size_t gso_size = LoadLE16(&frame[4]);
  const size_t csum_start = LoadLE16(&frame[6]);
  const size_t csum_off = LoadLE16(&frame[8]);
  std::span<uint8_t> pkt = frame.subspan(kVnetHdrLen);
  if (gso == kGsoNone) {
    if (flags & kNeedsCsum) {
      if (csum_start + csum_off + 2 > pkt.size()) return 0;
      // The field holds the pseudo-header sum; the sum from csum_start on completes it.
      const uint16_t c = Fold(Sum(&pkt[csum_start], pkt.size() - csum_start));
      Store16(&pkt[csum_start + csum_off], c);
    }
    deliver(pkt);
    return 1;
  }
  // The checksum the host left to us sits where the transport protocol keeps it, or the frame
  // says something other than its headers.
  const size_t want_off = gso == kGsoUDP ? kUdpCsumOff : kTcpCsumOff;
  if ((flags & kNeedsCsum) && csum_off != want_off) return 0;
  if (gso == kGsoUDP) {
    // A UDP super-packet: one header, then the datagrams' payloads of `gso_size` bytes each.
    const size_t ip_len = SuperPacketIPLen(pkt, gso, csum_start, 17);
    const size_t hdr_len = ip_len + kUdpHeader;
    if (ip_len == 0 || gso_size == 0 || hdr_len >= pkt.size() || hdr_len + gso_size > seg.size()) {
      return 0;
    }
    return Cut(pkt, seg, ip_len, hdr_len, gso_size, deliver,
               [&](uint8_t* s, size_t len, size_t, bool) {
                 Store16(s + ip_len + 4, static_cast<uint16_t>(len - ip_len));
                 L4Checksum(s, ip_len, len, 17, kUdpCsumOff);
               });
  }
  if ((gso != kGsoTCPv4 && gso != kGsoTCPv6) || gso_size == 0) return 0;
  const size_t ip_len = SuperPacketIPLen(pkt, gso, csum_start, 6);
  if (ip_len == 0 || pkt.size() <= ip_len + 20) return 0;
  const size_t tcp_len = size_t{static_cast<uint8_t>(pkt[ip_len + 12] >> 4)} * 4;
  const size_t hdr_len = ip_len + tcp_len;
  if (tcp_len < 20 || hdr_len > pkt.size() || hdr_len + gso_size > seg.size()) return 0;
  const uint8_t last_flags = pkt[ip_len + 13];
  return Cut(pkt, seg, ip_len, hdr_len, gso_size, deliver,
             [&](uint8_t* s, size_t len, size_t data_off, bool last) {
               uint8_t* tcp = s + ip_len;
               Store32Add(tcp + 4, static_cast<uint32_t>(data_off));
               tcp[13] =
                   last ? last_flags : static_cast<uint8_t>(last_flags & ~(kTcpFin | kTcpPsh));
               if (data_off > 0) tcp[13] = static_cast<uint8_t>(tcp[13] & ~kTcpCwr);
               L4Checksum(s, ip_len, len, 6, kTcpCsumOff);
             });
}

namespace {

constexpr size_t kTcpFlagsOff = 13;
constexpr uint8_t kTcpAck = 0x10;
constexpr int kMaxJoined = 44;  // segments of one super-packet (64 KB of 1.4 KB segments)

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The IP and TCP header lengths of a plain TCP segment that may be joined (no IP options or
// fragments, no flags beyond ACK and PSH); 0 otherwise.
size_t JoinableHeaders(std::span<const uint8_t> p, size_t& ip_len) {
  if (p.size() < 40) return 0;
  if (p[0] == 0x45) {
    if (p[9] != 6 || (Load16(&p[6]) & 0x3FFF) != 0 || Load16(&p[2]) != p.size()) return 0;
    ip_len = 20;
  } else if (p[0] >> 4 == 6 && p.size() >= 60) {
    if (p[6] != 6 || Load16(&p[4]) + 40u != p.size()) return 0;
    ip_len = 40;
  } else {
    return 0;
  }
  const uint8_t flags = p[ip_len + kTcpFlagsOff];
  if ((flags & ~(kTcpAck | kTcpPsh)) != 0 || !(flags & kTcpAck)) return 0;
  // A TCP header shorter than its fixed 20 bytes is malformed: the segment goes out as it came.
  const size_t tcp_len = size_t{static_cast<uint8_t>(p[ip_len + 12] >> 4)} * 4;
  const size_t hdr = ip_len + tcp_len;
  return tcp_len >= 20 && hdr < p.size() ? hdr : 0;
}

// Whether the IP fields that the joined packet keeps from its first segment are those of `p`
// too, as the kernel's own merging requires: IPv4 TOS with its ECN bits, TTL and the
// don't-fragment bit; IPv6 traffic class, flow label and hop limit. A congestion mark on a later
// segment would be lost otherwise.
bool SameIPFields(const uint8_t* head, const uint8_t* p, size_t ip_len) {
  if (ip_len == 20) return head[1] == p[1] && head[8] == p[8] && ((head[6] ^ p[6]) & 0x40) == 0;
  return std::memcmp(head, p, 4) == 0 && head[7] == p[7];
}

// Whether the segment's checksums hold: the IPv4 header's and the TCP one over the pseudo
// header. The host fills in the sums of a joined packet itself, so a damaged segment joined into
// one would reach it as sound.
bool ChecksumsHold(std::span<const uint8_t> p, size_t ip_len) {
  if (ip_len == 20 && Fold(Sum(p.data(), 20)) != 0) return false;
  uint64_t s = ip_len == 20 ? Sum(&p[12], 8) : Sum(&p[8], 32);
  s += 6 + (p.size() - ip_len);
  return Fold(Sum(&p[ip_len], p.size() - ip_len, s)) == 0;
}

}  // namespace

TunWriter::TunWriter(Tun& tun, std::function<void()> written)
    : tun_(tun), written_(std::move(written)), out_([this](Frame& f) {
        const int fd = tun_.Fd();
        if (f.len > 0 && (fd < 0 || write(fd, f.buf.data(), f.len) < 0)) {
          logx::Debugf("tun: write: %s", base::ErrnoText(fd < 0 ? EBADF : errno));
        }
        f.len = 0;
        if (written_ && out_.Drained()) written_();
      }) {}

void TunWriter::Submit(size_t len) {
  constexpr size_t kSmall = 512;  // pings, acknowledgements: written at once when possible
  cur_->len = len;
  if (len <= kSmall && out_.FinishIfIdle(*cur_)) return;
  out_.Submit(cur_);
}

void TunWriter::Add(std::span<const uint8_t> pkt) {
  if (!tun_.Offload()) {
    (void)tun_.WritePacket(pkt);
    if (written_) written_();
    return;
  }
  if (len_ > 0 && Joins(pkt)) {
    std::memcpy(cur_->buf.data() + kVnetHdrLen + len_, pkt.data() + hdr_len_,
                pkt.size() - hdr_len_);
    len_ += pkt.size() - hdr_len_;
    next_seq_ += static_cast<uint32_t>(pkt.size() - hdr_len_);
    ++count_;
    uint8_t* tcp = cur_->buf.data() + kVnetHdrLen + ip_len_;
    tcp[kTcpFlagsOff] |= pkt[ip_len_ + kTcpFlagsOff];  // a PSH travels with the last byte
    if (pkt.size() - hdr_len_ < seg_ || (pkt[ip_len_ + kTcpFlagsOff] & kTcpPsh) ||
        count_ == kMaxJoined || len_ + seg_ + hdr_len_ > kMaxFrame - kVnetHdrLen) {
      Flush();
    }
    return;
  }
  Flush();
  Start(pkt);
}

bool TunWriter::Joins(std::span<const uint8_t> pkt) const {
  size_t ip_len = 0;
  if (JoinableHeaders(pkt, ip_len) != hdr_len_ || ip_len != ip_len_) return false;
  const uint8_t* head = cur_->buf.data() + kVnetHdrLen;
  const size_t payload = pkt.size() - hdr_len_;
  if (payload > seg_) return false;
  // Same addresses and ports, the next sequence number, the same acknowledgement, window and
  // options.
  const size_t addr_off = ip_len_ == 20 ? 12 : 8;
  const size_t addr_len = ip_len_ == 20 ? 8 : 32;
  if (std::memcmp(head + addr_off, pkt.data() + addr_off, addr_len) != 0) return false;
  const uint8_t* t = pkt.data() + ip_len_;
  const uint8_t* h = head + ip_len_;
  return std::memcmp(h, t, 4) == 0 && Load32(t + 4) == next_seq_ &&
         std::memcmp(h + 8, t + 8, 4) == 0 && std::memcmp(h + 14, t + 14, 2) == 0 &&
         std::memcmp(h + 20, t + 20, hdr_len_ - ip_len_ - 20) == 0 &&
         SameIPFields(head, pkt.data(), ip_len_) && ChecksumsHold(pkt, ip_len_);
}

void TunWriter::Start(std::span<const uint8_t> pkt) {
  size_t ip_len = 0;
  const size_t hdr = JoinableHeaders(pkt, ip_len);
  // A segment whose sums are wrong goes out as it came, for the host to drop.
  if (hdr == 0 || (pkt[ip_len + kTcpFlagsOff] & kTcpPsh) || !ChecksumsHold(pkt, ip_len)) {
    Write(pkt);
    return;
  }
  std::memcpy(cur_->buf.data() + kVnetHdrLen, pkt.data(), pkt.size());
  len_ = pkt.size();
  ip_len_ = ip_len;
  hdr_len_ = hdr;
  seg_ = pkt.size() - hdr;
  count_ = 1;
  next_seq_ = Load32(pkt.data() + ip_len + 4) + static_cast<uint32_t>(seg_);
}

void TunWriter::Write(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxFrame - kVnetHdrLen) return;
  std::memset(cur_->buf.data(), 0, kVnetHdrLen);
  std::memcpy(cur_->buf.data() + kVnetHdrLen, pkt.data(), pkt.size());
  Submit(kVnetHdrLen + pkt.size());
}

void TunWriter::Flush() {
  if (len_ == 0) return;
  uint8_t* p = cur_->buf.data() + kVnetHdrLen;
  uint8_t* h = cur_->buf.data();
  const size_t len = len_;
  len_ = 0;
  std::memset(h, 0, kVnetHdrLen);
  if (count_ == 1) {
    Submit(kVnetHdrLen + len);
    return;
  }
  if (ip_len_ == 20) {
    Store16(p + 2, static_cast<uint16_t>(len));
    p[10] = p[11] = 0;
    Store16(p + 10, Fold(Sum(p, 20)));
  } else {
    Store16(p + 4, static_cast<uint16_t>(len - 40));
  }
  // The checksum is left to the host: the field carries the pseudo-header sum.
  uint8_t* tcp = p + ip_len_;
  uint64_t pseudo = ip_len_ == 20 ? Sum(p + 12, 8) : Sum(p + 8, 32);
  pseudo += 6 + (len - ip_len_);
  Store16(tcp + 16, static_cast<uint16_t>(~Fold(pseudo)));
  h[0] = kNeedsCsum;
  h[1] = ip_len_ == 20 ? kGsoTCPv4 : kGsoTCPv6;
  auto le16 = [](uint8_t* d, size_t v) {
    d[0] = static_cast<uint8_t>(v);
    d[1] = static_cast<uint8_t>(v >> 8);
  };
  le16(h + 2, hdr_len_);
  le16(h + 4, seg_);
  le16(h + 6, ip_len_);
  le16(h + 8, 16);
  Submit(kVnetHdrLen + len);
}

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

base::Result<std::unique_ptr<Tun>> Tun::Open(std::string_view name, bool offload) {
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
  req.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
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
  if (offload) {
    const int hdr = kVnetHdrLen;
    const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // A kernel without UDP segmentation refuses the whole set: TCP's alone then.
    if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 ||
        (ioctl(fd, TUNSETOFFLOAD, features | kTunUSO) != 0 &&
         ioctl(fd, TUNSETOFFLOAD, features) != 0)) {
      const int err = errno;
      close(fd);
      return base::Failf("tun: offload {}: {}", n, base::ErrnoText(err));
    }
  }
  return std::unique_ptr<Tun>(new Tun(fd, n, offload));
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
  ssize_t n = -1;
  if (fd >= 0 && offload_) {
    uint8_t hdr[kVnetHdrLen] = {};
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    n = writev(fd, iov, 2);
    if (n >= static_cast<ssize_t>(kVnetHdrLen)) return static_cast<size_t>(n) - kVnetHdrLen;
  } else if (fd >= 0) {
    n = write(fd, pkt.data(), pkt.size());
    if (n >= 0) return static_cast<size_t>(n);
  }
  const int err = fd < 0 ? EBADF : errno;
  return base::Failf("tun write fd={} iface={} len={} ipver={}: {}", fd, name_, pkt.size(),
                     pkt.empty() ? 0 : pkt[0] >> 4, base::ErrnoText(err));
}

void Tun::SetUp(std::string_view address, std::string_view subnet, int mtu, base::Runner& runner) {
  // No IPv6 link-local address: the tunnels carry the cluster's addresses only, and router
  // solicitations would only be dropped as unroutable.
  std::vector<std::vector<std::string>> cmds = {
      {"link", "set", "dev", name_, "addrgenmode", "none"},
      {"link", "set", "dev", name_, "mtu", std::to_string(mtu), "up"}};
  if (!address.empty()) cmds.push_back({"addr", "add", std::string(address), "dev", name_});
  if (!subnet.empty()) {
    // A host network holding exactly the subnet keeps its route, as in the route passes.
    if (const std::string lan = dataplane::HostNetworkDev(runner, subnet, name_); !lan.empty()) {
      logx::Warnf("tun: сеть %s занята интерфейсом хоста %s — в %s не маршрутизирую", subnet, lan,
                  name_);
    } else {
      cmds.push_back({"route", "replace", std::string(subnet), "dev", name_});
    }
  }
  // `ip` is looked up in the tool directories, as for every other caller: it is not in /usr/sbin
  // everywhere (OpenWrt and hosts without a merged /usr keep it in /sbin or /bin).
  for (const auto& args : cmds) {
    base::Command cmd{.dirs = dataplane::kIpTool.dirs};
    cmd.argv = {std::string(dataplane::kIpTool.name)};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto r = runner.Run(cmd);
    if (!r.has_value() || !r->ok()) {
      logx::Debugf("tun: %s %s: %s", args[0], args[1], r.has_value() ? r->err : r.error().text());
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
