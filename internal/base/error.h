// Error values of tarnvelle.
//
// Every fallible call returns a `Result<T>` (or `Status` when there is no value). An `Error`
// carries the user-visible text, chained Go-style ("db: " + cause), and a kind that callers may
// test without parsing the text. Errors are plain values and safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnvelle::base {

enum class ErrorKind {
  kOther,
  kNotFound,   // a single-row read found no row, a file or key is absent
  kDeadline,   // a context's deadline passed
  kCancelled,  // a context was cancelled
  kGrpc,       // carries a gRPC status code in `code()`
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther, int code = 0)
      : text_(std::move(text)), kind_(kind), code_(code) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The gRPC status code for kGrpc errors, 0 otherwise.
  int code() const { return code_; }

  bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }
  bool IsDeadline() const { return kind_ == ErrorKind::kDeadline; }
  bool IsCancelled() const { return kind_ == ErrorKind::kCancelled; }

  // Returns "prefix: text", keeping the kind, as Go's fmt.Errorf("prefix: %w", err) does.
  Error Wrap(std::string_view prefix) const {
    return Error(fmt::format("{}: {}", prefix, text_), kind_, code_);
  }

  bool Contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Success value of a Status.
inline Status Ok() { return {}; }

}  // namespace tarnvelle::base

// Lets an Error be formatted with "{}" (its text).
template <>
struct fmt::formatter<tarnvelle::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarnvelle::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
