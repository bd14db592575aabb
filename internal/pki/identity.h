// Node identity: an Ed25519 key pair with a self-signed X.509 certificate.
//
// Peers never check a chain or a name; they recognise each other by the pin, the SHA-256 of the
// certificate's SubjectPublicKeyInfo. A node that replaces its identity proves the change with a
// signature of its old key over the new public key and the new identity version.
//
// An `Identity` is never changed after it is made, so any number of threads may use one at once
// (TLS handshakes, signing). Rotation makes a new `Identity`; callers swap their reference.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::pki {

// A parsed certificate; shared because TLS code and callers keep it alive independently.
using CertPtr = std::shared_ptr<X509>;

inline constexpr size_t kPrivKeyLen = 64;  // seed followed by the public key
inline constexpr size_t kPinLen = 32;      // SHA-256 of the SubjectPublicKeyInfo

struct Identity {
  std::string Priv;  // 64 bytes: the 32-byte seed followed by the 32-byte public key
  CertPtr Cert;      // the parsed certificate
  std::string DER;   // the certificate's DER bytes

  // The certificate file's content: one "CERTIFICATE" PEM block of `DER`.
  std::string CertPEM() const;
  // The certificate's raw SubjectPublicKeyInfo (44 bytes for Ed25519).
  std::string PubSPKI() const;
  // The private key as a PKCS#8 PEM block, the form TLS libraries take. Secret: never log it.
  std::string KeyPEM() const;
  // The 64-byte Ed25519 signature proving a rotation to `newSPKI` at `version`.
  std::string SignRotation(std::string_view newSPKI, uint32_t version) const;
  // Writes the certificate file (PEM) and the key file (64 raw bytes), each with mode 0600 and
  // atomically, so that a crash never leaves a half-written identity behind.
  base::Status Write(const std::string& certPath, const std::string& keyPath) const;
};

// The common name of every node and administrator identity this system makes. Peers are
// accepted by pin alone; a client presents this name as the server name it expects, so that a
// server finds a certificate that holds it.
inline constexpr char kIdentityName[] = "node";

// A new identity whose certificate carries the common name `name`.
base::Result<Identity> Generate(std::string_view name);
// Loads an identity from the bytes of a certificate file and the path of a key file.
base::Result<Identity> Parse(std::string_view certPEM, const std::string& keyPath);
// Parses one DER certificate.
base::Result<CertPtr> ParseCert(std::string_view der);
// Parses the first PEM block of `pem` as a certificate, whatever the block's type.
base::Result<CertPtr> ParseCertPEM(std::string_view pem);

// The DER of the certificate's whole SubjectPublicKeyInfo.
std::string SPKIOf(X509* cert);
// The 32-byte pin of `cert`.
std::string SPKIFingerprintFromCert(X509* cert);
inline std::string SPKIFingerprintFromCert(const CertPtr& cert) {
  return SPKIFingerprintFromCert(cert.get());
}
// The 32 raw public-key bytes of an Ed25519 SubjectPublicKeyInfo.
base::Result<std::string> SPKIKeyBytes(std::string_view spki);
// True when `sig` proves a rotation to `newSPKI` at `version` under the raw 32-byte `oldKey`.
bool VerifyRotation(std::string_view oldKey, std::string_view newSPKI, uint32_t version,
                    std::string_view sig);

// A pin's text form: 64 lowercase hexadecimal characters.
std::string PinHex(std::string_view pin);

}  // namespace tarnvelle::pki
