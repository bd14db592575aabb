// The per-address guards of the hub's gRPC port, apart from the transport they act on.
//
// `RateLimitOptions` switches the two limits on; `RateLimitUnary` makes the interceptor that runs
// around every unary call and answers an address that keeps failing authorisation with the
// rate-limit text; `RemoteIP` and `IsAuthError` give the key and the test both guards use.
// Everything here is safe to use from many call threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ratelimit/limiter.h"

namespace tarnvelle::ratelimit {

// Per-address limits of the gRPC port. A limit is on only when both its rate and its burst are
// greater than 0; everything is off by default.
struct RateLimitOptions {
  double ConnRate = 0;  // new TCP connections admitted per second and remote IP
  int ConnBurst = 0;    // connection burst per remote IP
  double FailRate = 0;  // failed authorisations tolerated per second and remote IP
  int FailBurst = 0;    // failed-authorisation burst per remote IP
  bool Log = false;     // one log line for every failed authorisation of a unary call

  bool ConnLimited() const { return ConnRate > 0 && ConnBurst > 0; }
  bool FailLimited() const { return FailRate > 0 && FailBurst > 0; }
};

// Host and port of a "host:port" text by the usual rules: an IPv6 host comes in brackets (given
// back without them), an unbracketed host holds no colon, brackets appear nowhere else. Nullopt
// when the text is not of that form.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp);

// The address text without its port: "203.0.113.5:4711" gives "203.0.113.5", "[2001:db8::1]:443"
// gives "2001:db8::1". Text that is no host and port loses what follows its last ":" (when that
// is not the first character) or is kept whole.
std::string RemoteIP(std::string_view addr);

// Whether `err` is an authorisation failure: its text holds "spki:" or "auth:".
bool IsAuthError(const base::Error& err);
bool IsAuthError(const base::Status& st);

// Receives one finished log line, without a trailing newline.
using LineLogger = std::function<void(std::string_view line)>;

// What the interceptor learns of a unary call.
struct UnaryCall {
  std::string_view method;  // full method path, "/tarnvelle.v1.Node/FetchConfig"
  std::string_view peer;    // the caller's "host:port"; empty when unknown
};
// Runs the call itself (routing and the profile's operation) and gives its outcome; the response,
// if any, stays with the caller of the continuation.
using UnaryContinuation = std::function<base::Status()>;
// Decides the outcome of a unary call; it runs the continuation at most once.
using UnaryInterceptor = std::function<base::Status(const UnaryCall&, const UnaryContinuation&)>;

// The failed-authorisation interceptor. Every call runs; a successful one is never counted or
// refused. An authorisation failure is logged when `opts.Log` is set, and counted against its
// address in `fail` (may be null: no limit); once the address is over its limit the failure is
// answered with the rate-limit text instead of its own. `log` may be empty.
UnaryInterceptor RateLimitUnary(const RateLimitOptions& opts, std::shared_ptr<Limiter> fail,
                                LineLogger log);

}  // namespace tarnvelle::ratelimit
