// A node's declared endpoints: the addresses at which the administrator says the node can be
// reached, each with a port, a transport and a priority. They live in the node row's
// `endpoints` column as a JSON array of objects with the keys "address", "port", "transport"
// and "priority" (the last three left out when zero or empty).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::db {

struct Endpoint {
  std::string Address;    // IPv4 or IPv6 address (no brackets) or DNS host name; no port
  int64_t Port = 0;       // 0..65535; 0 means none given
  std::string Transport;  // lower-case letters, digits and "-"; may be empty
  int64_t Priority = 0;   // 0..100

  // The first failed check: empty address, address that is neither IP nor host name, port,
  // transport, priority (in this order).
  base::Status Validate() const;

  // The address alone when the port is 0, "[addr]:port" for addresses with ":", else
  // "addr:port".
  std::string HostPort() const;

  bool operator==(const Endpoint&) const = default;
};

// Decodes and validates the column text. An empty (or blank) text and "null" give an empty list.
// Keys match without regard to case; unknown keys are ignored. Errors: "endpoints json: ..." and
// "endpoints[i]: <check error>".
base::Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text);

// Validates and encodes the list; an empty list gives "[]".
base::Result<std::string> EncodeEndpoints(const std::vector<Endpoint>& endpoints);

}  // namespace tarnvelle::db
