// Two modelled kernel modules on one host, for tests of module selection and of the commands that
// report on it: family lookups go to the module of that name, requests to the module whose family
// number they carry, and `ip link add/del` of a module's type makes and removes the device there.
#pragma once

#include <linux/genetlink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dataplane/modsel/modsel.h"
#include "dataplane/netlink/fake_module.h"

namespace tarnvelle::dataplane::modsel::testing {

namespace fs = std::filesystem;
using netlink::testing::FakeModule;
using netlink::testing::RecordingRunner;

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

}  // namespace tarnvelle::dataplane::modsel::testing
