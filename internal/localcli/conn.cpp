/*
 * Wraps a Unix stream socket so that blocking-style calls can end at a deadline. The descriptor is
 * non-blocking: Read and Write try the system call first and enter WaitReady only when it would
 * block, then try again. Deadlines are kept as atomic nanosecond counts, so one task can set them
 * while another reads or writes. The descriptor itself is a plain int, so Close must not run while
 * another task is using the connection; Shutdown is the call for waking one.
 */
#include "localcli/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace tarnvelle::localcli {
namespace {

int64_t ToNanos(std::optional<Conn::Clock::time_point> t) {
  // 0 stands for no deadline, so a time point exactly at the clock's epoch is moved to 1.
  if (!t) return 0;
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return n == 0 ? 1 : n;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Conn::Clock::now().time_since_epoch())
      .count();
}

// The socket address of `path`, or `op`'s failure for a path that does not fit.
base::Result<sockaddr_un> UnixAddr(const std::string& path, std::string_view op) {
  // Zero initialisation supplies the NUL after the copied path, and the `>=` below keeps a byte
  // free for it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Failf("{}: {}", op, base::ErrnoText(EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

// The caller owns the returned descriptor. A file already present at `path` makes bind fail; it is
// not removed here.
base::Result<int> ListenUnix(const std::string& path) {
  auto addr = UnixAddr(path, "bind");
  if (!addr) return base::Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", base::ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Failf("bind: {}", base::ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    // By now bind has created the socket file, so this path removes it as well as closing the
    // descriptor.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Failf("listen: {}", base::ErrnoText(err));
  }
  return fd;
}

Conn::Conn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  int flags = ::fcntl(fd_, F_GETFL);
  // Without O_NONBLOCK, recv and send would block in the kernel and no deadline could end them.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() { (void)Close(); }

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& path) {
  auto addr = UnixAddr(path, "connect");
  if (!addr) return base::Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", base::ErrnoText(errno));
  int rc;
  do {
    // The socket is still blocking here, as only the Conn constructor switches it, so connect
    // waits and no deadline applies.
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("connect: {}", base::ErrnoText(err));
  }
  return std::make_unique<Conn>(fd, path);
}

void Conn::SetReadDeadline(std::optional<Clock::time_point> t) { read_deadline_ = ToNanos(t); }
void Conn::SetWriteDeadline(std::optional<Clock::time_point> t) { write_deadline_ = ToNanos(t); }
void Conn::SetDeadline(std::optional<Clock::time_point> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

base::Error Conn::Timeout(std::string_view op) const {
  return base::Error(fmt::format("{} unix {}: i/o timeout", op, path_), base::ErrorKind::kDeadline);
}

bool Conn::Passed(int64_t deadline) { return deadline != 0 && deadline <= NowNanos(); }

// A poll that times out or is interrupted returns to the top, where the clock is read again and
// decides whether the deadline has passed.
base::Status Conn::WaitReady(short events, int64_t deadline, std::string_view op) {
  for (;;) {
    int wait_ms = -1;
    if (deadline != 0) {
      int64_t left = deadline - NowNanos();
      if (left <= 0) return base::Fail(Timeout(op));
      // Rounds up to whole milliseconds: 1 ns left waits 1 ms. Rounding down would give 0 and spin
      // until the deadline.
      wait_ms = static_cast<int>((left + 999'999) / 1'000'000);
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0 && errno != EINTR) {
      return base::Failf("{} unix {}: {}", op, path_, base::ErrnoText(errno));
    }
    // A hang-up or socket error also counts as ready; the caller's next recv or send then reports
    // it.
    if (rc > 0) return base::Ok();
  }
}

base::Result<size_t> Conn::Read(char* p, size_t n) {
  if (fd_ < 0) return base::Failf("read unix {}: use of closed connection", path_);
  // A passed deadline fails the call even when data is waiting, so that it bounds the whole
  // exchange and not only the waits.
  if (Passed(read_deadline_.load())) return base::Fail(Timeout("read"));
  for (;;) {
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Failf("read unix {}: {}", path_, base::ErrnoText(errno));
    }
    if (auto st = WaitReady(POLLIN, read_deadline_.load(), "read"); !st) {
      return base::Fail(st.error());
    }
  }
}

base::Status Conn::Write(std::string_view data, size_t* written) {
  size_t done = 0;
  if (written) *written = 0;
  if (fd_ < 0) return base::Failf("write unix {}: use of closed connection", path_);
  if (Passed(write_deadline_.load())) return base::Fail(Timeout("write"));
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // Updated after each partial send, so the count is right on every later error return.
      if (written) *written = done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Failf("write unix {}: {}", path_, base::ErrnoText(errno));
    }
    if (auto st = WaitReady(POLLOUT, write_deadline_.load(), "write"); !st) return st;
  }
  return base::Ok();
}

void Conn::Shutdown() {
  // Leaves `fd_` open, so a reader blocked in poll still holds a valid descriptor when it wakes.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

base::Status Conn::Close() {
  if (fd_ < 0) return base::Ok();
  int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor cannot close a number that has since been
  // reused.
  fd_ = -1;
  // On Linux the descriptor is released even when close is interrupted, so EINTR counts as closed.
  if (rc != 0 && errno != EINTR)
    return base::Failf("close unix {}: {}", path_, base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace tarnvelle::localcli
