// Per-peer throughput of every tunnel interface: exponentially weighted moving averages of the
// receive and send rates (time constant 5 s) from byte counters sampled by the agents, the
// highest single-interval rates, and the send rate as a share of a measured link capacity.
//
// One mutex guards the tracker's whole state; every method may be called from any thread. Each
// observation also sets the gauges tarnvelle_peer_rx_bps and tarnvelle_peer_tx_bps (labels
// iface, peer) of the metrics registry.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "dataplane/datapath.h"
#include "metricsx/metrics.h"

namespace tarnvelle::rate {

struct Sample {
  double RxBps = 0;        // smoothed receive rate, bit/s
  double TxBps = 0;        // smoothed send rate, bit/s
  double RxPeakBps = 0;    // highest receive rate of any single interval, bit/s
  double TxPeakBps = 0;    // highest send rate of any single interval, bit/s
  double CapacityBps = 0;  // link capacity from the speed test, bit/s; 0 when unknown
  double UtilPct = 0;      // TxBps as a percentage of CapacityBps; 0 without a capacity
  int64_t Updated = 0;     // Unix seconds of the last observation

  bool operator==(const Sample&) const = default;
};

// JSON keys "rx_bps", "tx_bps", "rx_peak_bps", "tx_peak_bps", "capacity_bps", "util_pct",
// "updated".
void to_json(nlohmann::json& j, const Sample& s);
void to_json(nlohmann::ordered_json& j, const Sample& s);

class Tracker {
 public:
  using Clock = std::function<base::Time()>;

  // REQUIRES: `metrics` outlives the tracker.
  explicit Tracker(metricsx::Registry& metrics = metricsx::Default(), Clock now = SystemNow);

  // One observation of all peers of `iface` at the current time. Peers of `iface` that are not
  // in `cs` are forgotten and their gauges set to 0; other interfaces are not touched.
  void Observe(std::string_view iface, const std::map<std::string, dataplane::Counters>& cs);

  // Sets a peer's link capacity (bit/s) and recomputes its utilisation.
  void SetCapacity(std::string_view iface, std::string_view pub, double bps);

  // Copies of the samples of every peer of `iface` that the tracker knows, by public key.
  std::map<std::string, Sample> Snapshot(std::string_view iface) const;

 private:
  struct State {
    uint64_t prev_rx = 0;
    uint64_t prev_tx = 0;
    bool has_prev = false;
    base::Time prev_time;
    Sample sample;
    metricsx::Cell* rx_gauge = nullptr;  // looked up once per state, then set directly
    metricsx::Cell* tx_gauge = nullptr;
  };
  using Key = std::pair<std::string, std::string>;  // interface, peer public key

  static base::Time SystemNow();
  // Looks the peer's two gauge cells up once; later updates set them directly.
  void BindGauges(State& st, std::string_view iface, std::string_view pub);

  metricsx::Registry& metrics_;
  Clock now_;
  mutable std::mutex mu_;  // guards states_
  // Ordered by interface first, so one interface's peers are one range.
  std::map<Key, State> states_;
};

// The process-wide tracker and its operations.
Tracker& Default();
inline void Observe(std::string_view iface, const std::map<std::string, dataplane::Counters>& cs) {
  Default().Observe(iface, cs);
}
inline void SetCapacity(std::string_view iface, std::string_view pub, double bps) {
  Default().SetCapacity(iface, pub, bps);
}
inline std::map<std::string, Sample> Snapshot(std::string_view iface) {
  return Default().Snapshot(iface);
}

}  // namespace tarnvelle::rate
