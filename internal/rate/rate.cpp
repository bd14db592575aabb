/*
 * Turns running byte counters into smoothed bit rates, peaks and a utilisation per interface and
 * peer, and publishes the two rates as gauges. Observe compares new counters with those kept from
 * the previous call, so a peer's first observation yields no rate. SetCapacity may come before or
 * after it, and Snapshot copies the results out. All three hold the same mutex while they touch
 * the states.
 */
#include "rate/rate.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace tarnvelle::rate {
namespace {

// After one second at a new rate the average has closed about 18% of the gap, after five seconds
// about 63%.
constexpr double kTimeConstantS = 5.0;
constexpr std::string_view kRxGauge = "tarnvelle_peer_rx_bps";
constexpr std::string_view kTxGauge = "tarnvelle_peer_tx_bps";

// Gauges hold whole numbers: the rate truncated, kept within 64 bits.
uint64_t GaugeValue(double v) {
  // Written as a negation so that NaN also gives 0; converting it to an integer would be
  // undefined.
  if (!(v > 0)) return 0;
  // As a double this constant rounds to 2^64, so whatever passes below it fits the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

double Utilisation(double tx_bps, double capacity_bps) {
  return capacity_bps > 0 ? 100 * tx_bps / capacity_bps : 0;
}

// Folds one interval into a smoothed rate and its peak. A counter that went down was reset:
// the interval counts as nothing and the new value is the next base.
void Smooth(uint64_t prev, uint64_t now, double dt, double weight, double& smoothed, double& peak) {
  const double delta = now >= prev ? static_cast<double>(now - prev) : 0;
  // Needs dt > 0, which Observe ensures. 125,000 bytes in 1 s give 1,000,000 bit/s; from 0, with
  // weight 0.1813, the average becomes about 181,269.
  const double interval = delta * 8 / dt;
  smoothed += (interval - smoothed) * weight;
  if (interval > peak) peak = interval;
}

// A template so that both JSON types share one key list; ordered_json keeps this order, while json
// sorts by key.
template <typename Json>
void SampleToJson(Json& j, const Sample& s) {
  j = Json{
      {"rx_bps", s.RxBps},
      {"tx_bps", s.TxBps},
      {"rx_peak_bps", s.RxPeakBps},
      {"tx_peak_bps", s.TxPeakBps},
      {"capacity_bps", s.CapacityBps},
      {"util_pct", s.UtilPct},
      {"updated", s.Updated},
  };
}

}  // namespace

void to_json(nlohmann::json& j, const Sample& s) { SampleToJson(j, s); }
void to_json(nlohmann::ordered_json& j, const Sample& s) { SampleToJson(j, s); }

base::Time Tracker::SystemNow() { return base::Clock::now(); }

Tracker::Tracker(metricsx::Registry& metrics, Clock now)
    : metrics_(metrics), now_(std::move(now)) {}

void Tracker::BindGauges(State& st, std::string_view iface, std::string_view pub) {
  // Both pointers are set together, so testing one is enough.
  if (st.rx_gauge) return;
  st.rx_gauge = &metrics_.Gauge(kRxGauge, {"iface", iface, "peer", pub});
  st.tx_gauge = &metrics_.Gauge(kTxGauge, {"iface", iface, "peer", pub});
}

void Tracker::Observe(std::string_view iface,
                      const std::map<std::string, dataplane::Counters>& cs) {
  const base::Time t = now_();
  const int64_t unix_s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();

  std::lock_guard lock(mu_);
  auto in_iface = [&](auto it) { return it != states_.end() && it->first.first == iface; };
  // The registry keeps the cells, so they are zeroed before the state goes. A state made by
  // SetCapacity alone has none bound yet. The peer's capacity is lost with the state.
  auto forget = [&](auto it) {
    State& st = it->second;
    BindGauges(st, iface, it->first.second);
    st.rx_gauge->Set(0);
    st.tx_gauge->Set(0);
    return states_.erase(it);
  };

  // Both the input and this interface's states are sorted by public key: walk them together,
  // dropping states whose peer the input no longer lists.
  auto it = states_.lower_bound(Key(std::string(iface), std::string()));
  // With states A, B, C and input A, C: A matches, B sorts before C and is forgotten, C matches.
  // States left after the last input are dropped below.
  for (const auto& [pub, c] : cs) {
    while (in_iface(it) && it->first.second < pub) it = forget(it);
    auto cur = it;
    if (in_iface(it) && it->first.second == pub) {
      ++it;
    } else {
      cur = states_.emplace_hint(it, Key(std::string(iface), pub), State{});
    }
    State& st = cur->second;
    Sample& s = st.sample;
    // Without an earlier base or an advancing clock there is no interval to divide by, so only the
    // base below is renewed.
    if (st.has_prev && t > st.prev_time) {
      const double dt = std::chrono::duration<double>(t - st.prev_time).count();
      // Weighting by length makes two short intervals at one rate equal a single long one: 0.5 s
      // weighs about 0.095, 10 s about 0.865.
      const double weight = 1 - std::exp(-dt / kTimeConstantS);
      Smooth(st.prev_rx, c.Rx, dt, weight, s.RxBps, s.RxPeakBps);
      Smooth(st.prev_tx, c.Tx, dt, weight, s.TxBps, s.TxPeakBps);
    }
    st.prev_rx = c.Rx;
    st.prev_tx = c.Tx;
    st.prev_time = t;
    st.has_prev = true;
    s.Updated = unix_s;
    s.UtilPct = Utilisation(s.TxBps, s.CapacityBps);

    BindGauges(st, iface, pub);
    st.rx_gauge->Set(GaugeValue(s.RxBps));
    st.tx_gauge->Set(GaugeValue(s.TxBps));
  }
  while (in_iface(it)) it = forget(it);
}

void Tracker::SetCapacity(std::string_view iface, std::string_view pub, double bps) {
  std::lock_guard lock(mu_);
  // Creates a missing state, whose has_prev stays false, so the first observation still only
  // records counters.
  State& st = states_[Key(std::string(iface), std::string(pub))];
  st.sample.CapacityBps = bps;
  st.sample.UtilPct = Utilisation(st.sample.TxBps, bps);
}

std::map<std::string, Sample> Tracker::Snapshot(std::string_view iface) const {
  std::map<std::string, Sample> out;
  std::lock_guard lock(mu_);
  for (auto it = states_.lower_bound(Key(std::string(iface), std::string()));
       it != states_.end() && it->first.first == iface; ++it) {
    // Keys come in sorted order, so the end is the right hint.
    out.emplace_hint(out.end(), it->first.second, it->second.sample);
  }
  return out;
}

Tracker& Default() {
  static Tracker* tracker = new Tracker();  // lives to the end of the process
  return *tracker;
}

}  // namespace tarnvelle::rate
