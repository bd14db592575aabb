// Detection of the node's name and public address, from host sources the test makes: never the
// real host.
#include <gtest/gtest.h>

#include "profile.h"

namespace tarnvelle::daemon {
namespace {

// No default route, one ordinary interface.
HostSource TestHost(std::string addr = "") {
  return {[] { return std::string("Test-Host.example"); }, [addr] { return addr; },
          [] { return std::vector<HostSource::Iface>{}; }};
}

TEST(NodeName, SanitisesHostNames) {
  struct Case {
    std::string host, want;
  } cases[] = {{"Web-01.Example.ORG", "web-01"},
               {"-edge-", "edge"},
               {".local", "local"},
               {"___", ""},
               {std::string(80, 'a'), std::string(63, 'a')}};
  for (const auto& c : cases) EXPECT_EQ(SanitizeNodeName(c.host), c.want) << c.host;
  EXPECT_EQ(DetectNodeName(TestHost()), "test-host");
}

TEST(PublicAddress, PrefersTheDefaultRouteThenOrdinaryInterfaces) {
  EXPECT_EQ(DetectPublicIP(TestHost("10.0.0.5")), "10.0.0.5");  // private counts
  auto scan = [](std::vector<HostSource::Iface> list) {
    return HostSource{nullptr, [] { return std::string(); }, [list] { return list; }};
  };
  EXPECT_EQ(DetectPublicIP(scan({{"docker0", false, false, {"172.17.0.1/16"}},
                                 {"eth0", false, false, {"fe80::1/64", "192.0.2.10/24"}}})),
            "192.0.2.10");
  EXPECT_EQ(DetectPublicIP(scan(
                {{"lo", true, false, {"127.0.0.1/8"}}, {"tun0", false, true, {"10.8.0.2/32"}}})),
            "");
  EXPECT_EQ(DetectPublicIP(scan({{"eth0", false, false, {"2001:db8::1/64"}}})), "");
  EXPECT_EQ(FirstGlobalUnicast({"169.254.1.1", "224.0.0.1", "0.0.0.0", "::ffff:198.51.100.4"}),
            "198.51.100.4");
}

}  // namespace
}  // namespace tarnvelle::daemon
