// Where and how the daemon logs, as the local method "log_info" reports it, and the pattern
// with which collected log text is cleared of secrets.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tarnvelle::diag {

struct LogSource {
  std::string Mode;  // always "journal"
  std::string File;  // always empty: clients find the log file by other means
  std::string Level;
  int64_t RotateMB = 0;
  int64_t Keep = 0;
};

// Reads the environment and the server configuration files afresh on every call.
LogSource CurrentLogSource();

template <typename J>
void to_json(J& j, const LogSource& s) {
  j = J{{"mode", s.Mode},
        {"file", s.File},
        {"level", s.Level},
        {"rotate_mb", s.RotateMB},
        {"keep", s.Keep}};
}

// A secret key as log text and dumps write it: one of the words token, pat, secret, private key
// (privatekey, private_key, "private key"), preshared key, psk, hpk, join key or invite, in any
// case and without a word boundary, then (after an optional closing quote, as in JSON) "=" or
// ":". Group 1 is the word as written.
const re2::RE2& logSecretRe();

// Every secret key of the text with its value: the white space after the separator, then the run
// of non-blank characters, replaced by the word as written and "=[REDACTED]", leftmost first.
// A value ends where the next secret key begins: a key whose value is empty leaves that key (and
// its secret) to be masked in turn instead of taking the key for its value.
std::string RedactSecrets(std::string_view text);

}  // namespace tarnvelle::diag
