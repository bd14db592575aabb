// The spoke's userspace session: one TUN device, a main UDP socket on the listen port for direct
// peers (other spokes), one socket of its own per hub peer, and every peer supplied with transport
// keys by handshakes in both roles.
//
// Tasks: the TUN reader (host to peers), the main-socket reader and one reader per hub socket
// (all feeding one bounded inbound queue), the inbound loop (handshake messages and transport
// data) and the timer task (handshakes, rekeys and keepalives on WireGuard's timers, the hub
// socket watcher, keypair pruning). Locking as in core.h; `hubSocks_` and the configuration
// fields are guarded by `mu_` as well.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dataplane/userspace/core.h"

namespace tarnvelle::userspace {

// Settings of the hub-socket watcher, seconds.
struct HubSockSettings {
  int64_t TickS = 5;
  int64_t MinAgeS = 60;
  int64_t IdleS = 45;
  int64_t RotateMinS = 60;
  // From TARNVELLE_HUB_SOCK_TICK_S, _MIN_AGE_S, _IDLE_S and _ROTATE_MIN_S.
  static HubSockSettings FromConfig();
};

// Whether a configuration's mode ("PLAIN", "plain") switches the obfuscation off.
bool IsPlainMode(std::string_view mode);

// A whole decimal above 0 from the configuration lookup, else `def`.
int64_t EnvIntDefault(std::string_view key, int64_t def);

class ClientSession : public SessionCore {
 public:
  static base::Result<std::unique_ptr<ClientSession>> Open(const dataplane::InterfaceSpec& spec,
                                                           Timers timers = {});
  ~ClientSession() override;

  void Start() override;
  void Close() override;

  // A later configuration: peers, obfuscation (kept when `Jc` is 0, off when the mode is plain),
  // own address, fallback and staleness times.
  void UpdateConfig(const dataplane::InterfaceSpec& spec);
  // Forces the peer's handshakes to `endpoint` (empty: none); a name that does not resolve is an
  // error and leaves no endpoint forced.
  base::Status SetPeerEndpoint(std::string_view key, std::string_view endpoint);
  void SetPeerAllowed(std::string_view key, const std::vector<std::string>& allowed);

  void KickHandshakes();
  void RekeyAll();
  int RotateHubSocksAll();
  bool PeerDirectAlive(std::string_view key);
  base::Status SendBFDProbe(std::string_view key);

  // For tests: the hub sockets open now and the watcher's settings.
  size_t HubSockCount();
  void SetHubSockSettings(HubSockSettings s);
  // Replaces the sockets that went quiet; returns the keys of the hubs whose socket was replaced.
  std::vector<std::string> RotateStaleHubSocks(int64_t now);

 private:
  explicit ClientSession(Timers t) : SessionCore("dp", t) {}

  struct HubSock {
    std::shared_ptr<UdpSocket> sock;
    int64_t born = 0;
    std::atomic<int64_t> lastRx{0};
  };

  // Packet loops.
  void RouteFromTun(std::span<uint8_t> pkt) override;
  // The main socket and every hub's socket; a dropped hub socket stays open until the packet
  // loop lets go of it.
  std::vector<Source> Sources() override;
  void Enqueue(RecvBatch& batch, int n, bool from_hub);
  void InboundLoop();
  // Handshakes and timers.
  void TimerLoop();
  void EnsureHandshake(const dataplane::PeerSpec& spec);
  // The peer of `spec` that the timer task keys: one with an endpoint to try and not taken down
  // by its supervision; null otherwise. Under mu_.
  std::shared_ptr<Peer> TimerKeyedLocked(const dataplane::PeerSpec& spec) const;
  void PokeHubAfterRotate(const std::string& key);

  // Under mu_.
  const std::shared_ptr<Peer>* PeerForDst(const IP& dst, int64_t now) const;
  bool DirectPathAlive(const Peer& p, int64_t now) const;
  int64_t Stale() const { return rxStaleS_ > 0 ? rxStaleS_ : 5; }
  std::shared_ptr<UdpSocket> HubSockFor(const std::string& key);
  // The peers of a configuration: new ones added, the others updated, missing ones dropped.
  void ApplyPeers(const std::vector<dataplane::PeerSpec>& peers);
  // Forgets the peer's keypairs and pending handshake; its index entries stay for the caller.
  static void DropKeys(Peer& p);

  bool AnswerSelf(const Target& to, std::span<uint8_t> plain) override;
  std::shared_ptr<UdpSocket> SocketFor(const Peer& peer) override;

  // mu_.
  std::vector<dataplane::PeerSpec> specs_;
  std::vector<std::shared_ptr<Peer>> order_;
  int64_t fallbackS_ = 0;
  int64_t rxStaleS_ = 0;
  std::unordered_map<std::string, std::shared_ptr<HubSock>> hubSocks_;
  std::unordered_map<std::string, int64_t> hubSockLastRotate_;
  HubSockSettings sockCfg_;

  std::atomic<std::shared_ptr<const std::vector<IP>>> self_;
  InboundQueue inbound_;
  RecvBatch batch_;  // the packet loop's
  EventFd kick_;
  std::atomic<bool> kicked_{false};
  bool closed_ = false;
};

}  // namespace tarnvelle::userspace
