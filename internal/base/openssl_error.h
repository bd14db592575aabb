// The text of OpenSSL's oldest queued error, for error values of the packages that use it.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace tarnvelle::base {

// Takes the oldest queued OpenSSL error and clears the queue; `fallback` when none is queued.
inline std::string OpenSSLErrorText(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace tarnvelle::base
