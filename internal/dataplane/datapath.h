// The data-plane interface: one `Datapath` value drives exactly one network interface, either
// through a kernel module over generic netlink or through the daemon's own userspace WireGuard on a
// TUN device. The agents, the probe monitor and diagnostics talk to both back ends only through
// this interface and describe the wanted interface with `InterfaceSpec`.
//
// Life of a value: made by `New`, `EnsureInterface` before the first apply, `ApplyConfig` with the
// complete wanted state whenever it changes, the reading operations at any time, `Close` once at
// the end (a value is not reused after it).
//
// Thread safety: one value is shared by several tasks of its owner; every back end serialises its
// own mutations, so callers add no lock of their own. Maps and `State` values returned belong to
// the caller. Every per-peer map is keyed by the peer's standard Base64 public key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataplane/obfs.h"

namespace tarnvelle::dataplane {

// Data-plane kinds, exact and case-sensitive. "auto" exists only in configuration and is resolved
// to one of the others before `New`; "kernel" is an old name of "amneziawg".
inline constexpr std::string_view kKindAuto = "auto";
inline constexpr std::string_view kKindKernel = "kernel";
inline constexpr std::string_view kKindAmneziaWG = "amneziawg";
inline constexpr std::string_view kKindKorvalink = "korvalink";
inline constexpr std::string_view kKindUserspace = "userspace";

// The interface's mode as its producer writes it ("obfuscated"/"plain" from the hub agent,
// "PLAIN"/"OBFUSCATED" from the spoke agent). Back ends only log it; `Obfusc` alone decides whether
// obfuscation is used.
using Mode = std::string;

// One wanted peer.
struct PeerSpec {
  std::string Name;       // peer node's name (spoke agent fills it; hub agent leaves it empty)
  std::string PublicKey;  // standard Base64 of the 32-byte public key: the peer's identity
  std::string Preshared;  // raw 32-byte preshared key, empty = none
  std::vector<std::string> AllowedIPs;          // prefix notation, "10.99.0.2/32"
  std::string Endpoint;                         // "host:port", IPv6 hosts in brackets; empty = none
  uint16_t Keepalive = 0;                       // persistent keepalive, seconds; 0 = none
  bool Remove = false;                          // not wanted; the userspace back end leaves it out
  std::vector<std::string> EndpointCandidates;  // alternative "host:port" for a direct path
  bool Direct = false;  // another spoke reached directly rather than through a hub
  // Trusted source for relay chains, where SupportsTrustSrc(): the peer's packets may carry an
  // inner source outside its allowed networks (traffic it forwards for others).
  bool TrustSrc = false;

  bool operator==(const PeerSpec&) const = default;
};

// The complete wanted state of one interface, built afresh by the caller for every apply.
struct InterfaceSpec {
  std::string Name;
  dataplane::Mode Mode;
  // UDP listening port; 0 = leave unchanged (kernel), no session yet (userspace).
  uint16_t ListenPort = 0;
  // Raw 32-byte X25519 private key; empty = leave unchanged (kernel), no session yet (userspace).
  std::string PrivateKey;
  // Every wanted peer, in the producer's order.
  std::vector<PeerSpec> Peers;
  // Obfuscation parameters; Jc 0 means plain WireGuard.
  ObfuscationParams Obfusc;
  // Own tunnel address, with or without a prefix length; sets up the userspace TUN device.
  std::string Address;
  // True for a hub's interface (userspace hub session), false for a spoke's (client session).
  bool Server = false;
  // A hub interface that also starts the handshake with every peer that has an endpoint, as a
  // chain leg does towards its next hop; otherwise a hub interface only answers. The kernel
  // modules start handshakes on their own.
  bool Initiate = false;
  // Read by the spoke route manager, not by the back ends.
  std::vector<std::string> HostRoutes;
  std::vector<std::string> FilteredNetworks;
  // Userspace client session: seconds a direct peer may stay without keys before its traffic is
  // relayed through a hub; 0 or less means never.
  int64_t FallbackS = 0;
  // Userspace client session: seconds after the last received packet at which a peer counts as
  // receive-stale; 0 or less means 5.
  int64_t RxStaleS = 0;

  bool operator==(const InterfaceSpec&) const = default;
};

struct PeerState {
  std::string PublicKey;                // Base64
  std::string Endpoint;                 // "host:port", IPv6 in brackets; empty when none
  std::vector<std::string> AllowedIPs;  // "address/prefixlen"
  int64_t LastHandshake = 0;            // Unix seconds of the last completed handshake; 0 = never
  uint64_t Rx = 0;                      // bytes received from the peer
  uint64_t Tx = 0;                      // bytes sent to the peer

  bool operator==(const PeerState&) const = default;
};

// What an interface currently is.
struct State {
  std::string Name;
  std::string PrivateKey;  // raw; filled by the userspace back end, empty from the kernel one
  std::string PublicKey;   // Base64; filled by the kernel back end, empty from the userspace one
  uint16_t ListenPort = 0;
  std::vector<PeerState> Peers;

  bool operator==(const State&) const = default;
};

// Cumulative byte counters of one peer.
struct Counters {
  uint64_t Rx = 0;
  uint64_t Tx = 0;

  bool operator==(const Counters&) const = default;
};

struct Handshake {
  int64_t LastHandshake = 0;  // Unix seconds; 0 = never

  bool operator==(const Handshake&) const = default;
};

// In-tunnel probe statistics of one peer.
struct BFDPeerStats {
  int64_t RTTNs = 0;     // round-trip time of the last answered probe, nanoseconds
  int64_t LastOKTs = 0;  // Unix nanoseconds of the last answered probe; 0 = never
  uint32_t Loss = 0;     // lost probes as the back end counts them
  uint64_t Seq = 0;      // sequence number of the last probe; nonzero once probing works

  bool operator==(const BFDPeerStats&) const = default;
};

class Datapath {
 public:
  virtual ~Datapath() = default;

  // Makes the interface match `spec`: keys, port, obfuscation and the listed peers.
  virtual base::Status ApplyConfig(const base::Context& ctx, InterfaceSpec spec) = 0;
  virtual base::Result<std::map<std::string, BFDPeerStats>> BFDStats(const base::Context& ctx) = 0;
  // Tears the data path down (kernel: deletes the interface; userspace: stops the session).
  virtual base::Status Close() = 0;
  virtual base::Result<std::map<std::string, dataplane::Counters>> Counters(
      const base::Context& ctx) = 0;
  // A snapshot the caller owns; the back end does not change it afterwards.
  virtual base::Result<State> CurrentState(const base::Context& ctx) = 0;
  // Creates the network interface when it does not exist (kernel); nothing (userspace).
  virtual base::Status EnsureInterface(const base::Context& ctx) = 0;
  virtual base::Result<std::map<std::string, Handshake>> Handshakes(const base::Context& ctx) = 0;
  // The interface's name (for a userspace client, the TUN device's actual name).
  virtual std::string IfaceName() const = 0;
  // The back end's name: "kernel" for both kernel modules, "userspace".
  virtual std::string Name() const = 0;
  // Drops session keys and starts fresh handshakes (the kernel back end does nothing).
  virtual void RekeyAll() = 0;
  // Sends one in-tunnel liveness probe to the peer.
  virtual base::Status SendProbe(const base::Context& ctx, std::string_view public_key) = 0;
  // Replaces the peer's allowed networks (userspace: an empty list suspends the peer).
  virtual base::Status SetPeerAllowed(const base::Context& ctx, std::string_view public_key,
                                      std::vector<std::string> allowed) = 0;
  virtual base::Status SetPeerEndpoint(const base::Context& ctx, std::string_view public_key,
                                       std::string_view endpoint) = 0;
  // Whether `PeerSpec::TrustSrc` is honoured now.
  virtual bool SupportsTrustSrc() const = 0;
};

// Optional capabilities that only a userspace client session serves. Callers test for them with
// dynamic_cast on a `Datapath`.
class HandshakeKicker {
 public:
  virtual ~HandshakeKicker() = default;
  // Wakes the handshake loop at once; never blocks.
  virtual void KickHandshakes() = 0;
};

class HubSockRotator {
 public:
  virtual ~HubSockRotator() = default;
  // Closes every per-hub socket; returns how many were closed.
  virtual int RotateHubSocksAll() = 0;
};

class PeerAlive {
 public:
  virtual ~PeerAlive() = default;
  // Whether the direct path to the peer (Base64 public key) is alive now.
  virtual bool PeerDirectAlive(std::string_view public_key) = 0;
};

// Makes the back end of `kind` for interface `iface`, touching nothing on the host (no module
// probe, no interface creation). "auto" and every unknown text (compared exactly) fail with
// "dataplane: неизвестный бэкенд %q".
base::Result<std::shared_ptr<Datapath>> New(std::string_view kind, std::string_view iface);

}  // namespace tarnvelle::dataplane
