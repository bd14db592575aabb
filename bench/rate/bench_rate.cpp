// One sampling step of the throughput tracker for an interface of 1,000 peers: smoothing both
// directions of every peer and setting its two gauges.
#include <benchmark/benchmark.h>

#include <string>

#include "base/base64.h"
#include "rate/rate.h"

namespace {

using namespace tarnvelle;

void BM_ObserveThousandPeers(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  metricsx::Registry reg;
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  rate::Tracker tracker(reg, [&now] { return now; });

  std::map<std::string, dataplane::Counters> cs;
  for (int i = 0; i < peers; ++i) {
    std::string key(32, '\0');
    for (int b = 0; b < 32; ++b) key[b] = static_cast<char>((i * 131 + b * 7) & 0xFF);
    cs[base::Base64Encode(key)] = {};
  }
  tracker.Observe("tv0", cs);  // the first step only creates the states
  uint64_t step = 0;
  for (auto _ : state) {
    ++step;
    now += std::chrono::seconds(1);
    for (auto& [pub, c] : cs) {
      c.Rx += 125'000 + step;
      c.Tx += 62'500;
    }
    tracker.Observe("tv0", cs);
  }
  state.SetItemsProcessed(state.iterations() * peers);
  state.counters["peers"] = peers;
}
BENCHMARK(BM_ObserveThousandPeers)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
