// The cryptographic building blocks of the userspace WireGuard: BLAKE2s hashing, keyed BLAKE2s,
// HMAC-BLAKE2s and the KDFs built from it, X25519, one-shot ChaCha20-Poly1305, the ChaCha20
// keystream of the header protection and the package's random sources. Hashing, HMAC and
// randomness come from OpenSSL; X25519, the one-shot AEAD of the handshake and the bare ChaCha20
// keystream from libsodium, which offers them as plain calls without the set-up costs of
// OpenSSL's key and context objects. (Transport data keeps keyed OpenSSL contexts of its own.)
// Nothing here keeps state between calls except a per-thread pool of random bytes.
//
// Every function may be called from any thread. Errors read "wg: " followed by the message, like
// every error of this package.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dataplane/keys.h"
#include "dataplane/userspace/wg/constants.h"

namespace tarnvelle::wg {

using Key = dataplane::WGKey;  // 32 bytes: X25519 keys, symmetric keys, hashes
using Bytes = std::span<const uint8_t>;
using Mac = std::array<uint8_t, MacLen>;

// The one place the package's error texts are made: "wg: " + msg.
base::Error Err(std::string_view msg);
inline std::unexpected<base::Error> Fail(std::string_view msg) {
  return std::unexpected<base::Error>(Err(msg));
}

// HASH: BLAKE2s-256 over the concatenation of `parts`.
base::Status blake2sSum(Key& out, std::initializer_list<Bytes> parts);
// MAC: keyed BLAKE2s with a digest of out.size() bytes (1 to 32); the key is 1 to 32 bytes.
base::Status keyedBlake2s(std::span<uint8_t> out, Bytes key, Bytes data);
// HMAC (RFC 2104) over BLAKE2s-256 with a 64-byte block, over the concatenation of `parts`.
base::Status hmacBlake2s(Key& out, Bytes key, std::initializer_list<Bytes> parts);
// KDFs of the handshake: T0 = HMAC(ck, input), T1 = HMAC(T0, 0x01), Ti = HMAC(T0, Ti-1 ‖ i).
base::Status kdf2(Key& t1, Key& t2, Bytes ck, Bytes input);
base::Status kdf3(Key& t1, Key& t2, Key& t3, Bytes ck, Bytes input);

// X25519(priv, pub). A result of all zeros (a low-order public value) is an error, "wg: x25519:
// bad input point: low order point".
base::Result<Key> DH(const Key& priv, const Key& pub);

// A fresh clamped X25519 pair from the secure random source; fails with "wg: x25519 eph gen: %v".
base::Result<dataplane::WGKeypair> NewEphemeral();

// ChaCha20-Poly1305 (RFC 8439) with the nonce 4 zero bytes ‖ counter (u64 little-endian).
// `out` receives plaintext.size() + 16 bytes (ciphertext ‖ tag).
base::Status aeadSeal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plaintext,
                      Bytes ad);
// Opens `ciphertext` (≥ 16 bytes, ending in the tag) into `out` (ciphertext.size() - 16 bytes).
// Fails with "wg: aead: ciphertext too short" or "wg: aead: authentication failed".
base::Status aeadOpen(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes ciphertext,
                      Bytes ad);

// out = the RFC 8439 ChaCha20 keystream under `key` with a 12-byte nonce, block counter from 0.
// Allocates nothing.
base::Status chacha20Keystream(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
                               std::span<const uint8_t, 12> nonce);

// Whether libsodium is initialised (once per process, from any thread).
bool SodiumReady();

// Random bytes for what goes on the wire in the clear (prefixes, junk), handed out of a per-thread
// buffer filled from an AES-256-CTR stream keyed from the secure random source, so that draws on
// the packet path cost no system call, lock or generator set-up. Never use it for keys.
base::Status randomBytes(std::span<uint8_t> out);
// Bytes straight from the secure random source, for keys and indices.
base::Status secureRandom(std::span<uint8_t> out);

// Equality of two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(Bytes a, Bytes b);

// A key's fingerprint for debug lines: the first 4 bytes of its BLAKE2s-256 digest as 8
// lowercase hex digits, "-" for an empty key. The key itself never appears.
std::string KeyFingerprint(Bytes key);

// Overwrites secrets before their memory is reused.
void Wipe(std::span<uint8_t> secret);

}  // namespace tarnvelle::wg
