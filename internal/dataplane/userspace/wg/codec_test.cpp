#include "dataplane/userspace/wg/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dataplane/userspace/wg/bytes.h"
#include "dataplane/userspace/wg/constants.h"
#include "dataplane/userspace/wg/noise.h"
#include "dataplane/userspace/wg/transport.h"

namespace tarnvelle::wg {
namespace {

// A message of a kind with the given type value and recognisable bytes behind it.
std::vector<uint8_t> Message(size_t len, uint32_t type) {
  std::vector<uint8_t> m(len);
  for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(i * 13 + 1);
  StoreLE32(m.data(), type);
  return m;
}

// The datagram the wire rule gives for `message` behind `prefix`, built here from the keystream
// alone: where protection is on for the prefix, the keystream under the cluster key with the first
// 12 datagram bytes as nonce, from block 0, is XORed over the whole handshake message or over the
// 16-byte data header.
std::vector<uint8_t> ByRule(const ObfuscationParams& p, Bytes prefix, Bytes message,
                            uint32_t kind) {
  std::vector<uint8_t> d(prefix.begin(), prefix.end());
  d.insert(d.end(), message.begin(), message.end());
  if (p.HeaderProtectionKey.size() != 32 || prefix.size() < 12) return d;
  const size_t covered =
      kind >= 1 && kind <= 3 ? message.size() : std::min<size_t>(16, message.size());
  std::vector<uint8_t> ks(covered);
  const auto* key = reinterpret_cast<const uint8_t*>(p.HeaderProtectionKey.data());
  EXPECT_TRUE(chacha20Keystream(ks, std::span<const uint8_t, 32>(key, 32),
                                std::span<const uint8_t, 12>(d.data(), 12))
                  .has_value());
  for (size_t i = 0; i < covered; ++i) d[prefix.size() + i] ^= ks[i];
  return d;
}

ObfuscationParams Params(uint16_t s1, uint16_t s2, uint16_t s3, uint16_t s4, size_t key_len) {
  ObfuscationParams p;
  p.Jc = 5;
  p.Jmin = 8;
  p.Jmax = 80;
  p.S1 = s1;
  p.S2 = s2;
  p.S3 = s3;
  p.S4 = s4;
  p.H1 = 0x0BADF00D;
  p.H2 = 0x1CEB00DA;
  p.H3 = 0x2FEEDBAC;
  p.H4 = 0x3DEADBEE;
  p.HeaderProtectionKey = std::string(key_len, '\x5c');
  return p;
}

// Wrap every kind and unwrap it again, with and without header protection; check which bytes the
// protection changed.
TEST(Codec, WrapUnwrapEveryKind) {
  const struct {
    const char* why;
    ObfuscationParams p;
    bool protect_handshakes;
    bool protect_data;
  } configs[] = {
      {"key, long prefixes", Params(40, 33, 20, 20, 32), true, true},
      {"no key", Params(40, 33, 20, 20, 0), false, false},
      {"31-byte key", Params(40, 33, 20, 20, 31), false, false},
      {"short handshake prefixes", Params(8, 11, 0, 12, 32), false, true},
      {"no prefixes at all", Params(0, 0, 0, 0, 32), false, false},
  };
  for (const auto& c : configs) {
    const ObfuscationParams& p = c.p;
    const struct {
      uint32_t kind;
      uint32_t type;
      size_t len;
      size_t prefix;
    } kinds[] = {
        {1, p.H1, 148, p.S1}, {2, p.H2, 92, p.S2},   {3, p.H3, 64, p.S3},
        {4, p.H4, 32, p.S4},  {4, p.H4, 1452, p.S4},
    };
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(c.why) + ", kind " + std::to_string(k.kind) + ", length " +
                   std::to_string(k.len));
      const auto m = Message(k.len, k.type);
      auto d = p.ObfuscatePacket(m, k.kind);
      ASSERT_TRUE(d.has_value());
      ASSERT_EQ(d->size(), k.prefix + k.len);
      const bool protect = k.kind == 4 ? c.protect_data : c.protect_handshakes;
      EXPECT_EQ(p.ProtectionOn(k.prefix), protect);
      // Protection covers the whole handshake message but only the 16-byte data header.
      const size_t covered = !protect ? 0 : k.kind == 4 ? 16 : k.len;
      size_t differing = 0;
      for (size_t i = 0; i < k.len; ++i) {
        if ((*d)[k.prefix + i] != m[i]) {
          ++differing;
          EXPECT_LT(i, covered) << "byte " << i << " changed outside the protected range";
        }
      }
      if (protect) EXPECT_GT(differing, covered / 2);
      // Exactly the keystream of the rule, keyed by the cluster and the datagram's first 12 bytes.
      EXPECT_EQ(*d, ByRule(p, Bytes(*d).first(k.prefix), m, k.kind));

      auto u = p.DeobfuscatePacket(*d);
      ASSERT_TRUE(u.has_value()) << u.error().text();
      EXPECT_EQ(u->Type, k.type);
      EXPECT_EQ(u->Message, m);

      // A datagram made by the rule from a prefix of our choosing unwraps as well.
      std::vector<uint8_t> prefix(k.prefix);
      for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<uint8_t>(0xA0 ^ i * 29);
      auto v = p.DeobfuscatePacket(ByRule(p, prefix, m, k.kind));
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(v->Type, k.type);
      EXPECT_EQ(v->Message, m);
    }
  }
}

TEST(Codec, InPlaceFormsMatch) {
  const ObfuscationParams p = Params(40, 33, 20, 20, 32);
  const auto m = Message(148, p.H1);
  std::vector<uint8_t> d(40 + 148);
  std::copy(m.begin(), m.end(), d.begin() + 40);
  ASSERT_TRUE(p.ObfuscateInPlace(d, 1).has_value());
  const auto sent = d;
  auto u = p.DeobfuscateInPlace(d);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Message.data(), d.data() + 40);  // a view, no copy
  EXPECT_TRUE(std::equal(u->Message.begin(), u->Message.end(), m.begin()));
  // The copying form leaves its input alone.
  auto again = p.DeobfuscatePacket(sent);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Message, m);
}

// Data headers take their nonce and mask from the sender's per-thread supply: across several of
// its batches, and with two clusters' codecs taking turns on one thread, every datagram is still
// exactly what the rule makes of its own prefix, and no two prefixes begin alike.
TEST(Codec, DataHeadersFollowTheRuleAcrossBatches) {
  const ObfuscationParams a = Params(40, 33, 20, 20, 32);
  ObfuscationParams b = Params(40, 33, 20, 150, 32);
  b.HeaderProtectionKey = std::string(32, '\x7e');
  std::set<std::vector<uint8_t>> nonces;
  for (int i = 0; i < 100; ++i) {
    const ObfuscationParams& p = i < 30 || i % 3 == 0 ? a : b;
    const auto m = Message(32 + 16 * (i % 5), p.H4);
    auto d = p.ObfuscatePacket(m, 4);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, ByRule(p, Bytes(*d).first(p.S4), m, 4)) << "datagram " << i;
    EXPECT_TRUE(nonces.insert(std::vector<uint8_t>(d->begin(), d->begin() + 12)).second);
  }
}

// Unwrapping many datagrams in one call gives what unwrapping each alone gives: the message, the
// type, the bytes left in the buffer, or the error; for every batch size around the lanes' width
// and for codecs with and without protection.
TEST(Codec, BatchUnwrapMatchesOneByOne) {
  ObfuscationParams plain = Params(0, 0, 0, 0, 0);
  plain.Jc = 0;
  const ObfuscationParams configs[] = {Params(40, 33, 20, 20, 32), Params(8, 11, 0, 12, 32),
                                       Params(40, 33, 20, 20, 31), plain};
  for (const ObfuscationParams& p : configs) {
    // A mix of everything a socket receives.
    std::vector<std::vector<uint8_t>> mix;
    for (int i = 0; i < 40; ++i) {
      switch (i % 8) {
        case 0:
          mix.push_back(*p.ObfuscatePacket(Message(148, p.Jc ? p.H1 : 1), 1));
          break;
        case 1:
          mix.push_back(*p.ObfuscatePacket(Message(92, p.Jc ? p.H2 : 2), 2));
          break;
        case 2:
          mix.push_back(*p.JunkPacket());
          break;
        case 3:
          mix.push_back(std::vector<uint8_t>(i % 13, 0x42));  // shorter than any nonce or header
          break;
        default:
          mix.push_back(*p.ObfuscatePacket(Message(32 + 48 * i, p.Jc ? p.H4 : 4), 4));
      }
    }
    for (size_t n : {1, 3, 4, 15, 16, 17, 19, 20, 33, 40}) {
      SCOPED_TRACE("batch of " + std::to_string(n));
      std::vector<std::vector<uint8_t>> alone(mix.begin(), mix.begin() + n), together = alone;
      std::vector<std::span<uint8_t>> spans(together.begin(), together.end());
      std::vector<base::Result<Unwrapped>> out(n);
      p.DeobfuscateBatch(spans, out);
      for (size_t i = 0; i < n; ++i) {
        auto want = p.DeobfuscateInPlace(alone[i]);
        ASSERT_EQ(out[i].has_value(), want.has_value()) << "datagram " << i;
        if (want.has_value()) {
          EXPECT_EQ(out[i]->Type, want->Type);
          EXPECT_EQ(out[i]->Message.data() - together[i].data(),
                    want->Message.data() - alone[i].data());
          EXPECT_EQ(out[i]->Message.size(), want->Message.size());
        } else {
          EXPECT_EQ(out[i].error().text(), want.error().text());
        }
        EXPECT_EQ(together[i], alone[i]) << "datagram " << i;
      }
    }
  }
}

TEST(Codec, MalformedAndForeignDatagramsAreDropped) {
  const ObfuscationParams p = Params(40, 33, 20, 20, 32);
  auto wrap = [&](const std::vector<uint8_t>& m, uint32_t kind) {
    auto d = p.ObfuscatePacket(m, kind);
    EXPECT_TRUE(d.has_value());
    return *d;
  };
  auto init = wrap(Message(148, p.H1), 1);
  std::vector<uint8_t> flipped_prefix = init;
  flipped_prefix[3] ^= 1;  // a different nonce: the type no longer decrypts to H1
  std::vector<uint8_t> short_init(init.begin(), init.end() - 1);
  const struct {
    const char* why;
    std::vector<uint8_t> d;
  } cases[] = {
      {"empty", {}},
      {"shorter than every prefix plus 16", std::vector<uint8_t>(35, 1)},
      {"plain WireGuard initiation", Message(148, 1)},
      {"plain WireGuard data", Message(64, 4)},
      {"wrong type", wrap(Message(148, 0x77777777), 1)},
      {"wrong prefix bytes", flipped_prefix},
      // 187 bytes fail row 1's length; row 4 reads a type that does not decrypt to H4.
      {"truncated initiation", short_init},
  };
  for (const auto& c : cases) {
    auto u = p.DeobfuscatePacket(c.d);
    ASSERT_FALSE(u.has_value()) << c.why;
    EXPECT_EQ(u.error().text(), "wg: obfs: unknown packet") << c.why;
  }
  // Junk is never recognised.
  auto junk = p.EmitJunk();
  ASSERT_TRUE(junk.has_value());
  for (const auto& j : *junk) EXPECT_FALSE(p.DeobfuscatePacket(j).has_value());
}

TEST(Codec, RowsAreTriedInOrder) {
  // Every prefix the same: a data message of initiation length is still taken by row 4 because
  // its type decrypts to H4, not H1.
  const ObfuscationParams p = Params(20, 20, 20, 20, 32);
  const auto data = Message(148, p.H4);
  auto d = p.ObfuscatePacket(data, 4);
  ASSERT_TRUE(d.has_value());
  auto u = p.DeobfuscatePacket(*d);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Type, p.H4);
  EXPECT_EQ(u->Message, data);

  // An initiation followed by extra bytes is recognised and cut back to 148 bytes.
  const auto init = Message(148, p.H1);
  auto with_tail = p.ObfuscatePacket(init, 1);
  ASSERT_TRUE(with_tail.has_value());
  with_tail->resize(with_tail->size() + 17, 0xEE);
  auto v = p.DeobfuscatePacket(*with_tail);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Type, p.H1);
  EXPECT_EQ(v->Message, init);
}

// With Jc 0 the codec expects the plain type numbers behind the prefixes.
TEST(Codec, JcZeroExpectsPlainTypes) {
  ObfuscationParams p = Params(0, 0, 0, 0, 0);
  p.Jc = 0;
  for (uint32_t kind : {1u, 2u, 4u}) {
    const auto m = Message(kind == 1 ? 148 : kind == 2 ? 92 : 48, kind);
    auto u = p.DeobfuscatePacket(m);
    ASSERT_TRUE(u.has_value()) << kind;
    EXPECT_EQ(u->Type, kind);
    EXPECT_EQ(u->Message, m);
  }
  EXPECT_FALSE(p.DeobfuscatePacket(Message(148, p.H1)).has_value());
}

TEST(Codec, Junk) {
  const struct {
    uint16_t jc, jmin, jmax;
    size_t count, min_len, max_len;
  } cases[] = {
      {5, 8, 80, 5, 8, 80},  {5, 8, 0, 0, 0, 0},  // Jmax 0: no junk
      {0, 8, 80, 0, 0, 0},                        // Jc 0: no junk
      {3, 10, 4, 3, 10, 10},                      // Jmin above Jmax: exactly Jmin
      {2, 0, 1, 2, 1, 1},                         // never empty
  };
  for (const auto& c : cases) {
    ObfuscationParams p;
    p.Jc = c.jc;
    p.Jmin = c.jmin;
    p.Jmax = c.jmax;
    auto junk = p.EmitJunk();
    ASSERT_TRUE(junk.has_value());
    ASSERT_EQ(junk->size(), c.count) << c.jc << " " << c.jmin << " " << c.jmax;
    for (const auto& j : *junk) {
      EXPECT_GE(j.size(), c.min_len);
      EXPECT_LE(j.size(), c.max_len);
    }
  }
  // Lengths spread over the range rather than sticking to one value.
  ObfuscationParams p;
  p.Jmin = 8;
  p.Jmax = 80;
  std::set<size_t> lengths;
  for (int i = 0; i < 200; ++i) lengths.insert(p.JunkPacket()->size());
  EXPECT_GT(lengths.size(), 20u);
  // Both ends of the range are drawn: Jmax is a length junk can have, not a bound past it.
  p.Jmin = 8;
  p.Jmax = 9;
  lengths.clear();
  for (int i = 0; i < 200; ++i) lengths.insert(p.JunkPacket()->size());
  EXPECT_EQ(lengths, (std::set<size_t>{8, 9}));
}

TEST(Codec, FromClusterRecord) {
  auto p = ObfuscationFromJSON(
      R"({"Jc":70000,"Jmin":8,"Jmax":80,"S1":65551,"S2":16,"S3":17,"S4":18,)"
      R"("H1":4000000000,"H2":6,"H3":7,"H4":8,"Hpk":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->Jc, 70000 & 0xFFFF);  // cut to 16 bits
  EXPECT_EQ(p->S1, 15);
  EXPECT_EQ(p->S4, 18);
  EXPECT_EQ(p->H1, 4000000000u);  // types are 32-bit
  ASSERT_EQ(p->HeaderProtectionKey.size(), 32u);
  EXPECT_EQ(p->HeaderProtectionKey[31], 31);

  auto bad = ObfuscationFromJSON("{");
  EXPECT_FALSE(bad.has_value());
  dataplane::ObfuscationParams none;
  EXPECT_TRUE(ObfuscationFromCluster(none).HeaderProtectionKey.empty());
}

TEST(Codec, RandInt) {
  EXPECT_EQ(*randInt(0), 0u);
  EXPECT_EQ(*randInt(-3), 0u);
  EXPECT_EQ(*randInt(1), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(*randInt(7), 7u);
}

}  // namespace
}  // namespace tarnvelle::wg

namespace tarnvelle::wg {
namespace {

// A whole obfuscated exchange between two of our peers: junk, a wrapped initiation with the
// substituted type, the wrapped response, and data both ways, every datagram unwrapped by the
// receiver's codec before the handshake or transport code sees it.
TEST(Codec, ObfuscatedExchange) {
  const ObfuscationParams p = Params(40, 33, 20, 20, 32);
  auto ik = dataplane::GenerateWGKeypair();
  auto rk = dataplane::GenerateWGKeypair();
  ASSERT_TRUE(ik.has_value() && rk.has_value());

  NoiseHandshake ini;
  ini.StaticPrivate = ik->Priv;
  ini.StaticPublic = ik->Pub;
  ini.RemoteStatic = rk->Pub;
  ini.ResponderStatic = rk->Pub;
  ini.InitType = p.H1;
  ini.RespType = p.H2;
  auto init = ini.CreateInitiation();
  ASSERT_TRUE(init.has_value());
  auto wire = init->Marshal();
  ASSERT_TRUE(SetInitMacs(wire, rk->Pub).has_value());

  std::vector<std::vector<uint8_t>> sent = *p.EmitJunk();
  sent.push_back(*p.ObfuscatePacket(wire, MessageHandshakeInitiation));

  // Receiver: junk is dropped, the initiation comes out with H1 and a valid mac1.
  std::optional<NoiseHandshake::Initiator> who;
  NoiseHandshake res;
  res.StaticPrivate = rk->Priv;
  res.StaticPublic = rk->Pub;
  res.ResponderStatic = rk->Pub;
  res.RespType = p.H2;
  for (auto& d : sent) {
    auto u = p.DeobfuscateInPlace(d);
    if (!u) continue;
    ASSERT_EQ(u->Type, p.H1);
    ASSERT_TRUE(VerifyInitMac1(u->Message, rk->Pub));
    auto r = res.ConsumeInitiation(*ParseInit(u->Message));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    who = *r;
  }
  ASSERT_TRUE(who.has_value());
  res.RemoteStatic = who->Static;
  auto resp = res.CreateResponse();
  ASSERT_TRUE(resp.has_value());
  resp->ReceiverIndex = res.remoteIndex;
  auto rwire = resp->Marshal();
  ASSERT_TRUE(SetResponseMacs(rwire, who->Static).has_value());
  auto rd = p.ObfuscatePacket(rwire, MessageHandshakeResponse);
  ASSERT_TRUE(rd.has_value());

  auto ru = p.DeobfuscateInPlace(*rd);
  ASSERT_TRUE(ru.has_value());
  EXPECT_EQ(ru->Type, p.H2);
  ASSERT_TRUE(VerifyResponseMac1(ru->Message, ik->Pub));
  ASSERT_TRUE(ini.ConsumeResponse(*ParseResponse(ru->Message)).has_value());

  auto ti = DeriveTransportKeys(ini.chainingKey, true, ini.SenderIndex, ini.remoteIndex);
  auto tr = DeriveTransportKeys(res.chainingKey, false, res.SenderIndex, res.remoteIndex);
  ASSERT_TRUE(ti.has_value() && tr.has_value());
  (*ti)->DataType = p.H4;
  (*tr)->DataType = p.H4;
  std::vector<uint8_t> packet(100, 0x11);
  packet[0] = 0x45;
  packet[2] = 0;
  packet[3] = 100;  // IPv4 total length
  for (auto [from, to] : {std::pair{ti->get(), tr->get()}, std::pair{tr->get(), ti->get()}}) {
    auto m = from->EncodeData(packet);
    ASSERT_TRUE(m.has_value());
    auto d = p.ObfuscatePacket(*m, MessageData);
    ASSERT_TRUE(d.has_value());
    auto u = p.DeobfuscateInPlace(*d);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Type, p.H4);
    auto back = to->DecodeData(u->Message);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, packet);
  }
}

}  // namespace
}  // namespace tarnvelle::wg
