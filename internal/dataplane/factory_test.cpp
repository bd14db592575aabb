#include <gtest/gtest.h>

#include <string>

#include "dataplane/datapath.h"

namespace tarnvelle::dataplane {
namespace {

// Kinds are compared exactly: "auto" is configuration only and must be resolved before New.
TEST(DatapathFactory, RejectsUnknownKinds) {
  const struct {
    std::string kind;
    std::string want;
  } cases[] = {
      {"auto", "dataplane: неизвестный бэкенд \"auto\""},
      {"Kernel", "dataplane: неизвестный бэкенд \"Kernel\""},
      {"", "dataplane: неизвестный бэкенд \"\""},
      {"userspace ", "dataplane: неизвестный бэкенд \"userspace \""},
  };
  for (const auto& c : cases) {
    auto dp = New(c.kind, "tv0");
    ASSERT_FALSE(dp.has_value()) << c.kind;
    EXPECT_EQ(dp.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tarnvelle::dataplane
