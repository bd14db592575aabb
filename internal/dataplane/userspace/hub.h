// The hub's userspace session: one TUN device and one UDP socket on the interface's listen port.
// The hub answers initiations of its configured peers and starts them, on WireGuard's timers,
// towards the other hubs it relays for (an interface set to initiate, a chain leg, towards every
// peer with an endpoint). It seals what the host routes into the TUN towards the peer whose
// allowed networks hold the destination, delivers what it opens into the TUN (traffic between
// spokes goes through the host's IP stack), sends a keepalive to every keyed peer every 25 s and
// answers in-tunnel probes.
//
// Tasks: a TUN reader, a UDP reader that hands what it reads to the receive stage (decryption,
// delivery to the TUN) and a timer task (keepalives, keypair pruning), which sleeps while there
// is no peer. Locking as in core.h.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataplane/userspace/core.h"

namespace tarnvelle::userspace {

class HubSession : public SessionCore {
 public:
  static base::Result<std::unique_ptr<HubSession>> Open(const dataplane::InterfaceSpec& spec,
                                                        Timers timers = {});
  ~HubSession() override;

  // Merges a new peer list: kept peers take the new allowed networks, and their configured
  // endpoint when they have none or when it changed for a peer the session initiates towards;
  // peers no longer listed go with their keypairs and indices.
  void UpdatePeers(const std::vector<dataplane::PeerSpec>& peers);
  // Takes a new key, port or obfuscation in place: the TUN, the peers and (but for new
  // obfuscation, whose message types the old keypairs carry) their keypairs stay, so spokes that
  // follow the change are back after at most one handshake.
  base::Status Reconfigure(const dataplane::InterfaceSpec& spec);
  // Per peer the address its last accepted handshake came from (else the configured one; empty
  // when neither) and the time of that handshake (Unix seconds, 0 = none yet): what the host's
  // tools show of a kernel interface.
  struct PeerSeen {
    std::string endpoint;
    int64_t handshake = 0;
  };
  std::map<std::string, PeerSeen> Seen();
  void Start() override;
  void Close() override;

 private:
  explicit HubSession(Timers t) : SessionCore("server", t) {}
  std::vector<Source> Sources() override;
  // Reads the socket; a lone datagram is handled at once when nothing waits before it, a batch
  // goes to the receive stage.
  void ReadSocket();
  // The receive stage: every datagram of `b` handled, then the TUN writer flushed.
  void Receive(RecvBatch& b);
  void TimerLoop();
  // Whether the session starts handshakes with `p`, as a kernel interface does with a peer it is
  // given an endpoint and a persistent keepalive for: with another hub it relays for (a trusted
  // source listed so), and, when the interface initiates, with every peer. A spoke is only
  // answered: the endpoint listed for it may be one it cannot be reached at, and it keys its hubs
  // itself. Under mu_.
  bool InitiatesLocked(const Peer& p) const;
  // Starts the handshakes that are due with the peers it initiates towards that have an endpoint.
  void InitiateDue(const std::vector<std::shared_ptr<Peer>>& peers, int64_t now);
  void RouteFromTun(std::span<uint8_t> pkt) override;

  bool AnswerSelf(const Target&, std::span<uint8_t>) override { return false; }
  std::shared_ptr<UdpSocket> SocketFor(const Peer&) override { return nullptr; }

  std::vector<std::shared_ptr<Peer>> order_;  // mu_; configuration order
  std::unique_ptr<Handoff<RecvBatch>> received_;
  std::unique_ptr<RecvBatch> batch_ = std::make_unique<RecvBatch>();  // the packet loop's
  bool closed_ = false;
  std::atomic<bool> initiate_{false};  // the interface starts handshakes (a chain leg)
  // Wakes the timer task when the peers change: it sleeps while there are none, and otherwise
  // until the next deadline it knew of.
  EventFd peersChanged_;
};

}  // namespace tarnvelle::userspace
