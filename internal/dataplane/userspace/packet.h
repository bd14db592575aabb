// Reading and answering the plain IP packets that the sessions carry: addresses and prefixes in
// binary form, the destination and source of a packet, the ICMP echo answered for the node's own
// tunnel address, and the in-tunnel probe record ("bfd").
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::userspace {

using wg::Bytes;

// An IPv4 (4 bytes; IPv4-mapped IPv6 is held in this form) or IPv6 (16 bytes) address.
struct IP {
  uint8_t len = 0;
  std::array<uint8_t, 16> b{};

  bool operator==(const IP&) const = default;
  std::string Text() const;
};

// A network in prefix form with the host bits cleared.
struct Prefix {
  IP addr;
  int bits = 0;

  bool Contains(const IP& ip) const;
};

// The network of `bits` leading bits of `ip`.
Prefix MakePrefix(const IP& ip, int bits);

std::optional<IP> ParseIP(std::string_view text);
// Only "address/length" texts parse; a bare address is no prefix.
std::optional<Prefix> ParsePrefix(std::string_view text);
// The host address of "address/length", else the bare address; nothing for anything else.
std::optional<IP> ParseSelfAddr(std::string_view text);

// Destination (source) of an IPv4 packet of at least 20 or IPv6 packet of at least 40 bytes.
bool DstIP(Bytes pkt, IP& out);
bool SrcIP(Bytes pkt, IP& out);

// The Internet checksum: one's-complement sum of big-endian 16-bit words, complemented.
uint16_t IPChecksum(Bytes data);

// Turns an ICMP echo request to one of `self` into its reply where it lies: addresses swapped,
// type 0, both checksums recomputed, cut to the packet's total length. Returns the reply's length,
// 0 (and the packet unchanged) for anything else.
size_t EchoReplyIfSelf(std::span<uint8_t> pkt, std::span<const IP> self);

// The in-tunnel probe record, 30 bytes, big-endian: "QZBF", version 1, type (1 probe, 2 reply),
// sequence, send time and receive time in Unix nanoseconds.
inline constexpr size_t kBFDLen = 30;
inline constexpr uint8_t kBFDProbe = 1;
inline constexpr uint8_t kBFDReply = 2;
struct BFDMarker {
  uint8_t Type = 0;
  uint64_t Seq = 0;
  uint64_t TsSend = 0;
  uint64_t TsRecv = 0;
};
std::optional<BFDMarker> DecodeBFD(Bytes plain);
void EncodeBFD(std::span<uint8_t, kBFDLen> out, const BFDMarker& m);

// The first 12 characters of a Base64 key, the form in which log lines name a peer.
std::string_view KeyShort(std::string_view key);

}  // namespace tarnvelle::userspace
