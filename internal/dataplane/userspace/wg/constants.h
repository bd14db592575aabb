// Sizes, message kinds and limits of the WireGuard protocol as this package speaks it, named once
// here so that the handshake, transport and codec files agree on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvelle::wg {

inline constexpr size_t HashLen = 32;
inline constexpr size_t BlockLen = 64;
inline constexpr size_t PublicKeyLen = 32;
inline constexpr size_t SymmetricKeyLen = 32;
inline constexpr size_t TimestampLen = 12;
inline constexpr size_t AuthtagLen = 16;
inline constexpr size_t CookieLen = 16;
inline constexpr size_t CookieNonceLen = 24;

// Message kinds; on the wire the type is a 32-bit little-endian field, and obfuscation replaces
// these values with cluster-chosen ones.
inline constexpr uint32_t MessageInvalid = 0;
inline constexpr uint32_t MessageHandshakeInitiation = 1;
inline constexpr uint32_t MessageHandshakeResponse = 2;
inline constexpr uint32_t MessageHandshakeCookie = 3;
inline constexpr uint32_t MessageData = 4;

// Message lengths.
inline constexpr size_t InitiationSize = 148;
inline constexpr size_t ResponseSize = 92;
inline constexpr size_t CookieReplySize = 64;
inline constexpr size_t DataHeaderSize = 16;  // type, receiver index, counter
inline constexpr size_t KeepaliveSize = DataHeaderSize + AuthtagLen;

// Offsets of mac1 and mac2 inside the handshake messages.
inline constexpr size_t InitMac1Offset = 116;
inline constexpr size_t InitMac2Offset = 132;
inline constexpr size_t ResponseMac1Offset = 60;
inline constexpr size_t ResponseMac2Offset = 76;
inline constexpr size_t MacLen = 16;

// Replay protection of transport data.
inline constexpr unsigned ReplayWindowBits = 11;
inline constexpr uint64_t ReplayWindowSize = 1u << ReplayWindowBits;  // 2048
inline constexpr size_t ReplayWindowWords = ReplayWindowSize / 64;    // 32
// A keypair is renewed after this many sent messages, and no counter from the second limit on
// is sent or accepted. No keypair lives long enough (180 s) to come near either.
inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = uint64_t{1} << 60;

// Transport payloads are padded with zeros to a multiple of this.
inline constexpr size_t PaddingMultiple = 16;

}  // namespace tarnvelle::wg
