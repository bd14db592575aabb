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

// Every valid kind is recognised. A back end not part of this build reports that, never an
// unknown kind; a built one carries the name, interface and trusted-source support of its kind.
TEST(DatapathFactory, KnownKinds) {
  const struct {
    std::string kind;
    std::string name;
    bool trust_src;
  } cases[] = {
      {"kernel", "kernel", false},
      {"amneziawg", "kernel", false},
      {"korvalink", "kernel", true},
      {"userspace", "userspace", true},
  };
  for (const auto& c : cases) {
    auto dp = New(c.kind, "tvx0");
    if (!dp.has_value()) {
      EXPECT_EQ(dp.error().text().find("неизвестный"), std::string::npos) << c.kind;
      EXPECT_NE(dp.error().text().find(c.kind), std::string::npos) << dp.error().text();
      continue;
    }
    EXPECT_EQ((*dp)->Name(), c.name) << c.kind;
    EXPECT_EQ((*dp)->IfaceName(), "tvx0") << c.kind;
    EXPECT_EQ((*dp)->SupportsTrustSrc(), c.trust_src) << c.kind;
  }
}

}  // namespace
}  // namespace tarnvelle::dataplane
