// UDP endpoints and sockets of the sessions, the stop signal their readers wait on, and the
// bounded queue that carries received datagrams from a client session's readers to its receive
// loop.
//
// Endpoints are parsed once, when a configuration or a handshake sets them; the packet path only
// copies them. Sockets are dual-stack ([::] with IPv4-mapped addresses) where the host has IPv6,
// plain IPv4 otherwise.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::userspace {

// A UDP peer address; IPv4 is held IPv4-mapped.
struct Endpoint {
  sockaddr_in6 sa{};

  bool Valid() const { return sa.sin6_family == AF_INET6; }
  // "a.b.c.d:port" or "[v6]:port"; empty for an invalid endpoint.
  std::string Text() const;
  bool operator==(const Endpoint& o) const;

  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);
  // A numeric "host:port" (IPv6 in brackets); a host name is resolved, the first address wins.
  static base::Result<Endpoint> Resolve(std::string_view host_port);
};

// A descriptor that becomes readable once `Signal` is called and stays so until `Clear`.
class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int Fd() const { return fd_; }
  void Signal();
  // Makes the descriptor unreadable again until the next Signal.
  void Clear();

 private:
  int fd_ = -1;
};

class UdpSocket {
 public:
  // Bound to every local address at `port` (0: an ephemeral one).
  static base::Result<UdpSocket> Listen(uint16_t port);
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;

  int Fd() const { return fd_; }
  uint16_t LocalPort() const;
  std::string LocalAddr() const;
  base::Status SendTo(const Endpoint& to, wg::Bytes data) const;
  // `data` as datagrams of `seg` bytes (the last may be shorter) in one UDP GSO call; false when
  // the host refuses it, and then for good on this socket.
  bool SendSegments(const Endpoint& to, wg::Bytes data, size_t seg) const;
  void Close();
  // Binds the socket to `port` in place: the descriptor stays the same number, so every task
  // that holds it sends and receives on the new port from then on, and the old port is free.
  base::Status Rebind(uint16_t port);

 private:
  int fd_ = -1;
  int family_ = AF_INET6;
  mutable std::atomic<bool> no_gso_{false};
};

// Up to kBatch reads with one recvmmsg call into buffers owned by the batch. Sockets receive
// with UDP GRO, so one read may hold several datagrams of one sender, each `Segment` bytes long
// (the last may be shorter); ForEach hands them over one by one.
class RecvBatch {
 public:
  static constexpr int kBatch = 32;
  RecvBatch();
  // Reads what is waiting without blocking; returns the number of reads (0 when none).
  int Recv(int fd);
  // The number of reads of the last Recv.
  int Count() const { return count_; }
  Endpoint Source(int i) const;
  size_t Datagrams(int i) const {
    const size_t seg = Segment(i);
    return seg == 0 ? 1 : (msgs_[i].msg_len + seg - 1) / seg;
  }
  // Every datagram of read `i`, cut to at most `max` bytes.
  template <typename F>
  void ForEach(int i, size_t max, F&& fn) {
    const size_t len = msgs_[i].msg_len;
    const size_t seg = Segment(i) ? Segment(i) : len;
    for (size_t off = 0; off < len; off += seg) {
      fn(std::span<uint8_t>(bufs_[i].data() + off, std::min({seg, len - off, max})));
    }
  }

 private:
  size_t Segment(int i) const;

  std::vector<std::vector<uint8_t>> bufs_;
  int count_ = 0;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<sockaddr_in6, kBatch> addrs_{};
  std::array<std::array<char, 64>, kBatch> control_{};
};

// The bounded many-producer, one-consumer queue of received datagrams. Slots are allocated once;
// a datagram longer than a slot is cut to the slot's length.
class InboundQueue {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kSlotSize = 2048;

  struct Item {
    std::array<uint8_t, kSlotSize> buf;
    size_t len = 0;
    Endpoint src;
    bool from_hub = false;
  };

  InboundQueue();
  // False (nothing stored) when all slots are taken.
  bool Push(wg::Bytes data, const Endpoint& src, bool from_hub);
  // Waits for an item, calling `idle` (without the lock) before it has to wait; nullptr once
  // Stop was called. The item stays valid until the next Pop.
  Item* Pop(const std::function<void()>& idle = {});
  // The same for up to out.size() items at once, in queue order: waits for the first, then lends
  // every queued one that fits. Returns how many (0 once Stop was called); they stay valid until
  // the next Pop or PopBatch.
  size_t PopBatch(std::span<Item*> out, const std::function<void()>& idle = {});
  // Runs `handle` on the calling reader instead of queueing when the queue is empty and the
  // consumer idle: the datagram is then next in line anyway, and skipping the hand-over spares a
  // sparse packet (a ping) a task switch. Exclusive with the consumer's own handling and with
  // its idle callback; false when the datagram must be queued.
  bool HandleIfIdle(const std::function<void()>& handle);
  void Stop();
  size_t Size();

 private:
  std::mutex mu_;  // guards head_, count_, stopped_ and the slots' contents between the ends
  std::condition_variable cv_;
  std::vector<Item> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t lent_ = 0;      // the slots from the head on that are lent to the consumer
  bool inline_ = false;  // a reader is handling a datagram itself
  bool idling_ = false;  // the consumer waits to call, or calls, its idle callback
  bool stopped_ = false;
};

}  // namespace tarnvelle::userspace
