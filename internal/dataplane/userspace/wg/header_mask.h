// The header protection of a transport data message: its 16-byte header is XORed with the first
// 16 bytes of ChaCha20 block 0 under the cluster key, with the datagram's first 12 bytes as nonce.
// That is one block per datagram, small enough that a general stream cipher call costs more in
// set-up than in rounds; here the block is computed directly, one at a time for a receiver (the
// nonce arrives with the datagram) and in SIMD batches for a sender (the nonce is ours to draw
// ahead).
//
// Every function may be called from any thread. The handshake kinds, whose protection covers the
// whole message, use chacha20Keystream (crypto.h); both give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tarnvelle::wg {

inline constexpr size_t HeaderMaskLen = 16;
inline constexpr size_t HeaderNonceLen = 12;
using HeaderMask = std::array<uint8_t, HeaderMaskLen>;
using HeaderNonce = std::array<uint8_t, HeaderNonceLen>;
using HeaderKey = std::span<const uint8_t, 32>;

// The mask of one nonce, as the two little-endian words of its bytes 0-7 and 8-15. A receiver
// takes it in this form: it comes back in registers and goes onto the header with two word
// stores, which the transport's loads of the type, index and counter read straight back (a
// 16-byte load of a mask just written as four words would wait for the stores to drain).
struct HeaderMaskWords {
  uint64_t Low, High;
};
HeaderMaskWords MakeHeaderMaskWords(HeaderKey key, std::span<const uint8_t, HeaderNonceLen> nonce);
// The same as bytes.
void MakeHeaderMask(HeaderMask& out, HeaderKey key, std::span<const uint8_t, HeaderNonceLen> nonce);

// The masks of HeaderMaskBatch nonces at once, one nonce per SIMD lane (AVX-512, AVX2 or SSE2,
// whichever the CPU has).
inline constexpr size_t HeaderMaskBatch = 16;
void MakeHeaderMasks(std::span<HeaderMask, HeaderMaskBatch> out, HeaderKey key,
                     std::span<const HeaderNonce, HeaderMaskBatch> nonces);

// The same on lanes of `bits` bits (128, 256 or 512) whatever the CPU's best, so that tests reach
// every width; false, with nothing written, when the CPU lacks that width.
bool MakeHeaderMasksOfWidth(int bits, std::span<HeaderMask, HeaderMaskBatch> out, HeaderKey key,
                            std::span<const HeaderNonce, HeaderMaskBatch> nonces);

// For a sender: writes a fresh random nonce to `nonce` and its mask to `mask`. Both come from a
// per-thread supply made a batch at a time from the pooled random source; the supply belongs to
// one key, and a call with another key starts a new batch. No nonce is handed out twice.
base::Status NextHeaderMask(HeaderKey key, std::span<uint8_t, HeaderNonceLen> nonce,
                            HeaderMask& mask);

}  // namespace tarnvelle::wg
