#include "speedtest/responder.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/text.h"
#include "logx/logx.h"

namespace tarnvelle::speedtest {
namespace {

using std::chrono::milliseconds;

// The loop's wait for a HELLO is ended by the wake event on a stop; the bound is only a backstop.
constexpr milliseconds kIdleWait{60000};
constexpr milliseconds kRecvSlack{5000};
constexpr milliseconds kMinPhase{100};
// The stream paces once per this many datagrams and sleeps only when this far ahead.
constexpr size_t kPaceEvery = 32;
constexpr auto kPaceSlack = std::chrono::milliseconds(1);

// Whether a hello waited in the socket longer than its client waits for the answer, as one that
// came during a test does. Its test would run for nobody, and hold off the hellos behind it.
// The kernel stamps arrivals by the wall clock: a step of it misjudges only the hellos that were
// waiting across the step.
bool Outwaited(const Datagram& d) {
  if (d.arrival_ns == 0) return false;
  const auto waited = static_cast<int64_t>(UnixNanos() - d.arrival_ns);
  return waited >= std::chrono::nanoseconds(AckWait).count();
}

}  // namespace

Server::Server(Options o) : o_(std::move(o)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() { Stop(); }

base::Status Server::Listen() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto fail = [&] {
    return base::Failf("speedtest: listen udp {}: {}", o_.Port, base::ErrnoText(errno));
  };
  if (!s) return fail();
  // The arrival interface of each datagram decides whether it may be answered.
  const int on = 1;
  if (::setsockopt(s.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail();
  // Its arrival time tells a hello that waited out a test from one its client still waits for;
  // without it every hello is answered.
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a{.sin_family = AF_INET,
                .sin_port = htons(static_cast<uint16_t>(o_.Port)),
                .sin_addr = {htonl(INADDR_ANY)}};
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail();
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  bound_port_ = ntohs(a.sin_port);
  sock_ = std::move(s);
  return base::Ok();
}

base::Status Server::Start(const base::Context& ctx) {
  if (!sock_) {
    if (auto st = Listen(); !st) return st;
  }
  ctx_ = ctx.WithCancel();
  // The end of the daemon's context wakes an idle loop at once.
  ctx_->OnDone([fd = wake_.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  task_ = std::thread([this, c = *ctx_] { Run(c); });
  return base::Ok();
}

void Server::Stop() {
  stopping_ = true;
  if (ctx_) ctx_->Cancel();
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (task_.joinable()) task_.join();
}

size_t Server::Tracked() const {
  std::lock_guard lock(mu_);
  return last_end_.size();
}

SteadyClock::time_point Server::now() const { return o_.Now ? o_.Now() : SteadyClock::now(); }

void Server::Run(const base::Context& ctx) {
  Receiver loop_rx(sock_.get(), wake_.get());
  Receiver test_rx(sock_.get(), wake_.get());
  while (!ctx.Done() && !stopping_) {
    auto n = loop_rx.Recv(ctx, SteadyClock::now() + kIdleWait);
    if (!n) {
      if (n.error().IsCancelled()) return;
      // A socket error other than the idle time-out is not retried at once, so it cannot spin.
      if (!n.error().IsDeadline()) ctx.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      const Datagram& d = loop_rx[i];
      auto m = Parse(d.bytes);
      if (!m || m->Type != MsgHello || Outwaited(d) ||
          !Admits(o_.Admit, sock_.get(), d.src, d.ifindex))
        continue;
      handleHello(ctx, *m, d.src, test_rx);
    }
  }
}

void Server::pruneLocked(SteadyClock::time_point now) {
  std::erase_if(last_end_, [&](const auto& e) { return now - e.second >= Cooldown; });
}

std::pair<uint8_t, std::string> Server::tryStart(const std::string& ip) {
  std::lock_guard lock(mu_);
  const auto t = now();
  pruneLocked(t);
  if (active_) return {RejectBusy, std::string(kBusyReason)};
  if (auto it = last_end_.find(ip); it != last_end_.end()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(t - it->second);
    return {RejectCooldown,
            fmt::format("cooldown: повторите через {}с", (Cooldown - elapsed).count())};
  }
  active_ = true;
  return {0, ""};
}

void Server::finish(const std::string& ip) {
  std::lock_guard lock(mu_);
  const auto t = now();
  active_ = false;
  pruneLocked(t);
  last_end_[ip] = t;
}

void Server::handleHello(const base::Context& ctx, const Message& hello, const sockaddr_in& src,
                         Receiver& rx) {
  const std::string ip = AddrText(src);
  if (auto [code, text] = tryStart(ip); code != 0) {
    (void)SendTo(sock_.get(), EncodeReject(hello.TestID, code, text), &src);
    return;
  }
  struct Finish {
    Server* s;
    const std::string& ip;
    ~Finish() { s->finish(ip); }
  } finish{this, ip};

  Normalized n{
      .duration = std::clamp(milliseconds(hello.DurationMs), kMinPhase, MaxDuration),
      .size = static_cast<size_t>(std::clamp<int>(hello.Size, MinSize, MaxSize)),
      .rate = hello.RateBps == 0 || hello.RateBps > MaxRateBps ? MaxRateBps : hello.RateBps,
      .direction =
          hello.Direction == 0 || hello.Direction > DirBoth ? uint8_t{DirTX} : hello.Direction,
  };
  const std::string who = AddrPortText(src);
  logx::Debugf("speedtest: start src=%s dir=%d size=%d dur=%s rate=%d", who, n.direction, n.size,
               base::FormatDuration(n.duration), n.rate);
  if (!SendTo(sock_.get(), EncodeAck(hello.TestID), &src)) return;
  if (n.direction == DirTX || n.direction == DirBoth) {
    const Report r = recvPhase(ctx, hello, n, rx);
    (void)SendTo(sock_.get(), EncodeReport(r), &src);
  }
  if (n.direction == DirRX || n.direction == DirBoth) {
    const uint64_t sent = streamPhase(ctx, hello.TestID, n, src);
    (void)SendTo(sock_.get(), EncodeStop(MsgStopBack, hello.TestID, sent), &src);
  }
  logx::Debugf("speedtest: done src=%s dir=%d", who, n.direction);
}

Report Server::recvPhase(const base::Context& ctx, const Message& hello, const Normalized& n,
                         Receiver& rx) {
  Report r{.TestID = hello.TestID};
  const auto deadline = SteadyClock::now() + n.duration + kRecvSlack;
  for (bool stop = false; !stop;) {
    auto got = rx.Recv(ctx, deadline);
    if (!got) break;
    const uint64_t t = UnixNanos();
    for (size_t i = 0; i < *got && !stop; ++i) {
      const Datagram& d = rx[i];
      auto m = Parse(d.bytes);
      if (!m || m->TestID != hello.TestID) continue;
      switch (m->Type) {
        case MsgHello:
          if (Admits(o_.Admit, sock_.get(), d.src, d.ifindex)) {
            (void)SendTo(sock_.get(), EncodeReject(hello.TestID, RejectBusy, kBusyReason), &d.src);
          }
          break;
        case MsgData:
          if (r.Received == 0) r.StartNs = t;
          r.EndNs = t;
          ++r.Received;
          r.Bytes += d.bytes.size();
          r.MaxSeq = std::max(r.MaxSeq, m->Seq);
          break;
        case MsgStop:
          stop = true;
          break;
        default:
          break;
      }
    }
    // Recv looks at the deadline and the stop only when the socket is empty: a source that keeps
    // it full must not hold the phase past either.
    if (SteadyClock::now() >= deadline || ctx.Done() || stopping_) break;
  }
  if (r.Received == 0) r.StartNs = r.EndNs = UnixNanos();
  return r;
}

uint64_t Server::streamPhase(const base::Context& ctx, uint64_t id, const Normalized& n,
                             const sockaddr_in& dst) {
  const auto start = SteadyClock::now();
  const auto end = start + n.duration;
  DataSender tx(sock_.get(), id, n.size, kPaceEvery, &dst);
  while (!ctx.Done() && !stopping_ && SteadyClock::now() < end) {
    if (!tx.Send(kPaceEvery)) break;
    const auto due =
        start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
                    static_cast<double>(tx.Bytes()) * 8 / static_cast<double>(n.rate)));
    // A rate far below one batch per phase would otherwise hold the responder for days.
    if (due - SteadyClock::now() > kPaceSlack) SleepUntil(ctx, std::min(due, end));
  }
  return tx.Sent();
}

namespace {
// The process's responder: the daemon's context ends its loop, and the process's end joins it.
std::unique_ptr<Server> g_default;
}  // namespace

void StartDefault(const base::Context& ctx, Admission admit) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto s = std::make_unique<Server>(Server::Options{.Port = Port, .Admit = std::move(admit)});
    if (auto st = s->Start(ctx); !st) {
      logx::Warnf("speedtest: ответчик не запущен: %v", st.error());
      return;
    }
    g_default = std::move(s);
    logx::Infof("speedtest: ответчик слушает udp/%d", Port);
  });
}

void StopDefault() {
  if (g_default) g_default->Stop();
}

}  // namespace tarnvelle::speedtest
