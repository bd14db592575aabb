#include "dataplane/userspace/packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exec.h"
#include "dataplane/userspace/route.h"
#include "dataplane/userspace/tun.h"

namespace tarnvelle::userspace {
namespace {

IP Addr(const char* text) { return *ParseIP(text); }

std::vector<uint8_t> IPv4To(const char* dst, const char* src = "10.0.0.9", size_t len = 28) {
  std::vector<uint8_t> p(len);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], Addr(src).b.data(), 4);
  std::memcpy(&p[16], Addr(dst).b.data(), 4);
  return p;
}

TEST(Prefixes, ParseAndContain) {
  const struct {
    const char* prefix;
    const char* ip;
    bool parses;
    bool contains;
  } cases[] = {
      {"10.99.0.0/24", "10.99.0.77", true, true},
      {"10.99.0.77/24", "10.99.0.1", true, true},  // host bits cleared
      {"10.99.0.0/24", "10.99.1.1", true, false},
      {"0.0.0.0/0", "203.0.113.7", true, true},
      {"10.99.0.5", "10.99.0.5", false, false},  // a bare address is no prefix
      {"10.99.0.0/33", "10.99.0.1", false, false},
      {"10.99.0.0/", "10.99.0.1", false, false},
      {"fd00::/8", "fd12::1", true, true},
      {"fd00::/8", "10.0.0.1", true, false},  // families never mix
      {"::ffff:10.0.0.0/104", "10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.prefix);
    ASSERT_EQ(p.has_value(), c.parses) << c.prefix;
    if (p) {
      EXPECT_EQ(p->Contains(Addr(c.ip)), c.contains) << c.prefix << " " << c.ip;
    }
  }
  EXPECT_EQ(Addr("::ffff:10.1.2.3").len, 4);
  EXPECT_EQ(ParseSelfAddr("10.99.0.5/24")->Text(), "10.99.0.5");
  EXPECT_FALSE(ParseSelfAddr("nonsense").has_value());
}

// The longest prefix wins, ties go to the first added, and a predicate can pass over a peer:
// the relay choice when a direct peer's path is down.
TEST(RouteTable, LongestPrefixAndPredicate) {
  RouteTable<std::string> t;
  t.Add(*ParsePrefix("10.99.0.0/24"), "hub-a");
  t.Add(*ParsePrefix("10.99.0.0/24"), "hub-b");
  t.Add(*ParsePrefix("10.99.0.7/32"), "spoke");
  t.Add(*ParsePrefix("0.0.0.0/0"), "exit");
  t.Add(*ParsePrefix("fd00::/64"), "v6");
  auto any = [](const std::string&) { return true; };
  EXPECT_EQ(*t.Find(Addr("10.99.0.7"), any), "spoke");
  EXPECT_EQ(*t.Find(Addr("10.99.0.8"), any), "hub-a");
  EXPECT_EQ(*t.Find(Addr("8.8.8.8"), any), "exit");
  EXPECT_EQ(*t.Find(Addr("fd00::5"), any), "v6");
  EXPECT_EQ(t.Find(Addr("fd01::5"), any), nullptr);
  auto not_spoke_nor_a = [](const std::string& v) { return v != "spoke" && v != "hub-a"; };
  EXPECT_EQ(*t.Find(Addr("10.99.0.7"), not_spoke_nor_a), "hub-b");
}

TEST(EchoReply, AnswersOwnAddressOnly) {
  const std::vector<IP> self = {Addr("10.99.0.2")};
  // 20 header + 8 ICMP + 4 data, and 3 trailing bytes beyond the total length.
  auto req = IPv4To("10.99.0.2", "10.99.0.3", 32);
  req[20] = 8;
  req[24] = 0x12;  // identifier
  req.insert(req.end(), {0xAA, 0xBB, 0xCC});
  auto pkt = req;
  const size_t n = EchoReplyIfSelf(pkt, self);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(std::memcmp(&pkt[12], Addr("10.99.0.2").b.data(), 4), 0);
  EXPECT_EQ(std::memcmp(&pkt[16], Addr("10.99.0.3").b.data(), 4), 0);
  EXPECT_EQ(pkt[20], 0);
  EXPECT_EQ(pkt[24], 0x12);
  EXPECT_EQ(IPChecksum(Bytes(pkt.data(), 20)), 0) << "header checksum";
  EXPECT_EQ(IPChecksum(Bytes(pkt.data() + 20, 12)), 0) << "ICMP checksum";

  auto other = req;
  std::memcpy(&other[16], Addr("10.99.0.4").b.data(), 4);
  EXPECT_EQ(EchoReplyIfSelf(other, self), 0u);
  auto reply = req;
  reply[20] = 0;  // an echo reply is not answered
  EXPECT_EQ(EchoReplyIfSelf(reply, self), 0u);
  std::vector<uint8_t> short_pkt(req.begin(), req.begin() + 27);
  EXPECT_EQ(EchoReplyIfSelf(short_pkt, self), 0u);
}

TEST(Packets, SourceAndDestination) {
  IP ip;
  auto p = IPv4To("10.0.0.1", "10.0.0.2", 20);
  ASSERT_TRUE(DstIP(p, ip));
  EXPECT_EQ(ip.Text(), "10.0.0.1");
  ASSERT_TRUE(SrcIP(p, ip));
  EXPECT_EQ(ip.Text(), "10.0.0.2");
  p.resize(19);
  EXPECT_FALSE(DstIP(p, ip));
  std::vector<uint8_t> v6(40);
  v6[0] = 0x60;
  v6[39] = 1;
  ASSERT_TRUE(DstIP(v6, ip));
  EXPECT_EQ(ip.Text(), "::1");
}

TEST(BFD, RecordForm) {
  std::array<uint8_t, kBFDLen> rec;
  EncodeBFD(rec, {kBFDReply, 7, 1'000'000'123, 2'000'000'456});
  auto m = DecodeBFD(rec);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, kBFDReply);
  EXPECT_EQ(m->Seq, 7u);
  EXPECT_EQ(m->TsSend, 1'000'000'123u);
  EXPECT_EQ(m->TsRecv, 2'000'000'456u);
  auto v2 = rec;
  v2[4] = 2;
  EXPECT_FALSE(DecodeBFD(v2).has_value());
  auto t3 = rec;
  t3[5] = 3;
  EXPECT_FALSE(DecodeBFD(t3).has_value());
  EXPECT_FALSE(DecodeBFD(Bytes(rec.data(), kBFDLen - 1)).has_value());
}

// A full-size inner packet, sealed and behind the prefix, fits a 1500-byte path over IPv6.
TEST(TunMTU, FullPacketDoesNotFragment) {
  for (size_t prefix : {size_t{0}, size_t{15}, size_t{150}, size_t{300}}) {
    const int mtu = TunMTU(prefix);
    const size_t padded = (static_cast<size_t>(mtu) + 15) / 16 * 16;
    EXPECT_LE(padded + 32 + prefix + 40 + 8, 1500u) << prefix;
    EXPECT_GT(padded + 16 + 32 + prefix + 40 + 8, 1500u) << "not needlessly small: " << prefix;
  }
}

// A host that keeps `ip` in /sbin only, as OpenWrt and systems without a merged /usr do: a
// program is started only from there, found as the host's runner finds a bare name, and each
// command that ran is recorded as a line.
class SbinIpHost : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    std::string line = cmd.argv.at(0);
    if (!line.starts_with('/')) {
      auto found = Find(line, cmd.dirs);
      if (!found) return base::Fail(found.error());
      line = *found;
    }
    if (line != "/sbin/ip") return base::Failf("exec {}: No such file or directory", line);
    for (size_t i = 1; i < cmd.argv.size(); ++i) line += " " + cmd.argv[i];
    ran.push_back(line);
    return base::CommandResult{.exit_code = 0,
                               .out = line.find(" show ") != line.npos ? shown : ""};
  }
  base::Result<std::string> Find(std::string_view name, base::ToolDirs dirs) override {
    for (std::string_view dir : dirs) {
      if (dir == "/sbin" && name == "ip") return std::string("/sbin/ip");
    }
    return base::Fail("not found");
  }
  std::vector<std::string> ran;
  std::string shown;  // what a listing prints
};

// The device gets its MTU, address and route on a host without /usr/sbin/ip too: left at the
// kernel's 1500, full-size packets would leave sealed as fragments.
TEST(TunSetUp, FindsIpOutsideUsrSbin) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto tun = Tun::Adopt(fds[0], "tvsetup", false);
  SbinIpHost host;
  const int mtu = TunMTU(150);
  tun->SetUp("10.9.0.2/24", "10.9.0.0/24", mtu, host);
  const std::vector<std::string> want = {
      "/sbin/ip -j -4 route show table main exact 10.9.0.0/24",
      "/sbin/ip link set dev tvsetup addrgenmode none",
      "/sbin/ip link set dev tvsetup mtu " + std::to_string(mtu) + " up",
      "/sbin/ip addr add 10.9.0.2/24 dev tvsetup",
      "/sbin/ip route replace 10.9.0.0/24 dev tvsetup",
  };
  EXPECT_EQ(host.ran, want);
  ::close(fds[1]);
}

// A host network that holds exactly the subnet (a LAN that came up inside it) keeps its route:
// the replace would take it. Routes of the daemon's own devices are no host network.
TEST(TunSetUp, LeavesAHostNetworkOfTheSubnetItsRoute) {
  struct Case {
    const char* why;
    std::string routes;
    bool routed;
  } cases[] = {
      {"nothing there", "[]", true},
      {"a LAN", R"([{"dst":"10.9.0.0/24","dev":"eth1","protocol":"kernel","scope":"link"}])",
       false},
      {"another tunnel of the daemon's", R"([{"dst":"10.9.0.0/24","dev":"tarnvelle3"}])", true},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto tun = Tun::Adopt(fds[0], "tvsetup", false);
    SbinIpHost host;
    host.shown = c.routes;
    tun->SetUp("10.9.0.2/24", "10.9.0.0/24", 1420, host);
    const bool routed =
        std::find(host.ran.begin(), host.ran.end(),
                  "/sbin/ip route replace 10.9.0.0/24 dev tvsetup") != host.ran.end();
    EXPECT_EQ(routed, c.routed) << c.why;
    ::close(fds[1]);
  }
}

// A TCP super-packet handed over by an offloading TUN is cut into segments that a host would
// accept: lengths, identifiers, sequence numbers, flags and both checksums right.
TEST(TunOffload, CutsTcpSuperPacket) {
  constexpr size_t kMss = 1000, kData = 2500;
  std::vector<uint8_t> frame(kVnetHdrLen + 40 + kData);
  frame[0] = 1;            // the checksum is left to us
  frame[1] = 1;            // TCP over IPv4
  frame[2] = 40;           // header length
  frame[4] = kMss & 0xFF;  // segment size, little-endian
  frame[5] = kMss >> 8;
  frame[6] = 20;  // checksum start
  frame[8] = 16;  // checksum offset
  uint8_t* p = frame.data() + kVnetHdrLen;
  auto base = IPv4To("10.0.0.2", "10.0.0.1", 40 + kData);
  std::memcpy(p, base.data(), 20);
  p[4] = 0x12, p[5] = 0x34;  // IP identifier
  p[9] = 6;
  p[20 + 4] = 0x7F, p[20 + 7] = 0x01;  // sequence 0x7F000001
  p[20 + 12] = 5 << 4;                 // data offset: 20 bytes
  p[20 + 13] = 0x18 | 0x01;            // ACK, PSH and FIN on the last segment only
  for (size_t i = 0; i < kData; ++i) p[40 + i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> seg(kMaxFrame);
  std::vector<std::vector<uint8_t>> out;
  const size_t n = ForEachPacket(
      frame, seg, [&](std::span<uint8_t> s) { out.emplace_back(s.begin(), s.end()); });
  ASSERT_EQ(n, 3u);
  ASSERT_EQ(out.size(), 3u);
  size_t data_off = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& s = out[i];
    const size_t chunk = std::min(kMss, kData - data_off);
    ASSERT_EQ(s.size(), 40 + chunk) << i;
    EXPECT_EQ((size_t{s[2]} << 8 | s[3]), s.size()) << "total length " << i;
    EXPECT_EQ((uint16_t{s[4]} << 8 | s[5]), 0x1234 + i) << "identifier " << i;
    EXPECT_EQ(IPChecksum(Bytes(s.data(), 20)), 0) << "header checksum " << i;
    const uint32_t seq =
        uint32_t{s[24]} << 24 | uint32_t{s[25]} << 16 | uint32_t{s[26]} << 8 | s[27];
    EXPECT_EQ(seq, 0x7F000001u + data_off) << i;
    const bool last = i + 1 == out.size();
    EXPECT_EQ(s[33], last ? 0x19 : 0x10) << "flags " << i;
    // TCP checksum over the pseudo header and the segment comes out as zero.
    std::vector<uint8_t> pseudo(s.begin() + 12, s.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>((s.size() - 20) >> 8),
                                 static_cast<uint8_t>(s.size() - 20)});
    pseudo.insert(pseudo.end(), s.begin() + 20, s.end());
    EXPECT_EQ(IPChecksum(pseudo), 0) << "TCP checksum " << i;
    EXPECT_EQ(s[40], static_cast<uint8_t>(data_off * 7)) << "payload " << i;
    data_off += chunk;
  }
  // A frame without segmentation is handed over in place.
  std::vector<uint8_t> plain(kVnetHdrLen + 28);
  std::memcpy(plain.data() + kVnetHdrLen, IPv4To("10.0.0.2").data(), 28);
  size_t seen = 0;
  EXPECT_EQ(ForEachPacket(plain, seg, [&](std::span<uint8_t> s) { seen = s.size(); }), 1u);
  EXPECT_EQ(seen, 28u);
}

// A UDP super-packet of either IP version is cut into datagrams a host would accept: the IP and
// UDP lengths, the IPv4 identifier and header checksum, and the UDP checksum right.
TEST(TunOffload, CutsUdpSuperPacket) {
  constexpr size_t kSize = 1000, kData = 2500;
  std::vector<uint8_t> seg(kMaxFrame);
  for (const size_t ip_len : {size_t{20}, size_t{40}}) {
    std::vector<uint8_t> frame(kVnetHdrLen + ip_len + 8 + kData);
    frame[0] = 1;  // the checksum is left to us
    frame[1] = 5;  // UDP
    frame[2] = static_cast<uint8_t>(ip_len + 8);
    frame[4] = kSize & 0xFF;
    frame[5] = kSize >> 8;
    frame[6] = static_cast<uint8_t>(ip_len);
    frame[8] = 6;
    uint8_t* p = frame.data() + kVnetHdrLen;
    if (ip_len == 20) {
      std::memcpy(p, IPv4To("10.0.0.2", "10.0.0.1", 20).data(), 20);
      p[4] = 0x12, p[5] = 0x34;
      p[9] = 17;
    } else {
      p[0] = 0x60;
      p[6] = 17;
      p[7] = 64;
      std::memcpy(p + 8, Addr("fd00::1").b.data(), 16);
      std::memcpy(p + 24, Addr("fd00::2").b.data(), 16);
    }
    p[ip_len] = 0x30, p[ip_len + 1] = 0x39;      // source port 12345
    p[ip_len + 2] = 0x00, p[ip_len + 3] = 0x35;  // destination port 53
    for (size_t i = 0; i < kData; ++i) p[ip_len + 8 + i] = static_cast<uint8_t>(i * 13 + 1);
    std::vector<std::vector<uint8_t>> out;
    ASSERT_EQ(ForEachPacket(frame, seg,
                            [&](std::span<uint8_t> s) { out.emplace_back(s.begin(), s.end()); }),
              3u)
        << ip_len;
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& s = out[i];
      const size_t chunk = std::min(kSize, kData - i * kSize);
      ASSERT_EQ(s.size(), ip_len + 8 + chunk) << ip_len << " " << i;
      if (ip_len == 20) {
        EXPECT_EQ((size_t{s[2]} << 8 | s[3]), s.size()) << "total length " << i;
        EXPECT_EQ((uint16_t{s[4]} << 8 | s[5]), 0x1234 + i) << "identifier " << i;
        EXPECT_EQ(IPChecksum(Bytes(s.data(), 20)), 0) << "header checksum " << i;
      } else {
        EXPECT_EQ((size_t{s[4]} << 8 | s[5]), s.size() - 40) << "payload length " << i;
      }
      const size_t udp_len = s.size() - ip_len;
      EXPECT_EQ((size_t{s[ip_len + 4]} << 8 | s[ip_len + 5]), udp_len) << "UDP length " << i;
      EXPECT_EQ(s[ip_len + 3], 0x35) << "ports kept " << i;
      // The UDP checksum over the pseudo header and the datagram comes out as zero.
      std::vector<uint8_t> pseudo(s.begin() + (ip_len == 20 ? 12 : 8), s.begin() + ip_len);
      pseudo.insert(pseudo.end(),
                    {0, 17, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len)});
      pseudo.insert(pseudo.end(), s.begin() + ip_len, s.end());
      EXPECT_NE((uint16_t{s[ip_len + 6]} << 8 | s[ip_len + 7]), 0) << "zero means no checksum";
      EXPECT_EQ(IPChecksum(pseudo), 0) << "UDP checksum " << ip_len << " " << i;
      payload.insert(payload.end(), s.begin() + ip_len + 8, s.end());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p + ip_len + 8)) << ip_len;
  }
}

// A checksum left to us is the Internet checksum of everything from its start, whatever the
// length (odd, not a multiple of four) and however often the sum carries.
TEST(TunOffload, FillsChecksumOfAnyLength) {
  std::vector<uint8_t> seg(kMaxFrame);
  for (const size_t len : {size_t{22}, size_t{23}, size_t{24}, size_t{25}, size_t{26}, size_t{61},
                           size_t{1419}, size_t{1420}, size_t{65000}}) {
    for (const uint8_t fill : {uint8_t{0x5A}, uint8_t{0xFF}}) {
      std::vector<uint8_t> frame(kVnetHdrLen + len);
      frame[0] = 1;   // the checksum is left to us
      frame[6] = 20;  // from byte 20 on, into the field at 20 + 0
      uint8_t* p = frame.data() + kVnetHdrLen;
      for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(fill ^ (i % 5 == 0 ? i : 0));
      const uint16_t want = IPChecksum(Bytes(p + 20, len - 20));
      ASSERT_EQ(ForEachPacket(frame, seg, [](std::span<uint8_t>) {}), 1u);
      EXPECT_EQ((uint16_t{p[20]} << 8 | p[21]), want) << len << " " << int{fill};
    }
  }
}

// Frames with headers that disagree with their virtio header are dropped, not cut: cutting them
// read and wrote past the headers (and past a small segment buffer) and sent segments of a kind
// the host had not asked for.
TEST(TunOffload, FramesWhoseHeadersDisagreeWithTheVirtioHeaderAreDropped) {
  constexpr size_t kData = 300;
  // A sound TCP/IPv4 super-packet of segments of 100 bytes; each case spoils one field.
  auto tcp4 = [&] {
    std::vector<uint8_t> f(kVnetHdrLen + 40 + kData);
    f[0] = 1, f[1] = 1, f[4] = 100, f[6] = 20, f[8] = 16;
    uint8_t* p = f.data() + kVnetHdrLen;
    auto base = IPv4To("10.0.0.2", "10.0.0.1", 40 + kData);
    std::memcpy(p, base.data(), 20);
    p[9] = 6;
    p[32] = 5 << 4;
    p[33] = 0x10;
    return f;
  };
  auto udp6 = [&] {
    std::vector<uint8_t> f(kVnetHdrLen + 48 + kData);
    f[0] = 1, f[1] = 5, f[4] = 100, f[6] = 40, f[8] = 6;
    uint8_t* p = f.data() + kVnetHdrLen;
    p[0] = 0x60, p[6] = 17, p[7] = 64;
    return f;
  };
  struct Case {
    const char* why;
    bool udp;                                       // the sound frame the case starts from
    std::vector<std::pair<size_t, uint8_t>> edits;  // bytes of the frame changed
    size_t seg_size;                                // the segment buffer
    size_t want;                                    // packets delivered
  } cases[] = {
      {"sound TCP", false, {}, kMaxFrame, 3},
      {"sound UDP", true, {}, kMaxFrame, 3},
      {"TCP in a buffer just large enough", false, {}, 140, 3},
      {"checksum start inside the IPv4 header", false, {{6, 8}}, kMaxFrame, 0},
      {"checksum start 0 with a tiny buffer", true, {{6, 0}, {4, 1}}, 9, 0},
      {"checksum start past the IPv6 header", true, {{6, 48}}, kMaxFrame, 0},
      {"TCP over IPv4 named, IPv6 found",
       true,
       {{1, 1}, {8, 16}, {kVnetHdrLen + 6, 6}},
       kMaxFrame,
       0},
      {"TCP over IPv6 named, IPv4 found", false, {{1, 4}}, kMaxFrame, 0},
      {"UDP named, TCP found", false, {{1, 5}, {8, 6}}, kMaxFrame, 0},
      {"TCP named, UDP found", true, {{1, 4}, {8, 16}}, kMaxFrame, 0},
      {"checksum field elsewhere than TCP keeps it", false, {{8, 6}}, kMaxFrame, 0},
      {"TCP header shorter than 20 bytes", false, {{kVnetHdrLen + 32, 4 << 4}}, kMaxFrame, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> f = c.udp ? udp6() : tcp4();
    for (auto [at, v] : c.edits) f[at] = v;
    std::vector<uint8_t> seg(c.seg_size);
    size_t delivered = 0;
    EXPECT_EQ(ForEachPacket(f, seg, [&](std::span<uint8_t>) { ++delivered; }), c.want) << c.why;
    EXPECT_EQ(delivered, c.want) << c.why;
  }
}

// One TCP segment of a flow as a peer sends it, both checksums right.
struct Segment {
  std::vector<uint8_t> b;
  size_t ip_len;

  Segment(bool v6, uint32_t seq, size_t data = 1000)
      : b((v6 ? 40 : 20) + 20 + data), ip_len(v6 ? 40 : 20) {
    uint8_t* p = b.data();
    if (v6) {
      p[0] = 0x60, p[1] = 0x01, p[2] = 0x23, p[3] = 0x45;  // traffic class 0, flow label 0x12345
      p[4] = static_cast<uint8_t>((b.size() - 40) >> 8), p[5] = static_cast<uint8_t>(b.size() - 40);
      p[6] = 6, p[7] = 64;
      std::memcpy(p + 8, Addr("fd00::1").b.data(), 16);
      std::memcpy(p + 24, Addr("fd00::2").b.data(), 16);
    } else {
      auto h = IPv4To("10.0.0.2", "10.0.0.1", b.size());
      std::memcpy(p, h.data(), 20);
      p[6] = 0x40;  // don't fragment
      p[9] = 6;
    }
    uint8_t* t = p + ip_len;
    t[0] = 0x30, t[1] = 0x39, t[2] = 0x01, t[3] = 0xBB;
    t[4] = static_cast<uint8_t>(seq >> 24), t[5] = static_cast<uint8_t>(seq >> 16);
    t[6] = static_cast<uint8_t>(seq >> 8), t[7] = static_cast<uint8_t>(seq);
    t[11] = 7;       // acknowledgement
    t[12] = 5 << 4;  // data offset
    t[13] = 0x10;    // ACK
    t[14] = 0x10;    // window
    for (size_t i = 0; i < data; ++i) t[20 + i] = static_cast<uint8_t>(seq + i * 3);
    Seal();
  }
  // Sets both checksums from the current bytes.
  void Seal() {
    uint8_t* p = b.data();
    if (ip_len == 20) {
      p[10] = p[11] = 0;
      const uint16_t h = IPChecksum(Bytes(p, 20));
      p[10] = static_cast<uint8_t>(h >> 8), p[11] = static_cast<uint8_t>(h);
    }
    uint8_t* t = p + ip_len;
    t[16] = t[17] = 0;
    const size_t l4 = b.size() - ip_len;
    std::vector<uint8_t> pseudo(p + (ip_len == 20 ? 12 : 8), p + ip_len);
    pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)});
    pseudo.insert(pseudo.end(), t, t + l4);
    const uint16_t c = IPChecksum(pseudo);
    t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  }
};

// What a writer on an offloading device hands the host for `segments`, frame by frame: the
// device is one end of a packet socket pair.
std::vector<std::vector<uint8_t>> WrittenFrames(const std::vector<Segment>& segments) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto tun = Tun::Adopt(fds[0], "tvjoin", true);
  {
    TunWriter w(*tun);
    for (const auto& s : segments) w.Add(s.b);
    w.Flush();
    w.Stop();
  }
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(kMaxFrame);
  for (;;) {
    const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  ::close(fds[1]);
  return out;
}

// Gives both segments a TCP data offset of `words` (under the minimum of five) and the second
// the sequence number that follows the first when such a header is taken at its word: a peer's
// malformed segments that would otherwise join.
std::function<void(Segment&, Segment&)> ShortTcpHeaders(uint8_t words) {
  return [words](Segment& a, Segment& b) {
    const uint32_t next = 1000 + static_cast<uint32_t>(a.b.size() - a.ip_len - words * 4u);
    for (Segment* s : {&a, &b}) s->b[s->ip_len + 12] = static_cast<uint8_t>(words << 4);
    for (int i = 0; i < 4; ++i) b.b[b.ip_len + 4 + i] = static_cast<uint8_t>(next >> (24 - 8 * i));
    a.Seal(), b.Seal();
  };
}

// Consecutive segments of one flow are joined only when the joined packet says of each what the
// segment said itself: the IP fields the kernel's own merging compares, and sound checksums,
// since the host fills in the sums of a joined packet and would take a damaged segment for sound.
TEST(TunOffload, SegmentsJoinOnlyWhenTheirIPFieldsAndChecksumsAgree) {
  struct Case {
    const char* why;
    bool v6;
    std::function<void(Segment& first, Segment& second)> change;
    bool joined;
  } cases[] = {
      {"one flow, IPv4", false, [](Segment&, Segment&) {}, true},
      {"one flow, IPv6", true, [](Segment&, Segment&) {}, true},
      {"a congestion mark on the second", false,
       [](Segment&, Segment& b) { b.b[1] = 0x03, b.Seal(); }, false},
      {"another DSCP", false, [](Segment&, Segment& b) { b.b[1] = 0xB8, b.Seal(); }, false},
      {"another TTL", false, [](Segment&, Segment& b) { b.b[8] = 63, b.Seal(); }, false},
      {"don't-fragment cleared", false, [](Segment&, Segment& b) { b.b[6] = 0, b.Seal(); }, false},
      {"IPv6 traffic class with a congestion mark", true,
       [](Segment&, Segment& b) { b.b[1] |= 0x30, b.Seal(); }, false},
      {"another flow label", true, [](Segment&, Segment& b) { b.b[3] ^= 1, b.Seal(); }, false},
      {"another hop limit", true, [](Segment&, Segment& b) { b.b[7] = 63, b.Seal(); }, false},
      {"a damaged second segment", false, [](Segment&, Segment& b) { b.b[100] ^= 0x10; }, false},
      {"a damaged first segment", false, [](Segment& a, Segment&) { a.b[100] ^= 0x10; }, false},
      {"a damaged IPv6 segment", true, [](Segment&, Segment& b) { b.b[100] ^= 0x10; }, false},
      {"a damaged IPv4 header", false, [](Segment&, Segment& b) { b.b[11] ^= 1; }, false},
      {"TCP data offset 0", false, ShortTcpHeaders(0), false},
      {"TCP data offset 4", false, ShortTcpHeaders(4), false},
      {"IPv6, TCP data offset 0", true, ShortTcpHeaders(0), false},
  };
  for (const auto& c : cases) {
    Segment a(c.v6, 1000), b(c.v6, 2000);
    if (!c.v6) b.b[5] = 1, b.Seal();  // the next IP identifier
    c.change(a, b);
    const auto frames = WrittenFrames({a, b});
    if (c.joined) {
      ASSERT_EQ(frames.size(), 1u) << c.why;
      EXPECT_EQ(frames[0][1], c.v6 ? 4 : 1) << c.why << ": a TCP super-packet";
      EXPECT_EQ(frames[0].size(), kVnetHdrLen + a.b.size() + 1000) << c.why;
      continue;
    }
    // Each as it came, behind an empty virtio header: the host checks and drops a damaged one.
    ASSERT_EQ(frames.size(), 2u) << c.why;
    for (size_t i = 0; i < 2; ++i) {
      const Segment& want = i == 0 ? a : b;
      EXPECT_EQ(frames[i][0] | frames[i][1], 0) << c.why << " " << i;
      EXPECT_TRUE(std::equal(frames[i].begin() + kVnetHdrLen, frames[i].end(), want.b.begin(),
                             want.b.end()))
          << c.why << " " << i;
    }
  }
}

}  // namespace
}  // namespace tarnvelle::userspace
