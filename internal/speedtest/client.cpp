#include "speedtest/client.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "logx/logx.h"
#include "speedtest/io.h"

namespace tarnvelle::speedtest {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultDuration{5000};
constexpr milliseconds kMinDuration{100};
constexpr int kDefaultSize = 1300;
constexpr int kRecvBufferBytes = 8 << 20;
constexpr milliseconds kReportTry{300};
constexpr milliseconds kReportSlack{8000};
constexpr milliseconds kRecvSlack{5000};
constexpr milliseconds kIOSlack{15000};
// Unpaced sends go out this many per system call.
constexpr size_t kUnpacedBatch = 32;

// 8 random bytes read as a big-endian number; the clock when the random source fails.
uint64_t randomID() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) return UnixNanos();
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The span between two Unix-nanosecond times, in seconds; 0 or less when they are not in order.
double span(uint64_t from, uint64_t to) {
  return static_cast<double>(static_cast<int64_t>(to - from)) / 1e9;
}

void rates(FlowResult& f, uint64_t bytes, double span_s) {
  f.DurationS = span_s;
  if (span_s > 0) {
    f.Mbps = static_cast<double>(bytes) * 8 / span_s / 1e6;
    f.PktPerSec = static_cast<double>(f.Packets) / span_s;
  }
}

// Tunnel throughput between two readings of one counter; 0 unless both were read and the
// counter did not go backwards.
double wireMbps(const WireReading& before, const WireReading& after, bool tx, double span_s) {
  if (!before.Ok || !after.Ok || span_s <= 0) return 0;
  const uint64_t a = tx ? before.Tx : before.Rx;
  const uint64_t b = tx ? after.Tx : after.Rx;
  if (b < a) return 0;
  return static_cast<double>(b - a) * 8 / span_s / 1e6;
}

class Test {
 public:
  Test(const base::Context& ctx, const Options& o, int fd, uint64_t id)
      : ctx_(ctx), o_(o), fd_(fd), id_(id), rx_(fd) {}

  base::Status WaitAck() {
    const auto deadline = SteadyClock::now() + AckWait;
    for (;;) {
      auto d = Next(deadline);
      if (!d) {
        if (ctx_.Done()) return base::Fail(ctx_.Err());
        return base::Failf("speedtest: нет ответа (порт {} открыт на цели?): {}", o_.Port,
                           d.error().text());
      }
      auto m = Parse((*d)->bytes);
      if (!m || m->TestID != id_) continue;
      if (m->Type == MsgAck) return base::Ok();
      if (m->Type == MsgReject) return base::Failf("speedtest: отклонён: {}", m->Reason);
    }
  }

  base::Result<FlowResult> RunTx() {
    const WireReading w0 = o_.Wire ? o_.Wire() : WireReading{};
    const auto start = SteadyClock::now();
    const auto end = start + o_.Duration;
    const size_t batch = o_.RateBps == 0 ? kUnpacedBatch : 1;
    DataSender tx(fd_, id_, static_cast<size_t>(o_.Size), batch, nullptr);
    for (;;) {
      if (ctx_.Done()) return base::Fail(ctx_.Err());
      if (SteadyClock::now() >= end) break;
      auto n = tx.Send(batch);
      if (!n) return base::Failf("speedtest: отправка: {}", n.error().text());
      if (o_.RateBps != 0) {
        const auto due =
            start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
                        static_cast<double>(tx.Bytes()) * 8 / static_cast<double>(o_.RateBps)));
        SleepUntil(ctx_, std::min(due, end));
      }
    }
    if (auto st = SendTo(fd_, EncodeStop(MsgStop, id_, tx.Sent()), nullptr); !st) {
      return base::Failf("speedtest: stop: {}", st.error().text());
    }
    auto report = WaitReport(tx.Sent());
    if (!report) return base::Fail(report.error());
    FlowResult f;
    double span_s = span(report->StartNs, report->EndNs);
    if (span_s <= 0) span_s = seconds(SteadyClock::now() - start);
    f.Packets = report->Packets;
    rates(f, report->Bytes, span_s);
    if (tx.Sent() > f.Packets) {
      f.LossPct =
          100.0 * static_cast<double>(tx.Sent() - f.Packets) / static_cast<double>(tx.Sent());
    }
    if (o_.Wire) f.WireMbps = wireMbps(w0, o_.Wire(), true, span_s);
    return f;
  }

  base::Result<FlowResult> RunRx() {
    const WireReading w0 = o_.Wire ? o_.Wire() : WireReading{};
    const auto deadline = SteadyClock::now() + o_.Duration + kRecvSlack;
    uint64_t first = 0, last = 0, count = 0, bytes = 0, max_seq = 0;
    for (;;) {
      auto d = Next(deadline);
      if (!d) {
        if (ctx_.Done()) return base::Fail(ctx_.Err());
        return base::Failf("speedtest: приём: {}", d.error().text());
      }
      auto m = Parse((*d)->bytes);
      if (!m || m->TestID != id_) continue;
      if (m->Type == MsgData) {
        if (first == 0) first = read_ns_;
        last = read_ns_;
        ++count;
        bytes += (*d)->bytes.size();
        max_seq = std::max(max_seq, m->Seq);
      } else if (m->Type == MsgStopBack) {
        FlowResult f;
        double span_s = span(first, last);
        if (span_s <= 0) span_s = std::chrono::duration<double>(o_.Duration).count();
        f.Packets = count;
        rates(f, bytes, span_s);
        if (m->Sent > 0 && m->Sent >= count) {
          f.LossPct = 100.0 * static_cast<double>(m->Sent - count) / static_cast<double>(m->Sent);
        } else if (max_seq > 0 && max_seq >= count) {
          f.LossPct = 100.0 * static_cast<double>(max_seq - count) / static_cast<double>(max_seq);
        }
        if (o_.Wire) f.WireMbps = wireMbps(w0, o_.Wire(), false, span_s);
        return f;
      }
    }
  }

 private:
  // Sends the stop again about every 300 ms until the report comes or the wait runs out.
  base::Result<Message> WaitReport(uint64_t sent) {
    const auto end = SteadyClock::now() + o_.Duration + kReportSlack;
    const auto stop = EncodeStop(MsgStop, id_, sent);
    for (;;) {
      if (ctx_.Done()) return base::Fail(ctx_.Err());
      if (SteadyClock::now() >= end) return base::Fail("speedtest: нет REPORT (STOP потерян?)");
      if (auto st = SendTo(fd_, stop, nullptr); !st) {
        return base::Failf("speedtest: stop: {}", st.error().text());
      }
      for (const auto again = SteadyClock::now() + kReportTry;;) {
        auto d = Next(again);
        if (!d) {
          if (ctx_.Done()) return base::Fail(ctx_.Err());
          if (d.error().IsDeadline()) break;
          return base::Failf("speedtest: нет REPORT: {}", d.error().text());
        }
        auto m = Parse((*d)->bytes);
        if (m && m->TestID == id_ && m->Type == MsgReport) return *m;
      }
    }
  }

  // The socket's datagrams one at a time. A read takes all that are waiting, and those after
  // the one a phase ends on (the responder's first burst follows its ack or report at once)
  // belong to the next phase.
  base::Result<const Datagram*> Next(SteadyClock::time_point deadline) {
    if (next_ == got_) {
      auto n = rx_.Recv(ctx_, deadline);
      if (!n) return base::Fail(n.error());
      got_ = *n;
      next_ = 0;
      read_ns_ = UnixNanos();
    }
    return &rx_[next_++];
  }

  const base::Context& ctx_;
  const Options& o_;
  int fd_;
  uint64_t id_;
  Receiver rx_;
  size_t next_ = 0, got_ = 0;  // the datagrams of the last read not yet taken: [next_, got_)
  uint64_t read_ns_ = 0;       // when the last read took them
};

}  // namespace

nlohmann::json FlowResult::ToMap() const {
  return {{"mbps", Mbps},        {"wire_mbps", WireMbps},    {"packets", Packets},
          {"loss_pct", LossPct}, {"pkt_per_sec", PktPerSec}, {"duration_s", DurationS}};
}

nlohmann::json Result::ToMap() const {
  nlohmann::json m = {
      {"target", Target},
      {"addr", Addr},
      {"iface", Iface},
      {"via", Via},
      {"path", Path},
      {"kind", Kind},
      {"direction", Direction},
      {"size", Size},
      {"duration_s", DurationS},
      {"capacity_bps", CapacityBps},
      {"rtt_before_ms", RTTBeforeMs},
      {"rtt_after_ms", RTTAfterMs},
      {"error", Error},
  };
  if (Tx) m["tx"] = Tx->ToMap();
  if (Rx) m["rx"] = Rx->ToMap();
  return m;
}

base::Result<std::pair<Options, uint8_t>> Normalize(Options o) {
  if (o.Duration <= milliseconds::zero()) o.Duration = kDefaultDuration;
  o.Duration = std::clamp(o.Duration, kMinDuration, MaxDuration);
  if (o.Size <= 0) o.Size = kDefaultSize;
  o.Size = std::clamp(o.Size, MinSize, MaxSize);
  if (o.RateBps > MaxRateBps) o.RateBps = MaxRateBps;
  if (o.Port == 0) o.Port = Port;
  if (o.Direction.empty()) o.Direction = "both";
  uint8_t dir = 0;
  if (o.Direction == "tx") {
    dir = DirTX;
  } else if (o.Direction == "rx") {
    dir = DirRX;
  } else if (o.Direction == "both") {
    dir = DirBoth;
  } else {
    return base::Failf("speedtest: направление {} (tx|rx|both)", base::Quote(o.Direction));
  }
  return std::pair{std::move(o), dir};
}

base::Result<Result> Run(const base::Context& ctx, Options opts) {
  auto norm = Normalize(std::move(opts));
  if (!norm) return base::Fail(norm.error());
  const Options& o = norm->first;
  const uint8_t dir = norm->second;

  sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(o.Port))};
  in6_addr v6{};
  const bool v4 = ::inet_pton(AF_INET, o.Addr.c_str(), &dst.sin_addr) == 1;
  if (!v4 && ::inet_pton(AF_INET6, o.Addr.c_str(), &v6) != 1) {
    return base::Failf("speedtest: неверный адрес {}", base::Quote(o.Addr));
  }
  const uint64_t id = randomID();

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return base::Failf("speedtest: dial {}: {}", o.Addr, base::ErrnoText(errno));
  // The socket is IPv4 only: an IPv6 address cannot be reached through it.
  if (!v4) {
    return base::Failf("speedtest: dial {}: {}", o.Addr, base::ErrnoText(EAFNOSUPPORT));
  }
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0) {
    return base::Failf("speedtest: dial {}: {}", o.Addr, base::ErrnoText(errno));
  }
  // The responder's burst must not be lost in the socket before it is counted: as root the
  // system's cap on receive buffers does not apply.
  const int want = kRecvBufferBytes;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0 &&
      ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
    logx::Warnf("speedtest: rcvbuf: %v", base::ErrnoText(errno));
  }
  const auto io_limit =
      std::chrono::duration_cast<std::chrono::microseconds>(2 * o.Duration + kIOSlack);
  timeval tv{.tv_sec = static_cast<time_t>(io_limit.count() / 1000000),
             .tv_usec = static_cast<suseconds_t>(io_limit.count() % 1000000)};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const Hello hello{.TestID = id,
                    .DurationMs = static_cast<uint32_t>(o.Duration.count()),
                    .Size = static_cast<uint16_t>(o.Size),
                    .RateBps = static_cast<uint32_t>(o.RateBps),
                    .Direction = dir};
  if (auto st = SendTo(sock.get(), EncodeHello(hello), nullptr); !st) {
    return base::Failf("speedtest: hello: {}", st.error().text());
  }
  Test test(ctx, o, sock.get(), id);
  if (auto st = test.WaitAck(); !st) return base::Fail(st.error());

  Result r{.Addr = o.Addr,
           .Direction = o.Direction,
           .Size = o.Size,
           .DurationS = std::chrono::duration<double>(o.Duration).count()};
  if (dir == DirTX || dir == DirBoth) {
    auto f = test.RunTx();
    if (!f) return base::Fail(f.error());
    r.Tx = *f;
    r.CapacityBps = f->Mbps * 1e6;
  }
  if (dir == DirRX || dir == DirBoth) {
    auto f = test.RunRx();
    if (!f) return base::Fail(f.error());
    r.Rx = *f;
    r.CapacityBps = std::max(r.CapacityBps, f->Mbps * 1e6);
  }
  return r;
}

}  // namespace tarnvelle::speedtest
