#include "dataplane/userspace/wg/header_mask.h"

#include <cstring>

#include "dataplane/userspace/wg/bytes.h"
#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::wg {
namespace {

// RFC 8439 ChaCha20 block function, written once for a plain word and for vectors of words (one
// block per lane). Only the first four output words are kept: the mask is 16 bytes.
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// One step of a quarter round: x += y; z ^= x; z <<<= n.
template <class W>
[[gnu::always_inline]] inline void Step(W& x, const W& y, W& z, int n) {
  x += y;
  z ^= x;
  z = (z << n) | (z >> (32 - n));
}

template <class W>
[[gnu::always_inline]] inline void QuarterRound(W& a, W& b, W& c, W& d) {
  Step(a, b, d, 16);
  Step(c, d, b, 12);
  Step(a, b, d, 8);
  Step(c, d, b, 7);
}

// The 20 rounds over the state x; the caller adds the input words it keeps.
template <class W>
[[gnu::always_inline]] inline void Rounds(W* x) {
  // Unrolled, the scalar block keeps one more state word in a register.
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
}

// Block 0 for L nonces, one per lane of the vector type V. Word 12 (the block counter) is 0.
template <class V, size_t L>
[[gnu::always_inline]] inline void Lanes(HeaderMask* out, const uint8_t* key,
                                         const HeaderNonce* nonces) {
  V x[16];
  for (int i = 0; i < 4; ++i) x[i] = V{} + kSigma[i];
  for (int i = 0; i < 8; ++i) x[4 + i] = V{} + LoadLE32(key + 4 * i);
  x[12] = V{};
  for (size_t l = 0; l < L; ++l) {
    for (int i = 0; i < 3; ++i) x[13 + i][l] = LoadLE32(nonces[l].data() + 4 * i);
  }
  Rounds(x);
  for (size_t l = 0; l < L; ++l) {
    for (int i = 0; i < 4; ++i) StoreLE32(out[l].data() + 4 * i, x[i][l] + kSigma[i]);
  }
}

using V4 = uint32_t __attribute__((vector_size(16)));
using V8 = uint32_t __attribute__((vector_size(32)));
using V16 = uint32_t __attribute__((vector_size(64)));

using BatchFn = void (*)(HeaderMask*, const uint8_t*, const HeaderNonce*);

void Batch128(HeaderMask* out, const uint8_t* key, const HeaderNonce* nonces) {
  for (size_t i = 0; i < HeaderMaskBatch; i += 4) Lanes<V4, 4>(out + i, key, nonces + i);
}

#if defined(__x86_64__)
[[gnu::target("avx512f")]] void Batch512(HeaderMask* out, const uint8_t* key,
                                         const HeaderNonce* nonces) {
  Lanes<V16, 16>(out, key, nonces);
}

[[gnu::target("avx2")]] void Batch256(HeaderMask* out, const uint8_t* key,
                                      const HeaderNonce* nonces) {
  for (size_t i = 0; i < HeaderMaskBatch; i += 8) Lanes<V8, 8>(out + i, key, nonces + i);
}
#endif

// The batch function of a lane width, null when the CPU lacks it.
BatchFn BatchOfWidth(int bits) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  switch (bits) {
    case 512:
      return __builtin_cpu_supports("avx512f") ? Batch512 : nullptr;
    case 256:
      return __builtin_cpu_supports("avx2") ? Batch256 : nullptr;
    case 128:
      return Batch128;  // SSE2 is part of x86-64
    default:
      return nullptr;
  }
#else
  return bits == 128 ? Batch128 : nullptr;
#endif
}

BatchFn ChooseBatch() {
  for (int bits : {512, 256}) {
    if (BatchFn f = BatchOfWidth(bits)) return f;
  }
  return Batch128;
}

// A sender thread's masks made ahead: entries [next, batch) are unused.
struct Supply {
  Key key{};
  bool keyed = false;
  std::array<HeaderNonce, HeaderMaskBatch> nonces{};
  std::array<HeaderMask, HeaderMaskBatch> masks{};
  size_t next = HeaderMaskBatch;

  ~Supply() {
    Wipe(key);
    Wipe(std::span(reinterpret_cast<uint8_t*>(masks.data()), sizeof masks));
  }
};

// Whether the supply's key is `key`: in constant time and without a call, since a sender asks
// on every datagram.
bool SameKey(const Key& a, HeaderKey b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

}  // namespace

HeaderMaskWords MakeHeaderMaskWords(HeaderKey key, std::span<const uint8_t, HeaderNonceLen> nonce) {
  uint32_t x[16];
  for (int i = 0; i < 4; ++i) x[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) x[4 + i] = LoadLE32(key.data() + 4 * i);
  x[12] = 0;
  for (int i = 0; i < 3; ++i) x[13 + i] = LoadLE32(nonce.data() + 4 * i);
  Rounds(x);
  for (int i = 0; i < 4; ++i) x[i] += kSigma[i];
  return {uint64_t{x[0]} | uint64_t{x[1]} << 32, uint64_t{x[2]} | uint64_t{x[3]} << 32};
}

void MakeHeaderMask(HeaderMask& out, HeaderKey key,
                    std::span<const uint8_t, HeaderNonceLen> nonce) {
  const HeaderMaskWords w = MakeHeaderMaskWords(key, nonce);
  StoreLE64(out.data(), w.Low);
  StoreLE64(out.data() + 8, w.High);
}

void MakeHeaderMasks(std::span<HeaderMask, HeaderMaskBatch> out, HeaderKey key,
                     std::span<const HeaderNonce, HeaderMaskBatch> nonces) {
  static const BatchFn batch = ChooseBatch();
  batch(out.data(), key.data(), nonces.data());
}

bool MakeHeaderMasksOfWidth(int bits, std::span<HeaderMask, HeaderMaskBatch> out, HeaderKey key,
                            std::span<const HeaderNonce, HeaderMaskBatch> nonces) {
  BatchFn f = BatchOfWidth(bits);
  if (f == nullptr) return false;
  f(out.data(), key.data(), nonces.data());
  return true;
}

base::Status NextHeaderMask(HeaderKey key, std::span<uint8_t, HeaderNonceLen> nonce,
                            HeaderMask& mask) {
  thread_local Supply s;
  const bool same_key = s.keyed && SameKey(s.key, key);
  if (!same_key || s.next == HeaderMaskBatch) {
    auto raw = std::span(reinterpret_cast<uint8_t*>(s.nonces.data()), sizeof s.nonces);
    if (auto st = randomBytes(raw); !st) return st;
    std::memcpy(s.key.data(), key.data(), key.size());
    s.keyed = true;
    MakeHeaderMasks(s.masks, key, s.nonces);
    s.next = 0;
  }
  std::memcpy(nonce.data(), s.nonces[s.next].data(), HeaderNonceLen);
  mask = s.masks[s.next++];
  return base::Ok();
}

}  // namespace tarnvelle::wg
