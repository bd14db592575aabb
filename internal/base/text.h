// Text forms that the system's messages share with Go's formatting: `%q` quoting, duration text
// ("1m30s", "500ms") and RFC 3339 times in UTC with second precision.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnvelle::base {

// Go's strconv.Quote: double quotes, backslash escapes, printable Unicode kept as it is and
// invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "1.5µs", "500ms", "1m30s", "2h0m0s", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(Time t);
// The same for a Unix second, over the whole int64 range (a Time in nanoseconds ends in 2262).
std::string FormatUnixRFC3339(int64_t secs);
// Accepts "Z" or a numeric offset and an optional fraction; nullopt when the text is no such time.
std::optional<Time> ParseRFC3339(std::string_view s);

// Decodes the UTF-8 sequence at s[i]: its rune and length, or length 0 when the bytes there are no
// valid sequence (overlong forms and surrogates included).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Surrounding white space removed: ASCII and Unicode white space alike, as every reader of
// configuration and argument text trims; invalid UTF-8 is never trimmed.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// The system's text for an errno value, beginning in lower case: "no such file or directory".
std::string ErrnoText(int err);

// The 64-bit FNV-1a hash of `s`: the same in every run and on every host, for a name that must
// stand for one number everywhere.
uint64_t Fnv1a64(std::string_view s);

}  // namespace tarnvelle::base
