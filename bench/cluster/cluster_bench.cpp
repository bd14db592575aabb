// Replicated writes of a three-member cluster: how long does one batch take from the leader's
// write call until it is committed and applied, and how many batches per second pass with 1 and
// with 64 writers?
//
// Three hub profiles on 127.0.0.1 to 127.0.0.3 form a cluster over their real gRPC fronts with
// TLS, real state.db and raft.db files in a temporary directory. Every batch is one meta_set
// operation and one log entry. The periodic cluster work is paused while measuring. A cluster of
// one member, measured in the same run, shows what replication adds; the targets are a p50 of
// at most 2 ms with one writer and at least 20,000 batches per second with 64.
//
//   bench_cluster [seconds per phase=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/cluster_fixture_test.h"
#include "api/cluster_ops.h"

namespace tv = tarnvelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  size_t failed = 0;
};

Figures Run(tv::api::testing::Member& leader, int writers, std::chrono::seconds phase) {
  std::vector<std::vector<double>> lat(writers);
  std::atomic<size_t> failed{0};
  const auto until = Clock::now() + phase;
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; Clock::now() < until; ++i) {
        const auto t0 = Clock::now();
        auto st = leader.srv->mutate(
            {tv::api::MetaSetOp("bench." + std::to_string(w), std::to_string(i))});
        const auto t1 = Clock::now();
        if (!st) {
          ++failed;
          continue;
        }
        lat[w].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failed = failed;
  if (all.empty()) return f;
  f.per_second = double(all.size()) / double(phase.count());
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

constexpr double kTargetP50Ms = 2.0;
constexpr double kTargetPerSecond = 20000;

// Forms a cluster of `n` members and measures one phase per writer count on its leader.
int Measure(int n, std::chrono::seconds phase, std::vector<Figures>& out) {
  tv::api::testing::ClusterFixture c("bench", n);
  auto fail = [](const char* what, const tv::base::Status& st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().text().c_str());
    return 1;
  };
  if (auto st = c.Start(c[0]); !st) return fail("start", st);
  if (auto st = c[0].srv->BootstrapCluster("c1", {}); !st) return fail("bootstrap", st);
  for (int i = 1; i < n; ++i) {
    if (auto st = c.Start(c[i]); !st) return fail("start", st);
    if (auto st = c.Join(c[i], c[0]); !st) return fail("join", st);
  }
  const bool formed = tv::api::testing::Eventually([&] {
    int voters = 0;
    for (const auto& [_, v] : c.Voters(c[0])) voters += v;
    return voters == n;
  });
  if (!formed) {
    std::fprintf(stderr, "the members were not promoted\n");
    return 1;
  }
  c.SetTicking(false);
  for (int writers : {1, 64}) {
    const Figures f = Run(c[0], writers, phase);
    std::printf("members=%d writers=%-3d batches/s=%9.0f p50=%7.3f ms p99=%7.3f ms failed=%zu\n", n,
                writers, f.per_second, f.p50_ms, f.p99_ms, f.failed);
    std::fflush(stdout);
    out.push_back(f);
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::chrono::seconds phase(argc > 1 ? std::max(1, std::atoi(argv[1])) : 3);
  std::printf(
      "one meta_set per batch over the real gRPC fronts on loopback, %llds per phase; a single "
      "member (no replication) as the reference\n",
      static_cast<long long>(phase.count()));
  std::vector<Figures> three, one;
  if (int rc = Measure(3, phase, three); rc != 0) return rc;
  if (int rc = Measure(1, phase, one); rc != 0) return rc;
  const bool latency = three[0].p50_ms <= kTargetP50Ms;
  const bool throughput = three[1].per_second >= kTargetPerSecond;
  std::printf("target 1 writer p50 <= %.0f ms: %.3f ms — %s (%.2fx the single member's)\n",
              kTargetP50Ms, three[0].p50_ms, latency ? "met" : "NOT met",
              three[0].p50_ms / one[0].p50_ms);
  std::printf("target 64 writers >= %.0f batches/s: %.0f — %s (%.2fx the single member's)\n",
              kTargetPerSecond, three[1].per_second, throughput ? "met" : "NOT met",
              three[1].per_second / one[1].per_second);
  return 0;
}
