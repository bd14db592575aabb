// The two WireGuard device commands a kernel module's family answers: read a device with all its
// peers, and set a device. The attribute numbers are WireGuard's where the two overlap (device 1-8,
// peer 1-10, allowed network 1-4), extended with the obfuscation attributes, the probe counters and
// the trusted-source flag.
//
// A set whose peers do not fit one request is split across several: the first carries the device
// part (and the replace-peers flag), the others only the interface name and further peers; a peer
// whose allowed networks do not fit is continued in the next request by its public key and the
// remaining networks, as WireGuard's own tools do, keeping update-only so that a continuation never
// creates a peer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataplane/netlink/genl.h"

namespace tarnvelle::dataplane::netlink {

inline constexpr uint8_t kCmdGetDevice = 0;
inline constexpr uint8_t kCmdSetDevice = 1;

// Device attributes.
enum : uint16_t {
  A_IFINDEX = 1,
  A_IFNAME = 2,
  A_PRIVATE_KEY = 3,
  A_PUBLIC_KEY = 4,
  A_FLAGS = 5,
  A_LISTEN_PORT = 6,
  A_FWMARK = 7,
  A_PEERS = 8,
  A_HPK = 26,
};
inline constexpr uint32_t F_REPLACE_PEERS = 1;

// Peer attributes.
enum : uint16_t {
  PA_PUBLIC_KEY = 1,
  PA_PRESHARED_KEY = 2,
  PA_FLAGS = 3,
  PA_ENDPOINT = 4,
  PA_KEEPALIVE = 5,
  PA_LAST_HANDSHAKE = 6,
  PA_RX_BYTES = 7,
  PA_TX_BYTES = 8,
  PA_ALLOWEDIPS = 9,
  PA_PROTOCOL_VERSION = 10,
  PA_ADVANCED_SECURITY = 11,
  PA_SEND_PROBE = 12,
  PA_BFD_LAST_RTT_NS = 13,
  PA_BFD_LAST_OK_TS = 14,
  PA_BFD_LOSS = 15,
  PA_BFD_SEQ = 16,
  PA_TRUST_SRC = 17,
};
inline constexpr uint32_t PF_REMOVE_ME = 1;
inline constexpr uint32_t PF_REPLACE_ALLOWEDIP = 2;
inline constexpr uint32_t PF_UPDATE_ONLY = 4;
inline constexpr uint32_t PF_HAS_ADV_SEC = 8;

// Allowed-network attributes.
enum : uint16_t { AA_FAMILY = 1, AA_IPADDR = 2, AA_CIDR = 3, AA_FLAGS = 4 };
inline constexpr uint32_t AF_REMOVE_ME = 1;

// One peer entry of a set request.
struct Peer {
  std::string PublicKey;     // Base64
  std::string PresharedKey;  // Base64; empty = not sent
  std::string Endpoint;      // "host:port"; empty = not sent
  // Persistent keepalive, seconds; absent = not sent. 0 switches keepalive off.
  std::optional<uint16_t> Keepalive;
  bool ReplaceAllowedIPs = false;
  bool UpdateOnly = false;
  bool Remove = false;
  std::vector<std::string> AllowedIPs;
  bool SendProbe = false;
  bool TrustSrc = false;      // the value to send
  bool SendTrustSrc = false;  // whether to send the trusted-source setting at all
};

// One set of a device.
struct DeviceConfig {
  std::string Ifname;
  std::string PrivateKey;  // Base64; empty = not sent
  std::optional<uint16_t> ListenPort;
  bool ReplacePeers = false;
  // "jc", "jmin", "jmax", "s1".."s4", "h1".."h4", "i1".."i5", "content_padding"; other keys are
  // skipped.
  std::map<std::string, uint32_t> Obfuscation;
  std::string HeaderProtectionKey;  // Base64; empty = not sent
  std::vector<Peer> Peers;
};

struct PeerState {
  std::string PublicKey;
  std::string PresharedKey;
  std::string Endpoint;
  uint16_t Keepalive = 0;
  // Allowed networks as the module reports them; a /0 network is never listed here.
  std::vector<std::string> AllowedIPs;
  // Every allowed network, /0 included, for comparing with a wanted list.
  std::vector<std::string> AllNetworks;
  uint64_t Rx = 0;
  uint64_t Tx = 0;
  int64_t LastHandshake = 0;
  uint64_t BFDRttNs = 0;
  uint64_t BFDLastOKTs = 0;
  uint32_t BFDLoss = 0;
  uint64_t BFDSeq = 0;
};

struct DeviceState {
  uint32_t Ifindex = 0;
  std::string Ifname;
  std::string PrivateKey;
  std::string PublicKey;
  uint16_t ListenPort = 0;
  uint32_t Fwmark = 0;
  std::vector<PeerState> Peers;
};

// Sets the device, in as many requests as its peers need.
base::Status Set(Client& c, const DeviceConfig& cfg);
// Reads the device with all its peers. A peer the module continues in a later message is listed
// once more, with the rest of its networks.
base::Result<DeviceState> Get(Client& c, std::string_view ifname);

// The set requests of `cfg`, ready to send. Fails before anything is built on an undecodable
// device private key or header-protection key, and on a peer whose public key is not the text
// form of 32 bytes ("netlink: peer N: ..."). Every request stays within `capacity`.
base::Result<std::vector<Request>> EncodeSet(const DeviceConfig& cfg,
                                             size_t capacity = Request::kMaxRequest);
// The attribute of one obfuscation key, 0 for a key outside the list.
uint16_t ObfsAttr(std::string_view key);

// The socket-address payload of "host:port": 16 bytes for IPv4 (also IPv4-mapped), 28 for IPv6.
// The host must be an IP literal without zone ("bad ip %q"); no name is resolved.
base::Result<std::string> EncodeEndpoint(std::string_view endpoint);
// "a.b.c.d:port" or "[v6]:port" of a socket-address payload; empty for anything else.
std::string EndpointFromSockaddr(std::string_view b);
// 32 bytes of a Base64 key: the Base64 error, or "ожидался 32-байтовый ключ, получено %d".
base::Result<std::string> B64Decode32(std::string_view text);

// A network with its host bits cleared ("10.0.0.5/24" -> "10.0.0.0/24"), as the module keeps and
// reports it; a text that does not parse is returned as it is.
std::string CanonicalNetwork(std::string_view text);

// Parses one set request's attributes back into its record (used by models of a module).
base::Result<DeviceConfig> DecodeSet(std::span<const uint8_t> attrs);
// The peers of a reply's peer list.
std::vector<PeerState> ParsePeers(std::string_view nested);

}  // namespace tarnvelle::dataplane::netlink
