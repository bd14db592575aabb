// WireGuard (X25519) key pairs and their text form, standard Base64 with padding (44 characters),
// the same text that `wg genkey` and `wg pubkey` produce and accept.
//
// Pure functions over the system's random source; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::dataplane {

inline constexpr size_t kWGKeyLen = 32;
using WGKey = std::array<uint8_t, kWGKeyLen>;

struct WGKeypair {
  WGKey Priv{};
  WGKey Pub{};

  std::string PubBase64() const;
  std::string PrivBase64() const;

  bool operator==(const WGKeypair&) const = default;
};

// Fills `out` from the system's cryptographically secure random source.
base::Status FillRandom(std::span<uint8_t> out);

// 32 random bytes clamped as an X25519 private key, and their public key.
base::Result<WGKeypair> GenerateWGKeypair();

// The 32 bytes of a key's text form: standard Base64 with padding, nothing else (44 characters).
// Fails with "illegal base64 data", or with "ожидался 32-байтовый ключ, получено N" when the text
// decodes to N bytes other than 32.
base::Result<WGKey> DecodeWGKey(std::string_view text);

// The check that every path which stores or applies a peer's public key (enrolment, joins, leg
// keys, exported clients, set requests to a kernel module) makes first: the text must be a key's
// text form. The error says what is wrong without repeating the text, which came from outside.
base::Status CheckWGPublicKey(std::string_view text);

// The pair of a stored private key, which must be exactly 32 bytes. The bytes are kept as given
// (X25519 clamps while multiplying, so an unclamped key has the public key of its clamped form).
base::Result<WGKeypair> WGKeypairFromPriv(std::string_view priv);
base::Result<WGKeypair> WGKeypairFromPriv(std::span<const uint8_t> priv);

}  // namespace tarnvelle::dataplane
