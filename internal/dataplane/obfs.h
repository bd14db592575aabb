// Obfuscation parameters shared by every node of a cluster: the record, its random generator and
// its JSON text form (stored in interface rows, sent in configuration fetches and exported
// client configurations).
//
// The record is a plain value: copy it, never share it. All functions here are pure functions of
// their input and the system's random source and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::dataplane {

struct ObfuscationParams {
  uint32_t Jc = 0;    // junk datagrams sent before a handshake; 0 means no obfuscation
  uint32_t Jmin = 0;  // smallest junk datagram, bytes
  uint32_t Jmax = 0;  // largest junk datagram, bytes
  // Random padding in front of the four WireGuard message kinds, bytes.
  uint32_t S1 = 0;
  uint32_t S2 = 0;
  uint32_t S3 = 0;
  uint32_t S4 = 0;
  // The values that replace the WireGuard message types 1 to 4 on the wire.
  uint32_t H1 = 0;
  uint32_t H2 = 0;
  uint32_t H3 = 0;
  uint32_t H4 = 0;
  // Key of the header protection: absent, present but empty, or (when generated) 32 bytes.
  std::optional<std::string> HeaderProtectionKey;

  bool operator==(const ObfuscationParams&) const = default;
};

// A fresh record from the cryptographically secure random source: Jc 4..12, Jmin 8, Jmax 80,
// each S 15..150, four distinct H in 5..2147483647 and a 32-byte header-protection key.
base::Result<ObfuscationParams> GenerateObfuscation();

// Compact JSON with the keys "Jc", "Jmin", "Jmax", "S1".."S4", "H1".."H4", "Hpk" in that order;
// "Hpk" is standard Base64, "" for an empty key and null for none.
std::string ObfuscationToJSON(const ObfuscationParams& o);

// Reads the JSON form: key names match regardless of case, unknown keys are ignored, absent keys
// stay zero (or no key). Numbers must be whole and fit 32 unsigned bits; values are not otherwise
// range-checked.
base::Result<ObfuscationParams> ObfuscationFromJSON(std::string_view s);

}  // namespace tarnvelle::dataplane
