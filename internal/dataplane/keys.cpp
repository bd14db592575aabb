#include "dataplane/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/openssl_error.h"

namespace tarnvelle::dataplane {
namespace {

constexpr std::string_view kErrPrivLen = "wg: приватный ключ должен быть 32 байта";
constexpr std::string_view kErrPubKey =
    "wg: публичный ключ должен быть 32 байтами в стандартном base64 (44 символа)";

std::string KeyText(const WGKey& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Pub = X25519(priv, base point). OpenSSL clamps the scalar itself.
base::Status DerivePublic(WGKeypair& kp) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.Priv.data(), kp.Priv.size()),
      &EVP_PKEY_free);
  if (!key) return base::Fail(base::OpenSSLErrorText("x25519: cannot load private key"));
  size_t len = kp.Pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.Pub.data(), &len) != 1 || len != kp.Pub.size()) {
    return base::Fail(base::OpenSSLErrorText("x25519: cannot derive public key"));
  }
  const WGKey zero{};
  if (kp.Pub == zero) return base::Fail("x25519: all-zero public key");
  return base::Ok();
}

// The pairs derived last. Deriving costs an X25519 multiplication (about 0.3 ms) and the profile
// loops read their key files on every pass. A pair is found only by its whole private key, so the
// cache can never answer for another key.
class RecentPairs {
 public:
  std::optional<WGKey> Find(const WGKey& priv) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < used_; ++i)
      if (pairs_[i].Priv == priv) return pairs_[i].Pub;
    return std::nullopt;
  }
  void Put(const WGKeypair& kp) {
    std::lock_guard lock(mu_);
    pairs_[next_] = kp;
    next_ = (next_ + 1) % pairs_.size();
    if (used_ < pairs_.size()) ++used_;
  }

 private:
  std::mutex mu_;
  std::array<WGKeypair, 8> pairs_{};
  size_t used_ = 0, next_ = 0;
};

RecentPairs& Recent() {
  static RecentPairs recent;
  return recent;
}

}  // namespace

base::Status FillRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return base::Ok();
  return base::Fail(base::OpenSSLErrorText("random source failed"));
}

std::string WGKeypair::PubBase64() const { return KeyText(Pub); }
std::string WGKeypair::PrivBase64() const { return KeyText(Priv); }

base::Result<WGKey> DecodeWGKey(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return base::Fail("illegal base64 data");
  if (raw->size() != kWGKeyLen) {
    return base::Failf("ожидался 32-байтовый ключ, получено {}", raw->size());
  }
  WGKey k;
  std::memcpy(k.data(), raw->data(), kWGKeyLen);
  return k;
}

base::Status CheckWGPublicKey(std::string_view text) {
  if (text.empty()) return base::Fail("wg: пустой публичный ключ");
  if (!DecodeWGKey(text)) return base::Fail(std::string(kErrPubKey));
  return base::Ok();
}

base::Result<WGKeypair> GenerateWGKeypair() {
  WGKeypair kp;
  if (auto st = FillRandom(kp.Priv); !st) return base::Fail(st.error().Wrap("wg keygen"));
  kp.Priv[0] &= 0xF8;
  kp.Priv[31] &= 0x7F;
  kp.Priv[31] |= 0x40;
  if (auto st = DerivePublic(kp); !st) return base::Fail(st.error());
  return kp;
}

base::Result<WGKeypair> WGKeypairFromPriv(std::span<const uint8_t> priv) {
  if (priv.size() != kWGKeyLen) return base::Fail(std::string(kErrPrivLen));
  WGKeypair kp;
  std::memcpy(kp.Priv.data(), priv.data(), kWGKeyLen);
  if (auto pub = Recent().Find(kp.Priv)) {
    kp.Pub = *pub;
    return kp;
  }
  if (auto st = DerivePublic(kp); !st) return base::Fail(st.error());
  Recent().Put(kp);
  return kp;
}

base::Result<WGKeypair> WGKeypairFromPriv(std::string_view priv) {
  return WGKeypairFromPriv(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(priv.data()), priv.size()));
}

}  // namespace tarnvelle::dataplane
