// One Unix stream connection of the local control socket, with Go-style deadlines.
//
// A `Conn` owns its descriptor. Reads and writes wait at most until their own deadline (none by
// default) and then fail with an "i/o timeout" error of kind kDeadline. One task may read while
// another writes; two concurrent readers or two concurrent writers are not allowed. `Shutdown`
// may be called from any task and wakes a blocked reader with end of stream.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::localcli {

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of `fd`, a connected stream socket. `path` names the socket in error texts.
  Conn(int fd, std::string path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to the Unix stream socket at `path`, waiting as long as the system does.
  // Failure: "connect: <cause>".
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& path);

  // nullopt clears a deadline.
  void SetReadDeadline(std::optional<Clock::time_point> t);
  void SetWriteDeadline(std::optional<Clock::time_point> t);
  void SetDeadline(std::optional<Clock::time_point> t);

  // Reads at most `n` bytes; 0 means end of stream.
  base::Result<size_t> Read(char* p, size_t n);
  // Writes all of `data` unless an error or the deadline stops it. On failure `*written` (when
  // given) holds the bytes that went out before it.
  base::Status Write(std::string_view data, size_t* written = nullptr);

  // Ends both directions: a blocked Read returns end of stream, the peer sees end of stream.
  void Shutdown();
  // Closes the descriptor; later calls return no error.
  base::Status Close();

  int fd() const { return fd_; }

 private:
  // Waits until the descriptor is ready for `events` or `deadline` (0: none) passes.
  base::Status WaitReady(short events, int64_t deadline, std::string_view op);
  base::Error Timeout(std::string_view op) const;
  static bool Passed(int64_t deadline);

  int fd_;
  std::string path_;
  // Deadlines as steady-clock nanoseconds since its epoch; 0 means none.
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

// A listening Unix stream socket bound at `path` (close-on-exec). Failure: "bind: <cause>",
// "listen: <cause>" or "socket: <cause>".
base::Result<int> ListenUnix(const std::string& path);

}  // namespace tarnvelle::localcli
