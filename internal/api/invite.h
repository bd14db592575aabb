// Invite tokens and the secret hashes of the control plane.
//
// An invite token is one line of text that carries the issuing hub's control endpoint, the
// cluster's name and a one-time random secret. Hubs keep only `TokenHash` of kind and secret, so
// the token itself exists only with the administrator and the joining node. The same hashing
// protects personal access tokens (kind "pat"). All functions here are free of shared state and
// safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::api {

// The parsed form of an invite token.
struct Token {
  std::string Kind;     // "peer" or "cluster"
  std::string Addr;     // the issuing hub's control endpoint, "host:port"
  std::string Cluster;  // cluster name at issue time ("default" when unnamed)
  std::string Secret;   // 43 characters of unpadded URL-safe Base64 for a generated token
};

// A fresh 32-byte secret composed into a token; fails only when the random source does.
base::Result<std::string> GenerateToken(std::string_view kind, std::string_view addr,
                                        std::string_view cluster);

// "tarnvelled:<kind>:v1:<body>" where body is the unpadded URL-safe Base64 of
// "<addr>:<cluster>:<secret>". The inputs are not checked.
std::string ComposeToken(std::string_view kind, std::string_view addr, std::string_view cluster,
                         std::string_view secret);

base::Result<Token> ParseToken(std::string_view text);

// Lowercase hex SHA-256 of "<kind>:<secret>".
std::string TokenHash(std::string_view kind, std::string_view secret);

// `n` random bytes from the system's secure source as unpadded URL-safe Base64, never beginning
// with "-".
base::Result<std::string> randomSecret(size_t n);

// 4 random bytes as 8 lowercase hex characters; a failing source is not reported.
std::string randomShort();

// `n` random bytes as lowercase hex.
base::Result<std::string> randomHex(size_t n);

// Lowercase hex SHA-256 of the bytes of `text`.
std::string hashHex(std::string_view text);

// The expiry of a personal access token living `ttl_s` seconds: 0 (never) for 0, else now + ttl;
// nothing when that sum does not fit (a wrapped one would read as "never expires").
std::optional<int64_t> patTTL(int64_t ttl_s);

// True for the roles of the cluster's servers, whose records no invite or export may take over.
inline bool IsServerRole(std::string_view role) { return role == "hub" || role == "observer"; }

// Lowercase hex text of raw bytes.
std::string HexLower(std::string_view bytes);

}  // namespace tarnvelle::api
