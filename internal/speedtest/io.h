// Socket plumbing shared by the speed-test client and responder: a UDP socket that closes itself,
// batched receives that report each datagram's source and arrival interface, waits bounded by a
// deadline and a context, and batched sending of data datagrams written in place.
//
// A Receiver or DataSender is used by one task; it owns its buffers, not the socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "speedtest/wire.h"

namespace tarnvelle::speedtest {

using SteadyClock = std::chrono::steady_clock;

// Unix time in nanoseconds, as the datagrams carry it.
uint64_t UnixNanos();

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "a.b.c.d" of an IPv4 address, and "a.b.c.d:port".
std::string AddrText(const sockaddr_in& a);
std::string AddrPortText(const sockaddr_in& a);

struct Datagram {
  std::span<const uint8_t> bytes;  // cut to RecvBufferLen
  sockaddr_in src{};
  int ifindex = 0;  // arrival interface, when the socket asked for IP_PKTINFO; else 0
  // When the datagram reached the socket, in Unix nanoseconds, when the socket asked for
  // SO_TIMESTAMPNS; else 0.
  uint64_t arrival_ns = 0;
};

class Receiver {
 public:
  static constexpr size_t kBatch = 32;

  // `wake` is an optional descriptor whose readability ends a wait early, as a cancellation;
  // without one, waits check the context every 50 ms.
  explicit Receiver(int fd, int wake = -1);

  // Receives the datagrams waiting, waiting for the first until `deadline`. Fails with the
  // context's error when it ends (or `wake` fires), with "i/o timeout" (kind deadline) when the
  // deadline passes, or with the socket's error text.
  base::Result<size_t> Recv(const base::Context& ctx, SteadyClock::time_point deadline);
  const Datagram& operator[](size_t i) const { return got_[i]; }

 private:
  int fd_;
  int wake_;
  std::vector<uint8_t> buf_;  // kBatch slots of RecvBufferLen bytes
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<sockaddr_in, kBatch> names_{};
  std::array<std::array<uint8_t, 128>, kBatch> ctrl_{};  // room for IP_PKTINFO and a timestamp
  std::array<Datagram, kBatch> got_{};
};

// The read error of a wait that timed out.
base::Error IOTimeout();

// Data datagrams of one test in `batch` buffers of `len` bytes, numbered from 1 across calls.
class DataSender {
 public:
  // `dst` null: the socket is connected.
  DataSender(int fd, uint64_t test_id, size_t len, size_t batch, const sockaddr_in* dst);

  // Sends `n` (at most the batch) further datagrams; the count that went out, or the error of
  // the first that did not.
  base::Result<size_t> Send(size_t n);
  size_t Batch() const { return batch_; }
  uint64_t Sent() const { return sent_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  int fd_;
  size_t len_;
  size_t batch_;
  sockaddr_in dst_{};
  bool has_dst_;
  std::vector<uint8_t> buf_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  uint64_t sent_ = 0;
  uint64_t bytes_ = 0;
};

// Sends one control datagram; the socket's error text on failure.
base::Status SendTo(int fd, std::span<const uint8_t> b, const sockaddr_in* dst);

// Sleeps until `t` or the end of the context; false when the context ended.
bool SleepUntil(const base::Context& ctx, SteadyClock::time_point t);

}  // namespace tarnvelle::speedtest
