// Text-to-value helpers with which the daemon turns configuration values into numbers, switches
// and durations. None of them fails: unreadable text gives 0, false or the stated default.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarnvelle::daemon {

// Leading blanks skipped, optional sign, the longest run of digits; the rest is ignored. No digit,
// or a number outside the signed 64-bit range, gives 0.
int64_t atoi(std::string_view s);
// A decimal number (optional sign, digits, optional fraction and exponent) read from the start
// after leading blanks; the rest is ignored. Anything else gives 0.
double atof(std::string_view s);
// "1", "on", "yes" or "true", trimmed and in any case.
bool atob(std::string_view s);
// "250ms", "2m", "1h", "30s" or a bare number of seconds; the empty text is 10 s. Only the last
// unit counts and the number before it is read by atoi, so "1h30m" is one minute.
std::chrono::nanoseconds parseDuration(std::string_view s);
// TARNVELLE_HUB_ALT_PORT from the environment or the server files (read afresh on every call):
// 1..65535, else 0.
int altDataplanePort();

}  // namespace tarnvelle::daemon
