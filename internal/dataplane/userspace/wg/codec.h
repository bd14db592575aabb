// The obfuscation codec: bursts of junk datagrams before a handshake initiation, a random prefix
// of fixed length in front of every message, substituted message types (written into the messages
// by the sessions) and a header protection that hides the first bytes of each message behind a
// ChaCha20 keystream keyed by the cluster and with the first 12 prefix bytes as nonce.
//
// Datagram: S_k random bytes, then the message (protected where protection is on). For the
// handshake kinds the message has its fixed length; a data message takes the rest.
//
// A record is never changed after it is built, so its methods run from any thread without a lock.
// Senders take the nonces and masks of data headers from a per-thread supply made ahead in SIMD
// batches (header_mask.h); receivers make a datagram's mask on arrival, or a batch's together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataplane/obfs.h"
#include "dataplane/userspace/wg/crypto.h"
#include "dataplane/userspace/wg/header_mask.h"

namespace tarnvelle::wg {

// A received datagram unwrapped: the WireGuard message and the type value in its first 4 bytes.
struct Unwrapped {
  std::span<const uint8_t> Message;
  uint32_t Type = 0;
};

struct ObfuscationParams {
  uint16_t Jc = 0;  // junk datagrams before each initiation; 0 turns the codec off in the sessions
  uint16_t Jmin = 0;
  uint16_t Jmax = 0;
  uint16_t S1 = 0;  // prefix before an initiation
  uint16_t S2 = 0;  // before a response
  uint16_t S3 = 0;  // before a cookie reply
  uint16_t S4 = 0;  // before a transport data message
  uint32_t H1 = 0;  // substitutes of the types 1 to 4
  uint32_t H2 = 0;
  uint32_t H3 = 0;
  uint32_t H4 = 0;
  // 32-byte ChaCha20 key of the header protection; any other length turns protection off.
  std::string HeaderProtectionKey;

  bool operator==(const ObfuscationParams&) const = default;

  // Prefix length of a kind: 1, 2, 3 select S1 to S3, every other value S4.
  size_t PrefixLen(uint32_t kind) const;
  // Whether header protection applies behind a prefix of `prefix_len` bytes.
  bool ProtectionOn(size_t prefix_len) const;

  // One junk datagram of Jmin + randInt(Jmax - Jmin + 1) bytes, at least 1.
  base::Result<std::vector<uint8_t>> JunkPacket() const;
  // Jc junk datagrams; none when Jc or Jmax is 0.
  base::Result<std::vector<std::vector<uint8_t>>> EmitJunk() const;

  // A new datagram: a random prefix followed by the (protected) message.
  base::Result<std::vector<uint8_t>> ObfuscatePacket(Bytes message, uint32_t kind) const;
  // The same in place: `datagram` holds PrefixLen(kind) bytes of room followed by the message;
  // the prefix is filled and the message protected where it sits. Allocates nothing.
  base::Status ObfuscateInPlace(std::span<uint8_t> datagram, uint32_t kind) const;

  // Recognises a received datagram and unwraps it in place (the protection is removed inside
  // `datagram`, the message is a view into it). Fails with "wg: obfs: unknown packet" for junk,
  // foreign or malformed datagrams, leaving `datagram` unchanged. Allocates nothing.
  base::Result<Unwrapped> DeobfuscateInPlace(std::span<uint8_t> datagram) const;
  // The same for several datagrams at once, as one receive call delivers them: the header masks
  // are made together in SIMD lanes, several times faster per datagram than one at a time.
  // out[i] is what DeobfuscateInPlace(datagrams[i]) gives; datagrams beyond `out` are left alone.
  void DeobfuscateBatch(std::span<const std::span<uint8_t>> datagrams,
                        std::span<base::Result<Unwrapped>> out) const;
  // The same on a copy: the message is returned as a new buffer.
  struct Packet {
    std::vector<uint8_t> Message;
    uint32_t Type = 0;
  };
  base::Result<Packet> DeobfuscatePacket(Bytes datagram) const;

 private:
  // REQUIRES: HeaderProtectionKey is 32 bytes long (ProtectionOn).
  std::span<const uint8_t, SymmetricKeyLen> ProtectionKey() const;
  // DeobfuscateInPlace with the datagram's header mask already made, or made here when null.
  base::Result<Unwrapped> unwrap(std::span<uint8_t> datagram, const HeaderMask* mask) const;
};

// The codec record of a cluster's obfuscation parameters: Jc to S4 cut to their low 16 bits, the
// types and the key taken as they are. Sessions build it only when the cluster's Jc is not 0.
ObfuscationParams ObfuscationFromCluster(const dataplane::ObfuscationParams& o);
// Reads the cluster's JSON form and converts it as above; decoding errors are returned unchanged.
base::Result<ObfuscationParams> ObfuscationFromJSON(std::string_view json);

// 0 when n <= 0, else a 32-bit value from the secure random source modulo n.
base::Result<uint32_t> randInt(int64_t n);

}  // namespace tarnvelle::wg
