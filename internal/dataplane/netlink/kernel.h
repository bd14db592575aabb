// The data path that runs the tunnel in a kernel module ("amneziawg" or "korvalink"). The interface
// is made with `ip link add ... type <module>` (in place of a link of the other module that holds
// its name), configured and read through the module's generic-netlink family, and deleted on
// close. The value keeps almost nothing of its own: every operation opens a fresh client on the
// family and closes it before returning, and the current peers are always read back from the
// module.
//
// Thread safety: ApplyConfig, the single-peer operations and Close exclude each other; the reading
// operations and EnsureInterface take no lock and may run beside them, each on its own socket.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/exec.h"
#include "dataplane/datapath.h"
#include "dataplane/netlink/device.h"
#include "dataplane/netlink/genl.h"

namespace tarnvelle::dataplane::netlink {

class KernelDP : public Datapath {
 public:
  // `conns` reaches the module's family and `runner` runs `ip`; both are the host's by default.
  KernelDP(std::string iface, std::string mod, bool trust_src, ConnFactory conns = KernelConns(),
           base::Runner* runner = nullptr);

  base::Status ApplyConfig(const base::Context& ctx, InterfaceSpec spec) override;
  base::Result<std::map<std::string, BFDPeerStats>> BFDStats(const base::Context& ctx) override;
  base::Status Close() override;
  base::Result<std::map<std::string, dataplane::Counters>> Counters(
      const base::Context& ctx) override;
  base::Result<State> CurrentState(const base::Context& ctx) override;
  base::Status EnsureInterface(const base::Context& ctx) override;
  base::Result<std::map<std::string, Handshake>> Handshakes(const base::Context& ctx) override;
  std::string IfaceName() const override { return iface_; }
  std::string Name() const override { return "kernel"; }
  void RekeyAll() override {}
  base::Status SendProbe(const base::Context& ctx, std::string_view public_key) override;
  base::Status SetPeerAllowed(const base::Context& ctx, std::string_view public_key,
                              std::vector<std::string> allowed) override;
  base::Status SetPeerEndpoint(const base::Context& ctx, std::string_view public_key,
                               std::string_view endpoint) override;
  bool SupportsTrustSrc() const override;

  // The module name, which is also the family name and the `ip link` type.
  const std::string& Mod() const { return mod_; }

 private:
  base::Result<Client> open();
  base::Result<DeviceState> get();
  bool ifaceExists();
  // The kind of the link that holds the name when it is the other module's; empty otherwise.
  std::string otherModuleKind();
  base::Status runIP(std::vector<std::string> args);
  base::Status setPeer(Peer p);

  const std::string iface_;
  const std::string mod_;
  ConnFactory conns_;
  base::Runner* runner_;
  std::mutex mu_;                     // serialises the operations that change the device
  std::atomic<bool> trust_src_ok_;    // cleared for good once the module refuses the flag
  std::set<std::string> trust_sent_;  // guarded by mu_: peers sent the trusted-source flag
};

}  // namespace tarnvelle::dataplane::netlink
