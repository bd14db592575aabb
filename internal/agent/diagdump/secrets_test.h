// What the dump tests share: keys in hex, the form the control protocol sends them in, and the
// search of a dump for every form of the secrets a test used.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"

namespace tarnvelle::agent::diagdump::testing {

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Fails the test when a secret (raw bytes) appears in the dump's text in Base64 or in hex.
inline void ExpectNoSecret(const nlohmann::json& dump, const std::vector<std::string>& secrets) {
  const std::string text = dump.dump();
  for (const auto& s : secrets) {
    for (const std::string& form : {base::Base64Encode(s), Hex(s)}) {
      EXPECT_EQ(text.find(form), std::string::npos) << "secret " << form << " in " << text;
    }
  }
}

}  // namespace tarnvelle::agent::diagdump::testing
