#include "ping/ping.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace tarnvelle::ping {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPayloadLen = 48;
constexpr size_t kReadBuffer = 256;
constexpr auto kWriteTimeout = std::chrono::seconds(2);
// How often a wait for a reply looks at the caller's context.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;

// Closes the socket on every path out of Run.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The IPv4 address of `addr`: a literal, or the first IPv4 address a name resolves to.
base::Result<in_addr> Resolve(std::string_view addr) {
  const std::string host(addr);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Failf("lookup {}: {}", host, gai_strerror(rc));
  }
  a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return a;
}

base::Result<int> OpenSocket(in_addr dst) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = dst;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Failf("connect: {}", std::strerror(err));
  }
  timeval tv{};
  tv.tv_sec = std::chrono::seconds(kWriteTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

uint16_t RandomId() {
  uint16_t id = 0;
  while (::getrandom(&id, sizeof id, 0) != sizeof id) {
    // Only an interrupted call returns short for two bytes; try again.
  }
  return id;
}

// Whether the ICMP message `b` (at least 8 bytes) carries the echo identifier and sequence.
bool IsEcho(std::span<const uint8_t> b, uint16_t id, uint16_t seq) {
  return uint16_t(b[4] << 8 | b[5]) == id && uint16_t(b[6] << 8 | b[7]) == seq;
}

// An IPv4 (4 bytes) or IPv6 (16 bytes) address. The families never match each other.
struct Ip {
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton stops there
  const std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
  } else {
    return std::nullopt;
  }
  return ip;
}

// "address/length"; host bits below the length may be set.
struct Cidr {
  Ip net;
  int bits = 0;
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip || bits > static_cast<int>(ip->len * 8)) return std::nullopt;
  return Cidr{*ip, bits};
}

bool Contains(const Cidr& c, const Ip& ip) {
  if (c.net.len != ip.len) return false;
  for (int i = 0; i < c.bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((c.net.bytes[i / 8] & mask) != (ip.bytes[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

PeerPath PathFor(std::span<const dataplane::PeerSpec> peers, std::string_view addr) {
  const auto ip = ParseIp(addr);
  PeerPath best;
  if (!ip) return best;
  int best_bits = -1;
  for (const auto& peer : peers) {
    for (const auto& entry : peer.AllowedIPs) {
      const auto cidr = ParseCidr(entry);
      if (!cidr) continue;
      if (!Contains(*cidr, *ip) || cidr->bits <= best_bits) continue;
      best_bits = cidr->bits;
      best = PeerPath{peer.Name, peer.Direct, true};
    }
  }
  return best;
}

nlohmann::json Result::ToMap() const {
  return nlohmann::json{
      {"target", Target}, {"addr", Addr},   {"iface", Iface},       {"via", Via},
      {"path", Path},     {"sent", Sent},   {"received", Received}, {"loss_pct", LossPct},
      {"rtt_min", Min},   {"rtt_avg", Avg}, {"rtt_max", Max},       {"error", Err},
  };
}

uint16_t Checksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> IcmpEcho(uint16_t id, uint16_t seq, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(8 + payload.size());
  p[0] = kEchoRequest;
  p[1] = 0;
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = static_cast<uint8_t>(seq >> 8);
  p[7] = static_cast<uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 8);
  const uint16_t sum = Checksum(p);
  p[2] = static_cast<uint8_t>(sum >> 8);
  p[3] = static_cast<uint8_t>(sum);
  return p;
}

ReplyKind ParseReply(std::span<const uint8_t> b, uint16_t id, uint16_t seq) {
  if (b.size() >= 20 && (b[0] >> 4) == 4) {
    const size_t header = size_t(b[0] & 0x0F) * 4;
    if (header >= 20 && header <= b.size()) b = b.subspan(header);
  }
  ReplyKind k;
  if (b.size() < 8) return k;
  k.reply = b[0] == kEchoReply && IsEcho(b, id, seq);
  // The socket takes every error the target sends, about any traffic of this host: only one
  // about this echo ends its wait. It carries the echo's IPv4 header and first 8 bytes.
  if (b[0] == kDestUnreachable) {
    const auto orig = b.subspan(8);
    if (orig.size() >= 20 && (orig[0] >> 4) == 4 && orig[9] == IPPROTO_ICMP) {
      const size_t header = size_t(orig[0] & 0x0F) * 4;
      k.unreachable = header >= 20 && orig.size() >= header + 8 && orig[header] == kEchoRequest &&
                      IsEcho(orig.subspan(header), id, seq);
    }
  }
  return k;
}

void Summarize(Result& r, int sent, std::span<const int64_t> rtts_us) {
  r.Sent = sent;
  r.Received = static_cast<int>(rtts_us.size());
  r.LossPct = sent > 0 ? static_cast<int>(double(sent - r.Received) / sent * 100 + 0.5) : 0;
  r.Min = r.Avg = r.Max = 0;
  if (rtts_us.empty()) return;
  const auto [lo, hi] = std::minmax_element(rtts_us.begin(), rtts_us.end());
  // Summed in whole microseconds: milliseconds added as fractions can round the mean of equal
  // round trips past their maximum.
  int64_t sum = 0;
  for (int64_t us : rtts_us) sum += us;
  r.Min = double(*lo) / 1000;
  r.Max = double(*hi) / 1000;
  r.Avg = double(sum) / r.Received / 1000;
}

namespace {

// Waits until `deadline` for the replies to the echoes `sent` (sequence first + i sent at
// sent[i]; the time point's maximum for one never sent), all at once. The round-trip times in
// microseconds of those answered; an unreachable message about an echo settles it as lost, and a
// failed read ends the wait as a time-out does.
std::vector<int64_t> AwaitReplies(int fd, uint16_t id, int first,
                                  const std::vector<SteadyClock::time_point>& sent,
                                  SteadyClock::time_point deadline, const base::Context& ctx) {
  std::vector<int64_t> rtts;
  std::vector<bool> settled(sent.size(), false);
  size_t open = sent.size();
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != SteadyClock::time_point::max()) continue;
    settled[i] = true;
    --open;
  }
  uint8_t buf[kReadBuffer];
  while (open > 0) {
    const auto now = SteadyClock::now();
    if (now >= deadline || ctx.Done()) break;
    const auto slice = std::min<SteadyClock::duration>(deadline - now, kCancelCheck);
    pollfd p{fd, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // a failed read ends the wait, as a time-out does
    }
    const std::span<const uint8_t> b(buf, static_cast<size_t>(n));
    for (size_t i = 0; i < sent.size(); ++i) {
      if (settled[i]) continue;
      const auto kind = ParseReply(b, id, static_cast<uint16_t>(first + static_cast<int>(i)));
      if (!kind.reply && !kind.unreachable) continue;
      settled[i] = true;
      --open;
      if (kind.reply) {
        rtts.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - sent[i])
                .count());
      }
      break;
    }
  }
  return rtts;
}

// `Run` and `RunTogether`: one echo at a time, or all of them before the first wait.
base::Result<Result> Series(std::string_view iface, std::string_view addr, int count, int wait,
                            const base::Context& ctx, bool together) {
  auto dst = Resolve(addr);
  if (!dst) return base::Fail(dst.error().Wrap(fmt::format("ping {}: raw icmp", addr)));
  auto fd_or = OpenSocket(*dst);
  if (!fd_or) return base::Fail(fd_or.error().Wrap(fmt::format("ping {}: raw icmp", addr)));
  const Fd fd(*fd_or);

  if (count <= 0) count = 4;
  if (wait <= 0) wait = 1;
  const uint16_t id = RandomId();
  const std::vector<uint8_t> zeros(kPayloadLen);
  std::vector<int64_t> rtts;
  // A count near INT32_MAX ends with its context long before; reserving for it would not.
  rtts.reserve(static_cast<size_t>(std::min(count, 1024)));

  const auto send = [&](int seq) {
    const auto packet = IcmpEcho(id, static_cast<uint16_t>(seq), zeros);
    // An echo that could not be sent counts as lost.
    return ::send(fd.get(), packet.data(), packet.size(), 0) >= 0 ? SteadyClock::now()
                                                                  : SteadyClock::time_point::max();
  };
  if (together) {
    // Sequence numbers past 65535 would wrap onto earlier ones.
    count = std::min(count, 0xFFFF);
    std::vector<SteadyClock::time_point> sent;
    sent.reserve(static_cast<size_t>(count));
    for (int seq = 1; seq <= count; ++seq) sent.push_back(send(seq));
    rtts =
        AwaitReplies(fd.get(), id, 1, sent, SteadyClock::now() + std::chrono::seconds(wait), ctx);
  }
  for (int seq = 1; !together && seq <= count; ++seq) {
    if (ctx.Done()) return base::Fail(ctx.Err().Wrap(fmt::format("ping {}", addr)));
    const auto at = send(seq);
    // Lost already: there is no reply to wait for, and no time to count the wait from.
    if (at == SteadyClock::time_point::max()) continue;
    for (int64_t rtt : AwaitReplies(fd.get(), id, seq, {at}, at + std::chrono::seconds(wait), ctx))
      rtts.push_back(rtt);
  }
  if (ctx.Done()) return base::Fail(ctx.Err().Wrap(fmt::format("ping {}", addr)));

  Result r;
  r.Target = std::string(addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &*dst, text, sizeof text);
  r.Addr = text;
  r.Iface = std::string(iface);
  Summarize(r, count, rtts);
  return r;
}

}  // namespace

base::Result<Result> Run(std::string_view iface, std::string_view addr, int count, int wait,
                         const base::Context& ctx) {
  return Series(iface, addr, count, wait, ctx, false);
}

base::Result<Result> RunTogether(std::string_view iface, std::string_view addr, int count, int wait,
                                 const base::Context& ctx) {
  return Series(iface, addr, count, wait, ctx, true);
}

}  // namespace tarnvelle::ping
