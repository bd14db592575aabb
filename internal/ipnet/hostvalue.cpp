/*
 * Checks texts character by character against short lists of what may occur, so anything not
 * listed is refused. DNS names are taken apart into labels, while addresses go to `ParseIPv4`
 * first and then to the system's parser.
 */
#include "ipnet/hostvalue.h"

#include <arpa/inet.h>

#include <string>

#include "ipnet/ipnet.h"

namespace tarnvelle::ipnet {
namespace {

// Spelled out because the library's `isalnum` depends on the locale and is undefined for negative
// char values.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool ValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-')
    return false;
  for (char c : name)
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool ValidDNSLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label)
    if (!IsAlnum(c) && c != '-') return false;
  return true;
}

bool ValidDNSName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // Measured after the trailing dot is gone, so "." alone is refused as empty.
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    const size_t dot = name.find('.');
    // Two dots in a row leave an empty label, which fails here.
    if (!ValidDNSLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

bool ValidIPLiteral(std::string_view text) {
  uint32_t v4 = 0;
  if (ParseIPv4(text, &v4)) return true;
  if (text.find(':') == std::string_view::npos || text.size() > INET6_ADDRSTRLEN) return false;
  // inet_pton reads up to a NUL byte: what follows one would pass unseen.
  if (text.find('\0') != std::string_view::npos) return false;
  in6_addr v6;
  return inet_pton(AF_INET6, std::string(text).c_str(), &v6) == 1;
}

}  // namespace tarnvelle::ipnet
