/*
 * Reduces CIDR text to 32-bit integers, computes on those and formats the result back to text.
 * ParsePrefix is the common entry for text with a slash, and its failure text passes unchanged
 * through the public functions. Merge and Complement work on inclusive ranges, which need not be a
 * single prefix, and WritePrefixes turns them into prefixes at the end. Sums that may reach 2^32
 * are done in 64 bits.
 */
#include "ipnet/ipnet.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace tarnvelle::ipnet {
namespace {

// An inclusive range of IPv4 addresses.
struct ipRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
};

// Parses a decimal number without sign or leading zeros, at most `max`.
bool ParseSmallDecimal(std::string_view s, int max, int* out) {
  // Three characters at most keep `v` at 999 or below, so it cannot overflow. "0" passes, "00" and
  // "024" do not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool IsIPv6Prefix(std::string_view addr, std::string_view bits) {
  if (addr.find(':') == std::string_view::npos) return false;
  int len = 0;
  if (!ParseSmallDecimal(bits, 128, &len)) return false;
  in6_addr a6;
  // The copy into a string supplies the terminating NUL that inet_pton needs and a string_view
  // lacks.
  return inet_pton(AF_INET6, std::string(addr).c_str(), &a6) == 1;
}

// Takes 0 to 32; Mask(24) is 0xffffff00. Length 0 is a separate case because shifting a 32-bit
// value by 32 is undefined.
uint32_t Mask(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// Parses a prefix and clears its host bits, without any size limit.
base::Result<std::pair<uint32_t, int>> ParsePrefix(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash != std::string_view::npos) {
    std::string_view addr = cidr.substr(0, slash);
    std::string_view bits = cidr.substr(slash + 1);
    uint32_t ip = 0;
    int prefix = 0;
    if (ParseIPv4(addr, &ip) && ParseSmallDecimal(bits, 32, &prefix)) {
      return std::pair{ip & Mask(prefix), prefix};
    }
    // IPv6 is recognised only to give a more precise error than the general one below.
    if (IsIPv6Prefix(addr, bits)) {
      return base::Failf("ipnet: поддерживается только IPv4: {}", base::Quote(cidr));
    }
  }
  return base::Failf("ipnet: неверный CIDR {}", base::Quote(cidr));
}

base::Result<ipRange> ParseRange(std::string_view cidr) {
  auto p = ParsePrefix(cidr);
  if (!p) return base::Fail(p.error());
  return ipRange{p->first, p->first | ~Mask(p->second)};
}

// After sorting, a range can only touch the last one written, so one pass is enough. Adjacent
// ranges join as well as overlapping ones.
std::vector<ipRange> MergeRanges(std::vector<ipRange> rs) {
  std::sort(rs.begin(), rs.end(), [](const ipRange& a, const ipRange& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
  });
  std::vector<ipRange> out;
  for (const auto& r : rs) {
    if (!out.empty() && uint64_t{r.lo} <= uint64_t{out.back().hi} + 1) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

void AppendPrefixes(const ipRange& r, std::vector<std::string>& out) {
  uint64_t cur = r.lo;
  const uint64_t end = uint64_t{r.hi} + 1;
  while (cur < end) {
    // Trailing zero bits give the alignment of `cur`; the builtin is undefined for 0, which is
    // aligned to the whole space.
    int k = cur == 0 ? 32 : __builtin_ctzll(cur);
    if (k > 32) k = 32;
    while (cur + (uint64_t{1} << k) > end) --k;
    out.push_back(fmt::format("{}/{}", FormatIPv4(static_cast<uint32_t>(cur)), 32 - k));
    cur += uint64_t{1} << k;
  }
}

std::vector<std::string> WritePrefixes(std::vector<ipRange> rs) {
  std::vector<std::string> out;
  // Merging comes first, since two adjacent /25 ranges split one by one would never become a /24.
  for (const auto& r : MergeRanges(std::move(rs))) AppendPrefixes(r, out);
  return out;
}

}  // namespace

base::Result<std::string> CanonicalPrefix(std::string_view text) {
  uint32_t ip = 0;
  if (text.find('/') == std::string_view::npos && ParseIPv4(text, &ip))
    return fmt::format("{}/32", FormatIPv4(ip));
  auto p = ParsePrefix(text);
  if (!p) return base::Fail(p.error());
  return fmt::format("{}/{}", FormatIPv4(p->first), p->second);
}

bool IsDefaultRoute(std::string_view text) {
  const auto slash = text.find('/');
  // The length is compared as text, so "/00" is no default route.
  if (slash == std::string_view::npos || text.substr(slash + 1) != "0") return false;
  const std::string_view addr = text.substr(0, slash);
  uint32_t ip = 0;
  return ParseIPv4(addr, &ip) || IsIPv6Prefix(addr, "0");
}

bool ParseIPv4(std::string_view text, uint32_t* addr) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth octet takes all the remaining text, so a fifth octet or a trailing word fails as
    // a bad number.
    size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    int octet = 0;
    if (!ParseSmallDecimal(text.substr(0, dot), 255, &octet)) return false;
    v = (v << 8) | static_cast<uint32_t>(octet);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  *addr = v;
  return true;
}

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

base::Result<Subnet> Parse(std::string_view cidr) {
  auto p = ParsePrefix(cidr);
  if (!p) return base::Fail(p.error());
  auto [net, prefix] = *p;
  // A /30 holds 4 addresses and 2 hosts; with at least that many, the +1 and -1 below stay inside
  // the subnet.
  if (prefix > 30) {
    return base::Failf("ipnet: подсеть {} слишком мала (нужны хостовые адреса)", base::Quote(cidr));
  }
  uint32_t broadcast = net | ~Mask(prefix);
  Subnet s;
  s.Network = FormatIPv4(net);
  s.Prefix = prefix;
  s.FirstHost = FormatIPv4(net + 1);
  s.LastHost = FormatIPv4(broadcast - 1);
  s.Hosts = (int64_t{1} << (32 - prefix)) - 2;
  return s;
}

bool Overlaps(const Subnet& a, const Subnet& b) {
  uint32_t a_first = 0, a_last = 0, b_first = 0, b_last = 0;
  // A subnet whose host addresses do not parse counts as overlapping nothing.
  if (!ParseIPv4(a.FirstHost, &a_first) || !ParseIPv4(a.LastHost, &a_last) ||
      !ParseIPv4(b.FirstHost, &b_first) || !ParseIPv4(b.LastHost, &b_last)) {
    return false;
  }
  return b_last >= a_first && a_last >= b_first;
}

base::Result<std::vector<std::string>> Merge(const std::vector<std::string>& list) {
  std::vector<ipRange> rs;
  for (const auto& entry : list) {
    std::string_view e = base::TrimSpace(entry);
    if (e.empty()) continue;
    auto r = ParseRange(e);
    if (!r) return base::Fail(r.error());
    rs.push_back(*r);
  }
  return WritePrefixes(std::move(rs));
}

base::Result<std::vector<std::string>> Complement(std::string_view super,
                                                  const std::vector<std::string>& cuts) {
  // `super` is parsed untrimmed, unlike the cuts, so a blank around it is an error.
  auto whole = ParseRange(super);
  if (!whole) return base::Fail(whole.error());
  std::vector<ipRange> rest{*whole};
  for (const auto& entry : cuts) {
    std::string_view e = base::TrimSpace(entry);
    if (e.empty()) continue;
    auto cut = ParseRange(e);
    if (!cut) return base::Fail(cut.error());
    // Each cut is applied to what the earlier ones left; a range may vanish, shrink or split in
    // two.
    std::vector<ipRange> next;
    for (const auto& r : rest) {
      if (cut->hi < r.lo || cut->lo > r.hi) {
        next.push_back(r);
        continue;
      }
      if (cut->lo > r.lo) next.push_back({r.lo, cut->lo - 1});
      if (cut->hi < r.hi) next.push_back({cut->hi + 1, r.hi});
    }
    rest = std::move(next);
  }
  return WritePrefixes(std::move(rest));
}

}  // namespace tarnvelle::ipnet
