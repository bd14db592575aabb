/*
 * Runs tables of texts through the endpoint functions and compares whole results, so a changed
 * edge case shows up as one failing row. Parsing and splitting come first, then the two validity
 * checks, then the ordering, which rests on the same split at the last colon. The rows fix the
 * lenient behaviour of `SplitHostPort` as firmly as the strictness of `ValidHostPort`; the two are
 * meant to differ.
 */
#include "endpoint/endpoint.h"

#include <gtest/gtest.h>

namespace tarnvelle::endpoint {
namespace {

using List = std::vector<std::string>;

// The row with the number 5 holds one good string before it and still wants an empty list: a
// single element of another type discards those already read. The row `["a"` does the same for an
// array that is never closed.
TEST(EndpointParseCands, JsonArrayOfStringsOrNothing) {
  struct Case {
    const char* in;
    List want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {"[]", {}},
      {R"(["10.0.0.5:51820","host.example"])", {"10.0.0.5:51820", "host.example"}},
      {R"(["10.0.0.5:51820", 5])", {}},  // never a partial list
      {R"({"a":"b"})", {}},
      {"not json", {}},
      {R"(["a")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCands(c.in), c.want) << c.in;
}

// "host:+-5" gives 0 because just one sign is taken, while "host:-5" keeps its -5. For ":51820"
// the colon is the first character, so the whole text stays the host.
TEST(EndpointSplitHostPort, LastColonAndLenientPort) {
  struct Case {
    const char* in;
    const char* host;
    int64_t port;
  } cases[] = {
      {"10.0.0.5:51820", "10.0.0.5", 51820},
      {"10.0.0.5", "10.0.0.5", 0},
      {"host:abc", "host", 0},
      {":51820", ":51820", 0},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443},
      {"2001:db8::1", "2001:db8:", 1},  // unbracketed IPv6 is cut at its last colon
      {"host:+80", "host", 80},
      {"host:-5", "host", -5},  // no range check
      {"host:99999", "host", 99999},
      {"host:", "host", 0},
      {"host:+-5", "host", 0},
  };
  // Each failure prints its input, which is the only way to tell the rows apart.
  for (const auto& c : cases) {
    auto [host, port] = SplitHostPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(EndpointWithPort, AppendsOnlyToBareHosts) {
  EXPECT_EQ(WithPort("10.0.0.5", 51831), "10.0.0.5:51831");
  EXPECT_EQ(WithPort("10.0.0.5", 0), "10.0.0.5");
  EXPECT_EQ(WithPort("10.0.0.5", -1), "10.0.0.5");
  EXPECT_EQ(WithPort("10.0.0.5:1", 51831), "10.0.0.5:1");
  EXPECT_EQ(WithPort("2001:db8::1", 51831), "2001:db8::1");
}

// The two expectations differ only for bare hosts, which pass as candidates without being
// endpoints yet. The row with "[Interface]" shows why line breaks must be refused: written to a
// configuration file, the text would go on as lines of its own.
TEST(EndpointValidHostPort, OnlyWhatWireGuardTakesAsAnEndpoint) {
  struct Case {
    const char* in;
    bool host_port;
    bool cand;
  } cases[] = {
      {"198.51.100.10:51822", true, true},
      {"[2001:db8::1]:443", true, true},
      {"hub.example:65535", true, true},
      {"hub.example.:1", true, true},
      {"198.51.100.10", false, true},  // the hub adds the node's port
      {"hub.example", false, true},
      {"2001:db8::1", false, false},  // a bare IPv6 address takes no port
      {"2001:db8::1:51820", false, false},
      {"198.51.100.10:0", false, false},
      {"198.51.100.10:65536", false, false},
      {"198.51.100.10:+80", false, false},
      {"198.51.100.10:080", false, false},
      {"198.51.100.10:", false, false},
      {":51820", false, false},
      {"[198.51.100.10]:80", false, false},
      {"[2001:db8::1%eth0]:80", false, false},
      {"bad_host:80", false, false},
      {"198.51.100.10 :80", false, false},
      {"198.51.100.10:51822\n[Interface]\nPreUp = touch /tmp/x #", false, false},
      {"hub.example\r", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHostPort(c.in), c.host_port) << c.in;
    EXPECT_EQ(ValidCand(c.in), c.cand) << c.in;
  }
  // The length is passed because a plain C string would end at the NUL and leave just "[::1" to
  // test; 21 counts every character up to the port's last digit.
  const std::string nul("[::1\0\nPostUp=x]:51820", 21);
  EXPECT_FALSE(ValidHostPort(nul));
  EXPECT_FALSE(ValidCand(nul));
}

// In the IPv6 row "fd00::1" is cut at its last colon to the host "fd00:", which is no address, so
// it is dropped, whereas "fd00::1:51820" yields "fd00::1" and stays.
TEST(EndpointSortCands, FiltersAndGroups) {
  auto in_subnet = [](std::string_view ip) { return ip.starts_with("10.99."); };
  struct Case {
    const char* why;
    List in;
    List want;
  } cases[] = {
      {"a single candidate is not checked", {"host.example:1"}, {"host.example:1"}},
      {"host names and loopback are dropped", {"host.example:1", "127.0.0.1:2"}, {}},
      {"inside, then private outside, then public",
       {"203.0.113.5:1", "192.168.1.5:2", "10.99.0.7:3"},
       {"10.99.0.7:3", "192.168.1.5:2", "203.0.113.5:1"}},
      {"input order within a group",
       {"8.8.8.8:1", "172.16.0.1:2", "1.1.1.1:3", "172.31.9.9:4"},
       {"172.16.0.1:2", "172.31.9.9:4", "8.8.8.8:1", "1.1.1.1:3"}},
      {"172.32/16 is public; CGNAT, link-local and unspecified go last",
       {"172.32.0.1:1", "100.64.0.1:2", "169.254.1.1:3", "0.0.0.0:4", "10.1.1.1:5"},
       {"10.1.1.1:5", "172.32.0.1:1", "100.64.0.1:2", "169.254.1.1:3", "0.0.0.0:4"}},
      // The host is what precedes the last colon, so an unbracketed IPv6 address needs a port.
      {"IPv6 hosts classify; bracketed ones, loopback and portless ones are dropped",
       {"2001:db8::1:443", "fd00::1:51820", "[fd00::2]:5", "::1:5", "fd00::1", "127.5.5.5"},
       {"fd00::1:51820", "2001:db8::1:443"}},
      {"bare hosts without port", {"10.0.0.1", "8.8.4.4"}, {"10.0.0.1", "8.8.4.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SortCands(c.in, in_subnet), c.want) << c.why;
  // Without a subnet test every private address is in the second group.
  EXPECT_EQ(SortCands({"8.8.8.8:1", "10.99.0.7:3"}, nullptr), (List{"10.99.0.7:3", "8.8.8.8:1"}));
}

}  // namespace
}  // namespace tarnvelle::endpoint
