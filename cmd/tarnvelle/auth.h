// Personal access tokens: issued, revoked and listed on a hub, stored for the local user.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "table.h"

namespace tarnvelle::cli {

// A token lifetime in seconds: decimal seconds, or segments of digits each followed by one of
// s m h d w y ("1h30m"); 0 means the token never expires. Every sum is checked against overflow.
base::Result<int64_t> ParseTTL(const std::string& s);

struct AuthTable {
  Row head;
  std::vector<Row> rows;
};
AuthTable BuildAuthTable(const Json& result);

}  // namespace tarnvelle::cli
