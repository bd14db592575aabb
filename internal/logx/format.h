// Printf-style formatting with the verbs of the system's messages.
//
// Log formats are written with the verbs %v (a value's default text form), %s, %q (double-quoted
// and escaped), %d, %x/%X, %t, %f/%e/%g, %c and %w (a wrapped error's text), with the usual flags,
// width and precision. Values are captured as `Arg`s: integers, floating-point numbers, flags,
// texts, errors, durations, byte strings and anything fmt can format.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/text.h"

namespace tarnvelle::logx {

// One formatting argument, reduced to the few kinds the verbs tell apart.
struct Arg {
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kError, kBytes, kOther };
  Kind kind = Kind::kOther;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;  // kString, kError, kBytes and kOther
};

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Arg::Kind::kString;
    a.s.assign(1, v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::kFloat;
    a.f = v;
  } else if constexpr (std::is_same_v<U, base::Error>) {
    a.kind = Arg::Kind::kError;
    a.s = v.text();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = Arg::Kind::kString;
    a.s = std::string(std::string_view(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = Arg::Kind::kOther;
    a.s = base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { std::span<const uint8_t>(v); }) {
    a.kind = Arg::Kind::kBytes;
    std::span<const uint8_t> bytes(v);
    a.s.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    static_assert(fmt::is_formattable<U>::value, "logx: this value has no text form");
    a.kind = Arg::Kind::kOther;
    a.s = fmt::format("{}", v);
  }
  return a;
}

// The format expanded with the arguments.
std::string Sprintf(std::string_view format, std::span<const Arg> args);
// The default text forms of the arguments, a blank between two neighbours only when neither is
// a text.
std::string Sprint(std::span<const Arg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  const Arg list[] = {MakeArg(args)..., Arg{}};
  return Sprintf(format, std::span<const Arg>(list, sizeof...(Args)));
}

}  // namespace tarnvelle::logx
