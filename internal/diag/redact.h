// Masking of secrets in what a diagnostics report carries: JSON values under secret-like keys,
// KEY=VALUE (or KEY: VALUE) configuration lines, and log text. Every secret the system holds is
// covered: private and preshared keys, the header-protection key, personal access tokens, invite
// tokens and join keys.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::diag {

inline constexpr char kMask[] = "[REDACTED]";

// Whether a key names a secret: it contains, in lower case, one of the secret words ("priv",
// "secret", "token", "pat", "invite", "password", "psk", "preshared", "hpk", "join_key",
// "joinkey").
bool RedactKey(std::string_view key);

// Every value under a secret-like key, at any depth, replaced by the mask.
void RedactJSON(nlohmann::json& v);

// Configuration lines whose key is secret-like get the mask as their value; comments, lines
// without a separator or value, and values already masked stay.
std::string RedactConfigText(std::string_view text);

// Log text with every "<word> = value" of a secret word masked (see logSecretRe).
std::string RedactLogText(std::string_view text);

// Fails when the masked text still holds any of `secrets`: a redaction that missed something must
// not let the report out.
base::Status CheckNoSecret(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace tarnvelle::diag
