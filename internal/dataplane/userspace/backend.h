// The userspace back end of the data-plane interface: instead of driving a kernel module it runs
// a WireGuard session inside the daemon, the hub's responder session when the wanted interface has
// `Server` set, the spoke's client session otherwise. The first `ApplyConfig` with a listen port
// and a private key opens the session; later ones update it, and a change of key, port, address
// or (for a hub) obfuscation reopens it.
//
// Locking: `mu_` is held for the whole of every operation except `Name`, `EnsureInterface` and
// `SupportsTrustSrc`; the session's own lock is taken inside the calls into it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dataplane/datapath.h"
#include "dataplane/userspace/peer.h"

namespace tarnvelle::userspace {

class ClientSession;
class HubSession;
class SessionCore;

class UserspaceDP final : public dataplane::Datapath,
                          public dataplane::HandshakeKicker,
                          public dataplane::HubSockRotator,
                          public dataplane::PeerAlive {
 public:
  explicit UserspaceDP(std::string iface, Timers timers = {});
  ~UserspaceDP() override;

  base::Status ApplyConfig(const base::Context& ctx, dataplane::InterfaceSpec spec) override;
  base::Result<std::map<std::string, dataplane::BFDPeerStats>> BFDStats(
      const base::Context& ctx) override;
  base::Status Close() override;
  base::Result<std::map<std::string, dataplane::Counters>> Counters(
      const base::Context& ctx) override;
  base::Result<dataplane::State> CurrentState(const base::Context& ctx) override;
  base::Status EnsureInterface(const base::Context& ctx) override;
  base::Result<std::map<std::string, dataplane::Handshake>> Handshakes(
      const base::Context& ctx) override;
  std::string IfaceName() const override;
  std::string Name() const override { return "userspace"; }
  void RekeyAll() override;
  base::Status SendProbe(const base::Context& ctx, std::string_view public_key) override;
  base::Status SetPeerAllowed(const base::Context& ctx, std::string_view public_key,
                              std::vector<std::string> allowed) override;
  base::Status SetPeerEndpoint(const base::Context& ctx, std::string_view public_key,
                               std::string_view endpoint) override;
  // Both sessions let a trusted source's packets keep their inner source.
  bool SupportsTrustSrc() const override { return true; }

  void KickHandshakes() override;
  int RotateHubSocksAll() override;
  bool PeerDirectAlive(std::string_view public_key) override;

  // The route `SetUp` gives the TUN for these peers: the first allowed network with a prefix
  // length that is not a default route (exit traffic is routed by the exit policy, never by
  // replacing the host's default route).
  static std::string SubnetOf(const std::vector<dataplane::PeerSpec>& peers);

 private:
  base::Status OpenSession(const dataplane::InterfaceSpec& spec);
  void CloseSession();
  SessionCore* Session() const;

  const std::string iface_;
  const Timers timers_;
  mutable std::mutex mu_;
  std::optional<dataplane::State> state_;
  std::optional<dataplane::InterfaceSpec>
      opened_;  // the interface description the session opened with
  std::unique_ptr<HubSession> hub_;
  std::unique_ptr<ClientSession> client_;
};

// The back end for "userspace", as `dataplane::New` makes it.
std::shared_ptr<dataplane::Datapath> NewUserspace(std::string_view iface);

}  // namespace tarnvelle::userspace
