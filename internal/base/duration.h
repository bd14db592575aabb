// Durations written as Go writes them: a sequence of decimal numbers, each with a unit out of
// ns, us, µs, ms, s, m and h ("90s", "1.5h", "1h30m"), an optional sign before all; a bare "0".
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::base {

// Fails with Go's texts: `time: invalid duration "x"`, `time: missing unit in duration "2"`,
// `time: unknown unit "q" in duration "2q"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace tarnvelle::base
