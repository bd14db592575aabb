#include "speedtest/params.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "dataplane/netlink/fake_module.h"
#include "dataplane/netlink/kernel.h"

namespace tarnvelle::speedtest {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

TEST(Params, ReadsTheMethodsParameters) {
  struct Case {
    const char* name;
    json params;
    SpeedtestOpts want;
  };
  const Case cases[] = {
      {"nothing given", json::object(), {5, 1300, "both", 0}},
      {"a fraction below one is not above 0", {{"duration", 0.5}}, {5, 1300, "both", 0}},
      {"integer parts of floating values",
       {{"duration", 3.9}, {"size", 700.2}},
       {3, 700, "both", 0}},
      {"negative size keeps the default", {{"size", -1}}, {5, 1300, "both", 0}},
      {"empty direction", {{"direction", ""}}, {5, 1300, "both", 0}},
      {"direction that is a number", {{"direction", 7}}, {5, 1300, "both", 0}},
      {"direction passed on unchecked", {{"direction", "TX"}}, {5, 1300, "TX", 0}},
      {"rate truncated", {{"rate", 2.9}}, {5, 1300, "both", 2}},
      {"negative rate kept", {{"rate", -5}}, {5, 1300, "both", -5}},
      {"unsigned and signed integers",
       {{"duration", 10u}, {"rate", int64_t{1} << 40}},
       {10, 1300, "both", int64_t{1} << 40}},
      {"a text number counts as absent", {{"duration", "7"}, {"rate", "9"}}, {5, 1300, "both", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = SpeedtestOptsFromParams(c.params);
    EXPECT_EQ(got.Duration, c.want.Duration);
    EXPECT_EQ(got.Size, c.want.Size);
    EXPECT_EQ(got.Direction, c.want.Direction);
    EXPECT_EQ(got.Rate, c.want.Rate);
  }
}

TEST(Params, ClientNormalisesItsOptions) {
  struct Case {
    const char* name;
    Options in;
    milliseconds duration;
    int size;
    uint64_t rate;
    const char* direction;
    uint8_t code;
  };
  const Case cases[] = {
      {"defaults", {}, milliseconds(5000), 1300, 0, "both", DirBoth},
      {"20 s", {.Duration = milliseconds(20000)}, milliseconds(15000), 1300, 0, "both", DirBoth},
      {"50 ms", {.Duration = milliseconds(50)}, milliseconds(100), 1300, 0, "both", DirBoth},
      {"size 10", {.Size = 10, .Direction = "tx"}, milliseconds(5000), 64, 0, "tx", DirTX},
      {"size 9000", {.Size = 9000, .Direction = "rx"}, milliseconds(5000), 1400, 0, "rx", DirRX},
      {"rate 2e9",
       {.RateBps = 2'000'000'000},
       milliseconds(5000),
       1300,
       1'000'000'000,
       "both",
       DirBoth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Normalize(c.in);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(n->first.Duration, c.duration);
    EXPECT_EQ(n->first.Size, c.size);
    EXPECT_EQ(n->first.RateBps, c.rate);
    EXPECT_EQ(n->first.Direction, c.direction);
    EXPECT_EQ(n->first.Port, Port);
    EXPECT_EQ(n->second, c.code);
  }
  auto upper = Normalize({.Direction = "TX"});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().text(), "speedtest: направление \"TX\" (tx|rx|both)");
}

TEST(Params, NegativeRateBecomesTheHighestRate) {
  auto n = Normalize(ClientOptions("10.99.0.2", {.Rate = -1}, nullptr));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first.RateBps, MaxRateBps);
  EXPECT_EQ(n->first.Duration, milliseconds(5000));
  EXPECT_EQ(n->first.Addr, "10.99.0.2");
}

TEST(Params, AddressesTheClientRefuses) {
  auto host = speedtest::Run(base::Context::Background(), {.Addr = "hub1.example"});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text(), "speedtest: неверный адрес \"hub1.example\"");
  auto v6 = speedtest::Run(base::Context::Background(), {.Addr = "::1"});
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().text().starts_with("speedtest: dial ::1: ")) << v6.error().text();
}

TEST(Params, PeerWireReadsTheTunnelsCounters) {
  using dataplane::netlink::testing::FakeModule;
  FakeModule module("amneziawg");
  module.devices["tvk0"] = {};
  dataplane::netlink::testing::RecordingRunner runner;
  auto dp = std::make_shared<dataplane::netlink::KernelDP>("tvk0", "amneziawg", false,
                                                           module.Conns(), &runner);
  const std::string pub = base::Base64Encode(std::string(32, '\x04'));
  ASSERT_TRUE(dp->ApplyConfig(
      base::Context::Background(),
      {.Name = "tvk0", .Peers = {{.PublicKey = pub, .AllowedIPs = {"10.99.0.2/32"}}}}));
  const auto got = PeerWire(dp, pub)();
  EXPECT_TRUE(got.Ok);
  EXPECT_EQ(got.Rx, 100u);  // what the model of the module reports
  EXPECT_EQ(got.Tx, 200u);
  EXPECT_FALSE(PeerWire(dp, "")().Ok);
  EXPECT_FALSE(PeerWire(dp, base::Base64Encode(std::string(32, '\x05')))().Ok);
  EXPECT_FALSE(PeerWire(nullptr, pub)().Ok);
  module.devices.clear();
  EXPECT_FALSE(PeerWire(dp, pub)().Ok) << "a failed read";
}

}  // namespace
}  // namespace tarnvelle::speedtest
