/*
 * Checks the package's crypto primitives against published or precomputed answers, and by
 * properties where the output is random or has to match another call. Small helpers turn hex text
 * into bytes and back, so expected values stay readable, and build the counting inputs 00, 01, 02
 * and so on. The tests assert that a call succeeded before they compare its output, because the
 * functions report failure through their return value. Negative cases also pin the exact error
 * text. No test depends on another having run first.
 */
#include "dataplane/userspace/wg/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarnvelle::wg {
namespace {

// Takes two digits per byte and drops an unpaired last digit, so "abc" gives the single byte 0xab.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // High nibble first, to mirror Hex: 0x5c gives '5', then 'c'. The bytes are unsigned, so both
    // indexes stay within 0 to 15.
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The bytes count up from 0 and would wrap after 255; the longest input used here, Seq(255), ends
// at 0xfe.
std::vector<uint8_t> Seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// The text may hold at most 64 digits, since the copy is bounded by the text and not by the key.
// Shorter text leaves the remaining key bytes zero.
Key KeyOf(std::string_view hex) {
  Key k{};
  auto v = Hex(hex);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// BLAKE2s-256 of RFC 7693 (Appendix B) and the reference implementation's keyed test vectors
// (key 00..1f, input 00..n-1).
TEST(Blake2s, KnownAnswers) {
  const std::string abc = "abc";
  const struct {
    std::vector<uint8_t> in;
    std::vector<uint8_t> key;  // empty: unkeyed 32-byte hash
    size_t out_len;
    std::string want;
  } cases[] = {
      {{abc.begin(), abc.end()},
       {},
       32,
       "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {{}, {}, 32, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {{}, Seq(32), 32, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {Seq(1), Seq(32), 32, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {Seq(64), Seq(32), 32, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {Seq(255), Seq(32), 32, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
      // The 16-byte keyed form that mac1 uses.
      {Seq(3), Seq(16), 16, "a63420ca605c6a6d122381a74bde7c9c"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.out_len);
    // keyedBlake2s needs a key of at least one byte, so the unkeyed rows go through blake2sSum,
    // which fills a fixed 32-byte Key that is then copied to out.
    if (c.key.empty()) {
      Key h;
      ASSERT_TRUE(blake2sSum(h, {c.in}).has_value());
      out.assign(h.begin(), h.end());
    } else {
      // The size of out selects the digest length. BLAKE2s mixes that length into its initial
      // state, so the 16-byte row is a digest of its own and not the head of a 32-byte one.
      ASSERT_TRUE(keyedBlake2s(out, c.key, c.in).has_value());
    }
    EXPECT_EQ(ToHex(out), c.want) << "input length " << c.in.size();
  }
}

TEST(Blake2s, HashOfPartsIsHashOfConcatenation) {
  const auto all = Seq(100);
  Key whole, parts;
  ASSERT_TRUE(blake2sSum(whole, {all}).has_value());
  // The parts are 7 and 93 bytes long, so the cut falls inside the first 64-byte block and the
  // second part runs across the block boundary.
  ASSERT_TRUE(blake2sSum(parts, {Bytes(all).first(7), Bytes(all).subspan(7)}).has_value());
  EXPECT_EQ(whole, parts);
}

TEST(HmacBlake2s, KnownAnswerAndKdf) {
  const std::string hello = "hello";
  Key mac;
  ASSERT_TRUE(hmacBlake2s(mac, Seq(32),
                          {Bytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())})
                  .has_value());
  EXPECT_EQ(ToHex(mac), "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");

  // kdf2 is the first two outputs of kdf3, each built from the previous one.
  const auto ck = Seq(32);
  const auto input = Seq(5);
  Key a1, a2, b1, b2, b3, t0, want2;
  ASSERT_TRUE(kdf2(a1, a2, ck, input).has_value());
  ASSERT_TRUE(kdf3(b1, b2, b3, ck, input).has_value());
  EXPECT_EQ(a1, b1);
  EXPECT_EQ(a2, b2);
  const uint8_t two = 2;
  // The KDFs don't return T0, so it is rebuilt here to derive the second output by hand as
  // HMAC(T0, T1 ‖ 0x02).
  ASSERT_TRUE(hmacBlake2s(t0, ck, {input}).has_value());
  ASSERT_TRUE(hmacBlake2s(want2, t0, {b1, Bytes(&two, 1)}).has_value());
  EXPECT_EQ(b2, want2);
  EXPECT_NE(b2, b3);
}

// RFC 7748, section 6.1.
TEST(X25519, KnownAnswerAndLowOrderPoint) {
  const Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob_pub = KeyOf("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ss = DH(alice, bob_pub);
  ASSERT_TRUE(ss.has_value()) << ss.error().text();
  EXPECT_EQ(ToHex(*ss), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // The zero point and the point of order 8 give an all-zero secret.
  for (const Key& bad :
       {Key{}, KeyOf("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    auto r = DH(alice, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "wg: x25519: bad input point: low order point");
  }
}

TEST(X25519, EphemeralsAreClampedAndFresh) {
  auto a = NewEphemeral();
  auto b = NewEphemeral();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Clamping clears the low three bits of the first byte, and in the last byte clears bit 7 and
  // sets bit 6. A last byte of 0x7f passes, as 0x7f & 0xC0 is 0x40, while 0xff gives 0xC0 and
  // fails.
  EXPECT_EQ(a->Priv[0] & 7, 0);
  EXPECT_EQ(a->Priv[31] & 0xC0, 0x40);
  EXPECT_NE(a->Priv, b->Priv);
  // Both sides of a DH agree.
  auto ab = DH(a->Priv, b->Pub);
  auto ba = DH(b->Priv, a->Pub);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(*ab, *ba);
}

TEST(Aead, SealOpenAndFailures) {
  const Key key = KeyOf("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto pt = Seq(40);
  const auto ad = Seq(32);
  std::vector<uint8_t> ct(pt.size() + AuthtagLen);
  ASSERT_TRUE(aeadSeal(ct, key, 7, pt, ad).has_value());
  std::vector<uint8_t> back(pt.size());
  ASSERT_TRUE(aeadOpen(back, key, 7, ct, ad).has_value());
  EXPECT_EQ(back, pt);

  struct Case {
    const char* why;
    uint64_t counter;
    // The sealed message is 40 + 16 = 56 bytes: indexes 0 to 39 are ciphertext and 40 to 55 the
    // tag, so 3 and 45 hit one part each.
    size_t flip;  // index of the ciphertext byte to flip; SIZE_MAX = none
    bool other_ad;
  };
  const Case cases[] = {
      {"wrong counter", 8, SIZE_MAX, false},
      {"flipped ciphertext", 7, 3, false},
      {"flipped tag", 7, 45, false},
      {"other additional data", 7, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh copies of the valid message and additional data, so exactly one
    // thing is wrong and the failure can only come from that.
    auto bad = ct;
    if (c.flip != SIZE_MAX) bad[c.flip] ^= 0x01;
    auto other = ad;
    if (c.other_ad) other[0] ^= 1;
    auto r = aeadOpen(back, key, c.counter, bad, other);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().text(), "wg: aead: authentication failed") << c.why;
  }
  std::vector<uint8_t> none;
  // 15 bytes is one short of a tag, so the length error must come instead of the authentication
  // error. No plaintext length exists for such input, hence the empty output.
  auto r = aeadOpen(none, key, 0, Bytes(ct).first(15), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "wg: aead: ciphertext too short");
}

// RFC 8439, appendix A.1, test vector 1: zero key, zero nonce, block counter 0.
TEST(ChaCha20, KeystreamKnownAnswer) {
  std::array<uint8_t, 64> ks;
  const std::array<uint8_t, 12> nonce{};
  ASSERT_TRUE(chacha20Keystream(ks, Key{}, nonce).has_value());
  EXPECT_EQ(ToHex(ks),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  // A shorter stream is its prefix.
  std::array<uint8_t, 16> head;
  ASSERT_TRUE(chacha20Keystream(head, Key{}, nonce).has_value());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), ks.begin()));

  // Three blocks under the key and nonce of RFC 8439 section 2.3.2, from block counter 0 (the
  // length of a protected handshake initiation).
  std::array<uint8_t, 148> long_ks;
  const std::array<uint8_t, 12> n2 = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  ASSERT_TRUE(chacha20Keystream(long_ks,
                                KeyOf("000102030405060708090a0b0c0d0e0f10111213141516"
                                      "1718191a1b1c1d1e1f"),
                                n2)
                  .has_value());
  EXPECT_EQ(ToHex(long_ks),
            "8adc91fd9ff4f0f51b0fad50ff15d637e40efda206cc52c783a74200503c1582cd9833367d0a54d57d3c9e"
            "998f490ee69ca34c1ff9e939a75584c52d690a35d410f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c0"
            "68030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e0a"
            "88837739d7bf4ef8ccacb0ea2bb9d69d56c394");
}

TEST(Random, PooledDrawsNeverRepeat) {
  // Draws straddling the pool's refill still give fresh bytes each time.
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 300; ++i) {
    // Even draws take 150 bytes and odd ones 16, about 24,900 in all, so the position in the pool
    // shifts unevenly.
    std::vector<uint8_t> b(i % 2 ? 16 : 150);
    ASSERT_TRUE(randomBytes(b).has_value());
    // insert reports false when an equal vector is already in the set; for 16 random bytes a
    // chance match is negligible.
    EXPECT_TRUE(seen.insert(b).second);
  }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  const auto a = Seq(16);
  auto b = a;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  // Only the last byte differs, so a comparison that stopped early would wrongly report equality.
  b[15] ^= 1;
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  // The shorter string is a true prefix, so only the length check can tell them apart.
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes(a).first(15)));
}

}  // namespace
}  // namespace tarnvelle::wg
