/*
 * Generates node identities and checks them against the openssl command-line tool, which must be
 * installed for the tests that call it. An identity goes from Generate through Write to files and
 * back through Parse, and its pin, certificate fields and key forms are compared with what openssl
 * reads from the same data. The remaining tests cover validity dates, refused inputs, raw key
 * bytes and the proof that an old key signs for a new one. Files live in a TempDir that disappears
 * with its scope.
 */
#include "pki/identity.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/exec.h"
#include "pki/files.h"

namespace tarnvelle::pki {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tv-pki-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Runs on an early return from a failed ASSERT too, so tests need no cleanup of their own.
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces any existing content. The temporary stream is closed at the end of the statement, so a
// process started afterwards reads the complete file.
void WriteRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Returns what the command wrote to its output. Failures are recorded with EXPECT, because ASSERT
// cannot be used in a function that returns a value; the calling test therefore carries on, with
// an empty string if the command could not be run.
std::string RunOK(std::vector<std::string> argv, std::string input = "") {
  base::SystemRunner r;
  auto res = r.Run({.argv = std::move(argv), .input = std::move(input)});
  EXPECT_TRUE(res.has_value());
  if (!res) return {};
  EXPECT_EQ(res->exit_code, 0) << res->err;
  return res->out;
}

int Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving a value that compares directly with 0600.
  return st.st_mode & 0777;
}

// Seconds of `t` since the epoch.
time_t Unix(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  // ASN1_TIME_to_tm fills in UTC fields, so timegm is needed; mktime would shift the result by the
  // local time zone.
  return timegm(&tm);
}

TEST(Identity, WriteParseAndPinMatchesOpenSSL) {
  TempDir dir;
  auto id = Generate("node");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_EQ(id->Priv.size(), 64u);
  const std::string cert_path = dir.File("identity.cert"), key_path = dir.File("identity.key");
  // An older, world-readable file is replaced whole, and the new one is private.
  WriteRaw(key_path, "old key, longer than the new one is, by quite a few bytes: 0123456789abcdef");
  // The umask affects the mode at creation, so chmod sets it exactly. A later 0600 then shows that
  // Write does not keep the old file's mode.
  ASSERT_EQ(chmod(key_path.c_str(), 0644), 0);
  ASSERT_TRUE(id->Write(cert_path, key_path));
  EXPECT_EQ(Mode(cert_path), 0600);
  EXPECT_EQ(Mode(key_path), 0600);
  // The old text has 75 bytes; overwriting it in place without truncation would leave 11 of them
  // behind the new key.
  EXPECT_EQ(fs::file_size(key_path), 64u);
  for (const auto& e : fs::directory_iterator(fs::path(cert_path).parent_path()))
    EXPECT_TRUE(e.path() == cert_path || e.path() == key_path) << "left over: " << e.path();

  auto pem = ReadFile(cert_path);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE-----\n"));
  // Parse takes the certificate as text but the key as a path, so this also reads back the key
  // file just written.
  auto back = Parse(*pem, key_path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->DER, id->DER);
  EXPECT_EQ(back->Priv, id->Priv);

  // The pin is the SHA-256 of the whole SubjectPublicKeyInfo as openssl extracts it.
  std::string pub = RunOK({"openssl", "x509", "-in", cert_path, "-pubkey", "-noout"});
  // The DER bytes pass through std::string, which keeps embedded zero bytes, so the output can be
  // compared and hashed unchanged.
  std::string spki_der = RunOK({"openssl", "pkey", "-pubin", "-outform", "DER"}, pub);
  std::string digest = RunOK({"openssl", "dgst", "-sha256", "-r"}, spki_der);
  const std::string pin = PinHex(SPKIFingerprintFromCert(back->Cert));
  // With -r the line starts with the digest in hex and continues with the input's name, hence the
  // cut at 64 characters.
  EXPECT_EQ(pin, digest.substr(0, 64));
  EXPECT_EQ(back->PubSPKI(), spki_der);
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_EQ(pin.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The certificate is what peers expect: self-signed by its own key, serial 1, the name given,
  // digital signature only, both TLS uses, no CA.
  std::string text = RunOK({"openssl", "x509", "-in", cert_path, "-noout", "-text"});
  EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = node"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = node"), std::string::npos) << text;
  // The newline is part of the check: a further key usage would follow after a comma and the text
  // would no longer match.
  EXPECT_NE(text.find("Digital Signature\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos)
      << text;
  // The extension must be absent altogether; even one that says CA:FALSE would fail here.
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos) << text;
  std::string verify =
      RunOK({"openssl", "verify", "-CAfile", cert_path, "-partial_chain", cert_path});
  EXPECT_NE(verify.find("OK"), std::string::npos);

  // The PKCS#8 form of the key belongs to the certificate.
  std::string key_pub = RunOK({"openssl", "pkey", "-pubout"}, id->KeyPEM());
  EXPECT_EQ(key_pub, pub);
}

TEST(Identity, FreshKeysAndCalendarValidity) {
  // The two clock readings bracket both Generate calls, so the creation time can be checked
  // without a fixed clock.
  const time_t before = time(nullptr);
  auto a = Generate("same"), b = Generate("same");
  const time_t after = time(nullptr);
  ASSERT_TRUE(a && b);
  // Both identities have the same name, so equal keys or pins would mean that key generation is
  // not fresh.
  EXPECT_NE(a->Priv, b->Priv);
  EXPECT_NE(SPKIFingerprintFromCert(a->Cert), SPKIFingerprintFromCert(b->Cert));
  for (const auto* id : {&*a, &*b})
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(id->Cert.get())), 1);

  const time_t nb = Unix(X509_get0_notBefore(a->Cert.get()));
  const time_t na = Unix(X509_get0_notAfter(a->Cert.get()));
  // Validity starts one hour before creation, so adding 3600 seconds recovers the moment of the
  // call.
  const time_t created = nb + 3600;
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // 100 calendar years: same month, day and time of day, the year 100 later.
  struct tm c {
  }, e{};
  // Calendar fields are compared because the number of leap days in 100 years varies, so no fixed
  // count of seconds would fit.
  gmtime_r(&created, &c);
  gmtime_r(&na, &e);
  EXPECT_EQ(e.tm_year, c.tm_year + 100);
  EXPECT_EQ(e.tm_mon, c.tm_mon);
  EXPECT_EQ(e.tm_mday, c.tm_mday);
  EXPECT_EQ(e.tm_hour * 3600 + e.tm_min * 60 + e.tm_sec,
            c.tm_hour * 3600 + c.tm_min * 60 + c.tm_sec);
}

TEST(Identity, ParseFailures) {
  TempDir dir;
  auto id = Generate("node");
  ASSERT_TRUE(id);
  const std::string good_key = dir.File("good.key"), short_key = dir.File("short.key");
  WriteRaw(good_key, id->Priv);
  // A cut of the real key, so that its length is the only thing wrong with it.
  WriteRaw(short_key, id->Priv.substr(0, 32));
  std::string other_type = id->CertPEM();
  // The first round renames the BEGIN line and the second the END line, since find returns the
  // first match still left. The two must agree for the block to stay valid PEM.
  for (int i = 0; i < 2; ++i) {
    const std::string from = " CERTIFICATE-----";
    other_type.replace(other_type.find(from), from.size(), " FOO-----");
  }
  // The PEM framing is well formed, so parsing gets past that step and fails on the certificate
  // inside.
  std::string garbage_block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* why;
    std::string pem, key;
    std::string error;  // empty: success
  } cases[] = {
      {"the block type is not checked", other_type, good_key, ""},
      {"text after the first block is ignored", id->CertPEM() + "junk", good_key, ""},
      {"no PEM block", "not pem", good_key, "pki: нет PEM-блока"},
      {"the block is no certificate", garbage_block, good_key, "pki: parse cert: "},
      {"the key file is missing", id->CertPEM(), dir.File("none"), "pki: read key: open "},
      {"the key has 32 bytes", id->CertPEM(), short_key,
       "pki: неверный размер приватного ключа 32"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.pem, c.key);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got) << c.why << ": " << got.error().text();
      if (got) {
        EXPECT_EQ(got->DER, id->DER) << c.why;
      }
    } else {
      ASSERT_FALSE(got) << c.why;
      // Only the start is compared, as the rest can hold a temporary path or a library's own
      // message.
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.why << ": " << got.error().text();
    }
  }
}

TEST(Identity, SPKIKeyBytes) {
  auto id = Generate("node");
  ASSERT_TRUE(id);
  // An Ed25519 SubjectPublicKeyInfo has 44 bytes: a 12-byte header, then the 32 key bytes returned
  // here.
  auto raw = SPKIKeyBytes(id->PubSPKI());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, id->Priv.substr(32));  // the public half of the private key

  // An ECDSA P-256 certificate's SubjectPublicKeyInfo (91 bytes) is refused.
  TempDir dir;
  const std::string key = dir.File("ec.key"), cert = dir.File("ec.crt");
  // Run for the files it writes. -nodes leaves the key unencrypted, so openssl does not ask for a
  // pass phrase.
  RunOK({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=ec", "-days", "1"});
  auto pem = ReadFile(cert);
  ASSERT_TRUE(pem);
  auto ec = ParseCertPEM(*pem);
  ASSERT_TRUE(ec);
  // Confirms that a complete P-256 structure was extracted, so the refusal below is about the key
  // type and not about empty input.
  EXPECT_EQ(SPKIOf(ec->get()).size(), 91u);
  auto bad = SPKIKeyBytes(SPKIOf(ec->get()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "pki: SPKI не Ed25519 (ожидался 44-байтный BIT STRING 0x03 0x21)");
}

TEST(Identity, RotationProof) {
  auto old_id = Generate("node"), new_id = Generate("node-a");
  ASSERT_TRUE(old_id && new_id);
  // The verifier takes the old key as 32 raw bytes, but the new key as its whole
  // SubjectPublicKeyInfo.
  const std::string old_key = *SPKIKeyBytes(old_id->PubSPKI());
  const std::string spki = new_id->PubSPKI();
  const std::string sig = old_id->SignRotation(spki, 7);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifyRotation(old_key, spki, 7, sig));

  // The proof is a pure Ed25519 signature of SHA-256(new SPKI || version big-endian), so any
  // Ed25519 implementation checks it: here openssl's.
  {
    TempDir dir;
    const std::string digest_path = dir.File("digest"), sig_path = dir.File("sig"),
                      pub_path = dir.File("old.pub");
    // The explicit length 4 matters: without it the string would end at the first zero byte and
    // the version would be missing from the hash.
    std::string digest =
        RunOK({"openssl", "dgst", "-sha256", "-binary"}, spki + std::string("\0\0\0\x07", 4));
    WriteRaw(digest_path, digest);
    WriteRaw(sig_path, sig);
    WriteRaw(pub_path, RunOK({"openssl", "pkey", "-pubout"}, old_id->KeyPEM()));
    // -rawin hands the file to Ed25519 as the message itself; here that message happens to be a
    // 32-byte digest.
    std::string out = RunOK({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub_path,
                             "-rawin", "-in", digest_path, "-sigfile", sig_path});
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  }

  std::string flipped = sig;
  // One flipped bit keeps the length at 64, so the refusal must come from the signature check and
  // not from a size check.
  flipped[10] ^= 1;
  const std::string forged = new_id->SignRotation(spki, 7);  // signed by the new key itself
  // Each case changes a single argument of the call accepted above, so a refusal has just one
  // possible cause.
  struct Case {
    const char* why;
    std::string key, spki;
    uint32_t version;
    std::string sig;
  } refused[] = {
      {"another version", old_key, spki, 8, sig},
      {"another SubjectPublicKeyInfo", old_key, old_id->PubSPKI(), 7, sig},
      {"a 31-byte old key", old_key.substr(0, 31), spki, 7, sig},
      {"a changed signature", old_key, spki, 7, flipped},
      {"a signature by another key", old_key, spki, 7, forged},
      {"a short signature", old_key, spki, 7, sig.substr(0, 63)},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(VerifyRotation(c.key, c.spki, c.version, c.sig)) << c.why;
}

}  // namespace
}  // namespace tarnvelle::pki
