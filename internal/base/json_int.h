// Checked reading of JSON numbers into integer fields.
//
// A JSON number may be any size and may carry a fraction; a plain conversion of 1e19 into an
// int64_t is undefined behaviour. Every reader of an integer field goes through JsonInteger,
// which answers nothing for a value that does not fit the field.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tarnvelle::base {

enum class Fraction {
  Refuse,    // only whole numbers are integers
  Truncate,  // the integer part, toward zero
};

// `v` (an nlohmann JSON value) as a T; nullopt when it is no number, does not fit T, or has a
// fraction that `fraction` refuses.
template <std::integral T, typename Json>
requires(!std::same_as<T, bool>) std::optional<T> JsonInteger(
    const Json& v, Fraction fraction = Fraction::Refuse) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (!std::in_range<T>(u)) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.template get<int64_t>();
    if (!std::in_range<T>(i)) return std::nullopt;
    return static_cast<T>(i);
  }
  if (!v.is_number_float()) return std::nullopt;
  double d = v.template get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  const double whole = std::trunc(d);
  if (whole != d && fraction == Fraction::Refuse) return std::nullopt;
  // 2^digits is exact as a double; every T lies in [-2^digits, 2^digits).
  const double bound = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double low = std::numeric_limits<T>::is_signed ? -bound : 0.0;
  if (whole < low || whole >= bound) return std::nullopt;
  return static_cast<T>(whole);
}

// True when `v` holds, at any depth, a floating-point value that is a whole number within the
// range of a 64-bit integer.
template <typename Json>
bool HasWholeFloats(const Json& v) {
  if (v.is_number_float()) return JsonInteger<int64_t>(v).has_value();
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) {
      if (HasWholeFloats(item)) return true;
    }
  }
  return false;
}

// Turns every such value of `v` into an integer, in place. Numbers that travelled as
// floating-point values (the readers of the local socket take every number that way) print as
// they came, 0 rather than 0.0, when `v` is written out again.
template <typename Json>
void WholeFloatsToIntegers(Json& v) {
  if (v.is_number_float()) {
    if (auto i = JsonInteger<int64_t>(v)) v = *i;
    return;
  }
  if (v.is_object() || v.is_array()) {
    for (auto& item : v) WholeFloatsToIntegers(item);
  }
}

}  // namespace tarnvelle::base
