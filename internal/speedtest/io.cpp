/*
 * Moves UDP datagrams in batches and turns socket, deadline and context outcomes into error
 * values. A Receiver is given its socket once; each Recv refills the same slots, so spans taken
 * from an earlier batch show new data after the next call. A DataSender lays out its buffers once
 * and rewrites just the number and time on each Send, while control messages go out singly through
 * SendTo. Waits are measured on the steady clock, whereas the times carried by datagrams are
 * wall-clock.
 */
#include "speedtest/io.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/text.h"

namespace tarnvelle::speedtest {

uint64_t UnixNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep. The source is
  // left at -1, so one owner closes it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string AddrText(const sockaddr_in& a) {
  // Zero-filled, so a failed conversion yields an empty string.
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

std::string AddrPortText(const sockaddr_in& a) {
  return AddrText(a) + ":" + std::to_string(ntohs(a.sin_port));
}

base::Error IOTimeout() { return base::Error("i/o timeout", base::ErrorKind::kDeadline); }

Receiver::Receiver(int fd, int wake) : fd_(fd), wake_(wake), buf_(kBatch * RecvBufferLen) {
  for (size_t i = 0; i < kBatch; ++i) {
    // Slot i starts at i * RecvBufferLen for good; buf_ must not be resized, as these pointers
    // lead into it.
    iov_[i] = {buf_.data() + i * RecvBufferLen, RecvBufferLen};
  }
}

base::Result<size_t> Receiver::Recv(const base::Context& ctx, SteadyClock::time_point deadline) {
  for (;;) {
    // The kernel overwrites the name and control lengths with what it filled in, so the headers
    // are rebuilt before every read.
    for (size_t i = 0; i < kBatch; ++i) {
      msgs_[i].msg_hdr = msghdr{.msg_name = &names_[i],
                                .msg_namelen = sizeof(sockaddr_in),
                                .msg_iov = &iov_[i],
                                .msg_iovlen = 1,
                                .msg_control = ctrl_[i].data(),
                                .msg_controllen = ctrl_[i].size(),
                                .msg_flags = 0};
      msgs_[i].msg_len = 0;
    }
    // Reading comes before the context and deadline checks: datagrams already queued are delivered
    // even when the deadline has passed, and a past deadline makes this a plain poll of the queue.
    const int n = ::recvmmsg(fd_, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        Datagram& d = got_[i];
        d.bytes = {buf_.data() + i * RecvBufferLen, msgs_[i].msg_len};
        d.src = names_[i];
        d.ifindex = 0;
        d.arrival_ns = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs_[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&msgs_[i].msg_hdr, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out because control data need not be aligned for the struct.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.ifindex = info.ipi_ifindex;
          }
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            d.arrival_ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u +
                           static_cast<uint64_t>(ts.tv_nsec);
          }
        }
      }
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail(base::ErrnoText(errno));
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    const auto now = SteadyClock::now();
    if (now >= deadline) return base::Fail(IOTimeout());
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (wake_ < 0) left = std::min(left, std::chrono::milliseconds(50));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int rc = ::poll(p, wake_ < 0 ? 1 : 2, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return base::Fail(base::ErrnoText(errno));
    // The socket's own poll events are not examined; the next pass reads it and meets either data
    // or its pending error.
    if (wake_ >= 0 && (p[1].revents & POLLIN) != 0) {
      return base::Fail(ctx.Done() ? ctx.Err()
                                   : base::Error("context canceled", base::ErrorKind::kCancelled));
    }
  }
}

DataSender::DataSender(int fd, uint64_t test_id, size_t len, size_t batch, const sockaddr_in* dst)
    : fd_(fd),
      len_(std::max(len, DataHdrLen)),
      batch_(std::max<size_t>(batch, 1)),
      has_dst_(dst != nullptr),
      buf_(batch_ * len_, 0),
      msgs_(batch_),
      iov_(batch_) {
  if (dst != nullptr) dst_ = *dst;
  // The test id and fixed header fields are written once here. len_ is at least DataHdrLen, so the
  // header fits every slot.
  for (size_t i = 0; i < batch_; ++i) {
    std::span<uint8_t> b(buf_.data() + i * len_, len_);
    PutDataHeader(b, test_id);
    iov_[i] = {b.data(), len_};
  }
}

base::Result<size_t> DataSender::Send(size_t n) {
  n = std::min(n, batch_);
  const uint64_t ts = UnixNanos();
  for (size_t i = 0; i < n; ++i) {
    // Numbers continue from what really went out: with sent_ at 16, the batch starts at 17. The
    // whole batch shares one timestamp.
    PutDataSeq(std::span<uint8_t>(buf_.data() + i * len_, len_), sent_ + i + 1, ts);
    msgs_[i].msg_hdr = msghdr{.msg_name = has_dst_ ? &dst_ : nullptr,
                              .msg_namelen = has_dst_ ? static_cast<socklen_t>(sizeof dst_) : 0,
                              .msg_iov = &iov_[i],
                              .msg_iovlen = 1};
    msgs_[i].msg_len = 0;
  }
  size_t done = 0;
  while (done < n) {
    const int rc = ::sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(n - done), 0);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // A failure after some datagrams went out is reported as a short count; if it persists, the
      // next call returns it.
      if (done > 0) break;
      return base::Fail(base::ErrnoText(errno));
    }
    done += static_cast<size_t>(rc);
  }
  // Only datagrams sent advance the count. If 5 of 8 leave after 16, sent_ is 21 and the next call
  // reuses number 22, leaving no false gap that would look like loss.
  sent_ += done;
  bytes_ += done * len_;
  return done;
}

base::Status SendTo(int fd, std::span<const uint8_t> b, const sockaddr_in* dst) {
  const ssize_t rc = dst != nullptr ? ::sendto(fd, b.data(), b.size(), 0,
                                               reinterpret_cast<const sockaddr*>(dst), sizeof *dst)
                                    : ::send(fd, b.data(), b.size(), 0);
  if (rc < 0) return base::Fail(base::ErrnoText(errno));
  return base::Ok();
}

bool SleepUntil(const base::Context& ctx, SteadyClock::time_point t) {
  const auto left = t - SteadyClock::now();
  // A time already past does not sleep, but still reports an ended context.
  if (left <= SteadyClock::duration::zero()) return !ctx.Done();
  // Short pacing gaps sleep plainly; the context is looked at again right after.
  if (left < std::chrono::milliseconds(5)) {
    std::this_thread::sleep_until(t);
    return !ctx.Done();
  }
  return ctx.WaitFor(left);
}

}  // namespace tarnvelle::speedtest
