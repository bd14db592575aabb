#include "dataplane/userspace/wg/noise.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "dataplane/userspace/wg/bytes.h"
#include "dataplane/userspace/wg/transport.h"

namespace tarnvelle::wg {
namespace {

uint32_t U32(Bytes b, size_t off) { return LoadLE32(b.data() + off); }

dataplane::WGKeypair FixedPair(uint8_t seed) {
  Key priv{};
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed + i * 7);
  auto kp = dataplane::WGKeypairFromPriv(std::span<const uint8_t>(priv));
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

// One initiator and one responder with fixed static keys; ephemerals are fresh every run.
struct Pair {
  dataplane::WGKeypair i = FixedPair(1);
  dataplane::WGKeypair r = FixedPair(100);

  NoiseHandshake Initiator() const {
    NoiseHandshake hs;
    hs.StaticPrivate = i.Priv;
    hs.StaticPublic = i.Pub;
    hs.RemoteStatic = r.Pub;
    hs.ResponderStatic = r.Pub;
    hs.precomputedSS = *DH(i.Priv, r.Pub);
    return hs;
  }
  NoiseHandshake Responder() const {
    NoiseHandshake hs;
    hs.StaticPrivate = r.Priv;
    hs.StaticPublic = r.Pub;
    hs.ResponderStatic = r.Pub;
    return hs;
  }
};

std::array<uint8_t, InitiationSize> WireInit(NoiseHandshake& ini, const Key& responder) {
  auto msg = ini.CreateInitiation();
  EXPECT_TRUE(msg.has_value()) << msg.error().text();
  auto wire = msg->Marshal();
  EXPECT_TRUE(SetInitMacs(wire, responder).has_value());
  return wire;
}

TEST(HandshakeLayout, ParsersAcceptOnlyExactLengths) {
  for (size_t n : {0, 91, 93, 147, 149}) {
    std::vector<uint8_t> buf(n);
    auto init = ParseInit(buf);
    auto resp = ParseResponse(buf);
    ASSERT_FALSE(init.has_value());
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(init.error().text(), "wg: bad init length") << n;
    EXPECT_EQ(resp.error().text(), "wg: bad response length") << n;
  }
  EXPECT_TRUE(ParseInit(std::vector<uint8_t>(148)).has_value());
  EXPECT_TRUE(ParseResponse(std::vector<uint8_t>(92)).has_value());
  EXPECT_FALSE(ParseResponse(std::vector<uint8_t>(148)).has_value());

  std::vector<uint8_t> wrong(100);
  EXPECT_EQ(SetInitMacs(wrong, Key{}).error().text(), "wg: init size");
  EXPECT_EQ(SetResponseMacs(wrong, Key{}).error().text(), "wg: response size");
}

// A plain initiation is a stock WireGuard initiation byte for byte, and its fields round-trip
// through the parser at their offsets.
TEST(HandshakeLayout, InitiationWireForm) {
  Pair p;
  NoiseHandshake ini = p.Initiator();
  auto msg = ini.CreateInitiation();
  ASSERT_TRUE(msg.has_value()) << msg.error().text();
  auto wire = msg->Marshal();
  ASSERT_TRUE(SetInitMacs(wire, p.r.Pub).has_value());

  EXPECT_EQ(wire[0], 1);
  EXPECT_EQ(wire[1] | wire[2] | wire[3], 0);
  EXPECT_EQ(U32(wire, 4), ini.SenderIndex);
  EXPECT_NE(ini.SenderIndex, 0u);
  EXPECT_TRUE(std::all_of(wire.begin() + 132, wire.end(), [](uint8_t b) { return b == 0; }));
  auto back = ParseInit(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->UnencryptedEphemeral, msg->UnencryptedEphemeral);
  EXPECT_EQ(back->EncryptedStatic, msg->EncryptedStatic);
  EXPECT_EQ(back->EncryptedTimestamp, msg->EncryptedTimestamp);
  EXPECT_EQ(back->Mac1, *ComputeMac1(p.r.Pub, Bytes(wire).first(116)));

  // mac1 verifies with the responder's key and with no other.
  EXPECT_TRUE(VerifyInitMac1(wire, p.r.Pub));
  EXPECT_FALSE(VerifyInitMac1(wire, p.i.Pub));
  EXPECT_FALSE(VerifyInitMac1(Bytes(wire).first(147), p.r.Pub));
  for (size_t bit : {0u, 5 * 8u, 116 * 8u, 131 * 8u + 7}) {
    auto bad = wire;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(VerifyInitMac1(bad, p.r.Pub)) << "bit " << bit;
  }
}

TEST(Handshake, FullExchangeAgreesOnTransportKeys) {
  Pair p;
  for (bool preshared : {false, true}) {
    SCOPED_TRACE(preshared ? "with preshared key" : "without preshared key");
    NoiseHandshake ini = p.Initiator();
    NoiseHandshake res = p.Responder();
    if (preshared) {
      Key psk;
      psk.fill(0x42);
      ini.Preshared = psk;
      res.Preshared = psk;
    }
    ini.InitType = 0x11111111;  // substituted types are carried as given
    res.RespType = 0x22222222;

    auto wire = WireInit(ini, p.r.Pub);
    EXPECT_EQ(U32(wire, 0), 0x11111111u);
    ASSERT_TRUE(VerifyInitMac1(wire, p.r.Pub));
    auto parsed = ParseInit(wire);
    ASSERT_TRUE(parsed.has_value());
    const auto before = std::chrono::system_clock::now();
    auto who = res.ConsumeInitiation(*parsed);
    ASSERT_TRUE(who.has_value()) << who.error().text();
    EXPECT_EQ(who->Static, p.i.Pub);
    EXPECT_EQ(res.remoteIndex, ini.SenderIndex);
    // The timestamp is the current TAI64N second.
    uint64_t secs = 0;
    for (int k = 0; k < 8; ++k) secs = secs << 8 | who->Timestamp[k];
    const int64_t unix_now =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_LE(std::llabs(static_cast<int64_t>(secs - 0x400000000000000AULL) - unix_now), 2);

    res.RemoteStatic = who->Static;
    auto resp = res.CreateResponse();
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->ReceiverIndex, 0u);
    resp->ReceiverIndex = parsed->SenderIndex;
    auto rwire = resp->Marshal();
    ASSERT_TRUE(SetResponseMacs(rwire, who->Static).has_value());
    EXPECT_EQ(U32(rwire, 0), 0x22222222u);
    EXPECT_EQ(U32(rwire, 4), res.SenderIndex);
    EXPECT_EQ(U32(rwire, 8), ini.SenderIndex);
    EXPECT_TRUE(std::all_of(rwire.begin() + 76, rwire.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(VerifyResponseMac1(rwire, p.i.Pub));
    EXPECT_FALSE(VerifyResponseMac1(rwire, p.r.Pub));

    auto rparsed = ParseResponse(rwire);
    ASSERT_TRUE(rparsed.has_value());
    ASSERT_TRUE(ini.ConsumeResponse(*rparsed).has_value());
    EXPECT_EQ(ini.remoteIndex, res.SenderIndex);
    EXPECT_EQ(ini.chainingKey, res.chainingKey);
    EXPECT_EQ(ini.hash, res.hash);

    auto ti = DeriveTransportKeys(ini.chainingKey, true, ini.SenderIndex, ini.remoteIndex);
    auto tr = DeriveTransportKeys(res.chainingKey, false, res.SenderIndex, res.remoteIndex);
    ASSERT_TRUE(ti.has_value() && tr.has_value());
    for (auto* k : {ti->get(), tr->get()}) k->DataType = MessageData;
    const std::vector<uint8_t> ping(21, 0x45);  // any 21 bytes; trimmed away as non-IP
    auto there = (*ti)->EncodeData(ping);
    auto back = (*tr)->EncodeData(ping);
    ASSERT_TRUE(there.has_value() && back.has_value());
    EXPECT_TRUE((*tr)->DecodeData(*there).has_value());
    EXPECT_TRUE((*ti)->DecodeData(*back).has_value());
    // Sending and receiving keys differ: a side cannot open its own message.
    EXPECT_FALSE((*ti)->DecodeData(*there).has_value());
  }
}

TEST(Handshake, MismatchedPresharedKeyFailsAtResponse) {
  Pair p;
  NoiseHandshake ini = p.Initiator();
  NoiseHandshake res = p.Responder();
  Key psk;
  psk.fill(7);
  res.Preshared = psk;
  auto who = res.ConsumeInitiation(*ParseInit(WireInit(ini, p.r.Pub)));
  ASSERT_TRUE(who.has_value());
  res.RemoteStatic = who->Static;
  auto resp = res.CreateResponse();
  ASSERT_TRUE(resp.has_value());
  auto st = ini.ConsumeResponse(*resp);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "wg: aead: authentication failed");
}

// A forged response (valid mac1 needs only the public key) must not spoil the pending handshake.
TEST(Handshake, ForgedResponseLeavesPendingHandshakeUsable) {
  Pair p;
  NoiseHandshake ini = p.Initiator();
  NoiseHandshake res = p.Responder();
  auto parsed = ParseInit(WireInit(ini, p.r.Pub));
  auto who = res.ConsumeInitiation(*parsed);
  ASSERT_TRUE(who.has_value());
  res.RemoteStatic = who->Static;
  auto resp = res.CreateResponse();
  ASSERT_TRUE(resp.has_value());

  auto forged = *resp;
  forged.EncryptedNothing[0] ^= 0x80;
  EXPECT_FALSE(ini.ConsumeResponse(forged).has_value());
  ASSERT_TRUE(ini.ConsumeResponse(*resp).has_value());
  EXPECT_EQ(ini.chainingKey, res.chainingKey);
}

TEST(Handshake, TamperedInitiationsAreRefused) {
  Pair p;
  const struct {
    const char* why;
    size_t byte;
    std::string want;
  } cases[] = {
      {"encrypted static", 40 + 3, "wg: aead: authentication failed"},
      {"static tag", 40 + 47, "wg: aead: authentication failed"},
      {"encrypted timestamp", 88 + 1, "wg: aead: authentication failed"},
      {"timestamp tag", 88 + 27, "wg: aead: authentication failed"},
      {"ephemeral", 8 + 4, "wg: aead: authentication failed"},
  };
  for (const auto& c : cases) {
    NoiseHandshake ini = p.Initiator();
    auto wire = WireInit(ini, p.r.Pub);
    wire[c.byte] ^= 0x01;
    NoiseHandshake res = p.Responder();
    auto r = res.ConsumeInitiation(*ParseInit(wire));
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().text(), c.want) << c.why;
  }

  // A low-order ephemeral fails in the first DH.
  NoiseHandshake ini = p.Initiator();
  auto msg = ini.CreateInitiation();
  ASSERT_TRUE(msg.has_value());
  msg->UnencryptedEphemeral.fill(0);
  NoiseHandshake res = p.Responder();
  auto r = res.ConsumeInitiation(*msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "wg: x25519: bad input point: low order point");

  // An initiation meant for another responder does not open.
  NoiseHandshake other = p.Responder();
  other.StaticPrivate = p.i.Priv;
  other.StaticPublic = p.i.Pub;
  other.ResponderStatic = p.i.Pub;
  NoiseHandshake ini2 = p.Initiator();
  EXPECT_FALSE(other.ConsumeInitiation(*ParseInit(WireInit(ini2, p.r.Pub))).has_value());
}

// A responder that keeps the greatest accepted timestamp refuses the same initiation twice.
TEST(Handshake, RepeatedInitiationCarriesNoNewerTimestamp) {
  Pair p;
  NoiseHandshake ini = p.Initiator();
  auto wire = WireInit(ini, p.r.Pub);
  NoiseHandshake first = p.Responder(), second = p.Responder();
  auto a = first.ConsumeInitiation(*ParseInit(wire));
  auto b = second.ConsumeInitiation(*ParseInit(wire));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(TimestampAfter(b->Timestamp, a->Timestamp));
}

TEST(Tai64n, FormAndOrder) {
  const Tai64N t = tai64n();
  EXPECT_EQ(t[0], 0x40);
  EXPECT_EQ(t[11], 0);  // nanoseconds are a multiple of 2^24
  uint32_t ns = uint32_t{t[8]} << 24 | uint32_t{t[9]} << 16 | uint32_t{t[10]} << 8 | t[11];
  EXPECT_LT(ns, 1000000000u);
  EXPECT_EQ(ns % (1u << 24), 0u);

  EXPECT_FALSE(TimestampAfter(t, t));

  // Timestamps compare as 12-byte big-endian numbers: seconds first, then nanoseconds.
  auto at = [](uint64_t secs, uint32_t ns) {
    Tai64N x;
    for (int i = 0; i < 8; ++i) x[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) x[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
    return x;
  };
  const uint64_t s0 = 0x400000000000000AULL + 1700000000;
  const struct {
    const char* why;
    Tai64N a, b;
    bool a_after_b;
  } cases[] = {
      {"next second", at(s0 + 1, 0), at(s0, 0), true},
      {"next second with fewer nanoseconds", at(s0 + 1, 0), at(s0, 15u << 24), true},
      {"carry into a higher byte", at(0x40000000000001FFULL + 1, 0), at(0x40000000000001FFULL, 0),
       true},
      {"next 2^24 ns step", at(s0, 2u << 24), at(s0, 1u << 24), true},
      {"same step", at(s0, 3u << 24), at(s0, 3u << 24), false},
      {"earlier second", at(s0 - 1, 59u << 24), at(s0, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimestampAfter(c.a, c.b), c.a_after_b) << c.why;
    if (c.a_after_b) EXPECT_FALSE(TimestampAfter(c.b, c.a)) << c.why;
  }
}

TEST(SenderIndex, DrawsAgainWhileTaken) {
  Pair p;
  NoiseHandshake ini = p.Initiator();
  std::set<uint32_t> refused;
  ini.IndexInUse = [&](uint32_t idx) {
    if (refused.size() < 3) {
      refused.insert(idx);
      return true;
    }
    return false;
  };
  ASSERT_TRUE(ini.CreateInitiation().has_value());
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused.count(ini.SenderIndex), 0u);
  EXPECT_NE(ini.SenderIndex, 0u);

  NoiseHandshake full = p.Initiator();
  full.IndexInUse = [](uint32_t) { return true; };
  auto r = full.CreateInitiation();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "wg: no free sender index");
}

}  // namespace
}  // namespace tarnvelle::wg
