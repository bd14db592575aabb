/*
 * Makes, loads and stores Ed25519 identities, and signs and checks their rotation. Generate builds
 * a self-signed certificate and parses its own DER back, while Parse rebuilds the same structure
 * from a PEM certificate and a raw key file. Signing and PEM export recreate the OpenSSL key from
 * the stored bytes on each call, so no key handle is shared between threads. Pins and rotation
 * proofs both work on the DER of the certificate's public-key structure.
 */
#include "pki/identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

#include "base/openssl_error.h"
#include "pki/files.h"

namespace tarnvelle::pki {
namespace {

// These deleters let unique_ptr release OpenSSL objects on each return path, early error returns
// included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Also serves as the public key's length, which is 32 bytes for Ed25519 too.
constexpr size_t kSeedLen = 32;
// A 12-byte DER prefix followed by the 32-byte key.
constexpr size_t kEd25519SPKILen = 44;

// A null `x` is fine: the pointer tests false, and X509_free accepts null when the deleter runs.
CertPtr Wrap(X509* x) { return CertPtr(x, X509_free); }

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// SHA-256 over the new SubjectPublicKeyInfo followed by the version, most significant byte first.
std::string RotationDigest(std::string_view newSPKI, uint32_t version) {
  // Shifting makes the bytes independent of the host's byte order: version 258 gives 00 00 01 02.
  // SignRotation and VerifyRotation both depend on this layout, so changing it invalidates
  // existing signatures.
  unsigned char ver[4] = {
      static_cast<unsigned char>(version >> 24), static_cast<unsigned char>(version >> 16),
      static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
  std::string msg(newSPKI);
  msg.append(reinterpret_cast<const char*>(ver), sizeof ver);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(Bytes(msg), msg.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Pkey PrivateKey(std::string_view priv) {
  if (priv.size() != kPrivKeyLen) return nullptr;
  // Only the first 32 bytes, the seed, are passed; OpenSSL derives the public key from them.
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(priv), kSeedLen));
}

// Time `t` moved by `years` calendar years, as the calendar counts them (Feb 29 of a year that has
// none becomes Mar 1).
time_t AddYears(time_t t, int years) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  // timegm reads the fields as UTC, matching gmtime_r, so the host's time zone does not shift the
  // result.
  return timegm(&tm);
}

base::Status AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so this one is still freed here.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1)
    return base::Fail(base::OpenSSLErrorText("extension"));
  return base::Ok();
}

// Builds and signs the self-signed certificate of `key`; returns its DER.
base::Result<std::string> CreateCert(EVP_PKEY* key, std::string_view name, time_t now) {
  CertPtr x = Wrap(X509_new());
  if (!x) return base::Fail(base::OpenSSLErrorText("out of memory"));
  // The start lies an hour back so that a peer whose clock runs slightly behind does not see a
  // certificate from the future. The chain stops at the first call that fails.
  bool ok = X509_set_version(x.get(), 2) == 1 &&  // version 3
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x.get()), AddYears(now, 100)) != nullptr &&
            X509_set_pubkey(x.get(), key) == 1;
  if (!ok) return base::Fail(base::OpenSSLErrorText("certificate fields"));
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (!name.empty()) {
    // The length -1 below makes OpenSSL look for a terminating zero, which a string_view need not
    // have.
    std::string cn(name);
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, Bytes(cn), -1, -1, 0) != 1)
      return base::Fail(base::OpenSSLErrorText("subject"));
  }
  // The name is copied, so the subject must be complete by now; set earlier, the issuer would stay
  // empty and differ from it.
  if (X509_set_issuer_name(x.get(), subject) != 1)
    return base::Fail(base::OpenSSLErrorText("issuer"));
  if (auto st = AddExtension(x.get(), NID_key_usage, "critical,digitalSignature"); !st)
    return base::Fail(st.error());
  // Both usages are listed so that one certificate can serve either end of a TLS connection.
  // Extensions must be added before signing, because the signature covers them.
  if (auto st = AddExtension(x.get(), NID_ext_key_usage, "serverAuth,clientAuth"); !st)
    return base::Fail(st.error());
  // Ed25519 signs the message itself, so no digest is named.
  if (X509_sign(x.get(), key, nullptr) <= 0) return base::Fail(base::OpenSSLErrorText("sign"));
  // With a null pointer, i2d_X509 allocates the buffer itself; it is copied and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return base::Fail(base::OpenSSLErrorText("encode"));
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string Identity::CertPEM() const {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "CERTIFICATE", "", Bytes(DER), static_cast<long>(DER.size()));
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the bytes are copied out before `bio` is
  // destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string Identity::PubSPKI() const { return SPKIOf(Cert.get()); }

std::string Identity::KeyPEM() const {
  Pkey key = PrivateKey(Priv);
  if (!key) return {};
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments mean that the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, n);
  // Wipes the BIO's copy of the key before its memory is freed; the returned string is the
  // caller's to protect.
  OPENSSL_cleanse(data, n);
  return out;
}

// Returns an empty string on failure, for instance when `Priv` is not 64 bytes long. The 32-byte
// digest is itself the message given to Ed25519, so the verifier has to compute the same digest
// first.
std::string Identity::SignRotation(std::string_view newSPKI, uint32_t version) const {
  Pkey key = PrivateKey(Priv);
  if (!key) return {};
  const std::string digest = RotationDigest(newSPKI, version);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  // Passed in as the buffer's capacity and set by OpenSSL to the number of bytes written.
  size_t len = sig.size();
  // Ed25519 takes no separate digest, hence the null, and works only through the one-shot call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(digest),
                     digest.size()) != 1) {
    // Errors left in the thread's queue could be reported by a later, unrelated OpenSSL call.
    ERR_clear_error();
    return {};
  }
  sig.resize(len);
  return sig;
}

base::Status Identity::Write(const std::string& certPath, const std::string& keyPath) const {
  // If the certificate cannot be written, the key file is left untouched.
  if (auto st = WriteFileAtomic(certPath, CertPEM()); !st) return st;
  return WriteFileAtomic(keyPath, Priv);
}

base::Result<Identity> Generate(std::string_view name) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return base::Failf("gen key: {}", base::OpenSSLErrorText("key generation failed"));
  Identity id;
  id.Priv.resize(kPrivKeyLen);
  size_t seed_len = kSeedLen, pub_len = kSeedLen;
  // Points into `Priv`, which must already have its full size: the seed fills bytes 0 to 31 and
  // the public key bytes 32 to 63.
  auto* raw = reinterpret_cast<unsigned char*>(id.Priv.data());
  if (EVP_PKEY_get_raw_private_key(key.get(), raw, &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), raw + kSeedLen, &pub_len) != 1)
    return base::Failf("gen key: {}", base::OpenSSLErrorText("raw key"));

  auto der = CreateCert(key.get(), name, time(nullptr));
  if (!der) return base::Fail(der.error().Wrap("create cert"));
  // Parsing the encoded bytes makes `Cert` and `DER` describe the same certificate. `der` may be
  // moved from only after this, since ParseCert reads it through a view.
  auto cert = ParseCert(*der);
  if (!cert) return base::Fail(cert.error().Wrap("parse cert"));
  id.Cert = std::move(*cert);
  id.DER = std::move(*der);
  return id;
}

base::Result<CertPtr> ParseCert(std::string_view der) {
  const unsigned char* p = Bytes(der);
  CertPtr x = Wrap(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Fail(base::OpenSSLErrorText("x509: malformed certificate"));
  // d2i_X509 moves `p` past the certificate it read, so a single extra byte leaves `p` short of
  // the end and the input is refused.
  if (p != Bytes(der) + der.size()) return base::Fail("x509: trailing data");
  return x;
}

namespace {

// The bytes of the first PEM block of `pem`, whatever its type; nullopt when there is none.
std::optional<std::string> FirstPEMBlock(std::string_view pem) {
  // The BIO reads `pem` in place without copying it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &type, &header, &data, &len) != 1) {
    // Finding no block is an ordinary outcome here, so OpenSSL's error is dropped and the caller
    // words its own.
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(type);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace

base::Result<CertPtr> ParseCertPEM(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return base::Fail("pki: нет PEM-блока");
  return ParseCert(*der);
}

base::Result<Identity> Parse(std::string_view certPEM, const std::string& keyPath) {
  auto der = FirstPEMBlock(certPEM);
  if (!der) return base::Fail("pki: нет PEM-блока");
  auto cert = ParseCert(*der);
  if (!cert) return base::Fail(cert.error().Wrap("pki: parse cert"));
  auto key = ReadFile(keyPath);
  if (!key) return base::Fail(key.error().Wrap("pki: read key"));
  // PrivateKey accepts only this length; checking now reports a bad file at load time instead of
  // as empty results from KeyPEM or SignRotation.
  if (key->size() != kPrivKeyLen)
    return base::Failf("pki: неверный размер приватного ключа {}", key->size());
  Identity id;
  id.Priv = std::move(*key);
  id.Cert = std::move(*cert);
  id.DER = std::move(*der);
  return id;
}

std::string SPKIOf(X509* cert) {
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  // The X509_PUBKEY still belongs to the certificate and must not be freed; only the encoded
  // buffer is.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

std::string SPKIFingerprintFromCert(X509* cert) {
  const std::string spki = SPKIOf(cert);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  // The hash covers the whole structure, algorithm identifier included, so it differs from a hash
  // of the 32 key bytes alone.
  SHA256(Bytes(spki), spki.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Result<std::string> SPKIKeyBytes(std::string_view spki) {
  // The length test comes first and makes the indexing valid. Byte 9 is the BIT STRING tag, byte
  // 10 its length (0x21 = 33) and byte 11 the count of unused bits, which leaves the key in bytes
  // 12 to 43.
  if (spki.size() != kEd25519SPKILen || spki[0] != 0x30 || spki[9] != 0x03 || spki[10] != 0x21 ||
      spki[11] != 0x00)
    return base::Fail("pki: SPKI не Ed25519 (ожидался 44-байтный BIT STRING 0x03 0x21)");
  return std::string(spki.substr(12));
}

bool VerifyRotation(std::string_view oldKey, std::string_view newSPKI, uint32_t version,
                    std::string_view sig) {
  // Malformed input and a wrong signature give the same answer, false.
  if (oldKey.size() != 32 || sig.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(oldKey), oldKey.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  const std::string digest = RotationDigest(newSPKI, version);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(digest), digest.size()) == 1;
  // A rejected signature can also leave entries in the error queue, so it is cleared on both
  // outcomes.
  ERR_clear_error();
  return ok;
}

std::string PinHex(std::string_view pin) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(pin.size() * 2);
  // The unsigned type matters: a plain char of 0xAF could be negative and index outside the
  // digits. Here it gives 10 and 15, so "af".
  for (unsigned char c : pin) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

}  // namespace tarnvelle::pki
