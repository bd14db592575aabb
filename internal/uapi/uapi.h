// A read-only client of the text configuration protocol that a userspace WireGuard offers on a
// per-interface Unix socket, for diagnostics. Two dialects are spoken: on a datagram socket a
// request that names the keys it wants and a reply that carries its error number on the first
// line (and the interface's own public key); on a stream socket, as wireguard-go serves it, a bare
// "get=1" and a reply that ends with its error number and names no own key.
//
// The datagram request asks for no secret. The stream dialect always sends the private key (and
// preshared keys): the caller derives what it needs and never shows them. Every wait is bounded.
// A Client keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::uapi {

inline constexpr size_t MaxDatagram = 1 << 20;
inline constexpr std::chrono::seconds kTimeout{5};

struct PeerStatus {
  std::string PublicKey;
  std::string PresharedKey;
  std::string Endpoint;
  std::vector<std::string> AllowedIPs;
  int64_t Protocol = 0;
  int64_t LastHandshake = 0;  // Unix seconds; 0 when the reply has none
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
  uint16_t Keepalive = 0;

  bool operator==(const PeerStatus&) const = default;
};

struct Status {
  std::string PrivateKey;
  std::string PublicKey;
  uint16_t ListenPort = 0;
  uint32_t Fwmark = 0;
  int64_t Protocol = 0;
  std::vector<PeerStatus> Peers;

  bool operator==(const Status&) const = default;
};

class Client {
 public:
  Client(std::string iface, std::string dir) : iface_(std::move(iface)), dir_(std::move(dir)) {}
  std::string SockPath() const { return dir_ + "/" + iface_ + ".sock"; }
  base::Result<Status> Get() const;

 private:
  std::string iface_;
  std::string dir_;
};

// The request datagram of Get.
std::string Request();
// Parses a datagram reply, whose first line is "errno=N"; any other first line is
// "uapi: нет errno", and a nonzero N is the error "uapi errno=N".
base::Result<Status> ParseDump(std::string_view text);
// Parses a stream reply, whose last line is "errno=N" and whose every "public_key" is a peer's;
// the errors are those of ParseDump.
base::Result<Status> ParseStreamDump(std::string_view text);

}  // namespace tarnvelle::uapi
