// The engine on the kernel back end, against the model of a kernel module: what a leg becomes on
// the module (interface, key, port, obfuscation, its one peer), the make-before-break switch of
// its peer as the module sees it, and the interface's removal.
#include "dataplane/netlink/kernel.h"

#include <gtest/gtest.h>

#include "agent/chain/engine.h"
#include "dataplane/netlink/fake_module.h"

namespace tarnvelle::agent::chain {
namespace {

using dataplane::netlink::testing::FakeModule;
using dataplane::netlink::testing::RecordingRunner;

class NoOps : public ChainOps {
 public:
  void ChainRuleAdd(int, const std::string&, const std::string&) override {}
  void ChainRuleDel(int, const std::string&, const std::string&) override {}
  void ChainTableApply(int, const std::string&) override {}
  void ChainTableSweep(const std::map<int, std::string>&) override {}
  void ChainRuleSweep(int, int, const std::set<std::string>&) override {}
};

dataplane::WGKeypair Pair(uint8_t fill) {
  std::string priv(32, char(fill));
  auto kp = dataplane::WGKeypairFromPriv(priv);
  return *kp;
}

TEST(ChainEngineKernel, LegOnTheModuleAndItsPeerSwitch) {
  FakeModule module("korvalink");
  RecordingRunner runner;
  // `ip link add` and `ip link del` make and remove the device as the kernel would.
  runner.on_run = [&](const std::vector<std::string>& argv) {
    if (argv.size() > 4 && argv[1] == "link" && argv[2] == "add") module.devices[argv[4]] = {};
    if (argv.size() > 4 && argv[1] == "link" && argv[2] == "del") module.devices.erase(argv[4]);
  };
  const auto mesh = Pair(1), leg = Pair(3), h2 = Pair(5), h3 = Pair(7);
  ChainEngineConfig cfg;
  cfg.Kind = "korvalink";
  cfg.KP = mesh;
  cfg.LegKP = leg;
  cfg.Self = "h1";
  cfg.Ops = std::make_shared<NoOps>();
  cfg.PeerUpWait = std::chrono::milliseconds(200);
  cfg.DPFac = [&](const std::string& iface) -> base::Result<std::shared_ptr<dataplane::Datapath>> {
    return std::make_shared<dataplane::netlink::KernelDP>(iface, "korvalink", true, module.Conns(),
                                                          &runner);
  };
  cfg.Hop = [&](const std::string& name) -> std::optional<ChainHop> {
    if (name == "h2") return ChainHop{h2.PubBase64(), "192.0.2.2:51831", "hub", "x", ""};
    if (name == "h3") return ChainHop{h3.PubBase64(), "192.0.2.3:51831", "hub", "", ""};
    return std::nullopt;
  };
  dataplane::ObfuscationParams obfs;
  obfs.Jc = 4;
  obfs.Jmin = 10;
  obfs.Jmax = 50;
  cfg.Obfs = [&] { return obfs; };
  auto engine = NewChainEngine(cfg);
  const base::Context ctx = base::Context::Background();

  topo::ChainLeg l;
  l.Iface = "qzchn0";
  l.ListenPort = 51900;
  l.Peer = "h2";
  l.Pubkey = h2.PubBase64();
  l.Endpoint = "192.0.2.2:51831";
  l.Keepalive = 5;
  l.Chain = "s1";
  ASSERT_TRUE(engine->Reconcile(ctx, {{l}, true}, {}));
  ASSERT_GE(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0],
            (std::vector<std::string>{"ip", "link", "add", "dev", "qzchn0", "type", "korvalink"}));
  const auto& dev = module.devices.at("qzchn0");
  EXPECT_EQ(dev.priv, leg.PrivBase64()) << "a hop with a leg key is reached with ours";
  EXPECT_EQ(dev.port, 51900);
  EXPECT_EQ(dev.obfs.at("jc"), 4u);
  ASSERT_EQ(dev.peers.size(), 1u);
  EXPECT_EQ(dev.peers[0].pub, h2.PubBase64());
  EXPECT_EQ(dev.peers[0].endpoint, "192.0.2.2:51831");
  EXPECT_EQ(dev.peers[0].allowed, (std::vector<std::string>{"0.0.0.0/0"}));

  // The canonical hop becomes h3: first both peers, h2 still carrying everything, then h3 alone
  // (with the mesh key, since h3 has no leg key).
  const size_t sets = module.sets.size();
  l.Peer = "h3";
  l.Pubkey = h3.PubBase64();
  l.Endpoint = "192.0.2.3:51831";
  ASSERT_TRUE(engine->Reconcile(ctx, {{l}, true}, {}));
  ASSERT_EQ(module.sets.size(), sets + 2);
  const auto& phase1 = module.sets[sets];
  bool new_without_nets = false;
  for (const auto& p : phase1.Peers) {
    new_without_nets |= p.PublicKey == h3.PubBase64() && p.AllowedIPs.empty() && !p.Remove;
  }
  EXPECT_TRUE(new_without_nets);
  const auto& after = module.devices.at("qzchn0");
  ASSERT_EQ(after.peers.size(), 1u);
  EXPECT_EQ(after.peers[0].pub, h3.PubBase64());
  EXPECT_EQ(after.peers[0].allowed, (std::vector<std::string>{"0.0.0.0/0"}));
  EXPECT_EQ(after.priv, mesh.PrivBase64());

  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(runner.calls.back(), (std::vector<std::string>{"ip", "link", "del", "dev", "qzchn0"}));
  EXPECT_FALSE(module.devices.contains("qzchn0"));
}

}  // namespace
}  // namespace tarnvelle::agent::chain
