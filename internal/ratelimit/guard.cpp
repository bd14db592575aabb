/*
 * Wraps a unary call so that repeated authorisation failures from one address get a rate-limit
 * answer. The call runs first; only a failure that IsAuthError recognises is then logged and
 * counted under the key RemoteIP derives from the peer text.
 */
#include "ratelimit/guard.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace tarnvelle::ratelimit {

namespace {

// Texts of the system.
constexpr std::string_view kFailLogLine = "auth: отказ {} от {}: {}";
constexpr std::string_view kOverLimit = "auth: слишком много неудачных попыток с {} (rate-limit)";

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // no port
  std::string_view host;
  std::size_t j = 0, k = 0;
  // A colon was found, so the text is not empty and index 0 exists.
  if (hp[0] == '[') {
    const std::size_t end = hp.find(']');
    // The bracket must close right before the last colon: in "[::1]:443" they are at 4 and 5.
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  // The offsets j and k skip the accepted bracket pair, so only stray brackets are found.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{host, hp.substr(i + 1)};
}

std::string RemoteIP(std::string_view addr) {
  if (auto hp = SplitHostPort(addr)) return std::string(hp->first);
  const std::size_t i = addr.rfind(':');
  // Reached by unbracketed text with several colons: "a:b:c" gives "a:b".
  if (i != std::string_view::npos && i >= 1) return std::string(addr.substr(0, i));
  return std::string(addr);
}

bool IsAuthError(const base::Error& err) { return err.Contains("spki:") || err.Contains("auth:"); }

bool IsAuthError(const base::Status& st) { return !st.has_value() && IsAuthError(st.error()); }

UnaryInterceptor RateLimitUnary(const RateLimitOptions& opts, std::shared_ptr<Limiter> fail,
                                LineLogger log) {
  // Computed before log is moved into the lambda, which would leave it unspecified.
  const bool write_log = opts.Log && static_cast<bool>(log);
  return [write_log, fail = std::move(fail), log = std::move(log)](
             const UnaryCall& call, const UnaryContinuation& next) -> base::Status {
    base::Status st = next();
    if (st.has_value() || !IsAuthError(st.error())) return st;
    const std::string ip = call.peer.empty() ? std::string() : RemoteIP(call.peer);
    if (write_log) log(fmt::format(fmt::runtime(kFailLogLine), call.method, ip, st.error().text()));
    // Logging comes first, so the log keeps the original error even when the answer is replaced.
    // Callers without a peer text share the empty key.
    if (fail && !fail->Allow(ip)) return base::Fail(fmt::format(fmt::runtime(kOverLimit), ip));
    return st;
  };
}

}  // namespace tarnvelle::ratelimit
