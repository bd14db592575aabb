#include "dataplane/modsel/modsel.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <filesystem>
#include <fstream>

#include "dataplane/netlink/fake_module.h"

namespace tarnvelle::dataplane::modsel {
namespace {

namespace fs = std::filesystem;
using netlink::testing::FakeModule;
using netlink::testing::RecordingRunner;

// A host with the two modules: family lookups go to the module of that name, requests to the
// module whose family number they carry. `ip link add/del` of a module's type makes and removes
// the device in that module.
struct Host {
  Host() {
    kvl.family_id = 40;
    awg.family_id = 41;
    kvl.registered = awg.registered = false;
    runner.on_run = [this](const std::vector<std::string>& argv) {
      if (argv.size() >= 7 && argv[1] == "link" && argv[2] == "add") {
        FakeModule& m = argv[6] == "korvalink" ? kvl : awg;
        if (m.devices.contains(argv[4])) runner.exit_code = 2;  // left over from an earlier run
        m.devices[argv[4]];
      }
      if (argv.size() >= 5 && argv[1] == "link" && argv[2] == "del") {
        kvl.devices.erase(argv[4]);
        awg.devices.erase(argv[4]);
      }
    };
    dir = fs::temp_directory_path() / ("tv-modsel-" + std::to_string(::getpid()));
    fs::create_directories(dir / "korvalink");
    std::ofstream(dir / "korvalink" / "version") << " 1.4.2\n";
  }
  ~Host() { fs::remove_all(dir); }

  struct Routing : netlink::Conn {
    Host* h;
    std::unique_ptr<netlink::Conn> kc, ac;
    netlink::Conn* last = nullptr;
    base::Status Send(std::span<const uint8_t> msg) override {
      const auto* n = reinterpret_cast<const nlmsghdr*>(msg.data());
      if (n->nlmsg_type == GENL_ID_CTRL) {
        std::string s(reinterpret_cast<const char*>(msg.data()), msg.size());
        last = s.find("korvalink") != std::string::npos ? kc.get() : ac.get();
      } else {
        last = n->nlmsg_type == h->kvl.family_id ? kc.get() : ac.get();
      }
      return last->Send(msg);
    }
    base::Result<size_t> Recv(std::span<uint8_t> buf) override { return last->Recv(buf); }
  };

  Prober prober() {
    return Prober(ProbeEnv{.conns = [this]() -> base::Result<std::unique_ptr<netlink::Conn>> {
                             auto r = std::make_unique<Routing>();
                             r->h = this;
                             r->kc = std::move(*kvl.Conns()());
                             r->ac = std::move(*awg.Conns()());
                             return std::unique_ptr<netlink::Conn>(std::move(r));
                           },
                           .runner = &runner,
                           .sys_module_dir = dir.string()});
  }

  FakeModule kvl{"korvalink"}, awg{"amneziawg"};
  RecordingRunner runner;
  fs::path dir;
};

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
