// The speed-test client: one test of one or two measuring phases over a single UDP flow towards a
// responder inside the overlay, returning throughput, loss and packet rate per direction.
// Throughput is counted in datagram bytes and, when the caller supplies the tunnel's byte
// counters of the peer carrying the test, also on the wire.
//
// `Run` runs on the caller's task and shares nothing; any number may run at once. It blocks for
// up to twice the phase length plus a few seconds of waits, and returns the context's own error
// when the context ends first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "speedtest/wire.h"

namespace tarnvelle::speedtest {

// The tunnel's byte counters of the peer through which the test runs; Ok false when they cannot
// be read.
struct WireReading {
  uint64_t Rx = 0;
  uint64_t Tx = 0;
  bool Ok = false;
};
using WireFunc = std::function<WireReading()>;

struct Options {
  std::string Addr;  // IPv4 address literal of the responder
  // Length of each phase: 0 or less means 5 s; then at most MaxDuration, at least 100 ms.
  std::chrono::milliseconds Duration{0};
  int Size = 0;           // data datagram length: 0 or less means 1300; then 64..1400
  std::string Direction;  // "tx", "rx" or "both"; empty means "both"
  uint64_t RateBps = 0;   // pacing rate, 0 = unpaced; above MaxRateBps: MaxRateBps
  WireFunc Wire;          // optional
  int Port = 0;           // responder port; 0 means Port (51999)
};

// One direction of a test.
struct FlowResult {
  double Mbps = 0;       // counted bytes x 8 / span / 10^6
  double WireMbps = 0;   // tunnel bytes x 8 / span / 10^6; 0 when the counters are unavailable
  uint64_t Packets = 0;  // data datagrams received by the measuring side
  double LossPct = 0;
  double PktPerSec = 0;
  double DurationS = 0;  // the span

  nlohmann::json ToMap() const;
};

struct Result {
  std::string Target;  // filled by the caller: the name asked for
  std::string Addr;
  std::string Iface;  // filled by the caller
  std::string Via;    // filled by the caller
  std::string Path;   // filled by the caller
  std::string Kind;   // filled by the caller
  std::string Direction;
  int Size = 0;
  double DurationS = 0;  // one phase, not both
  std::optional<FlowResult> Tx;
  std::optional<FlowResult> Rx;
  double RTTBeforeMs = 0;  // filled by the caller
  double RTTAfterMs = 0;   // filled by the caller
  double CapacityBps = 0;  // the higher Mbps of the directions measured, in bit/s
  std::string Error;       // always empty

  // The speed-test answer of the local method: "target", "addr", "iface", "via", "path", "kind",
  // "direction", "size", "duration_s", "capacity_bps", "rtt_before_ms", "rtt_after_ms", "error",
  // and "tx"/"rx" for the directions measured.
  nlohmann::json ToMap() const;
};

// One complete test. On any error there is no result.
base::Result<Result> Run(const base::Context& ctx, Options o);

// Options after the normalisation `Run` applies, and the direction code; fails with
// "speedtest: направление %q (tx|rx|both)".
base::Result<std::pair<Options, uint8_t>> Normalize(Options o);

}  // namespace tarnvelle::speedtest
