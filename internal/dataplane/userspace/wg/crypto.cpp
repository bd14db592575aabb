#include "dataplane/userspace/wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace tarnvelle::wg {
namespace {

// Algorithms are fetched once; fetched objects are immutable and shared by all threads.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
};

const Algorithms& Algs() {
  static const Algorithms* algs = new Algorithms();  // lives for the whole process
  return *algs;
}

std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Nonce of the handshake and transport AEAD: 4 zero bytes, then the counter little-endian.
std::array<uint8_t, 12> AeadNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

base::Error Err(std::string_view msg) { return base::Error("wg: " + std::string(msg)); }

base::Status blake2sSum(Key& out, std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || Algs().blake2s == nullptr ||
      EVP_DigestInit_ex2(ctx.get(), Algs().blake2s, nullptr) != 1) {
    return Fail(OpenSSLError("blake2s"));
  }
  for (Bytes p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return Fail(OpenSSLError("blake2s"));
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(OpenSSLError("blake2s"));
  }
  return base::Ok();
}

base::Status keyedBlake2s(std::span<uint8_t> out, Bytes key, Bytes data) {
  if (Algs().blake2smac == nullptr) return Fail(OpenSSLError("blake2s mac"));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(Algs().blake2smac));
  size_t size = out.size();
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return Fail(OpenSSLError("blake2s mac"));
  }
  return base::Ok();
}

base::Status hmacBlake2s(Key& out, Bytes key, std::initializer_list<Bytes> parts) {
  // A keyless context with the digest already chosen, copied for every call: choosing the digest
  // by name on each call costs more than the HMAC itself.
  static EVP_MAC_CTX* const proto = [] {
    EVP_MAC_CTX* c = Algs().hmac ? EVP_MAC_CTX_new(Algs().hmac) : nullptr;
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (c != nullptr && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  if (proto == nullptr) return Fail(OpenSSLError("hmac"));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(proto));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) {
    return Fail(OpenSSLError("hmac"));
  }
  for (Bytes p : parts) {
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return Fail(OpenSSLError("hmac"));
  }
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return Fail(OpenSSLError("hmac"));
  }
  return base::Ok();
}

base::Status kdf3(Key& t1, Key& t2, Key& t3, Bytes ck, Bytes input) {
  Key t0;
  const uint8_t one = 1, two = 2, three = 3;
  auto st = hmacBlake2s(t0, ck, {input});
  if (st) st = hmacBlake2s(t1, t0, {Bytes(&one, 1)});
  if (st) st = hmacBlake2s(t2, t0, {t1, Bytes(&two, 1)});
  if (st) st = hmacBlake2s(t3, t0, {t2, Bytes(&three, 1)});
  Wipe(t0);
  return st;
}

base::Status kdf2(Key& t1, Key& t2, Bytes ck, Bytes input) {
  Key t0;
  const uint8_t one = 1, two = 2;
  auto st = hmacBlake2s(t0, ck, {input});
  if (st) st = hmacBlake2s(t1, t0, {Bytes(&one, 1)});
  if (st) st = hmacBlake2s(t2, t0, {t1, Bytes(&two, 1)});
  Wipe(t0);
  return st;
}

// X25519 comes from libsodium: OpenSSL's raw-key interface derives the public key of every
// private key it loads, which doubles the cost of each Diffie-Hellman.
base::Result<Key> DH(const Key& priv, const Key& pub) {
  if (!SodiumReady()) return Fail("x25519: libsodium unavailable");
  Key out{};
  // libsodium refuses an all-zero result, which is what a low-order point gives.
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
    Wipe(out);
    return Fail("x25519: bad input point: low order point");
  }
  return out;
}

base::Result<dataplane::WGKeypair> NewEphemeral() {
  if (!SodiumReady()) return Fail("x25519 eph gen: libsodium unavailable");
  dataplane::WGKeypair kp;
  if (auto st = secureRandom(kp.Priv); !st) {
    std::string_view cause = st.error().text();
    if (cause.starts_with("wg: ")) cause.remove_prefix(4);
    return Fail("x25519 eph gen: " + std::string(cause));
  }
  kp.Priv[0] &= 0xF8;
  kp.Priv[31] &= 0x7F;
  kp.Priv[31] |= 0x40;
  if (crypto_scalarmult_base(kp.Pub.data(), kp.Priv.data()) != 0) {
    Wipe(kp.Priv);
    return Fail("x25519 eph gen: base point multiplication failed");
  }
  return kp;
}

base::Status aeadSeal(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes plaintext,
                      Bytes ad) {
  if (out.size() != plaintext.size() + AuthtagLen) return Fail("aead: output size");
  if (!SodiumReady()) return Fail("aead: libsodium unavailable");
  const auto nonce = AeadNonce(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce.data(),
                                            key.data());
  return base::Ok();
}

base::Status aeadOpen(std::span<uint8_t> out, const Key& key, uint64_t counter, Bytes ciphertext,
                      Bytes ad) {
  if (ciphertext.size() < AuthtagLen) return Fail("aead: ciphertext too short");
  if (out.size() != ciphertext.size() - AuthtagLen) return Fail("aead: output size");
  if (!SodiumReady()) return Fail("aead: libsodium unavailable");
  const auto nonce = AeadNonce(counter);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(),
                                                nonce.data(), key.data()) != 0) {
    Wipe(out);
    return Fail("aead: authentication failed");
  }
  return base::Ok();
}

base::Status chacha20Keystream(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
                               std::span<const uint8_t, 12> nonce) {
  if (!SodiumReady()) return Fail("chacha20: libsodium unavailable");
  if (crypto_stream_chacha20_ietf(out.data(), out.size(), nonce.data(), key.data()) != 0) {
    return Fail("chacha20: keystream failed");
  }
  return base::Ok();
}

base::Status secureRandom(std::span<uint8_t> out) {
  if (out.empty()) return base::Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(OpenSSLError("random source"));
  }
  return base::Ok();
}

namespace {

// A thread's pool of random bytes for the packet path. It is refilled from an AES-256-CTR stream
// keyed from the secure random source (and keyed anew every kRekeyBytes): about three times the
// speed of drawing the bytes from the secure source itself, which matters for prefixes of up to
// 150 bytes on every datagram. The bytes end up on the wire in the clear.
class Pool {
 public:
  ~Pool() {
    EVP_CIPHER_CTX_free(ctr_);
    OPENSSL_cleanse(buf_, sizeof buf_);
  }

  base::Status Draw(std::span<uint8_t> out) {
    while (!out.empty()) {
      if (pos_ == sizeof buf_) {
        if (auto st = refill(); !st) return st;
      }
      const size_t n = std::min(out.size(), sizeof buf_ - pos_);
      std::memcpy(out.data(), buf_ + pos_, n);
      pos_ += n;  // bytes handed out are never handed out again
      out = out.subspan(n);
    }
    return base::Ok();
  }

 private:
  static constexpr uint64_t kRekeyBytes = uint64_t{1} << 30;

  base::Status refill() {
    if (ctr_ == nullptr || left_ < sizeof buf_) {
      uint8_t key[32], iv[16];
      if (ctr_ == nullptr) ctr_ = EVP_CIPHER_CTX_new();
      const bool keyed = ctr_ != nullptr && RAND_bytes(key, sizeof key) == 1 &&
                         RAND_bytes(iv, sizeof iv) == 1 &&
                         EVP_EncryptInit_ex2(ctr_, EVP_aes_256_ctr(), key, iv, nullptr) == 1;
      OPENSSL_cleanse(key, sizeof key);
      if (!keyed) return Fail(OpenSSLError("random source"));
      left_ = kRekeyBytes;
    }
    std::memset(buf_, 0, sizeof buf_);
    int len = 0;
    if (EVP_EncryptUpdate(ctr_, buf_, &len, buf_, sizeof buf_) != 1 || len != sizeof buf_) {
      EVP_CIPHER_CTX_free(ctr_);
      ctr_ = nullptr;
      return Fail(OpenSSLError("random source"));
    }
    left_ -= sizeof buf_;
    pos_ = 0;
    return base::Ok();
  }

  uint8_t buf_[4096];
  size_t pos_ = sizeof buf_;  // empty
  EVP_CIPHER_CTX* ctr_ = nullptr;
  uint64_t left_ = 0;  // bytes the current key may still give
};

}  // namespace

base::Status randomBytes(std::span<uint8_t> out) {
  thread_local Pool pool;
  return pool.Draw(out);
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string KeyFingerprint(Bytes key) {
  if (key.empty()) return "-";
  Key digest{};
  if (!blake2sSum(digest, {key})) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

void Wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace tarnvelle::wg
