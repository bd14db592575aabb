/*
 * Checks the invite token format from both ends: tokens made by the generator must parse back to
 * the same parts, and malformed ones must fail with the right message. A token is a
 * colon-separated header with a base64url body that holds address, cluster and secret. The last
 * test covers the helpers around tokens: hashes, random strings and expiry times.
 */
#include "api/invite.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace tarnvelle::api {
namespace {

std::string Body(std::string_view body) { return base::Base64RawUrlEncode(body); }

TEST(InviteToken, ComposeAndParseRoundTrip) {
  auto text = GenerateToken("peer", "203.0.113.5:9443", "alpha");
  ASSERT_TRUE(text) << text.error().text();
  auto tok = ParseToken(*text);
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(tok->Kind, "peer");
  EXPECT_EQ(tok->Addr, "203.0.113.5:9443");
  EXPECT_EQ(tok->Cluster, "alpha");
  // 43 is 32 bytes in unpadded base64: 256 bits at 6 per character, rounded up.
  EXPECT_EQ(tok->Secret.size(), 43u);
  EXPECT_EQ(*text, ComposeToken("peer", tok->Addr, tok->Cluster, tok->Secret));
}

TEST(InviteToken, AddressWithColonsStaysWhole) {
  // The body is split from the right: the text after the last colon is the secret, the empty text
  // before it the cluster, and the rest, colons included, the address.
  auto tok = ParseToken("tarnvelled:cluster:v1:" + Body("[2001:db8::1]:9443::s3cret"));
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(tok->Addr, "[2001:db8::1]:9443");
  EXPECT_EQ(tok->Cluster, "");
  EXPECT_EQ(tok->Secret, "s3cret");
}

TEST(InviteToken, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"tarnvelled:peer:v1:" + Body("a:b:c") + ":x", "invite: неверный формат токена"},
      {"Tarnvelled:peer:v1:" + Body("a:b:c"), "invite: неверный формат токена"},
      {"tarnvelled:peer:v2:" + Body("a:b:c"), "invite: неверный формат токена"},
      {"tarnvelled:Peer:v1:" + Body("a:b:c"), "invite: неизвестный kind \"Peer\""},
      {"tarnvelled:peer:v1:" + base::Base64Encode("h:9443:c:secret1"), "invite: неверный base64: "},
      {"tarnvelled:peer:v1:" + Body("host:secret"), "invite: неверное тело токена"},
      {"tarnvelled:peer:v1:" + Body(":secret"), "invite: неверное тело токена"},
      {"tarnvelled:peer:v1:" + Body(":c:secret"), "invite: неверное тело токена"},
  };
  for (const auto& c : cases) {
    auto tok = ParseToken(c.text);
    ASSERT_FALSE(tok) << c.text;
    // Only the start is compared, since the base64 error goes on with a detail after its colon.
    EXPECT_EQ(tok.error().text().rfind(c.want, 0), 0u) << c.text << " -> " << tok.error().text();
  }
}

TEST(InviteToken, HashesAndRandomForms) {
  // SHA-256 of the five bytes "peer:", and of "cluster:abc".
  EXPECT_EQ(TokenHash("peer", ""),
            "bc34f57e075cfb41334ca7b87534bf20e7757e8b39e5bb403a0461be1d56c98d");
  EXPECT_EQ(TokenHash("cluster", "abc"),
            "75c9a61d6b78c962c0222edf2f445ac2d14474049d8be2015d450ae43570f259");
  EXPECT_EQ(hashHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The kind is part of the hashed text, so one secret under two kinds gives two hashes.
  EXPECT_NE(TokenHash("peer", "x"), TokenHash("cluster", "x"));
  EXPECT_EQ(randomShort().size(), 8u);
  auto hex = randomHex(16);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  // One draw in 64 would begin with "-" and read as an option on the tool's command line.
  for (int i = 0; i < 2000; ++i) {
    // At 1 in 64, about 31 of 2000 draws would fail without the rule, so a lucky pass is
    // practically impossible.
    auto secret = randomSecret(32);
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 43u);
    ASSERT_FALSE(secret->starts_with('-')) << *secret;
  }
  EXPECT_EQ(patTTL(0), 0);
  // A positive lifetime comes back as a point in time, not as the 60 passed in.
  EXPECT_GT(patTTL(60), 1700000000);
  EXPECT_FALSE(patTTL(INT64_MAX));  // the sum would wrap below 1, which reads as "never"
}

}  // namespace
}  // namespace tarnvelle::api
