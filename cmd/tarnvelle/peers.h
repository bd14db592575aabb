// The peers commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "views.h"

namespace tarnvelle::cli {

// An endpoint argument as host and port (0 when it has none): "host", "host:port", and IPv6 as
// "[addr]:port", "[addr]" or a bare address. Nullopt when no host is left.
std::optional<std::pair<std::string, int64_t>> ParseEndpoint(std::string_view arg);

}  // namespace tarnvelle::cli
