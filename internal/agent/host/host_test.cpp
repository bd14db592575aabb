#include "agent/host/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "dataplane/host_testing.h"
#include "logx/logx.h"
#include "logx/testing.h"

namespace tarnvelle::agent::host {
namespace {

using dataplane::testing::RecordingRunner;

// The firewall functions over a real manager whose ufw runs are recorded.
class FwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFirewallForTesting(
        std::make_unique<firewall::Manager>(firewall::NewUfwCmd(run_), /*on=*/true));
  }
  void TearDown() override { SetFirewallForTesting(nullptr); }
  RecordingRunner run_;
};

TEST_F(FwTest, KeysOpenAndReleaseTheRightOpening) {
  EXPECT_EQ(FwAllow(0, "udp"), "") << "port 0 opens nothing";
  EXPECT_EQ(FwAllowOnIface("", 53, "udp"), "") << "no interface opens nothing";
  EXPECT_TRUE(run_.Lines().empty());

  const std::string all = FwAllow(51831, "udp");
  const std::string one = FwAllowOnIface("tarnvelle0", 53, "udp");
  EXPECT_EQ(all, "51831/udp");
  EXPECT_EQ(one, "53/udp@tarnvelle0");
  FwRelease(one);
  FwRelease(all);
  FwRelease("");
  const auto lines = run_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "ufw delete allow in on tarnvelle0 to any port 53 proto udp");
  EXPECT_EQ(lines[3], "ufw delete allow 51831/udp");
}

TEST_F(FwTest, FailingOpeningGivesTheEmptyKey) {
  run_.Reply("ufw allow", "", 1);
  EXPECT_EQ(FwAllow(443, "tcp"), "");
}

TEST(Fw, WithoutManagerNothingOpens) {
  SetFirewallForTesting(nullptr);
  EXPECT_FALSE(FirewallReady());
  EXPECT_EQ(FwAllow(443, "tcp"), "");
  FwRelease("443/tcp");  // must not crash
}

TEST(Fw, ControlPort) {
  struct {
    const char* listen;
    int port;
  } cases[] = {{":443", 443}, {"10.0.0.1:9443", 9443}, {"[::]:443", 443}, {"hub.example", 0}};
  for (const auto& c : cases) EXPECT_EQ(FwControlPort(c.listen), c.port) << c.listen;
}

TEST(Nat, SwitchesGoThroughTheManagerAndEmptyInterfaceDoesNothing) {
  RecordingRunner run;
  nat::Manager m(run, nullptr);  // no back end: enabling fails
  SetExitNATBackendForTesting(&m);
  EXPECT_FALSE(ExitNAT("", true));
  EXPECT_FALSE(ExitNAT("tarnvelle0", true)) << "no NAT back end";
  EXPECT_FALSE(ExitNAT("tarnvelle0", false));
  EXPECT_TRUE(RelayForward("").has_value());
  EXPECT_FALSE(RelayForward("tarnvelle0").has_value());
  SetExitNATBackendForTesting(nullptr);
}

// NAT that cannot be switched on is asked for again on every pass: its cause is warned about when
// it starts and when it changes, and again after NAT was on in between.
TEST(Nat, AFailureToSwitchOnIsWarnedAboutOnChange) {
  struct Failing : nat::Backend {
    base::Status Disable() override { return base::Ok(); }
    base::Status DisableIface(const std::string&) override { return base::Ok(); }
    base::Status DisableRelay(const std::string&) override { return base::Ok(); }
    base::Status Enable(const std::string&) override {
      if (cause->empty()) return base::Ok();
      return base::Fail(*cause);
    }
    std::string Name() const override { return "failing"; }
    base::Status Relay(const std::string&) override { return base::Ok(); }
    base::Status RefreshUplink() override { return base::Ok(); }
    std::shared_ptr<std::string> cause = std::make_shared<std::string>();
  };
  auto backend = std::make_unique<Failing>();
  const auto cause = backend->cause;
  RecordingRunner run;
  nat::Manager m(run, std::move(backend));
  SetExitNATBackendForTesting(&m);
  auto lines = std::make_shared<logx::testing::Lines>();
  logx::Init({.Level = "info", .JSON = false, .Output = lines});
  const struct {
    const char* cause;  // empty: NAT goes on, then off again
    size_t warned;      // warnings so far
  } steps[] = {
      {"no uplink", 1},   {"no uplink", 1}, {"no uplink", 1},   {"nft: exit 1", 2},
      {"nft: exit 1", 2}, {"", 2},          {"nft: exit 1", 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cause);
    *cause = step.cause;
    EXPECT_EQ(ExitNAT("tarnvelle0", true), cause->empty());
    if (cause->empty()) ExitNAT("tarnvelle0", false);
    EXPECT_EQ(lines->Count("WRN"), step.warned);
  }
  logx::ResetForTesting();
  SetExitNATBackendForTesting(nullptr);
}

TEST(Numbers, SubnetHost) {
  EXPECT_EQ(SubnetHost("10.99.0.0/24"), "10.99.0.0/24");
  EXPECT_EQ(SubnetHost("10.99.0.1"), "10.99.0.1/32");
}

TEST(Numbers, ParseFloatSimple) {
  struct {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},
      {".25", 0.25},
      {"2.", 2.0},
      {"3.1234567x", 3.123456},  // past six fraction digits: ignored
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e5", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseFloatSimple(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) EXPECT_NEAR(*got, *c.want, 1e-9) << c.in;
  }
}

TEST(Numbers, Atoi) {
  EXPECT_EQ(Atoi("42abc"), 42);
  EXPECT_EQ(Atoi("-7"), -7);
  EXPECT_EQ(Atoi("x1"), 0);
  EXPECT_EQ(Atoi(""), 0);
  EXPECT_EQ(Atoi("99999999999999999999999"), INT64_MAX);
}

TEST(Numbers, EnvInt) {
  const char* k = "TV_HOST_TEST_ENV";
  struct {
    const char* value;  // null: unset
    int64_t envInt, defZero;
  } cases[] = {
      {nullptr, 0, 5}, {"", 0, 5}, {"12", 12, 12}, {"0", 0, 0}, {"-3", 0, 0}, {"x", 0, 5},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(k, c.value, 1);
    else
      ::unsetenv(k);
    EXPECT_EQ(EnvInt(k), c.envInt) << (c.value ? c.value : "unset");
    EXPECT_EQ(EnvIntDefZero(k, 5), c.defZero) << (c.value ? c.value : "unset");
  }
  ::unsetenv(k);
}

}  // namespace
}  // namespace tarnvelle::agent::host
