#include "dataplane/userspace/packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tarnvelle::userspace {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

bool AddrAt(Bytes pkt, size_t v4_off, size_t v6_off, IP& out) {
  if (pkt.empty()) return false;
  const int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) {
    out.len = 4;
    std::memcpy(out.b.data(), &pkt[v4_off], 4);
    return true;
  }
  if (version == 6 && pkt.size() >= 40) {
    out.len = 16;
    std::memcpy(out.b.data(), &pkt[v6_off], 16);
    return true;
  }
  return false;
}

}  // namespace

std::string IP::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(len == 4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

bool Prefix::Contains(const IP& ip) const {
  if (ip.len != addr.len) return false;
  const int full = bits / 8;
  if (std::memcmp(ip.b.data(), addr.b.data(), static_cast<size_t>(full)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip.b[full] & mask) == addr.b[full];
}

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.len = 16;
    if (std::memcmp(ip.b.data(), kV4MappedPrefix, 12) == 0) {
      std::memmove(ip.b.data(), ip.b.data() + 12, 4);
      std::memset(ip.b.data() + 4, 0, 12);
      ip.len = 4;
    }
    return ip;
  }
  return std::nullopt;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  const std::string_view len_text = text.substr(slash + 1);
  if (!ip || len_text.empty() || len_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->len * 8) return std::nullopt;
  return MakePrefix(*ip, bits);
}

Prefix MakePrefix(const IP& ip, int bits) {
  Prefix p{ip, bits};
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    p.addr.b[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return p;
}

std::optional<IP> ParseSelfAddr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    if (!ParsePrefix(text)) return std::nullopt;
    return ParseIP(text.substr(0, slash));
  }
  return ParseIP(text);
}

bool DstIP(Bytes pkt, IP& out) { return AddrAt(pkt, 16, 24, out); }
bool SrcIP(Bytes pkt, IP& out) { return AddrAt(pkt, 12, 8, out); }

uint16_t IPChecksum(Bytes data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (i < data.size()) sum += uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

size_t EchoReplyIfSelf(std::span<uint8_t> pkt, std::span<const IP> self) {
  if (pkt.size() < 28 || pkt[0] >> 4 != 4) return 0;
  const size_t h = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (h < 20 || pkt.size() < h + 8 || pkt[9] != 1 || pkt[h] != 8 || pkt[h + 1] != 0) return 0;
  IP dst;
  DstIP(pkt, dst);
  bool mine = false;
  for (const IP& s : self) mine = mine || s == dst;
  if (!mine) return 0;
  size_t len = size_t{pkt[2]} << 8 | pkt[3];
  if (len < h + 8 || len > pkt.size()) len = pkt.size();
  uint8_t tmp[4];
  std::memcpy(tmp, &pkt[12], 4);
  std::memcpy(&pkt[12], &pkt[16], 4);
  std::memcpy(&pkt[16], tmp, 4);
  pkt[h] = 0;
  pkt[h + 2] = pkt[h + 3] = 0;
  StoreBE16(&pkt[h + 2], IPChecksum(pkt.subspan(h, len - h)));
  pkt[10] = pkt[11] = 0;
  StoreBE16(&pkt[10], IPChecksum(pkt.first(h)));
  return len;
}

std::optional<BFDMarker> DecodeBFD(Bytes p) {
  if (p.size() < kBFDLen || std::memcmp(p.data(), "QZBF", 4) != 0 || p[4] != 1 ||
      (p[5] != kBFDProbe && p[5] != kBFDReply)) {
    return std::nullopt;
  }
  return BFDMarker{p[5], LoadBE64(&p[6]), LoadBE64(&p[14]), LoadBE64(&p[22])};
}

void EncodeBFD(std::span<uint8_t, kBFDLen> out, const BFDMarker& m) {
  std::memcpy(out.data(), "QZBF", 4);
  out[4] = 1;
  out[5] = m.Type;
  StoreBE64(&out[6], m.Seq);
  StoreBE64(&out[14], m.TsSend);
  StoreBE64(&out[22], m.TsRecv);
}

std::string_view KeyShort(std::string_view key) { return key.substr(0, 12); }

}  // namespace tarnvelle::userspace
