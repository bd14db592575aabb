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

// The pair of a stored private key, which must be exactly 32 bytes. The bytes are kept as given
// (X25519 clamps while multiplying, so an unclamped key has the public key of its clamped form).
base::Result<WGKeypair> WGKeypairFromPriv(std::string_view priv);
base::Result<WGKeypair> WGKeypairFromPriv(std::span<const uint8_t> priv);

}  // namespace tarnvelle::dataplane
