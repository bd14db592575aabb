#include "options.h"

#include <gtest/gtest.h>

#include "config/testing.h"

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, Atoi) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"", 0},
      {" 42", 42},
      {"\t42", 42},
      {"-7", -7},
      {"+8", 8},
      {"12abc", 12},
      {"abc", 0},
      {"-", 0},
      {"+-1", 0},
      {"007", 7},
      {"12345678901234567890", 0},  // beyond 64 bits
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"3.9", 3},
      {"1 2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(atoi(c.in), c.want) << '"' << c.in << '"';
}

TEST(OptionsTest, Atof) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"", 0},    {"1.5", 1.5}, {" -2.25x", -2.25}, {"1e3", 1000}, {"2E-1s", 0.2},
      {"3e", 3},  {"4.", 4},    {"abc", 0},         {".5", 0},     {"+7", 7},
      {"1,5", 1}, {"inf", 0},   {"nan", 0},         {"1e999", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(atof(c.in), c.want) << '"' << c.in << '"';
}

TEST(OptionsTest, Atob) {
  for (const char* t : {"1", "on", " Yes ", "TRUE", "true", "ON"}) EXPECT_TRUE(atob(t)) << t;
  for (const char* f : {"", "0", "y", "no", "off", "false", "2", "tru"}) {
    EXPECT_FALSE(atob(f)) << f;
  }
}

TEST(OptionsTest, ParseDuration) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"250ms", 250ms},
      {"2m", 2min},
      {"30", 30s},
      {"", 10s},
      {"1h30m", 1min},
      {"1.5s", 1s},
      {"3h", 3h},
      {"5x", 5s},
      {"s", 0s},
      {"abc", 0s},
      {"-2s", -2s},
      {"9223372036854775807h", std::chrono::nanoseconds::max()},  // held, not wrapped
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.want) << '"' << c.in << '"';
}

TEST(OptionsTest, AltDataplanePort) {
  config::testing::TestRoot tree;

  struct Case {
    const char* value;
    int want;
  } cases[] = {{"0", 0},         {"65536", 0},     {"-1", 0}, {"port", 0},
               {" 5353 ", 5353}, {"65535", 65535}, {"1", 1},  {"", 0}};
  for (const auto& c : cases) {
    ::setenv("TARNVELLE_HUB_ALT_PORT", c.value, 1);
    EXPECT_EQ(altDataplanePort(), c.want) << '"' << c.value << '"';
  }
  // Read from the server files afresh on every call.
  ::unsetenv("TARNVELLE_HUB_ALT_PORT");
  tree.Write("root/etc/default/tarnvelle.conf", "TARNVELLE_HUB_ALT_PORT = 443\n");
  EXPECT_EQ(altDataplanePort(), 443);
  tree.Write("root/etc/default/tarnvelle.conf", "TARNVELLE_HUB_ALT_PORT=444\n");
  EXPECT_EQ(altDataplanePort(), 444);
}

}  // namespace
}  // namespace tarnvelle::daemon
