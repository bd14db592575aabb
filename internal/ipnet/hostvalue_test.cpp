/*
 * Feeds tables of good and hostile texts to the prefix and name checks. Each refused row is a text
 * that a tool or a configuration file could read as something other than one plain value, such as
 * one with a blank, a line break or a leading "-".
 */
#include "ipnet/hostvalue.h"

#include <gtest/gtest.h>

#include "ipnet/ipnet.h"

namespace tarnvelle::ipnet {
namespace {

TEST(CanonicalPrefix, OnlyPrefixesPassAndComeBackCanonical) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared, as `ip` wants them
      {"10.99.0.5", "10.99.0.5/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"default", nullptr},
      {"1.2.3.4/33", nullptr},
      {"10.0.0.0/8 dev eth0", nullptr},
      {"10.0.0.0/08", nullptr},
      {" 10.0.0.0/8", nullptr},
      {"-10.0.0.0/8", nullptr},
      {"010.0.0.1", nullptr},
      {"10.0.0.0/", nullptr},
      {"fd00::/8", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalPrefix(c.in);
    if (c.out == nullptr) {
      // The message is built only when the check fails, that is when `got` holds a value to print.
      EXPECT_FALSE(got) << c.in << " passed as " << *got;
    } else {
      // Has to be an ASSERT, since the next line reads the value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(HostValue, NamesThatReachToolsAndFiles) {
  struct Case {
    const char* value;
    bool iface, dns, ip;
  } cases[] = {
      {"tarnvelle0", true, true, false},
      {"eth0.100", true, true, false},
      {"veth_a-1", true, false, false},
      {"cluster.example", true, true, false},
      {"abcdefghijklmnop", false, true, false},  // 16 characters: too long for an interface
      {"eth 0", false, false, false},
      {"eth0\n", false, false, false},
      {"-eth0", false, false, false},
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"x\"y", false, false, false},
      {"10.0.0.1", true, true, true},
      {"fd00::53", false, false, true},
      {"10.0.0.1/32", false, false, false},
      {"10.0.0.1#53", false, false, false},
      {"a..b", true, false, false},
      {"-a.b", false, false, false},
      {"a-.b", true, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidIfaceName(c.value), c.iface) << '"' << c.value << '"';
    EXPECT_EQ(ValidDNSName(c.value), c.dns) << '"' << c.value << '"';
    EXPECT_EQ(ValidIPLiteral(c.value), c.ip) << '"' << c.value << '"';
  }
  // Text after a NUL byte is text too, though the system's parser stops before it.
  EXPECT_FALSE(ValidIPLiteral(std::string("::1\0\naddress=/#/6.6.6.6", 23)));
  EXPECT_TRUE(ValidDNSName("zone.example."));
  // The whole name is well below 253 characters; the label of 64 is what exceeds the limit.
  EXPECT_FALSE(ValidDNSName(std::string(64, 'a') + ".example"));
}

}  // namespace
}  // namespace tarnvelle::ipnet
