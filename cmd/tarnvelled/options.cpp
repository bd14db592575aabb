#include "options.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "config/config.h"

namespace tarnvelle::daemon {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// `n` units of `unit` nanoseconds, held at the ends of the range instead of wrapping.
std::chrono::nanoseconds Scale(int64_t n, int64_t unit) {
  int64_t out;
  if (__builtin_mul_overflow(n, unit, &out)) {
    out = n < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return std::chrono::nanoseconds(out);
}

}  // namespace

int64_t atoi(std::string_view s) {
  s = SkipBlanks(s);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && IsDigit(s[digits])) ++digits;
  if (digits == i) return 0;
  std::string_view num = s.substr(0, digits);
  if (num.front() == '+') num.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || ptr != num.data() + num.size()) return 0;
  return v;
}

double atof(std::string_view s) {
  s = SkipBlanks(s);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == int_start) return 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_start = j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j > exp_start) i = j;  // an "e" without digits is not part of the number
  }
  std::string_view num = s.substr(0, i);
  if (num.front() == '+') num.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return 0;
  return v;
}

bool atob(std::string_view s) {
  std::string v = base::ToLower(base::TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::chrono::nanoseconds parseDuration(std::string_view s) {
  using namespace std::chrono;
  if (s.empty()) return seconds(10);
  if (s.ends_with("ms")) return Scale(atoi(s.substr(0, s.size() - 2)), 1'000'000);
  std::string_view head = s.substr(0, s.size() - 1);
  switch (s.back()) {
    case 'h':
      return Scale(atoi(head), 3'600'000'000'000);
    case 'm':
      return Scale(atoi(head), 60'000'000'000);
    case 's':
      return Scale(atoi(head), 1'000'000'000);
    default:
      return Scale(atoi(s), 1'000'000'000);
  }
}

int altDataplanePort() {
  std::string v(base::TrimSpace(config::Get(config::ServerLoad(), "TARNVELLE_HUB_ALT_PORT", "")));
  if (v.empty()) return 0;
  int64_t port = atoi(v);
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

}  // namespace tarnvelle::daemon
