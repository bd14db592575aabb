// Leader failover of a cluster of three real `tarnvelled` daemons on loopback while 16 writers
// keep writing through the daemons' local sockets, as the tool does (each write one replicated
// batch, forwarded to the leader by whichever member a writer talks to; a writer whose member
// fails moves to the next one).
//
// Five rounds; in each the leader is killed (SIGKILL) and, once the cluster is whole again, the
// new leader is stopped in order (SIGTERM). Whole means voting and caught up: a restarted member
// restores its newest snapshot and applies the entries after it again, up to a snapshot interval
// of writes, before its store answers; an event during that replay would measure the replay, so
// each event waits until every member holds the newest acknowledged write, and the time the
// restarted member took is printed. The figure of an event is the longest pause between
// acknowledged writes from the moment of the event on: for a kill, the time until the first write
// acknowledged by the new leader. The medians are printed beside their targets (3 s after a kill,
// 0.5 s after a clean stop) and, as the reference of the same run, the pause that the same writers
// see when nothing happens. Every acknowledged write is then looked for on every member.
//
//   bench_failover [rounds=5]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "harness/net.h"

namespace h = tarnvelle::harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWriters = 16;
constexpr double kKillTargetS = 3.0;
constexpr double kStopTargetS = 0.5;
constexpr auto kWindow = 8s;  // how long after an event its pause is looked for

struct Writes {
  std::mutex mu;
  std::vector<Clock::time_point> acks;  // every acknowledgement, in no particular order
  std::vector<std::string> names;       // the acknowledged writes
  std::atomic<uint64_t> failed{0};
};

// 16 writers over the members of `hubs` until `stop`.
std::vector<std::thread> StartWriters(const std::vector<h::Daemon*>& hubs, Writes& w,
                                      std::atomic<bool>& stop) {
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i) {
    ts.emplace_back([&, i] {
      size_t member = size_t(i) % hubs.size();
      for (uint64_t seq = 0; !stop.load(); ++seq) {
        const std::string name = "w" + std::to_string(i) + "-" + std::to_string(seq);
        auto r = hubs[member]->Admin("AddJoinKey", h::Json{{"name", name}});
        if (r) {
          const auto at = Clock::now();
          std::lock_guard lock(w.mu);
          w.acks.push_back(at);
          w.names.push_back(name);
          continue;
        }
        ++w.failed;
        member = (member + 1) % hubs.size();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  return ts;
}

// The longest pause between acknowledgements within [t0, t0 + window], counted from t0.
double LongestPause(Writes& w, Clock::time_point t0, std::chrono::seconds window) {
  std::vector<Clock::time_point> acks;
  {
    std::lock_guard lock(w.mu);
    for (auto t : w.acks) {
      if (t >= t0 && t <= t0 + window) acks.push_back(t);
    }
  }
  std::sort(acks.begin(), acks.end());
  Clock::time_point last = t0;
  double longest = 0;
  for (auto t : acks) {
    longest = std::max(longest, std::chrono::duration<double>(t - last).count());
    last = t;
  }
  if (acks.empty()) longest = std::chrono::duration<double>(window).count();
  return longest;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The writes of `names` that `d` holds.
std::set<std::string> Held(const h::Daemon& d, const std::string& cluster) {
  std::set<std::string> out;
  for (const auto& row : d.Query(cluster, "SELECT value FROM meta WHERE key LIKE 'joinkey:%'")) {
    out.insert(row[0].substr(0, row[0].find('|')));
  }
  return out;
}

// Whether the store of `d` holds the write `name`.
bool Holds(const h::Daemon& d, const std::string& cluster, const std::string& name) {
  return !d.Query(cluster, "SELECT 1 FROM meta WHERE key LIKE 'joinkey:%' AND substr(value, 1, " +
                               std::to_string(name.size() + 1) + ") = '" + name + "|' LIMIT 1")
              .empty();
}

// Waits until all three members vote and every one holds the newest write acknowledged so far;
// the seconds the catching up took, or a negative number when the cluster did not become whole.
double Whole(h::Net& net, const std::vector<h::Daemon*>& hubs, const std::string& cluster,
             Writes& w) {
  const auto t0 = Clock::now();
  if (!net.WaitVoters(hubs, 3, 60s)) {
    std::fprintf(stderr, "the cluster did not become whole again: %s\n", net.Error().c_str());
    return -1;
  }
  std::string newest;
  {
    std::lock_guard lock(w.mu);
    if (!w.names.empty()) newest = w.names.back();
  }
  const bool caught = newest.empty() ||
                      h::Eventually(
                          [&] {
                            return std::all_of(hubs.begin(), hubs.end(),
                                               [&](auto* d) { return Holds(*d, cluster, newest); });
                          },
                          60s, 50ms);
  if (!caught) {
    std::fprintf(stderr, "the members did not catch up with write %s\n", newest.c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  h::Net net;
  h::ClusterSpec spec;
  spec.name = "bench";
  // The members' periodic work (membership, promotion) runs ten times as often so that the
  // cluster forms and heals in seconds; Raft's own timing is the production one.
  spec.env["TARNVELLE_LOG_LEVEL"] = "info";
  auto hubs = net.RaftCluster(spec);
  if (hubs.size() != 3) {
    std::fprintf(stderr, "cluster: %s\n", net.Error().c_str());
    return 1;
  }
  std::printf(
      "three daemons on loopback, %d writers (one replicated batch per write, through the local "
      "sockets), %d rounds\n",
      kWriters, rounds);
  std::fflush(stdout);

  Writes w;
  std::atomic<bool> stop{false};
  auto writers = StartWriters(hubs, w, stop);
  std::this_thread::sleep_for(2s);
  const auto quietFrom = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const double quiet =
      LongestPause(w, quietFrom, std::chrono::duration_cast<std::chrono::seconds>(kWindow));

  std::vector<double> kills, stops;
  int status = 0;
  for (int r = 1; r <= rounds && status == 0; ++r) {
    h::Daemon* leader = h::Net::Leader(hubs);
    if (!leader) {
      std::fprintf(stderr, "no leader\n");
      status = 1;
      break;
    }
    const std::string killed = leader->name();
    auto t0 = Clock::now();
    leader->Kill();
    std::this_thread::sleep_for(kWindow);
    kills.push_back(LongestPause(w, t0, std::chrono::duration_cast<std::chrono::seconds>(kWindow)));
    double caught = -1;
    if (!leader->Start() || (caught = Whole(net, hubs, spec.name, w)) < 0) {
      status = 1;
      break;
    }
    std::this_thread::sleep_for(1s);

    leader = h::Net::Leader(hubs);
    if (!leader) {
      status = 1;
      break;
    }
    const std::string stopped = leader->name();
    t0 = Clock::now();
    const bool clean = leader->Stop();
    const auto left = t0 + kWindow - Clock::now();
    if (left > 0s) std::this_thread::sleep_for(left);
    stops.push_back(LongestPause(w, t0, std::chrono::duration_cast<std::chrono::seconds>(kWindow)));
    std::printf(
        "round %d: kill %s → %.3f s (whole again %.1f s after its restart), clean stop %s%s → "
        "%.3f s\n",
        r, killed.c_str(), kills.back(), caught, stopped.c_str(), clean ? "" : " (unclean exit)",
        stops.back());
    std::fflush(stdout);
    if (!leader->Start() || Whole(net, hubs, spec.name, w) < 0) {
      status = 1;
      break;
    }
    std::this_thread::sleep_for(1s);
  }
  stop = true;
  for (auto& t : writers) t.join();
  if (status != 0) return status;

  // Every acknowledged write on every member, once the members have caught up.
  std::vector<std::string> acked;
  {
    std::lock_guard lock(w.mu);
    acked = w.names;
  }
  size_t lost = 0;
  std::string where;
  for (auto* d : hubs) {
    std::set<std::string> held;
    h::Eventually(
        [&] {
          held = Held(*d, spec.name);
          return std::all_of(acked.begin(), acked.end(),
                             [&](const std::string& n) { return held.contains(n); });
        },
        60s, 500ms);
    size_t missing = 0;
    for (const auto& n : acked) missing += held.contains(n) ? 0 : 1;
    lost = std::max(lost, missing);
    where += (where.empty() ? "" : ", ") + d->name() + " " + std::to_string(missing);
  }

  const double kill = Median(kills), clean = Median(stops);
  std::printf("pause without any event (reference): %.3f s\n", quiet);
  std::printf(
      "after a kill of the leader: median %.3f s — target ≤ %.1f s: %s (%.1f× the reference)\n",
      kill, kKillTargetS, kill <= kKillTargetS ? "met" : "NOT met", kill / quiet);
  std::printf(
      "after a clean stop of the leader: median %.3f s — target ≤ %.1f s: %s (%.1f× the "
      "reference)\n",
      clean, kStopTargetS, clean <= kStopTargetS ? "met" : "NOT met", clean / quiet);
  std::printf(
      "acknowledged writes: %zu, failed attempts: %llu, lost: %zu (missing per member: %s) — "
      "target 0: %s\n",
      acked.size(), static_cast<unsigned long long>(w.failed.load()), lost, where.c_str(),
      lost == 0 ? "met" : "NOT met");
  return 0;
}
