/*
 * Turns loosely typed JSON parameters into bounded client options and runs one test with them.
 * SpeedtestOptsFromParams replaces unusable values with defaults, ClientOptions converts units,
 * and Measure adds an overall time limit before calling Run. PeerWire supplies the optional
 * counter reader that travels along inside the options.
 */
#include "speedtest/params.h"

#include <cmath>
#include <limits>

namespace tarnvelle::speedtest {
namespace {

// The integer part of a number of any JSON kind; 0 for anything else.
int64_t integer(const nlohmann::json& v) {
  // Tested first because is_number_integer also accepts unsigned values; one above the int64
  // maximum would otherwise turn negative.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // The bounds lie just inside ±2^63 (about 9.223e18), since casting a double outside the int64
    // range is undefined.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

int positiveInt(const nlohmann::json& params, const char* key, int fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  const int64_t v = integer(*it);
  // Checked after truncation, so 0.9 becomes 0 and takes the fallback, while 2.9 gives 2.
  if (v <= 0) return fallback;
  return v > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                             : static_cast<int>(v);
}

}  // namespace

SpeedtestOpts SpeedtestOptsFromParams(const nlohmann::json& params) {
  SpeedtestOpts o;
  if (!params.is_object()) return o;
  o.Duration = positiveInt(params, "duration", o.Duration);
  o.Size = positiveInt(params, "size", o.Size);
  if (auto it = params.find("direction"); it != params.end() && it->is_string()) {
    if (auto d = it->get<std::string>(); !d.empty()) o.Direction = d;
  }
  if (auto it = params.find("rate"); it != params.end()) o.Rate = integer(*it);
  return o;
}

Options ClientOptions(std::string addr, const SpeedtestOpts& o, WireFunc wire) {
  // Capped so that the milliseconds cannot overflow; the client caps the phase at 15 s anyway.
  const int64_t secs = std::min<int64_t>(o.Duration, 24 * 3600);
  // A negative rate wraps in the cast: -1 becomes 2^64 - 1, which the client lowers to MaxRateBps.
  return Options{.Addr = std::move(addr),
                 .Duration = std::chrono::milliseconds(secs * 1000),
                 .Size = o.Size,
                 .Direction = o.Direction,
                 .RateBps = static_cast<uint64_t>(o.Rate),
                 .Wire = std::move(wire),
                 .Port = 0};
}

WireFunc PeerWire(std::shared_ptr<dataplane::Datapath> dp, std::string pub) {
  // The closure shares ownership of the datapath, keeping it alive as long as the reader exists.
  // Its reads have their own context, so the end of the test's context does not cut them short.
  return [dp = std::move(dp), pub = std::move(pub)]() -> WireReading {
    if (!dp || pub.empty()) return {};
    auto c = dp->Counters(base::Context::Background().WithTimeout(std::chrono::seconds(2)));
    if (!c) return {};
    auto it = c->find(pub);
    if (it == c->end()) return {};
    return WireReading{.Rx = it->second.Rx, .Tx = it->second.Tx, .Ok = true};
  };
}

base::Result<Result> Measure(const base::Context& ctx, std::string addr, const SpeedtestOpts& o,
                             WireFunc wire) {
  // Widened to 64 bits before doubling. The default 5 s gives 2 * 5 + 30 = 40 s.
  const auto limit =
      std::chrono::seconds(2 * static_cast<int64_t>(std::min(o.Duration, 24 * 3600)) + 30);
  return Run(ctx.WithTimeout(limit), ClientOptions(std::move(addr), o, std::move(wire)));
}

}  // namespace tarnvelle::speedtest
