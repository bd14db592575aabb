// The three built-in probes. Each runs on the caller's task, owns its socket and ends within its
// time-out or soon after the context ends.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ping/ping.h"
#include "reach/reach.h"
#include "uplink/probe.h"

namespace tarnvelle::reach {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Context checks while a connection is being made.
constexpr milliseconds kSlice{50};

Outcome failed(std::string err) { return Outcome{.Err = std::move(err)}; }

// Closes the socket on each return path of ProbeTCP; -1 means there is none to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Starts a non-blocking connect to the first address the lookup yields and polls until it settles.
// The clock starts before the lookup, so name resolution counts towards both the deadline and the
// RTT.
Outcome ProbeTCP(const base::Context& ctx, const Target& t, nanoseconds timeout) {
  if (t.Port <= 0) return failed(fmt::format("tcp: нет порта для {}", t.Address));
  const std::string hp = t.HostPort();
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  addrinfo hints{.ai_socktype = SOCK_STREAM};
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(t.Address.c_str(), std::to_string(t.Port).c_str(), &hints, &res);
      rc != 0 || res == nullptr) {
    return failed(fmt::format("dial tcp {}: lookup {}: {}", hp, t.Address, ::gai_strerror(rc)));
  }
  Fd s{::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  int rc = s.fd < 0 ? -1 : ::connect(s.fd, res->ai_addr, res->ai_addrlen);
  // Saved at once, because freeaddrinfo may overwrite errno before it is examined.
  const int connect_err = errno;
  ::freeaddrinfo(res);
  // EINPROGRESS is the normal reply of a non-blocking connect and leads into the loop; a connect
  // that succeeds at once has rc 0 and skips it.
  if (rc != 0 && (s.fd < 0 || connect_err != EINPROGRESS)) {
    return failed(fmt::format("dial tcp {}: connect: {}", hp, base::ErrnoText(connect_err)));
  }
  while (rc != 0) {
    if (ctx.Done()) return failed(ctx.Err().text());
    const auto now = Clock::now();
    if (now >= deadline) return failed(fmt::format("dial tcp {}: i/o timeout", hp));
    // With 120 ms left the waits are at most 50, 50 and 20 ms, and the context is looked at before
    // each.
    const auto wait = std::min<nanoseconds>(deadline - now, kSlice);
    pollfd p{s.fd, POLLOUT, 0};
    // Rounded up: 0.3 ms cut down to 0 would make poll return immediately and the loop spin until
    // the deadline.
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(wait).count()));
    if (n < 0 && errno != EINTR) {
      return failed(fmt::format("dial tcp {}: {}", hp, base::ErrnoText(errno)));
    }
    // An elapsed slice or an interrupting signal goes back to the context and deadline checks.
    if (n <= 0) continue;
    // Writable means only that the attempt is over; a refused connection wakes poll too, and
    // SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failed(fmt::format("dial tcp {}: connect: {}", hp, base::ErrnoText(err)));
    rc = 0;
  }
  return Outcome{.Alive = true, .RTT = Clock::now() - start};
}

Outcome ProbeUDP(const base::Context& ctx, const Target& t, nanoseconds timeout) {
  if (t.Port <= 0) return failed(fmt::format("udp: нет порта для {}", t.Address));
  // Silence is the answer here, so the wait is always served whole: it must end with the
  // caller's deadline, not after it, and silence cut short by the deadline proves nothing.
  const auto left = ctx.Remaining();
  // With 300 ms left and a time-out of 20 s, `cut` is true and the probe waits 300 ms. A deadline
  // already past gives a negative remainder, which is raised to 0.
  const bool cut = left && *left < timeout;
  if (cut) timeout = std::max<nanoseconds>(*left, nanoseconds(0));
  if (ctx.Done()) return failed(ctx.Err().text());
  const auto start = Clock::now();
  const auto r = uplink::ProbeUDP(t.Address, t.Port, std::chrono::ceil<milliseconds>(timeout));
  const nanoseconds took = Clock::now() - start;
  if (ctx.Done()) return failed(ctx.Err().text());
  if (!r.Reachable) return failed("udp: " + r.Err);
  // Tested after Reachable, so a refusal that arrived within the shortened wait is still reported
  // as a refusal.
  if (cut) return failed("context deadline exceeded");
  return Outcome{.Alive = true, .RTT = took};
}

Outcome ProbeICMP(const base::Context& ctx, const Target& t, nanoseconds timeout) {
  if (t.Address.empty()) return failed("icmp: пустой адрес");
  // The wait is in whole seconds, cut down but at least 1: 500 ms becomes 1 and 2.9 s becomes 2.
  const int wait = std::max<int>(
      1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  auto r = ping::Run("", t.Address, 1, wait, ctx);
  if (ctx.Done()) return failed(ctx.Err().text());
  if (!r) return failed(r.error().text());
  if (r->Received < 1) return failed(fmt::format("icmp: нет ответа от {}", t.Address));
  // Avg is taken as milliseconds in floating point so that fractions survive: 0.25 becomes 250,000
  // ns.
  return Outcome{.Alive = true,
                 .RTT = std::chrono::duration_cast<nanoseconds>(
                     std::chrono::duration<double, std::milli>(r->Avg))};
}

}  // namespace tarnvelle::reach
