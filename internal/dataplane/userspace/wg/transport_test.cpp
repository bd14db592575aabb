#include "dataplane/userspace/wg/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dataplane/userspace/wg/bytes.h"

namespace tarnvelle::wg {

// Reaches the counters of a keypair so that far-apart counters can be tried without sending
// billions of messages.
class TransportKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = Keys(true);
    receiver_ = Keys(false);
  }

  // A fresh keypair of the sending or the receiving side, with the same keys each time for the
  // same `chaining` byte.
  static std::unique_ptr<TransportKeys> Keys(bool initiator, uint8_t chaining = 0x5A) {
    Key ck;
    ck.fill(chaining);
    auto k = initiator ? DeriveTransportKeys(ck, true, 0x1111, 0x2222)
                       : DeriveTransportKeys(ck, false, 0x2222, 0x1111);
    if (!k.has_value()) {
      ADD_FAILURE() << k.error().text();
      return nullptr;
    }
    (*k)->DataType = MessageData;
    return std::move(*k);
  }

  static void SetCounter(TransportKeys& k, uint64_t c) { k.sending_counter_ = c; }

  // A message from the sender with counter c. Counters the sender may no longer use are written
  // into the header of a genuine message (the replay test runs before the opening).
  std::vector<uint8_t> MessageAt(uint64_t c, Bytes payload = {}) {
    const bool usable = c < RejectAfterMessages;
    SetCounter(*sender_, usable ? c : 0);
    auto m = sender_->EncodeData(payload);
    if (!m.has_value()) {
      ADD_FAILURE() << m.error().text();
      return {};
    }
    for (int i = 0; i < 8; ++i) (*m)[8 + i] = static_cast<uint8_t>(c >> (8 * i));
    return *m;
  }

  std::string Receive(const std::vector<uint8_t>& m) {
    auto r = receiver_->DecodeData(m);
    return r.has_value() ? "ok" : r.error().text();
  }

  std::unique_ptr<TransportKeys> sender_, receiver_;
};

namespace {

constexpr const char* kReplay = "wg: replay: counter < expected";
// The first counter a keypair never sends and never accepts: 2^60.
constexpr uint64_t kCounterLimit = uint64_t{1} << 60;

// Each case is a sequence of counters delivered in order with the outcome of each.
TEST_F(TransportKeysTest, ReplayWindow) {
  struct Step {
    uint64_t counter;
    const char* want;
  };
  const struct {
    const char* why;
    std::vector<Step> steps;
  } cases[] = {
      {"first message, then its copy", {{0, "ok"}, {0, kReplay}}},
      {"in order", {{0, "ok"}, {1, "ok"}, {2, "ok"}, {3, "ok"}}},
      {"out of order within the window",
       {{7, "ok"}, {5, "ok"}, {6, "ok"}, {5, kReplay}, {7, kReplay}}},
      {"2047 behind is accepted once, 2048 behind never",
       {{5000, "ok"}, {2953, "ok"}, {2953, kReplay}, {2952, kReplay}}},
      {"a jump of 2048 clears the window",
       {{10, "ok"}, {2058, "ok"}, {10, kReplay}, {11, "ok"}, {11, kReplay}, {2058, kReplay}}},
      {"a slide keeps what is still inside",
       {{100, "ok"}, {99, "ok"}, {164, "ok"}, {99, kReplay}, {100, kReplay}, {98, "ok"}}},
      {"slide by a multiple of 64 bits",
       {{1, "ok"}, {3, "ok"}, {131, "ok"}, {3, kReplay}, {1, kReplay}, {2, "ok"}}},
      {"far ahead", {{0, "ok"}, {1000000, "ok"}, {999999, "ok"}, {0, kReplay}}},
      {"last usable counter", {{kCounterLimit - 1, "ok"}, {kCounterLimit - 1, kReplay}}},
      {"2^60 is always refused", {{kCounterLimit, kReplay}}},
      {"so is any counter above it", {{~uint64_t{0} - (uint64_t{1} << 13) - 1, kReplay}}},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const Step& s : c.steps) {
      EXPECT_EQ(Receive(MessageAt(s.counter)), s.want) << c.why << ", counter " << s.counter;
    }
  }
}

// A long run goes round the window's storage many times: counters held back and delivered late
// are accepted once while inside the window, and nothing seen is ever accepted again.
TEST_F(TransportKeysTest, LongRunWithLateCounters) {
  std::vector<uint64_t> late;
  for (uint64_t c = 0; c < 12000; ++c) {
    if (c % 97 == 13) {
      late.push_back(c);
    } else {
      ASSERT_EQ(Receive(MessageAt(c)), "ok") << c;
    }
    if (c % 1000 != 999) continue;
    for (uint64_t l : late) {
      EXPECT_EQ(Receive(MessageAt(l)), "ok") << "late " << l << " at " << c;
      EXPECT_EQ(Receive(MessageAt(l)), kReplay) << "late " << l << " again at " << c;
    }
    late.clear();
    for (uint64_t back : {1, 63, 64, 65, 1000, 2047, 2048, 4095, 4096, 4097}) {
      if (back <= c) EXPECT_EQ(Receive(MessageAt(c - back)), kReplay) << c << " - " << back;
    }
  }
  EXPECT_EQ(receiver_->Highest(), 11999u);
}

// A slide of every distance keeps exactly the counters that are still inside the window.
TEST_F(TransportKeysTest, WindowSlideEveryDistance) {
  for (uint64_t d : {1, 2, 63, 64, 65, 127, 128, 1000, 2047}) {
    SetUp();
    const uint64_t base = 3000;
    ASSERT_EQ(Receive(MessageAt(base - 70)), "ok");
    ASSERT_EQ(Receive(MessageAt(base)), "ok");
    ASSERT_EQ(Receive(MessageAt(base + d)), "ok");
    EXPECT_EQ(Receive(MessageAt(base)), kReplay) << d;
    const bool still_inside = d + 70 < ReplayWindowSize;
    EXPECT_EQ(Receive(MessageAt(base - 70)), kReplay) << d;
    // An unseen neighbour is accepted exactly when it is still inside the window.
    EXPECT_EQ(Receive(MessageAt(base - 69)), still_inside ? "ok" : kReplay) << d;
    EXPECT_EQ(receiver_->Highest(), base + d);
  }
}

// For small and large messages alike (they take different cipher code paths).
TEST_F(TransportKeysTest, ForgedMessageChangesNothing) {
  for (size_t n : {16, 1000}) {
    SetUp();
    auto genuine = MessageAt(42, std::vector<uint8_t>(n, 1));
    for (size_t at : {size_t{20}, genuine.size() - 1}) {  // ciphertext and tag
      auto forged = genuine;
      forged[at] ^= 1;
      EXPECT_EQ(Receive(forged), "wg: aead: authentication failed") << n << " " << at;
      EXPECT_EQ(receiver_->Highest(), 0u);
    }
    EXPECT_EQ(Receive(genuine), "ok") << n;
    EXPECT_EQ(receiver_->Highest(), 42u);
  }
}

TEST_F(TransportKeysTest, HeaderChecks) {
  auto m = MessageAt(0);
  auto wrong_type = m;
  wrong_type[0] = 9;
  auto wrong_index = m;
  wrong_index[4] ^= 1;
  EXPECT_EQ(Receive(std::vector<uint8_t>(15)), "wg: data too short");
  EXPECT_EQ(Receive(wrong_type), "wg: not a data message");
  EXPECT_EQ(Receive(wrong_index), "wg: unknown key index");
  // Passing the header checks but shorter than a tag.
  std::vector<uint8_t> short_msg(m.begin(), m.begin() + 31);
  EXPECT_EQ(Receive(short_msg), "wg: aead: ciphertext too short");
  EXPECT_EQ(Receive(m), "ok");
}

TEST_F(TransportKeysTest, SendingCounterExhaustion) {
  SetCounter(*sender_, kCounterLimit - 1);
  auto last = sender_->EncodeData({});
  ASSERT_TRUE(last.has_value());
  auto next = sender_->EncodeData({});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "wg: sending counter exhausted");
  EXPECT_EQ(sender_->SendingCounter(), kCounterLimit);
  EXPECT_EQ(Receive(*last), "ok");
}

TEST_F(TransportKeysTest, WireFormAndPayloadTrimming) {
  auto ipv4 = [](size_t len, size_t total_length_field) {
    std::vector<uint8_t> p(len, 0xAB);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total_length_field >> 8);
    p[3] = static_cast<uint8_t>(total_length_field);
    return p;
  };
  auto ipv6 = [](size_t len, size_t payload_length_field) {
    std::vector<uint8_t> p(len, 0xCD);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload_length_field >> 8);
    p[5] = static_cast<uint8_t>(payload_length_field);
    return p;
  };
  std::vector<uint8_t> probe(30, 7);
  std::copy_n("QZBF", 4, probe.begin());
  std::vector<uint8_t> long_probe = probe;
  long_probe.resize(45, 9);

  const struct {
    const char* why;
    std::vector<uint8_t> payload;
    size_t wire_len;
    size_t want_len;
  } cases[] = {
      {"keepalive", {}, 32, 0},
      {"21-byte IPv4 packet", ipv4(21, 21), 64, 21},
      {"IPv4 packet with trailing bytes", ipv4(60, 52), 96, 52},
      {"IPv4 length beyond the data", ipv4(40, 500), 80, 0},
      {"IPv4 length below a header", ipv4(40, 19), 80, 0},
      {"IPv6 packet", ipv6(48, 8), 80, 48},
      {"IPv6 packet padded", ipv6(40, 0), 80, 40},
      {"IPv6 length beyond the data", ipv6(48, 9), 80, 0},
      {"probe record", probe, 64, 30},
      {"probe record with extra bytes", long_probe, 80, 30},
      {"5 bytes of nothing", std::vector<uint8_t>(5, 0x45), 48, 0},
      {"1420-byte IPv4", ipv4(1420, 1420), 1456, 1420},
  };
  uint64_t counter = 0;
  for (const auto& c : cases) {
    auto m = sender_->EncodeData(c.payload);
    ASSERT_TRUE(m.has_value()) << c.why;
    EXPECT_EQ(m->size(), c.wire_len) << c.why;
    EXPECT_EQ(TransportKeys::MessageSize(c.payload.size()), c.wire_len) << c.why;
    // Header: type, the peer's index, the counter, all little-endian.
    EXPECT_EQ((*m)[0], 4);
    EXPECT_EQ((*m)[4] | (*m)[5] << 8, 0x2222);
    EXPECT_EQ((*m)[8], counter++);
    auto p = receiver_->DecodeData(*m);
    ASSERT_TRUE(p.has_value()) << c.why << ": " << p.error().text();
    ASSERT_EQ(p->size(), c.want_len) << c.why;
    EXPECT_TRUE(std::equal(p->begin(), p->end(), c.payload.begin())) << c.why;
  }
}

// The allocation-free forms work in place: the payload already at message offset 16, and the
// decryption over the message itself.
TEST_F(TransportKeysTest, InPlaceEncodeAndDecode) {
  std::vector<uint8_t> buf(16 + 48 + 16);
  std::vector<uint8_t> packet(37, 0x45);
  packet[2] = 0;
  packet[3] = 37;
  std::copy(packet.begin(), packet.end(), buf.begin() + 16);
  auto n = sender_->EncodeDataInto(Bytes(buf).subspan(16, packet.size()), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 16u + 48 + 16);
  auto p = receiver_->DecodeDataInto(buf, std::span(buf).subspan(16));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(std::vector<uint8_t>(p->begin(), p->end()), packet);

  std::vector<uint8_t> small(20);
  EXPECT_FALSE(sender_->EncodeDataInto(packet, small).has_value());
}

// One thread sends on a keypair while another receives on it, as a session's two packet loops do:
// every message on either side comes through intact and in its counter's place.
TEST_F(TransportKeysTest, SendingAndReceivingAtOnce) {
  constexpr int kMessages = 3000;
  std::vector<uint8_t> packet(1000, 0x45);
  packet[2] = 1000 >> 8;
  packet[3] = 1000 & 0xFF;
  // Messages from the receiver's side, for the sender's keypair to open.
  std::vector<std::vector<uint8_t>> inbound;
  for (int i = 0; i < kMessages; ++i) inbound.push_back(*receiver_->EncodeData(packet));
  std::vector<std::vector<uint8_t>> outbound(kMessages);
  std::thread sending([&] {
    for (auto& m : outbound) m = *sender_->EncodeData(packet);
  });
  int opened = 0;
  for (const auto& m : inbound) {
    auto p = sender_->DecodeData(m);
    opened += p.has_value() && *p == packet;
  }
  sending.join();
  EXPECT_EQ(opened, kMessages);
  EXPECT_EQ(sender_->SendingCounter(), uint64_t{kMessages});
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(LoadLE64(outbound[i].data() + 8), uint64_t(i));
    auto p = receiver_->DecodeData(outbound[i]);
    ASSERT_TRUE(p.has_value() && *p == packet) << i;
  }
}

// Sealing a payload from its own buffer or where it already sits gives the same message, for
// small and large payloads and lengths on and off the padding multiple.
TEST_F(TransportKeysTest, SealedFromApartOrInPlaceAlike) {
  for (size_t len : {37, 256, 1000, 1420, 1424}) {
    SetUp();
    auto twin = Keys(true);  // the sender's twin
    ASSERT_NE(twin, nullptr);
    std::vector<uint8_t> packet(len);
    for (size_t i = 0; i < len; ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
    const size_t size = TransportKeys::MessageSize(len);
    std::vector<uint8_t> apart(size, 0xCC), in_place(size, 0xCC);
    std::copy(packet.begin(), packet.end(), in_place.begin() + 16);
    ASSERT_TRUE(sender_->EncodeDataInto(packet, apart).has_value());
    ASSERT_TRUE(twin->EncodeDataInto(Bytes(in_place).subspan(16, len), in_place).has_value());
    EXPECT_EQ(apart, in_place) << len;
    auto p = receiver_->DecodeData(apart);
    ASSERT_TRUE(p.has_value()) << p.error().text();
  }
}

// Counters taken for a burst and sealed through lanes give the bytes that sealing one by one
// gives (the small and the large cipher path), whoever seals which.
TEST_F(TransportKeysTest, ReservedCountersSealLikeOneByOne) {
  auto twin = Keys(true);
  ASSERT_NE(twin, nullptr);
  SealLane lanes[2];
  for (SealLane& l : lanes) ASSERT_TRUE(l.Bind(*sender_).has_value());
  const std::vector<size_t> lens = {0, 37, 240, 1000, 1420};
  auto r = sender_->ReserveCounters(lens.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->count, lens.size());
  EXPECT_EQ(sender_->SendingCounter(), lens.size());
  for (size_t i = 0; i < lens.size(); ++i) {
    std::vector<uint8_t> packet(lens[i], static_cast<uint8_t>(i + 1));
    const size_t size = TransportKeys::MessageSize(lens[i]);
    std::vector<uint8_t> laned(size), alone(size);
    ASSERT_TRUE(lanes[i % 2].Seal(r->first + i, packet, laned).has_value());
    ASSERT_TRUE(twin->EncodeDataInto(packet, alone).has_value());
    EXPECT_EQ(laned, alone) << lens[i];
    EXPECT_EQ(Receive(laned), "ok");
  }
}

// A burst near the end gets the counters that are left; then none is taken and the counter
// stays where it was.
TEST_F(TransportKeysTest, ReservedCountersStopAtExhaustion) {
  SetCounter(*sender_, RejectAfterMessages - 3);
  auto r = sender_->ReserveCounters(8);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, RejectAfterMessages - 3);
  EXPECT_EQ(r->count, 3u);
  auto none = sender_->ReserveCounters(1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "wg: sending counter exhausted");
  EXPECT_EQ(sender_->SendingCounter(), RejectAfterMessages);
  EXPECT_FALSE(sender_->EncodeData({}).has_value());
}

// Messages opened through lanes, whichever lane, give what opening one by one gives (the small
// and the large cipher path); the replay window then takes them through Accept, in order.
TEST_F(TransportKeysTest, LanesOpenLikeOneByOne) {
  auto twin = Keys(false);
  ASSERT_NE(twin, nullptr);
  OpenLane lanes[2];
  for (OpenLane& l : lanes) ASSERT_TRUE(l.Bind(*receiver_).has_value());
  const std::vector<size_t> lens = {0, 37, 240, 1000, 1420};
  for (size_t i = 0; i < lens.size(); ++i) {
    auto m = MessageAt(i, std::vector<uint8_t>(lens[i], static_cast<uint8_t>(i + 1)));
    auto alone = twin->DecodeData(m);
    ASSERT_TRUE(alone.has_value()) << lens[i];
    auto in_place = m;
    auto laned = lanes[i % 2].Open(in_place, std::span(in_place).subspan(DataHeaderSize));
    ASSERT_TRUE(laned.has_value()) << lens[i];
    const auto trimmed = TrimPayload(*laned);
    EXPECT_EQ(std::vector<uint8_t>(trimmed.begin(), trimmed.end()), *alone) << lens[i];
    // Opening alone leaves the window untouched; Accept marks the counter once.
    EXPECT_EQ(receiver_->Highest(), i == 0 ? 0u : i - 1);
    EXPECT_TRUE(receiver_->Accept(m).has_value()) << lens[i];
    auto again = receiver_->Accept(m);
    ASSERT_FALSE(again.has_value()) << lens[i];
    EXPECT_EQ(again.error().text(), kReplay);
    EXPECT_EQ(Receive(m), kReplay);
  }
}

// A lane refuses what DecodeDataInto refuses, before or by the cipher, and a forged message
// leaves the window as it was; a counter that fell behind the window is not accepted.
TEST_F(TransportKeysTest, LaneChecksAndLateCounters) {
  OpenLane lane;
  ASSERT_TRUE(lane.Bind(*receiver_).has_value());
  const auto open = [&](std::vector<uint8_t> m) {
    auto r = lane.Open(m, std::span(m).subspan(std::min(m.size(), DataHeaderSize)));
    return r.has_value() ? std::string("ok") : r.error().text();
  };
  auto m = MessageAt(7, std::vector<uint8_t>(1000, 3));
  auto wrong_type = m;
  wrong_type[0] = 9;
  auto wrong_index = m;
  wrong_index[4] ^= 1;
  auto forged = m;
  forged[40] ^= 1;
  EXPECT_EQ(open(std::vector<uint8_t>(15)), "wg: data too short");
  EXPECT_EQ(open(wrong_type), "wg: not a data message");
  EXPECT_EQ(open(wrong_index), "wg: unknown key index");
  EXPECT_EQ(open(std::vector<uint8_t>(m.begin(), m.begin() + 31)),
            "wg: aead: ciphertext too short");
  EXPECT_EQ(open(forged), "wg: aead: authentication failed");
  EXPECT_EQ(receiver_->Highest(), 0u);
  EXPECT_EQ(open(m), "ok");

  EXPECT_EQ(Receive(MessageAt(100'000)), "ok");
  EXPECT_FALSE(receiver_->Accept(m).has_value()) << "counter 7 is far behind the window";
}

// A lane bound to a new keypair opens with the new key, not with the one it held.
TEST_F(TransportKeysTest, LaneFollowsRebinding) {
  OpenLane lane;
  ASSERT_TRUE(lane.Bind(*receiver_).has_value());
  auto a = Keys(true, 0x33), b = Keys(false, 0x33);
  ASSERT_TRUE(a && b);
  auto m = a->EncodeData(std::vector<uint8_t>(100, 5));
  ASSERT_TRUE(m.has_value());
  auto copy = *m;
  EXPECT_FALSE(lane.Open(copy, std::span(copy).subspan(DataHeaderSize)).has_value());
  ASSERT_TRUE(lane.Bind(*b).has_value());
  copy = *m;
  EXPECT_TRUE(lane.Open(copy, std::span(copy).subspan(DataHeaderSize)).has_value());
}

TEST(OpenLane, UnboundLaneOpensNothing) {
  OpenLane lane;
  std::vector<uint8_t> m(64);
  EXPECT_FALSE(lane.Open(m, std::span(m).subspan(DataHeaderSize)).has_value());
}

TEST(SealLane, UnboundLaneSealsNothing) {
  SealLane lane;
  std::vector<uint8_t> out(TransportKeys::MessageSize(10));
  EXPECT_FALSE(lane.Seal(0, std::vector<uint8_t>(10), out).has_value());
}

}  // namespace
}  // namespace tarnvelle::wg
