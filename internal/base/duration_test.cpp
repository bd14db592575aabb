#include "base/duration.h"

#include <gtest/gtest.h>

namespace tarnvelle::base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, GoForms) {
  const struct {
    const char* in;
    std::chrono::nanoseconds want;
  } ok[] = {{"0", 0ns},     {"90s", 90s}, {"1.5h", 90min}, {"1h30m", 90min},
            {"-2ms", -2ms}, {"5m", 5min}, {"3µs", 3us},    {".5s", 500ms}};
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  const struct {
    const char* in;
    const char* err;
  } bad[] = {{"2", "time: missing unit in duration \"2\""},
             {"", "time: invalid duration \"\""},
             {"5x", "time: unknown unit \"x\" in duration \"5x\""},
             {"1..2s", "time: invalid duration \"1..2s\""}};
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.err);
  }
}

}  // namespace
}  // namespace tarnvelle::base
