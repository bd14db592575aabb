// Increments per second of one metric cell, from 1 and from 8 threads at once: through the
// by-name update (label text, key and one locked lookup per call) and through a kept cell.
#include <benchmark/benchmark.h>

#include "metricsx/metrics.h"

namespace {

using tarnvelle::metricsx::Registry;

Registry& Shared() {
  static Registry reg;
  return reg;
}

void BM_IncByName(benchmark::State& state) {
  Registry& reg = Shared();
  for (auto _ : state) reg.IncBy("tarnvelle_packets_rx_total", 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncByName)->Threads(1)->Threads(8)->UseRealTime();

void BM_IncByNameWithLabels(benchmark::State& state) {
  Registry& reg = Shared();
  for (auto _ : state) {
    reg.IncBy("tarnvelle_bytes_rx_total", 1420, {"iface", "tv0", "peer", "q1wKp7Yt+abc="});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncByNameWithLabels)->Threads(1)->Threads(8)->UseRealTime();

void BM_IncKeptCell(benchmark::State& state) {
  auto& cell = Shared().Inc("tarnvelle_packets_tx_total");
  for (auto _ : state) cell.Add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncKeptCell)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
