/*
 * Parses, checks and orders endpoint candidates written as "host" or "host:port". SplitHostPort is
 * lenient and always returns something, while SplitHostPortStrict can refuse and is the base of
 * ValidHostPort and ValidCand. SortCands takes the host from the lenient split, has Classify put
 * it in a group, and joins the groups by preference.
 */
#include "endpoint/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ipnet/hostvalue.h"

namespace tarnvelle::endpoint {
namespace {

enum class Group { kDrop, kInSubnet, kPrivate, kOther };

// Classifies an IP literal (dotted IPv4 or bracketless IPv6); IPv4-mapped IPv6 addresses count
// as the IPv4 address they carry.
Group Classify(const std::string& host, const SubnetTest& in_subnet) {
  if (host.find('\0') != std::string::npos) return Group::kDrop;  // inet_pton would stop there
  uint8_t b[16];
  bool v4 = false;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::memcpy(b, &a4, 4);
    v4 = true;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::memcpy(b, &a6, 16);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      std::memmove(b, b + 12, 4);
      v4 = true;
    }
  } else {
    // Anything that is not an IP literal ends here, DNS names included.
    return Group::kDrop;
  }
  bool loopback, priv;
  if (v4) {
    loopback = b[0] == 127;
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, 32 & 0xf0 is 32.
    priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  } else {
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::memcmp(b, kLoop, 16) == 0;
    // Unique local addresses, fc00::/7: masking the lowest bit accepts both 0xfc and 0xfd.
    priv = (b[0] & 0xfe) == 0xfc;
  }
  if (loopback) return Group::kDrop;
  if (!priv) return Group::kOther;
  // The subnet test is asked just about private addresses and gets the text as written, so a
  // mapped address arrives in its IPv6 form. Without a test they all count as kPrivate.
  return in_subnet && in_subnet(host) ? Group::kInSubnet : Group::kPrivate;
}

}  // namespace

std::vector<std::string> ParseCands(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  // With exceptions turned off, bad JSON comes back as a discarded value and ends as an empty
  // list.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& e : j) {
    // One element that is not a string voids the whole list, including those already read.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::pair<std::string, int64_t> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  // Without a colon, or with nothing before it, the whole text is the host: ":80" gives {":80",
  // 0}.
  if (colon == std::string_view::npos || colon == 0) return {std::string(addr), 0};
  std::string_view port_text = addr.substr(colon + 1);
  bool plus = !port_text.empty() && port_text[0] == '+';
  // std::from_chars takes no plus sign, so it is removed first; the check below then refuses
  // "+-5", which would otherwise read as -5.
  if (plus) port_text.remove_prefix(1);
  int64_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  bool number = ec == std::errc() && end == port_text.data() + port_text.size() &&
                !port_text.empty() && !(plus && port_text[0] == '-');
  // Needed because "80x" leaves 80 in port although the text is not a number. The host is still
  // split off.
  if (!number) port = 0;
  return {std::string(addr.substr(0, colon)), port};
}

std::string WithPort(std::string_view host, int64_t port) {
  std::string out(host);
  // A host with a colon already has a port or is an IPv6 address, and is returned unchanged, as is
  // one with a port of 0 or less.
  if (host.find(':') == std::string_view::npos && port > 0) {
    // Asked for every spoke of every configuration: no formatting machinery for a colon and a
    // number.
    char digits[24];
    out += ':';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
  }
  return out;
}

// The outputs are written only on success. The port may come back empty, as for "host:", so
// callers check it themselves.
bool SplitHostPortStrict(std::string_view s, std::string* host, std::string* port) {
  std::string_view h, p;
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    h = s.substr(1, close - 1);
    p = s.substr(close + 2);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = s.substr(0, colon);
    p = s.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // a bare IPv6 address
  }
  // Catches a second colon after a bracketed host, as in "[::1]:80:90".
  if (p.find_first_of("[]:") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

bool ValidHostPort(std::string_view text) {
  std::string host, port;
  // The length and digit tests below come before std::stoi, so it sees one to five digits and
  // cannot throw; "65536" gets that far and fails on the range.
  if (!SplitHostPortStrict(text, &host, &port)) return false;
  // Only the plain decimal is an endpoint's port: no sign, no leading zero.
  if (port.empty() || port.size() > 5 || port[0] == '0' ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return false;
  }
  if (text.starts_with('['))
    return host.find(':') != std::string::npos && ipnet::ValidIPLiteral(host);
  return ipnet::ValidIPLiteral(host) || ipnet::ValidDNSName(host);
}

bool ValidCand(std::string_view text) {
  if (ValidHostPort(text)) return true;
  // Without a port the candidate must have no colon, so a bare IPv6 address is refused.
  return text.find(':') == std::string_view::npos &&
         (ipnet::ValidIPLiteral(text) || ipnet::ValidDNSName(text));
}

std::vector<std::string> SortCands(const std::vector<std::string>& cands,
                                   const SubnetTest& in_subnet) {
  // A list of one is returned as it is, without being classified, so even a loopback address
  // stays.
  if (cands.size() < 2) return cands;
  std::vector<std::string> inside, priv, other;
  for (const auto& c : cands) {
    switch (Classify(SplitHostPort(c).first, in_subnet)) {
      case Group::kDrop:
        break;
      case Group::kInSubnet:
        inside.push_back(c);
        break;
      case Group::kPrivate:
        priv.push_back(c);
        break;
      case Group::kOther:
        other.push_back(c);
        break;
    }
  }
  // Subnet addresses come first, then other private ones, then the rest; within a group the input
  // order is kept, and duplicates stay.
  inside.insert(inside.end(), priv.begin(), priv.end());
  inside.insert(inside.end(), other.begin(), other.end());
  return inside;
}

}  // namespace tarnvelle::endpoint
