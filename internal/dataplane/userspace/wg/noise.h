// The WireGuard handshake (Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and BLAKE2s with
// WireGuard's construction and identifier strings): the two message layouts with their parsers,
// mac1, and the state of one handshake, `NoiseHandshake`.
//
// Differences from stock WireGuard that peers of this system rely on: the type field is a full
// 32-bit value the caller chooses (1 and 2, or the cluster's substitutes when obfuscation is on),
// mac2 is always zero and no cookie reply is ever sent or handled. With types 1 and 2 the bytes are
// stock WireGuard messages.
//
// The functions here keep no state and do no I/O; they may be called from any thread. A
// `NoiseHandshake` is used by one task at a time and has no lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.h"
#include "dataplane/userspace/wg/constants.h"
#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::wg {

using Tai64N = std::array<uint8_t, TimestampLen>;

// A handshake initiation, 148 bytes on the wire (integers little-endian):
// type u32 | sender index u32 | ephemeral 32 | encrypted static 48 | encrypted timestamp 28 |
// mac1 16 | mac2 16.
struct HandshakeInitiation {
  uint32_t Type = 0;
  uint32_t SenderIndex = 0;
  std::array<uint8_t, PublicKeyLen> UnencryptedEphemeral{};
  std::array<uint8_t, PublicKeyLen + AuthtagLen> EncryptedStatic{};
  std::array<uint8_t, TimestampLen + AuthtagLen> EncryptedTimestamp{};
  Mac Mac1{};  // zero in a created record; SetInitMacs writes it into the serialised form
  Mac Mac2{};  // always zero

  // The wire form with every field at its offset. Call SetInitMacs on it before sending.
  std::array<uint8_t, InitiationSize> Marshal() const;
};

// A handshake response, 92 bytes on the wire (integers little-endian):
// type u32 | sender index u32 | receiver index u32 | ephemeral 32 | encrypted nothing 16 |
// mac1 16 | mac2 16.
struct HandshakeResponse {
  uint32_t Type = 0;
  uint32_t SenderIndex = 0;    // the responder's index
  uint32_t ReceiverIndex = 0;  // the sender index of the initiation answered
  std::array<uint8_t, PublicKeyLen> UnencryptedEphemeral{};
  std::array<uint8_t, AuthtagLen> EncryptedNothing{};
  Mac Mac1{};
  Mac Mac2{};

  std::array<uint8_t, ResponseSize> Marshal() const;
};

// Parse exactly 148 (92) bytes; no check of type or macs is made here.
base::Result<HandshakeInitiation> ParseInit(Bytes buf);
base::Result<HandshakeResponse> ParseResponse(Bytes buf);

// mac1 = MAC(HASH("mac1----" ‖ static public key), message bytes).
base::Result<Mac> ComputeMac1(const Key& static_public, Bytes message);
// Write mac1 of bytes 0..115 (0..59) into the serialised message, keyed from the receiver's
// static public key (the responder's for an initiation, the initiator's for a response). mac2 is
// left as it is (zero).
base::Status SetInitMacs(std::span<uint8_t> buf, const Key& responder_static);
base::Status SetResponseMacs(std::span<uint8_t> buf, const Key& initiator_static);
// Whether a received message carries a valid mac1 for the own static public key. Constant time.
// Wrong lengths are never valid.
bool VerifyInitMac1(Bytes buf, const Key& own_static);
bool VerifyResponseMac1(Bytes buf, const Key& own_static);

// Current wall-clock time as TAI64N, nanoseconds rounded down to a multiple of 2^24.
Tai64N tai64n();
// Whether timestamp a is later than b (both compared as 12-byte big-endian numbers).
bool TimestampAfter(const Tai64N& a, const Tai64N& b);
// Four bytes of the secure random source as a little-endian integer; 0 becomes 1.
base::Result<uint32_t> randIndex();

// The state of one handshake. The caller fills its keys and types, then runs, as initiator,
// CreateInitiation and ConsumeResponse, or, as responder, ConsumeInitiation and CreateResponse.
// After a completed handshake both sides hold the same `chainingKey`, from which the transport
// keys are derived. A record whose operation failed is discarded by its caller. Secrets are wiped
// when the record is destroyed.
struct NoiseHandshake {
  Key StaticPrivate{};
  Key StaticPublic{};
  // The peer's static key: the initiator's caller sets it before CreateInitiation; the responder's
  // caller sets it from ConsumeInitiation's result before CreateResponse.
  Key RemoteStatic{};
  // Hashed into the initial hash: the peer's key on the initiator, the own key on the responder.
  Key ResponderStatic{};
  // Preshared key; none means 32 zero bytes.
  std::optional<Key> Preshared;

  Key chainingKey{};
  Key hash{};
  Key ephemeralPriv{};
  Key remoteEphemeral{};
  // DH(StaticPrivate, RemoteStatic), computed once per peer by the caller (initiator); the
  // responder leaves it empty. An initiator that leaves it empty has it computed here.
  std::optional<Key> precomputedSS;

  uint32_t SenderIndex = 0;  // own index, set by CreateInitiation / CreateResponse
  uint32_t remoteIndex = 0;  // the peer's, set by ConsumeInitiation / ConsumeResponse

  uint32_t InitType = MessageHandshakeInitiation;
  uint32_t RespType = MessageHandshakeResponse;

  // Optional: tells whether an index is still in use by the caller; a drawn sender index for
  // which it returns true is drawn again, so that live indices are never overwritten.
  std::function<bool(uint32_t)> IndexInUse;

  NoiseHandshake() = default;
  NoiseHandshake(const NoiseHandshake&) = default;
  NoiseHandshake& operator=(const NoiseHandshake&) = default;
  ~NoiseHandshake();

  struct Initiator {
    Key Static;        // the initiator's static public key
    Tai64N Timestamp;  // its decrypted timestamp
  };

  base::Result<HandshakeInitiation> CreateInitiation();
  base::Result<Initiator> ConsumeInitiation(const HandshakeInitiation& msg);
  // The result's ReceiverIndex is zero; the caller sets it to the initiation's sender index.
  base::Result<HandshakeResponse> CreateResponse();
  // Does not look at ReceiverIndex: the caller has picked the handshake it names.
  base::Status ConsumeResponse(const HandshakeResponse& msg);

 private:
  base::Status resetHashCk();
  // (chainingKey, k) = KDF2(chainingKey, DH(priv, pub)); returns k.
  base::Result<Key> mixDh(const Key& priv, const Key& pub);
  // The same where only the new chaining key is used.
  base::Status mixDhOnly(const Key& priv, const Key& pub);
  // hash = HASH(hash ‖ e); chainingKey = KDF1(chainingKey, e).
  base::Status mixEphemeral(const Key& e);
  // A fresh ephemeral pair, mixed in; returns its public key.
  base::Result<Key> newEphemeral();
  // (chainingKey, tau, k) = KDF3(chainingKey, preshared or zeros); hash = HASH(hash ‖ tau).
  base::Result<Key> mixPreshared();
  base::Status mixHash(Bytes data);
  base::Status messageEncrypt(std::span<uint8_t> out, const Key& key, Bytes plaintext);
  base::Status messageDecrypt(std::span<uint8_t> out, const Key& key, Bytes ciphertext);
  base::Result<uint32_t> newSenderIndex();
};

}  // namespace tarnvelle::wg
