/*
 * Turns durations, times and strings into the text used in messages, and reads times and UTF-8
 * back. Quoting and trimming step through text with one strict decoder, whose length 0 marks bytes
 * that are no valid sequence: quoting escapes them, trimming stops there. Time output runs through
 * one calendar routine on Unix seconds, while parsing uses the chrono calendar and ends in a
 * 64-bit nanosecond count.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace tarnvelle::base {

// `i` must lie inside `s`, since the first byte is read unchecked. Callers test the length, not
// the rune: a NUL byte decodes to rune 0 with length 1. E2 82 AC gives 0x2, then 0x82, then
// 0x20AC, with length 3.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  // The smallest rune of each length refuses overlong forms: C0 A0 comes to 0x20, below 0x80, so
  // it never passes for a space.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

namespace {

// Close to Go's unicode.IsPrint for the runes that occur in practice: control and format
// characters and the separators other than ASCII space are not printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Go's fmtFrac/fmtInt pair: v in units of 10^-prec, trailing zeros of the fraction dropped.
std::string FracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits come off from the right and are kept from the first nonzero one on: 1500 with prec 3
  // drops two zeros, keeps 5 and leaves 1, hence "1.5".
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // One byte at a time, so a valid rune right after a bad byte is still decoded.
      ++i;
      continue;
    }
    // The quote and the backslash are printable, so they must be caught before the default case.
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // The magnitude of INT64_MIN still fits an unsigned 64-bit value.
  const uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FracText(u, 3) + "µs";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    const uint64_t frac = u % 1'000'000'000ULL;
    std::string s = FracText(frac + 0, 9);  // "0" or "0.xxx"
    // The leading 0 of the fraction text gives way to the seconds: 1.5 s has "0.5", cut to ".5"
    // and put after "1".
    s = std::to_string(secs % 60) + s.substr(1) + "s";
    secs /= 60;
    if (secs > 0) {
      s = std::to_string(secs % 60) + "m" + s;
      secs /= 60;
      // Once there are hours, the minutes are there even when 0: 3600 s builds "0s", "0m0s",
      // "1h0m0s".
      if (secs > 0) s = std::to_string(secs) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

// floor rounds toward the past, so half a second before 1970 prints as 23:59:59, not as 00:00:00
// of the next day.
std::string FormatRFC3339(Time t) {
  return FormatUnixRFC3339(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::string FormatUnixRFC3339(int64_t secs) {
  // The proleptic Gregorian calendar in whole days, in 64-bit arithmetic: every second of the
  // range has its date, where gmtime stops at a year that no longer fits an int.
  int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero: second -1 gives day 0 and rest -1, which becomes day -1 and
  // rest 86399, that is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Years are counted from March here, which puts the leap day at the end of the year. Second 0
  // gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so day 1, month 1 and year 369
  // + 1600 + 1 = 1970.
  const int64_t z = days + 719468;
  // Subtracting 146096 first makes the truncating division round down for negative z, so doe stays
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", year, month, day, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes before the fixed positions are read; 20 characters are the shortest
  // form, with a one-letter zone.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  // Second 60, a leap second, is accepted and counts as second 0 of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100'000'000;
    const size_t start = pos;
    // Past nine digits the scale is 0, so further digits are read but add nothing.
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om))
      return std::nullopt;
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // The range check above lets 30 February through; the calendar refuses it here.
  if (!ymd.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The offset is taken away to reach UTC: 16:54:07+03:00 has 54 - 180 = -126 minutes, which gives
  // 13:54:07.
  const int64_t secs = days * 86400 + h * 3600 + int64_t(mi - offset_min) * 60 + se;
  // A Time counts nanoseconds in 64 bits: years before 1677 or after 2262 do not fit.
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t(1'000'000'000), &ns) ||
      __builtin_add_overflow(ns, frac_ns, &ns)) {
    return std::nullopt;
  }
  return Time(std::chrono::nanoseconds(ns));
}

namespace {

// Unicode white space (Go's unicode.IsSpace): the ASCII set, U+0085, U+00A0 and the Zs, Zl and Zp
// separators.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s, 0);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is no continuation byte.
    size_t start = s.size() - 1;
    // At most three steps back, as a sequence has no more than four bytes.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [r, n] = DecodeRune(s, start);
    // The rune must end exactly where the text ends; a space followed by a stray continuation byte
    // stops the trimming.
    if (n == 0 || start + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is undefined.
  // In the default C locale only A to Z change.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace tarnvelle::base
