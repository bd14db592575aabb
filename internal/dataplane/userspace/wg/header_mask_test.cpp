#include "dataplane/userspace/wg/header_mask.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::wg {
namespace {

// What the rule says a mask is: the first 16 bytes of the ChaCha20 keystream from block 0.
HeaderMask Reference(const Key& key, std::span<const uint8_t, HeaderNonceLen> nonce) {
  HeaderMask m{};
  EXPECT_TRUE(chacha20Keystream(m, key, nonce).has_value());
  return m;
}

// Keys and nonces of every kind of bit pattern: zero (RFC 8439 A.1 vector 1), all ones, and drawn
// at random.
std::vector<std::pair<Key, HeaderNonce>> Cases() {
  std::vector<std::pair<Key, HeaderNonce>> cases;
  Key k{};
  HeaderNonce n{};
  cases.emplace_back(k, n);
  k.fill(0xFF);
  n.fill(0xFF);
  cases.emplace_back(k, n);
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(secureRandom(k).has_value());
    EXPECT_TRUE(secureRandom(n).has_value());
    cases.emplace_back(k, n);
  }
  return cases;
}

TEST(HeaderMask, OneMaskIsTheKeystreamHead) {
  HeaderMask m;
  MakeHeaderMask(m, Key{}, HeaderNonce{});
  const HeaderMask rfc = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90,
                          0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28};
  EXPECT_EQ(m, rfc);
  for (const auto& [key, nonce] : Cases()) {
    MakeHeaderMask(m, key, nonce);
    EXPECT_EQ(m, Reference(key, nonce));
  }
}

// Every lane of every width this CPU has gives its own nonce's mask, whatever the other lanes hold.
TEST(HeaderMask, BatchesOfEveryWidth) {
  const auto cases = Cases();
  int widths = 0;
  for (int bits : {128, 256, 512}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit lanes");
    for (size_t start = 0; start + HeaderMaskBatch <= cases.size(); start += 7) {
      // One key per batch, the nonces of consecutive cases.
      const Key& key = cases[start].first;
      std::array<HeaderNonce, HeaderMaskBatch> nonces;
      for (size_t l = 0; l < HeaderMaskBatch; ++l) nonces[l] = cases[start + l].second;
      std::array<HeaderMask, HeaderMaskBatch> masks{};
      if (!MakeHeaderMasksOfWidth(bits, masks, key, nonces)) break;
      for (size_t l = 0; l < HeaderMaskBatch; ++l) {
        EXPECT_EQ(masks[l], Reference(key, nonces[l])) << "lane " << l;
      }
      if (start == 0) ++widths;
    }
  }
  EXPECT_GE(widths, 1);  // 128-bit lanes exist everywhere
  std::array<HeaderMask, HeaderMaskBatch> masks{};
  EXPECT_FALSE(
      MakeHeaderMasksOfWidth(64, masks, Key{}, std::array<HeaderNonce, HeaderMaskBatch>{}));
}

// A sender's supply: fresh nonces across many batches, each with its own key's mask, also when two
// keys take turns on one thread.
TEST(HeaderMask, SupplyFollowsTheKey) {
  Key a, b;
  a.fill(0x11);
  b.fill(0x22);
  std::set<HeaderNonce> seen;
  for (int i = 0; i < 5 * static_cast<int>(HeaderMaskBatch); ++i) {
    // Runs of one key, then of the other, then strictly alternating.
    const Key& key = i < 40 ? a : i < 50 ? b : (i % 2 ? a : b);
    HeaderNonce nonce;
    HeaderMask mask;
    ASSERT_TRUE(NextHeaderMask(key, nonce, mask).has_value());
    EXPECT_TRUE(seen.insert(nonce).second) << "nonce handed out twice at draw " << i;
    EXPECT_EQ(mask, Reference(key, nonce)) << "draw " << i;
  }
}

}  // namespace
}  // namespace tarnvelle::wg
