// ICMP echo over IPv4: building requests, recognising replies, running a series of echoes with a
// summary, and choosing the tunnel peer through which an address is reached.
//
// `Run` opens its own raw socket and draws its own identifier, so any number of runs may go on
// at once in different threads; it needs the privileges of the daemon (root). Every other
// function is pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataplane/datapath.h"

namespace tarnvelle::ping {

struct Result {
  std::string Target;  // what was asked for; callers may replace it by a node name
  std::string Addr;    // the IPv4 address pinged
  std::string Iface;   // the interface the caller named (a label only)
  std::string Via;     // the peer through which the address is reached (filled by callers)
  std::string Path;    // "direct" or "hub" (filled by callers)
  int Sent = 0;
  int Received = 0;
  int LossPct = 0;
  // Round-trip times in milliseconds with microsecond resolution; 0 when nothing came back.
  double Min = 0;
  double Avg = 0;
  double Max = 0;
  std::string Err;  // filled by callers

  // Keys "target", "addr", "iface", "via", "path", "sent", "received", "loss_pct", "rtt_min",
  // "rtt_avg", "rtt_max", "error".
  nlohmann::json ToMap() const;
};

// The RFC 1071 checksum of `b`, taken with the checksum field as it is in `b` (callers leave
// it 0 when computing). An odd last byte is the high byte of a final word.
uint16_t Checksum(std::span<const uint8_t> b);

// An echo request: type 8, code 0, checksum, identifier, sequence, then `payload`.
std::vector<uint8_t> IcmpEcho(uint16_t id, uint16_t seq, std::span<const uint8_t> payload = {});

struct ReplyKind {
  bool reply = false;        // an echo reply with the expected identifier and sequence
  bool unreachable = false;  // a destination-unreachable message about that echo request
};

// Classifies a received datagram, with or without its IPv4 header.
ReplyKind ParseReply(std::span<const uint8_t> b, uint16_t id, uint16_t seq);

// Fills Sent, Received, LossPct, Min, Avg and Max from the number of echoes sent and the
// round-trip times of the replies, in microseconds.
void Summarize(Result& r, int sent, std::span<const int64_t> rtts_us);

// Sends `count` echoes (4 when 0 or less) to `addr`, one at a time, each waiting up to `wait`
// seconds (1 when 0 or less) for its reply. The socket is not bound to `iface`: routing chooses
// the path and `iface` only labels the result. Fails only when the socket cannot be opened, or
// with the context's error when `ctx` ends first.
base::Result<Result> Run(std::string_view iface, std::string_view addr, int count, int wait,
                         const base::Context& ctx = base::Context::Background());

// As `Run`, but all `count` echoes go out before one wait of `wait` seconds for their replies: a
// measurement of a few echoes takes one round trip, and each receiver on the path wakes about
// once for the lot instead of once an echo.
base::Result<Result> RunTogether(std::string_view iface, std::string_view addr, int count, int wait,
                                 const base::Context& ctx = base::Context::Background());

// The tunnel peer through which `addr` is reached.
struct PeerPath {
  std::string Name;     // the peer's node name
  bool Direct = false;  // reached on a direct spoke-to-spoke path rather than through a hub
  bool Found = false;   // false when `addr` is no IP address or no allowed network holds it
};

// The peer whose allowed network holding `addr` has the longest prefix; the earlier peer wins a
// tie. Allowed entries that are not in CIDR notation are skipped.
PeerPath PathFor(std::span<const dataplane::PeerSpec> peers, std::string_view addr);

}  // namespace tarnvelle::ping
