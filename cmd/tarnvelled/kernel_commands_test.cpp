#include "kernel_commands.h"

#include <gtest/gtest.h>

#include "dataplane/modsel/fake_host.h"
#include "logx/logx.h"

namespace tarnvelle::daemon {
namespace {

using dataplane::modsel::testing::Host;
using dataplane::netlink::testing::FakeModule;

class MemoryWriter : public logx::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    text += p;
    return p.size();
  }
  std::string text;
};

std::shared_ptr<MemoryWriter> captureLog(const char* level) {
  auto w = std::make_shared<MemoryWriter>();
  logx::Init({.Level = level, .JSON = true, .Output = w});
  return w;
}

TEST(NetlinkCommand, SetThenGetShowsTheTestConfiguration) {
  FakeModule awg("amneziawg");
  awg.devices["tv0"].peers.push_back({.pub = std::string(43, 'B') + "="});
  auto log = captureLog("debug");
  cmdNetlink({"tv0"}, awg.Conns());
  cmdNetlink({"tv0", "set"}, awg.Conns());
  cmdNetlink({"tv0", "get"}, awg.Conns());
  const auto& dev = awg.devices["tv0"];
  ASSERT_EQ(dev.peers.size(), 1u) << "the earlier peer was not replaced";
  const std::string& peer = dev.peers[0].pub;
  EXPECT_EQ(log->text,
            "{\"level\":\"info\",\"message\":\"family amneziawg = 33\"}\n"
            "{\"level\":\"info\",\"message\":\"set ok: iface=tv0 pub=" +
                dev.pub +
                " port=51831\"}\n"
                "{\"level\":\"info\",\"message\":\"iface=tv0 ifindex=7 pub=" +
                dev.pub +
                " port=51831 fwmark=0 peers=1\"}\n"
                "{\"level\":\"debug\",\"message\":\"  peer=" +
                peer +
                " endpoint=127.0.0.1:51831 allowed=[10.99.0.2/32] rx=100 tx=200 keepalive=25\"}\n");
  logx::Init({.Level = "info"});
}

TEST(ModuleCheckCommand, StatusFollowsTheBestModule) {
  const struct {
    const char* name;
    bool kvl, awg, kvl_outdated, awg_outdated;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"usable korvalink, outdated amneziawg", true, true, false, true, {}, 0},
      {"only korvalink usable, asked for amneziawg (absent)",
       true,
       false,
       false,
       false,
       {"amneziawg"},
       2},
      {"only korvalink usable, asked for amneziawg (outdated)",
       true,
       true,
       false,
       true,
       {"amneziawg"},
       1},
      {"nothing", false, false, false, false, {}, 2},
  };
  for (const auto& c : cases) {
    Host h;
    h.kvl.registered = c.kvl;
    h.awg.registered = c.awg;
    h.kvl.refuse_obfuscation = c.kvl_outdated;
    h.awg.refuse_obfuscation = c.awg_outdated;
    h.kvl.bfd = true;
    auto p = h.prober();
    auto log = captureLog("info");
    EXPECT_EQ(moduleCheck(c.args, p), c.status) << c.name;
    if (c.args.empty() && c.status == 0) {
      // The usable module is reported first, then the outdated one's two warnings.
      EXPECT_EQ(log->text,
                "{\"level\":\"info\",\"message\":\"kernel-модуль korvalink 1.4.2 совместим с "
                "tarnvelle (BFD-модуль)\"}\n"
                "{\"level\":\"warn\",\"message\":\"kernel-модуль amneziawg  НЕСОВМЕСТИМ с "
                "tarnvelle: формат обфускационных атрибутов устарел\"}\n"
                "{\"level\":\"warn\",\"message\":\"обновите модуль: "
                "release/apt/install-awg-module.sh (см. README § «Kernel-модуль amneziawg»)\"}\n");
    }
  }
  logx::Init({.Level = "info"});
}

}  // namespace
}  // namespace tarnvelle::daemon
