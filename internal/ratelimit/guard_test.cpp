#include "ratelimit/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvelle::ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(RemoteIP, Table) {
  struct Case {
    std::string in, want, why;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5:4711", "203.0.113.5", "IPv4 with port"},
      {"[2001:db8::1]:443", "2001:db8::1", "IPv6 loses brackets and port"},
      {"[::1]:0", "::1", "IPv6 loopback"},
      {"example.org:9443", "example.org", "host name"},
      {"10.0.0.1:", "10.0.0.1", "empty port still splits"},
      {"::1", ":", "bare IPv6 cannot split: cut at the last colon"},
      {"2001:db8::1", "2001:db8:", "bare IPv6 cut at the last colon"},
      {"[::1]", "[:", "brackets without port cut at the last colon"},
      {":443", "", "empty host"},
      {":[", ":[", "no host and port, colon only at position 0: kept whole"},
      {"10.0.0.1", "10.0.0.1", "no port at all"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteIP(c.in), c.want) << c.why << ": " << c.in;
}

TEST(IsAuthError, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"spki: пин не найден ни в одном кластере", true},
      {"auth: PAT истёк", true},
      {"forward: auth: PAT недействителен", true},  // anywhere in the text
      {"enroll: токен не найден ни в одном кластере", false},
      {"cluster: профиль \"x\" не найден", false},
      {"spki mismatch: tls: ...", false},  // the client's pin mismatch is no caller failure
      {"SPKI: upper case", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAuthError(base::Error(c.text)), c.want) << c.text;
    EXPECT_EQ(IsAuthError(base::Status(base::Fail(c.text))), c.want) << c.text;
  }
  EXPECT_FALSE(IsAuthError(base::Ok()));
}

// Drives the interceptor the way the front does and records what the call saw.
struct Harness {
  std::vector<std::string> lines;
  int runs = 0;
  UnaryInterceptor icpt;

  Harness(const RateLimitOptions& o, std::shared_ptr<Limiter> fail) {
    icpt =
        RateLimitUnary(o, std::move(fail), [this](std::string_view l) { lines.emplace_back(l); });
  }
  // One call from `peer` whose own outcome is `own` (empty: success).
  base::Status Call(std::string_view peer, std::string own,
                    std::string_view method = "/tarnvelle.v1.Node/FetchConfig") {
    return icpt(UnaryCall{method, peer}, [&]() -> base::Status {
      ++runs;
      if (own.empty()) return base::Ok();
      return base::Fail(own);
    });
  }
};

constexpr std::string_view kPinUnknown = "spki: пин не найден ни в одном кластере";

std::string TextOf(const base::Status& st) { return st.has_value() ? "OK" : st.error().text(); }

TEST(RateLimitUnary, DefaultsNeitherCountNorLog) {
  Harness h(RateLimitOptions{}, nullptr);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(TextOf(h.Call("10.0.0.1:1", std::string(kPinUnknown))), kPinUnknown);
  EXPECT_EQ(h.runs, 50);
  EXPECT_TRUE(h.lines.empty());
}

TEST(RateLimitUnary, LogWithoutLimitsLogsEveryAuthFailureOnly) {
  RateLimitOptions o;
  o.Log = true;
  Harness h(o, nullptr);
  EXPECT_EQ(TextOf(h.Call("10.0.0.1:5000", std::string(kPinUnknown))), kPinUnknown);
  EXPECT_EQ(TextOf(h.Call("[2001:db8::7]:5000", "auth: PAT истёк", "/tarnvelle.v1.Admin/AuthList")),
            "auth: PAT истёк");
  EXPECT_EQ(TextOf(h.Call("10.0.0.1:5000", "enroll: токен не найден ни в одном кластере")),
            "enroll: токен не найден ни в одном кластере");
  EXPECT_EQ(TextOf(h.Call("10.0.0.1:5000", "")), "OK");
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(
      h.lines[0],
      "auth: отказ /tarnvelle.v1.Node/FetchConfig от 10.0.0.1: spki: пин не найден ни в одном "
      "кластере");
  EXPECT_EQ(h.lines[1], "auth: отказ /tarnvelle.v1.Admin/AuthList от 2001:db8::7: auth: PAT истёк");
}

TEST(RateLimitUnary, FailureLimitPerAddress) {
  auto t = Limiter::Clock::time_point{} + 1h;
  RateLimitOptions o;
  o.FailRate = 0.1;
  o.FailBurst = 5;
  auto lim = std::make_shared<Limiter>(o.FailRate, o.FailBurst, [&] { return t; });
  Harness h(o, lim);
  const std::string over = "auth: слишком много неудачных попыток с 10.0.0.9 (rate-limit)";

  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(TextOf(h.Call("10.0.0.9:4000", std::string(kPinUnknown))), kPinUnknown) << i;
  EXPECT_EQ(TextOf(h.Call("10.0.0.9:4001", std::string(kPinUnknown))), over);
  // The call still ran, and the rate-limit text is itself an authorisation failure.
  EXPECT_EQ(h.runs, 6);
  EXPECT_TRUE(IsAuthError(base::Error(over)));

  // Over the limit: a successful call is answered normally, other failures keep their text.
  EXPECT_EQ(TextOf(h.Call("10.0.0.9:4002", "")), "OK");
  EXPECT_EQ(TextOf(h.Call("10.0.0.9:4002", "cluster: профиль \"x\" не найден")),
            "cluster: профиль \"x\" не найден");
  // Another address has its own budget.
  EXPECT_EQ(TextOf(h.Call("10.0.0.10:4000", std::string(kPinUnknown))), kPinUnknown);

  // After 10 s one more failure is answered with its own error again.
  t += std::chrono::seconds(10);
  EXPECT_EQ(TextOf(h.Call("10.0.0.9:4003", std::string(kPinUnknown))), kPinUnknown);
  EXPECT_EQ(TextOf(h.Call("10.0.0.9:4003", std::string(kPinUnknown))), over);
}

TEST(RateLimitUnary, KeysOfIPv6AndMissingPeers) {
  RateLimitOptions o;
  o.FailRate = 0.001;
  o.FailBurst = 1;
  auto lim = std::make_shared<Limiter>(o.FailRate, o.FailBurst);
  Harness h(o, lim);
  // Two ports of one IPv6 address share a key without brackets or port.
  EXPECT_EQ(TextOf(h.Call("[2001:db8::1]:1000", "spki: x")), "spki: x");
  EXPECT_EQ(TextOf(h.Call("[2001:db8::1]:2000", "spki: x")),
            "auth: слишком много неудачных попыток с 2001:db8::1 (rate-limit)");
  // Calls without a peer address share the empty key.
  EXPECT_EQ(TextOf(h.Call("", "spki: x")), "spki: x");
  EXPECT_EQ(TextOf(h.Call("", "spki: x")), "auth: слишком много неудачных попыток с  (rate-limit)");
  EXPECT_EQ(lim->Size(), 2u);
}

}  // namespace
}  // namespace tarnvelle::ratelimit
