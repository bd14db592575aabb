// Base64 in the two forms the system exchanges: standard with padding (WireGuard keys) and
// unpadded URL-safe (invite tokens, access tokens). Decoding is strict: no white space, no
// wrong padding and no stray bits after the last character.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnvelle::base {

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

std::string Base64RawUrlEncode(std::string_view data);
std::optional<std::string> Base64RawUrlDecode(std::string_view text);

}  // namespace tarnvelle::base
