#include "dataplane/modsel/modsel.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <filesystem>
#include <fstream>

#include "dataplane/modsel/fake_host.h"

namespace tarnvelle::dataplane::modsel {
namespace {

using testing::Host;

TEST(Modsel, ResolveWithoutModulesIsUserspaceAndNamesNeedNoCheck) {
  Host h;
  Prober p = h.prober();
  EXPECT_EQ(p.Resolve("kernel"), "amneziawg");
  EXPECT_EQ(p.Resolve("userspace"), "userspace");
  EXPECT_EQ(p.Resolve("korvalink"), "korvalink");
  EXPECT_TRUE(h.runner.calls.empty()) << "a named kind was probed";
  EXPECT_EQ(p.Resolve("auto"), "userspace");
  EXPECT_EQ(p.Check("korvalink"), (Compat{.Res = Result::kAbsent, .Ver = "1.4.2"}));
  EXPECT_TRUE(h.runner.calls.empty()) << "an absent family needs no probe interface";
  auto req = p.Require("amneziawg");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().text(), Msg(Result::kAbsent, "", "amneziawg"));
  EXPECT_EQ(req.error().text(),
            "TARNVELLE_DATAPLANE=amneziawg, но kernel-модуль amneziawg не установлен/не загружен "
            "— установите модуль: release/apt/install-awg-module.sh (см. README § «Kernel-модуль "
            "amneziawg») или переключитесь на userspace/auto");
}

TEST(Modsel, ProbeOutcomes) {
  const struct {
    const char* name;
    bool refuse_obfs, refuse_probe, bfd, leftover;
    Compat want;
  } cases[] = {
      {"compatible with probe counters",
       false,
       false,
       true,
       false,
       {.Res = Result::kOK, .Ver = "1.4.2", .BFD = true}},
      {"compatible without them", false, true, false, false, {.Res = Result::kOK, .Ver = "1.4.2"}},
      {"refuses the obfuscation",
       true,
       false,
       false,
       false,
       {.Res = Result::kIncompatible, .Ver = "1.4.2"}},
      {"probe interface left over",
       false,
       false,
       true,
       true,
       {.Res = Result::kAbsent, .Ver = "1.4.2"}},
  };
  for (const auto& c : cases) {
    Host h;
    h.kvl.registered = true;
    h.kvl.refuse_obfuscation = c.refuse_obfs;
    h.kvl.refuse_probe = c.refuse_probe;
    h.kvl.bfd = c.bfd;
    if (c.leftover) h.kvl.devices["qzprobe-kvl"];
    Prober p = h.prober();
    EXPECT_EQ(p.Check("korvalink"), c.want) << c.name;
    // The probe removes the interface it made, and only that one.
    EXPECT_EQ(h.kvl.devices.contains("qzprobe-kvl"), c.leftover) << c.name;
    if (!h.kvl.sets.empty()) {
      auto port = h.kvl.sets[0].ListenPort;
      ASSERT_TRUE(port.has_value()) << c.name;
      EXPECT_NE(*port, 51830) << c.name << ": the probe took the first hub's port";
      EXPECT_FALSE(h.kvl.sets[0].HeaderProtectionKey.empty()) << c.name;
      EXPECT_EQ(h.kvl.sets[0].Obfuscation.size(), 11u) << c.name;
    }
  }
}

TEST(Modsel, AutoPrefersKorvalinkAndAnswersAreKept) {
  Host h;
  h.kvl.registered = h.awg.registered = true;
  Prober p = h.prober();
  EXPECT_EQ(p.Resolve("auto"), "korvalink");
  EXPECT_TRUE(h.awg.sets.empty()) << "amneziawg probed though korvalink is usable";

  // The module goes away; the process keeps its first answer.
  h.kvl.registered = false;
  EXPECT_EQ(p.Check("korvalink").Res, Result::kOK);
  EXPECT_TRUE(p.Require("korvalink"));

  // With korvalink outdated, auto falls to amneziawg.
  Host h2;
  h2.kvl.registered = h2.awg.registered = true;
  h2.kvl.refuse_obfuscation = true;
  Prober p2 = h2.prober();
  EXPECT_EQ(p2.Resolve("auto"), "amneziawg");
  auto req = p2.Require("korvalink");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().text(), Msg(Result::kIncompatible, "1.4.2", "korvalink"));
  EXPECT_NE(req.error().text().find("kernel-модуль korvalink 1.4.2 несовместим"),
            std::string::npos);
}

// This machine has neither module: the real probe reports them absent without making anything.
TEST(Modsel, ThisHostResolvesAutoToUserspace) {
  if (netlink::Client::OpenWith("korvalink") || netlink::Client::OpenWith("amneziawg")) {
    GTEST_SKIP() << "a kernel module is loaded here";
  }
  EXPECT_EQ(Resolve("auto"), "userspace");
  EXPECT_EQ(Check("amneziawg").Res, Result::kAbsent);
}

}  // namespace
}  // namespace tarnvelle::dataplane::modsel
