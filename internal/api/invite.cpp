/*
 * Builds and parses one-line invite tokens, and supplies the random text, hashes and expiry times
 * that go with them. A new token takes a random secret, joins it to address and cluster with
 * colons, and encodes that body as the last of four colon-separated fields. Parsing undoes this in
 * reverse, checking the outer fields before it decodes the body. Failures of the random source or
 * of parsing come back as error results.
 */
#include "api/invite.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace tarnvelle::api {
namespace {

constexpr std::string_view kPrefix = "tarnvelled";
constexpr std::string_view kVersion = "v1";

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only as 1, so 0 and negative results both count as failure.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    return base::Fail("crypto/rand: источник случайных чисел недоступен");
  }
  return out;
}

// Empty pieces are kept, so "a::b" gives "a", "" and "b", and an empty input gives one empty
// piece. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(':', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte such as 0xAF must give indexes 10 and 15 ("af"), where a
  // signed char could go negative.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string hashHex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The kind is part of the hashed text, so a secret issued for one kind does not match the stored
// hash of another.
std::string TokenHash(std::string_view kind, std::string_view secret) {
  std::string buf;
  buf.reserve(kind.size() + 1 + secret.size());
  buf.append(kind).append(":").append(secret);
  return hashHex(buf);
}

base::Result<std::string> randomSecret(size_t n) {
  // A personal access token is handed to the tool as an argument, and one that began with "-"
  // would be read as an option there; such a draw (1 in 64) is made again.
  for (;;) {
    auto raw = RandomBytes(n);
    if (!raw) return base::Fail(raw.error());
    std::string text = base::Base64RawUrlEncode(*raw);
    if (!text.starts_with('-')) return text;
  }
}

std::string randomShort() {
  auto raw = RandomBytes(4);
  return HexLower(raw ? *raw : std::string(4, '\0'));
}

base::Result<std::string> randomHex(size_t n) {
  auto raw = RandomBytes(n);
  if (!raw) return base::Fail(raw.error());
  return HexLower(*raw);
}

std::optional<int64_t> patTTL(int64_t ttl_s) {
  if (ttl_s == 0) return 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t expiry = 0;
  if (__builtin_add_overflow(now, ttl_s, &expiry)) return std::nullopt;
  return expiry;
}

// `cluster` and `secret` must hold no colon, since ParseToken cuts the body at its last two;
// `addr` may hold several.
std::string ComposeToken(std::string_view kind, std::string_view addr, std::string_view cluster,
                         std::string_view secret) {
  std::string body;
  body.append(addr).append(":").append(cluster).append(":").append(secret);
  return fmt::format("{}:{}:{}:{}", kPrefix, kind, kVersion, base::Base64RawUrlEncode(body));
}

base::Result<std::string> GenerateToken(std::string_view kind, std::string_view addr,
                                        std::string_view cluster) {
  auto secret = randomSecret(32);
  if (!secret) return base::Fail(secret.error());
  return ComposeToken(kind, addr, cluster, *secret);
}

base::Result<Token> ParseToken(std::string_view text) {
  const auto fields = SplitColons(text);
  if (fields.size() != 4 || fields[0] != kPrefix || fields[2] != kVersion) {
    return base::Fail("invite: неверный формат токена");
  }
  if (fields[1] != "peer" && fields[1] != "cluster") {
    return base::Failf("invite: неизвестный kind {}", base::Quote(fields[1]));
  }
  auto body = base::Base64RawUrlDecode(fields[3]);
  if (!body) {
    return base::Fail("invite: неверный base64: illegal base64 data");
  }
  const std::string_view b = *body;
  // Cutting from the right keeps the port with the address: in "h:1:c:s" the last colon is at 5
  // and the one before at 3, giving "h:1", "c" and "s".
  const size_t last = b.rfind(':');
  if (last == std::string_view::npos || last == 0) {
    return base::Fail("invite: неверное тело токена");
  }
  const std::string_view head = b.substr(0, last);
  const size_t prev = head.rfind(':');
  if (prev == std::string_view::npos || prev == 0) {
    return base::Fail("invite: неверное тело токена");
  }
  Token t;
  t.Kind = std::string(fields[1]);
  t.Addr = std::string(head.substr(0, prev));
  t.Cluster = std::string(head.substr(prev + 1));
  t.Secret = std::string(b.substr(last + 1));
  return t;
}

}  // namespace tarnvelle::api
