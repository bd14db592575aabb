/*
 * Checks round trips at every tail length, and the malformed texts each decoder must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tarnvelle::base {
namespace {

TEST(Base64, RoundTripsBothAlphabets) {
  // The explicit length keeps the bytes after the embedded NUL.
  const std::string data("\xfb\xff\x00hello\xfe", 9);
  for (size_t n = 0; n <= data.size(); ++n) {
    const auto part = data.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(part)), part);
    EXPECT_EQ(Base64RawUrlDecode(Base64RawUrlEncode(part)), part);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64RawUrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64, DecodingIsStrict) {
  // "QR==" fails because R is 17, leaving a stray 1 bit; "QQ==QQ==" fails on its inner padding.
  const char* bad_std[] = {"QQ", "QQ=", "QR==", "QQ==\n", "Q Q=", "-_8=", "QQ==QQ==", "A"};
  for (const char* t : bad_std) EXPECT_FALSE(Base64Decode(t).has_value()) << t;
  const char* bad_url[] = {"QQ==", "QR", "+/8", "Q", "QQ\n"};
  for (const char* t : bad_url) EXPECT_FALSE(Base64RawUrlDecode(t).has_value()) << t;
}

}  // namespace
}  // namespace tarnvelle::base
