/*
 * Checks packet building, reply classification, statistics, the JSON form and peer selection of
 * the ping library on data held in memory. Small helpers assemble datagrams from the inside out:
 * an echo message goes into an IPv4 header, that datagram is quoted by an unreachable message, and
 * this one gets a header of its own. The larger tests are tables whose first or printed fields
 * name the failing case, so a new case is usually one more row.
 */
#include "ping/ping.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

namespace tarnvelle::ping {
namespace {

// The checksum can be followed by hand: 0x0800 + 0x1234 + 0x0001 = 0x1A35, and its complement is
// 0xE5CA, stored high byte first at offset 2.
TEST(IcmpEcho, KnownPacket) {
  const auto p = IcmpEcho(0x1234, 1);
  EXPECT_EQ(p, (std::vector<uint8_t>{0x08, 0x00, 0xe5, 0xca, 0x12, 0x34, 0x00, 0x01}));
}

TEST(IcmpEcho, ReceiverSumFoldsToAllOnes) {
  // Summing a packet together with its checksum gives 0xffff, so Checksum of it is 0; odd
  // lengths put the last byte high.
  for (size_t len : {0, 1, 47, 48, 255}) {
    std::vector<uint8_t> payload(len);
    // The cast keeps the low 8 bits. Since 37 is odd, the values do not repeat within 256 bytes,
    // so a swapped or skipped byte is likely to change the sum.
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
    // These values force a carry even with an empty payload: 0x0800 + 0xBEEF + 0xFFFF = 0x1C6EE,
    // which folds to 0xC6EF.
    const auto p = IcmpEcho(0xBEEF, 0xFFFF, payload);
    ASSERT_EQ(p.size(), 8 + len);
    EXPECT_EQ(Checksum(p), 0) << len;
  }
  // A lone byte is the high byte of its word: ~0xAB00.
  EXPECT_EQ(Checksum(std::vector<uint8_t>{0xAB}), 0x54FF);
  // Carries fold back in: 0xFFFF + 0x0001 = 0x10000 -> 0x0001, complement 0xFFFE.
  EXPECT_EQ(Checksum(std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x01}), 0xFFFE);
}

// Fills in only the version with header length and the protocol; total length, header checksum and
// addresses stay zero, so ParseReply has to work without them. `ihl_words` counts 4-byte words: 5
// gives 20 bytes, 6 gives 24 with room for options. It must be at least 3 for d[9] to exist and at
// most 15 to fit its four bits.
std::vector<uint8_t> WithIPv4Header(std::vector<uint8_t> payload, uint8_t ihl_words = 5,
                                    uint8_t protocol = IPPROTO_ICMP) {
  std::vector<uint8_t> d(size_t(ihl_words) * 4, 0);
  d[0] = 0x40 | ihl_words;
  d[9] = protocol;
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// A host-unreachable message about the IPv4 datagram `original`, quoting its header and the
// first `quoted` bytes after it, as routers and hosts do.
std::vector<uint8_t> UnreachableAbout(const std::vector<uint8_t>& original, size_t quoted = 8) {
  // Type 3, code 1, then a zero checksum and four unused bytes; the quoted datagram starts at
  // offset 8.
  std::vector<uint8_t> m = {3, 1, 0, 0, 0, 0, 0, 0};
  // For a 20-byte header and an 8-byte echo, the default quotes min(28, 20 + 8) = 28 bytes, while
  // `quoted` = 4 stops at 24, before the identifier. `original` must not be empty, because its
  // first byte is read.
  const size_t len = std::min(original.size(), size_t(original[0] & 0x0F) * 4 + quoted);
  m.insert(m.end(), original.begin(), original.begin() + static_cast<ptrdiff_t>(len));
  return m;
}

// The type is replaced after the checksum was computed, so for types other than 8 the checksum no
// longer matches. The reply cases still expect acceptance, so they would fail if ParseReply
// verified it.
std::vector<uint8_t> Message(uint8_t type, uint16_t id, uint16_t seq) {
  auto p = IcmpEcho(id, seq);
  p[0] = type;
  return p;
}

TEST(ParseReply, Classifies) {
  const struct {
    const char* why;
    std::vector<uint8_t> datagram;
    // At most one of the two flags is true in a row; both false means the datagram says nothing
    // about the awaited echo.
    bool reply;
    bool unreachable;
  } cases[] = {
      {"reply with IPv4 header", WithIPv4Header(Message(0, 7, 3)), true, false},
      {"reply with header options", WithIPv4Header(Message(0, 7, 3), 6), true, false},
      {"reply without header", Message(0, 7, 3), true, false},
      {"another process's identifier", WithIPv4Header(Message(0, 8, 3)), false, false},
      {"an earlier sequence", WithIPv4Header(Message(0, 7, 2)), false, false},
      {"our own request looped back", WithIPv4Header(Message(8, 7, 3)), false, false},
      {"unreachable about our echo",
       WithIPv4Header(UnreachableAbout(WithIPv4Header(IcmpEcho(7, 3)))), false, true},
      {"unreachable about our echo, its header with options",
       WithIPv4Header(UnreachableAbout(WithIPv4Header(IcmpEcho(7, 3), 7))), false, true},
      {"unreachable about another process's echo",
       WithIPv4Header(UnreachableAbout(WithIPv4Header(IcmpEcho(8, 3)))), false, false},
      {"unreachable about an earlier echo",
       WithIPv4Header(UnreachableAbout(WithIPv4Header(IcmpEcho(7, 2)))), false, false},
      // From port 2048 to 53, with a length and checksum that read as our identifier and
      // sequence: its first 8 bytes match our echo's.
      {"unreachable about a UDP datagram",
       WithIPv4Header(UnreachableAbout(
           WithIPv4Header({0x08, 0x00, 0x00, 0x35, 0x00, 0x07, 0x00, 0x03}, 5, IPPROTO_UDP))),
       false, false},
      {"unreachable quoting too little of our echo",
       WithIPv4Header(UnreachableAbout(WithIPv4Header(IcmpEcho(7, 3)), 4)), false, false},
      {"unreachable quoting nothing", WithIPv4Header(Message(3, 7, 3)), false, false},
      {"time exceeded is neither", WithIPv4Header(Message(11, 7, 3)), false, false},
      {"too short after the header", WithIPv4Header({0, 0, 0, 0}), false, false},
      {"empty", {}, false, false},
  };
  for (const auto& c : cases) {
    // Every row is judged as if identifier 7, sequence 3 were awaited, so a row with 8 or 2 in
    // those places must be ignored.
    const auto k = ParseReply(c.datagram, 7, 3);
    EXPECT_EQ(k.reply, c.reply) << c.why;
    EXPECT_EQ(k.unreachable, c.unreachable) << c.why;
  }
}

// Times go in as microseconds and come out as milliseconds: 1234 becomes 1.234. Loss is rounded to
// the nearest percent, so 2 of 3 answered gives 33 and 1 of 3 gives 67, where truncation would
// give 66. Without replies the three times are 0.
TEST(Summarize, LossAndTimes) {
  const struct {
    int sent;
    std::vector<int64_t> rtts_us;
    int loss;
    double min, avg, max;
  } cases[] = {
      {4, {1000, 3000, 2000}, 25, 1.0, 2.0, 3.0}, {3, {1500, 2500}, 33, 1.5, 2.0, 2.5},
      {3, {1234}, 67, 1.234, 1.234, 1.234},       {4, {}, 100, 0, 0, 0},
      {2, {10, 20}, 0, 0.01, 0.015, 0.02},        {3, {3, 3, 3}, 0, 0.003, 0.003, 0.003},
  };
  for (const auto& c : cases) {
    Result r;
    Summarize(r, c.sent, c.rtts_us);
    EXPECT_EQ(r.Sent, c.sent);
    EXPECT_EQ(r.Received, static_cast<int>(c.rtts_us.size()));
    EXPECT_EQ(r.LossPct, c.loss) << c.sent << "/" << c.rtts_us.size();
    EXPECT_DOUBLE_EQ(r.Min, c.min);
    EXPECT_DOUBLE_EQ(r.Avg, c.avg);
    EXPECT_DOUBLE_EQ(r.Max, c.max);
    // EXPECT_DOUBLE_EQ tolerates a few units in the last place; these comparisons do not. The row
    // of three equal times catches a mean that rounding pushes just past the minimum or maximum.
    EXPECT_LE(r.Min, r.Avg) << "the mean stays between the extremes, exactly";
    EXPECT_LE(r.Avg, r.Max);
  }
}

// The comparison is on the exact text, so it pins the key names, their alphabetical order, the
// empty "error" that is still written, and an average of 2 printed as 2.0.
TEST(Result, MapForm) {
  Result r;
  r.Target = "node-a";
  r.Addr = "10.0.0.2";
  r.Iface = "tv0";
  r.Via = "hub";
  r.Path = "hub";
  r.Sent = 4;
  r.Received = 3;
  r.LossPct = 25;
  r.Min = 1.5;
  r.Avg = 2;
  r.Max = 3.25;
  r.Err = "";
  EXPECT_EQ(r.ToMap().dump(),
            R"({"addr":"10.0.0.2","error":"","iface":"tv0","loss_pct":25,"path":"hub",)"
            R"("received":3,"rtt_avg":2.0,"rtt_max":3.25,"rtt_min":1.5,"sent":4,)"
            R"("target":"node-a","via":"hub"})");
}

dataplane::PeerSpec Peer(std::string name, std::vector<std::string> allowed, bool direct = false) {
  dataplane::PeerSpec p;
  p.Name = std::move(name);
  p.AllowedIPs = std::move(allowed);
  p.Direct = direct;
  return p;
}

TEST(PathFor, LongestPrefixWinsAndEarlierPeerBreaksTies) {
  // The longer prefix belongs to the second peer, so taking the first match would fail. The
  // unparsable "junk" entry must be skipped without losing the valid one after it.
  const std::vector<dataplane::PeerSpec> nested = {
      Peer("hub-a", {"10.0.0.0/16"}),
      Peer("spoke-b", {"junk", "10.0.5.0/24"}, true),
  };
  // The later peer is the direct one, which shows that directness does not decide between equal
  // prefixes.
  const std::vector<dataplane::PeerSpec> tie = {
      Peer("first", {"10.0.5.0/24"}),
      Peer("second", {"10.0.5.0/24"}, true),
  };
  // A /0 match has length 0, so a search that starts its best length at 0 and wants a longer one
  // would miss the default peer.
  const std::vector<dataplane::PeerSpec> mixed = {
      Peer("default", {"0.0.0.0/0", "::/0"}),
      Peer("v6", {"fd00::/8"}, true),
      Peer("host", {"192.168.1.7/32"}),
  };
  // `peers` is a reference, so the lists above must outlive the table. The empty list in the last
  // row is a temporary that brace initialisation keeps alive as long as the array.
  const struct {
    const char* why;
    const std::vector<dataplane::PeerSpec>& peers;
    const char* addr;
    PeerPath want;
  } cases[] = {
      {"the /24 beats the /16", nested, "10.0.5.9", {"spoke-b", true, true}},
      {"only the /16 holds it", nested, "10.0.6.9", {"hub-a", false, true}},
      {"outside every network", nested, "10.1.0.1", {"", false, false}},
      {"not an address", nested, "hub-a", {"", false, false}},
      {"equal prefixes go to the earlier peer", tie, "10.0.5.1", {"first", false, true}},
      {"a /0 entry counts", mixed, "203.0.113.4", {"default", false, true}},
      {"IPv6 longest prefix", mixed, "fd00::1", {"v6", true, true}},
      {"host route", mixed, "192.168.1.7", {"host", false, true}},
      {"no peers", {}, "10.0.0.1", {"", false, false}},
  };
  for (const auto& c : cases) {
    const PeerPath got = PathFor(c.peers, c.addr);
    EXPECT_EQ(got.Name, c.want.Name) << c.why;
    EXPECT_EQ(got.Direct, c.want.Direct) << c.why;
    EXPECT_EQ(got.Found, c.want.Found) << c.why;
  }
}

}  // namespace
}  // namespace tarnvelle::ping
