#include "dataplane/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/exec.h"
#include "base/text.h"

namespace tarnvelle::dataplane {
namespace {

bool IsClamped(const WGKey& k) { return (k[0] & 7) == 0 && (k[31] & 0xC0) == 0x40; }

TEST(WGKeys, GeneratedPairsAreClampedAndDistinct) {
  auto a = GenerateWGKeypair();
  auto b = GenerateWGKeypair();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_TRUE(IsClamped(a->Priv));
  EXPECT_NE(a->Priv, b->Priv);
  EXPECT_NE(a->Pub, b->Pub);
  const std::string pub = a->PubBase64();
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(pub.back(), '=');
  EXPECT_EQ(a->PrivBase64().size(), 44u);
  // The pair rebuilt from its private key is the same pair.
  auto again = WGKeypairFromPriv(a->Priv);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *a);
}

// More keys than the process remembers, asked for in turns: every answer is its own key's pair.
TEST(WGKeys, RebuiltPairsStayTrueAcrossManyKeys) {
  std::vector<WGKeypair> made;
  for (int i = 0; i < 20; ++i) {
    auto kp = GenerateWGKeypair();
    ASSERT_TRUE(kp.has_value());
    made.push_back(*kp);
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < made.size(); i += (round == 1 ? 2 : 1)) {
      auto again = WGKeypairFromPriv(made[i].Priv);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->Pub, made[i].Pub) << "round " << round << " key " << i;
    }
  }
}

TEST(WGKeys, RejectsWrongLengthPrivateKey) {
  for (size_t n : {0, 31, 33}) {
    auto kp = WGKeypairFromPriv(std::string(n, 'k'));
    ASSERT_FALSE(kp.has_value()) << n;
    EXPECT_EQ(kp.error().text(), "wg: приватный ключ должен быть 32 байта");
  }
}

TEST(WGKeys, UnclampedKeyIsKeptAndSharesTheClampedPublicKey) {
  WGKey raw;
  raw.fill(0xFF);  // every clamped bit set the wrong way
  WGKey clamped = raw;
  clamped[0] &= 0xF8;
  clamped[31] = (clamped[31] & 0x7F) | 0x40;
  auto a = WGKeypairFromPriv(raw);
  auto b = WGKeypairFromPriv(clamped);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Priv, raw);
  EXPECT_EQ(a->Pub, b->Pub);
}

// Only the text form `wg` writes passes as a public key: 44 characters of standard Base64 that
// decode to exactly 32 bytes.
TEST(WGKeys, PublicKeyTextsThatPassAndThatDoNot) {
  auto kp = GenerateWGKeypair();
  ASSERT_TRUE(kp.has_value());
  const std::string good = kp->PubBase64();
  ASSERT_TRUE(CheckWGPublicKey(good));
  auto raw = DecodeWGKey(good);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, kp->Pub);
  const struct {
    const char* why;
    std::string text;
    const char* decode_error;
  } cases[] = {
      {"31 bytes", base::Base64Encode(std::string(31, 'k')),
       "ожидался 32-байтовый ключ, получено 31"},
      {"33 bytes", base::Base64Encode(std::string(33, 'k')),
       "ожидался 32-байтовый ключ, получено 33"},
      {"no padding", good.substr(0, 43), "illegal base64 data"},
      {"URL-safe alphabet", "-_" + good.substr(2), "illegal base64 data"},
      {"blank inside", good.substr(0, 10) + " " + good.substr(11), "illegal base64 data"},
      {"stray bits in the last character", good.substr(0, 42) + "B=", "illegal base64 data"},
      {"a NUL byte", std::string("AAAA\0AAA", 8) + good.substr(8), "illegal base64 data"},
      {"empty", "", "ожидался 32-байтовый ключ, получено 0"},
  };
  for (const auto& c : cases) {
    auto d = DecodeWGKey(c.text);
    ASSERT_FALSE(d.has_value()) << c.why;
    EXPECT_EQ(d.error().text(), c.decode_error) << c.why;
    auto st = CheckWGPublicKey(c.text);
    ASSERT_FALSE(st) << c.why;
    EXPECT_TRUE(st.error().text().starts_with("wg: ")) << c.why;
  }
}

// Runs `wg` with `input` on stdin and returns its output without the line end, or "" on failure.
std::string RunWG(const std::string& arg, const std::string& input) {
  base::SystemRunner runner;
  auto r = runner.Run(base::Command{.argv = {"wg", arg}, .input = input});
  if (!r || !r->ok()) return "";
  return std::string(base::TrimSpace(r->out));
}

TEST(WGKeys, TextMatchesWireguardTools) {
  if (RunWG("--version", "").empty()) GTEST_SKIP() << "wireguard-tools (wg) is not installed";
  // Our key in, wg's public key out.
  auto ours = GenerateWGKeypair();
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(RunWG("pubkey", ours->PrivBase64()), ours->PubBase64());
  // wg's key in, our public key out.
  const std::string priv_text = RunWG("genkey", "");
  ASSERT_EQ(priv_text.size(), 44u);
  auto priv = base::Base64Decode(priv_text);
  ASSERT_TRUE(priv.has_value());
  auto theirs = WGKeypairFromPriv(*priv);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->PrivBase64(), priv_text);
  EXPECT_EQ(theirs->PubBase64(), RunWG("pubkey", priv_text));
}

}  // namespace
}  // namespace tarnvelle::dataplane
