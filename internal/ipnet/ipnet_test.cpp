/*
 * Checks the prefix arithmetic through its public functions with tables of literal inputs and
 * expected texts. The cases gather at the edges: length 0, /30 against /31, the last IPv4 address,
 * and blanks that some functions trim and others refuse. Failures are compared by their full
 * message, so rewording an error in the implementation means changing the tables too. Prefix lists
 * are compared element by element, which fixes their order as well as their content.
 */
#include "ipnet/ipnet.h"

#include <gtest/gtest.h>

namespace tarnvelle::ipnet {
namespace {

using Prefixes = std::vector<std::string>;

TEST(IpnetParse, HostRangeOfSubnets) {
  struct Case {
    const char* cidr;
    const char* network;
    int prefix;
    const char* first;
    const char* last;
    // Needs 64 bits, as the /0 case expects 2^32 - 2.
    int64_t hosts;
  } cases[] = {
      {"10.99.0.0/24", "10.99.0.0", 24, "10.99.0.1", "10.99.0.254", 254},
      // Host bits are cleared: an address inside the subnet names the same subnet.
      {"10.99.0.77/24", "10.99.0.0", 24, "10.99.0.1", "10.99.0.254", 254},
      {"10.99.0.0/30", "10.99.0.0", 30, "10.99.0.1", "10.99.0.2", 2},
      {"0.0.0.0/0", "0.0.0.0", 0, "0.0.0.1", "255.255.255.254", 4294967294},
      {"172.16.5.9/12", "172.16.0.0", 12, "172.16.0.1", "172.31.255.254", 1048574},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.cidr);
    // ASSERT and not EXPECT, because the lines below dereference the result; a failure here also
    // ends the test before the remaining cases.
    ASSERT_TRUE(s) << c.cidr << ": " << s.error().text();
    EXPECT_EQ(s->Network, c.network) << c.cidr;
    EXPECT_EQ(s->Prefix, c.prefix) << c.cidr;
    EXPECT_EQ(s->FirstHost, c.first) << c.cidr;
    EXPECT_EQ(s->LastHost, c.last) << c.cidr;
    EXPECT_EQ(s->Hosts, c.hosts) << c.cidr;
  }
}

// A default route is any prefix of length 0, as `ip` reads it once canonicalised.
TEST(IpnetDefaultRoute, AnyPrefixOfLengthZero) {
  // Set address bits do not matter, in IPv4 or IPv6, as long as the length is 0.
  for (const char* yes : {"0.0.0.0/0", "10.99.0.0/0", "255.255.255.255/0", "::/0", "fd00::1/0"}) {
    EXPECT_TRUE(IsDefaultRoute(yes)) << yes;
  }
  // These fail for different reasons: a length other than 0, no slash, a length not written as
  // exactly "0", an address that does not parse, or words after the length.
  for (const char* no : {"0.0.0.0/1", "0.0.0.0", "10.0.0.0/8", "0.0.0.0/00", "default", "/0",
                         "10.99.0/0", "0.0.0.0/0 dev eth0", "::/128", ""}) {
    EXPECT_FALSE(IsDefaultRoute(no)) << no;
  }
}

TEST(IpnetParse, Errors) {
  struct Case {
    const char* cidr;
    const char* want;
  } cases[] = {
      {"10.99.0.0/31", "ipnet: подсеть \"10.99.0.0/31\" слишком мала (нужны хостовые адреса)"},
      {"10.99.0.0/32", "ipnet: подсеть \"10.99.0.0/32\" слишком мала (нужны хостовые адреса)"},
      {"fd00::/64", "ipnet: поддерживается только IPv4: \"fd00::/64\""},
      {"::ffff:10.0.0.0/104", "ipnet: поддерживается только IPv4: \"::ffff:10.0.0.0/104\""},
      {"10.99.0.0", "ipnet: неверный CIDR \"10.99.0.0\""},
      {"10.99.0.0/33", "ipnet: неверный CIDR \"10.99.0.0/33\""},
      {"10.099.0.0/24", "ipnet: неверный CIDR \"10.099.0.0/24\""},
      {"10.99.0.0/024", "ipnet: неверный CIDR \"10.99.0.0/024\""},
      {" 10.99.0.0/24", "ipnet: неверный CIDR \" 10.99.0.0/24\""},
      {"10.99.0/24", "ipnet: неверный CIDR \"10.99.0/24\""},
      {"10.99.0.256/24", "ipnet: неверный CIDR \"10.99.0.256/24\""},
      {"10.99.0.0/+8", "ipnet: неверный CIDR \"10.99.0.0/+8\""},
      {"", "ipnet: неверный CIDR \"\""},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.cidr);
    ASSERT_FALSE(s) << c.cidr;
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST(IpnetOverlaps, SharedHostAddresses) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"10.0.0.0/16", "10.0.5.0/24", true},  {"10.0.0.0/24", "10.0.1.0/24", false},
      {"10.0.0.0/24", "10.0.0.0/24", true},  {"10.0.0.0/30", "10.0.0.4/30", false},
      {"0.0.0.0/0", "192.168.1.0/24", true},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.a);
    auto b = Parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Overlaps(*a, *b), c.want) << c.a << " " << c.b;
    // Swapping the arguments catches a comparison that tests only one side.
    EXPECT_EQ(Overlaps(*b, *a), c.want) << "symmetric: " << c.b << " " << c.a;
  }
}

TEST(IpnetMerge, UnionAsFewestPrefixes) {
  struct Case {
    const char* why;
    Prefixes in;
    Prefixes want;
  } cases[] = {
      {"adjacent halves and the next /24 join",
       {"10.0.0.0/25", "10.0.0.128/25", "10.0.1.0/24"},
       {"10.0.0.0/23"}},
      {"empty list", {}, {}},
      {"blanks are trimmed, empty entries skipped", {" 10.0.0.0/24 ", "", "  "}, {"10.0.0.0/24"}},
      {"contained and unordered",
       {"10.1.0.0/16", "10.0.0.0/8", "9.0.0.0/8"},
       {"9.0.0.0/8", "10.0.0.0/8"}},
      {"/31 and /32 are fine here", {"10.0.0.1/32", "10.0.0.2/31"}, {"10.0.0.1/32", "10.0.0.2/31"}},
      {"range up to the last address ends",
       {"255.255.255.255/32", "255.255.255.254/32"},
       {"255.255.255.254/31"}},
      {"the whole space", {"0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
      {"unaligned range splits",
       {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"},
       {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}},
  };
  for (const auto& c : cases) {
    auto got = Merge(c.in);
    ASSERT_TRUE(got) << c.why << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.why;
  }
  // Entries are parsed in order: the first is valid, the second decides the error, and "x" is
  // never reached.
  auto bad = Merge({"10.0.0.0/8", "fd00::/8", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ipnet: поддерживается только IPv4: \"fd00::/8\"");
}

TEST(IpnetComplement, SuperMinusCuts) {
  struct Case {
    const char* why;
    const char* super;
    Prefixes cuts;
    Prefixes want;
  } cases[] = {
      {"internet minus 10/8",
       "0.0.0.0/0",
       {"10.0.0.0/8"},
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      {"a cut that covers all leaves nothing", "10.0.0.0/24", {"10.0.0.0/16"}, {}},
      {"blank cut skipped", "10.0.0.0/24", {" "}, {"10.0.0.0/24"}},
      {"disjoint cut", "10.0.0.0/24", {"192.168.0.0/16"}, {"10.0.0.0/24"}},
      {"two cuts",
       "10.0.0.0/24",
       {"10.0.0.0/26", "10.0.0.192/26"},
       {"10.0.0.64/26", "10.0.0.128/26"}},
      {"cut at the top of the space", "0.0.0.0/0", {"128.0.0.0/1"}, {"0.0.0.0/1"}},
      {"single address out", "10.0.0.0/30", {"10.0.0.1/32"}, {"10.0.0.0/32", "10.0.0.2/31"}},
  };
  for (const auto& c : cases) {
    auto got = Complement(c.super, c.cuts);
    ASSERT_TRUE(got) << c.why << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.why;
  }
  // The leading blank would be trimmed from a cut, but in `super` it is an error.
  auto bad_super = Complement(" 10.0.0.0/8", {});
  ASSERT_FALSE(bad_super);
  EXPECT_EQ(bad_super.error().text(), "ipnet: неверный CIDR \" 10.0.0.0/8\"");
  // A valid `super` does not hide a bad cut: the call fails and returns no partial list.
  auto bad_cut = Complement("10.0.0.0/8", {"10.0.0.0/33"});
  ASSERT_FALSE(bad_cut);
  EXPECT_EQ(bad_cut.error().text(), "ipnet: неверный CIDR \"10.0.0.0/33\"");
}

}  // namespace
}  // namespace tarnvelle::ipnet
