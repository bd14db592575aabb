// The cluster DNS zone: parsing the zone text the hub control plane writes, and answering one
// query with an authoritative, minimal response (A records only, fixed TTL).
//
// Names are matched without regard to ASCII case. Answers over 512 bytes are cut to the records
// that fit with the TC bit set; a query that cannot be read (no question, a compressed or broken
// name, a question cut short) gets no answer at all. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvelle::dns {

struct Zone {
  std::string Origin;  // without a trailing dot, lower case
  // Fully qualified names without trailing dot, lower case, to their IPv4 address texts in zone
  // order.
  std::map<std::string, std::vector<std::string>> Records;
};

// Never fails: lines it does not understand are dropped.
Zone ParseZone(std::string_view text);

// The answer to `query`; empty means nothing is sent.
std::vector<uint8_t> Respond(const Zone& zone, std::span<const uint8_t> query);

}  // namespace tarnvelle::dns
