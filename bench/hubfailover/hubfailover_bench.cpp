// A spoke's hub dies by SIGKILL while spoke 1 pings spoke 2 every 100 ms through it. Two hubs and
// an observer form one Raft cluster, two spokes join it, all real daemons in namespaces of their
// own, with direct UDP between the spokes dropped so that only a hub carries their traffic.
//
// Each round kills the hub the spokes use (the killed one comes back before the next round), and
// prints the time from the kill to the first answered ping, the pings lost meanwhile, and each
// spoke's control-plane switch time (from the kill to its "failover" log line). Two modes, each
// on a cluster of its own: the defaults, and BFD on (probes every 500 ms, 3 lost = dead). The
// medians go beside the target of BFD on (3 s to the first answer) and the count of moves back to
// a hub that returned (target 0).
//
//   bench_hubfailover [rounds=5] [mode: defaults|bfd, both when absent]
//
// With TV_BENCH_LOGS set to a directory, the spokes' logs of every round are copied there.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "harness/net.h"
#include "harness/views.h"

namespace h = tarnvelle::harness;
using namespace std::chrono_literals;

namespace {

constexpr double kTargetS = 3.0;

// Debug lines when the logs are kept, else info.
std::string LogLevel() {
  const char* keep = std::getenv("TV_BENCH_LOGS");
  return keep && *keep ? "debug" : "info";
}
const std::string kCluster = "bench";

double NowWall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double FirstAfter(const std::vector<double>& ts, double t0) {
  for (double t : ts)
    if (t >= t0) return t;
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

std::string TunnelAddr(h::Daemon& hub, const std::string& name) {
  h::Json all = hub.ToolJson({"show", "nodes"});
  if (!all.is_object()) return "";
  for (const auto& n : all["nodes"])
    if (n.value("name", "") == name) return n.value("wg_addr", "");
  return "";
}

std::string ActiveHub(h::Daemon& spoke) {
  h::Json r = spoke.ToolJson({"show", "reach"}, 30s);
  if (!r.is_object() || !r["hubs"].is_array()) return "";
  for (const auto& row : r["hubs"])
    if (row.value("active", false)) return row.value("name", "");
  return "";
}

struct Round {
  double firstAnswerS = -1;
  int lost = 0;
  double controlS[2] = {-1, -1};
};

struct Mode {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<Round> rounds;
  int flaps = 0;
  bool ok = true;
};

// Parses `ping -D -O` output: the send times of the sequence numbers and the replied ones.
void Pings(const std::string& text, double t0, Round* r) {
  std::istringstream in(text);
  double first = -1;
  int lost = 0;
  for (std::string line; std::getline(in, line);) {
    double ts = 0;
    if (std::sscanf(line.c_str(), "[%lf]", &ts) != 1 || ts < t0) continue;
    if (line.find("bytes from") != std::string::npos) {
      first = ts;
      break;
    }
    if (line.find("no answer yet") != std::string::npos) ++lost;
  }
  r->firstAnswerS = first < 0 ? -1 : first - t0;
  r->lost = lost;
}

bool RunMode(Mode& m, int rounds) {
  h::Net net;
  h::ClusterSpec spec{.name = kCluster, .hubs = 3, .namespaces = true, .env = m.env};
  spec.env["TARNVELLE_LOG_LEVEL"] = LogLevel();
  auto ds = net.ClusterDaemons(spec);
  for (auto* d : ds) {
    if (!d->Start()) return std::fprintf(stderr, "%s: start\n", d->name().c_str()), false;
  }
  h::Daemon *hub1 = ds[0], *hub2 = ds[1], *obs = ds[2];
  if (!hub1->InitCluster(kCluster).ok() || !net.Join(*hub1, *hub2, "hub") ||
      !net.Join(*hub1, *obs, "observer") || !net.WaitVoters(ds, 3)) {
    return std::fprintf(stderr, "cluster: %s\n", net.Error().c_str()), false;
  }
  // The cluster holds its own value of every cluster-level key, which wins over a node's
  // environment: BFD is switched on for the cluster.
  if (m.env.contains("TARNVELLE_BFD_ENABLED")) {
    auto set = hub1->Tool({"cluster", "config", "set", "TARNVELLE_BFD_ENABLED", "1"});
    if (set.out.find("--commit") != std::string::npos) {
      set = hub1->Tool({"cluster", "config", "set", "TARNVELLE_BFD_ENABLED", "--commit"});
    }
    if (!set.ok()) return std::fprintf(stderr, "bfd: %s\n", set.err.c_str()), false;
  }
  h::Daemon* spokes[2];
  const char* addrs[2] = {"10.77.0.21", "10.77.0.22"};
  for (int i = 0; i < 2; ++i) {
    auto& d = net.AddDaemon(net.AddHost(i == 0 ? "sa" : "sb", addrs[i]), i == 0 ? "s1" : "s2");
    d.env = m.env;
    d.env["TARNVELLE_LOG_LEVEL"] = LogLevel();
    d.host().Nft(
        fmt::format("add table inet tvdrop\n"
                    "add chain inet tvdrop out {{ type filter hook output priority 0; }}\n"
                    "add chain inet tvdrop in {{ type filter hook input priority 0; }}\n"
                    "add rule inet tvdrop out ip daddr {0} meta l4proto udp drop\n"
                    "add rule inet tvdrop in ip saddr {0} meta l4proto udp drop\n",
                    addrs[1 - i]));
    if (!d.Start() || !d.Tool({"peers", "join", hub1->Invite(d.name())}).ok()) {
      return std::fprintf(stderr, "%s: join\n", d.name().c_str()), false;
    }
    spokes[i] = &d;
  }
  const std::string dst = TunnelAddr(*hub1, "s2");
  h::Daemon& s1 = *spokes[0];
  if (dst.empty() || !s1.host().PingEventually(dst, 60s)) {
    return std::fprintf(stderr, "no first ping: %s\n", s1.Log().c_str()), false;
  }
  for (int r = 1; r <= rounds; ++r) {
    const std::string active = ActiveHub(s1);
    h::Daemon* victim = active == "hub2" ? hub2 : hub1;
    const std::string out = net.dir() + fmt::format("/ping-{}-{}.txt", m.name, r);
    const pid_t pinger = net.Spawn({"/bin/sh", "-c",
                                    fmt::format("exec {} netns exec {} /usr/bin/ping -n -D -O -i "
                                                "0.1 -W 1 {} > {} 2>&1",
                                                h::kIP, s1.host().ns, dst, out)});
    std::this_thread::sleep_for(2s);
    const double t0 = NowWall();
    victim->Kill();
    Round rd;
    h::Eventually(
        [&] {
          Pings(h::ReadFile(out), t0, &rd);
          return rd.firstAnswerS >= 0;
        },
        120s, 200ms);
    ::kill(pinger, SIGTERM);
    for (int i = 0; i < 2; ++i) {
      h::Eventually([&] { return FirstAfter(h::LogTimes(*spokes[i], "переключены на"), t0) > 0; },
                    30s);
      const double t = FirstAfter(h::LogTimes(*spokes[i], "переключены на"), t0);
      rd.controlS[i] = t < 0 ? -1 : t - t0;
    }
    std::printf(
        "  %s round %d: killed %s, first answer %.2f s, %d lost, control switch s1 %.2f s, "
        "s2 %.2f s\n",
        m.name, r, victim->name().c_str(), rd.firstAnswerS, rd.lost, rd.controlS[0],
        rd.controlS[1]);
    std::fflush(stdout);
    m.rounds.push_back(rd);
    if (const char* keep = std::getenv("TV_BENCH_LOGS"); keep && *keep) {
      for (auto* s : spokes) {
        std::ofstream(fmt::format("{}/{}-{}-{}.log", keep, m.name, r, s->name())) << s->Log();
      }
    }
    // The killed hub returns; a move back to it within the next seconds is a flap.
    const std::string moved = victim == hub1 ? "hub2" : "hub1";
    if (!victim->Start() || !net.WaitVoters(ds, 3)) return false;
    const double back = NowWall();
    std::this_thread::sleep_for(10s);
    for (auto* s : spokes) {
      const auto flaps = LogTimes(*s, fmt::format("primary-хаб {} → {}", moved, victim->name()));
      m.flaps += static_cast<int>(
          std::count_if(flaps.begin(), flaps.end(), [&](double t) { return t >= back; }));
    }
    // The next round waits out the liveness cool-down of the move just made.
    if (r < rounds && m.env.empty()) std::this_thread::sleep_for(55s);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Mode modes[] = {
      {"defaults", {}},
      {"bfd", {{"TARNVELLE_BFD_ENABLED", "1"}}},
  };
  std::printf(
      "two hubs + an observer (one Raft cluster), two spokes, namespaces; ping every "
      "100 ms spoke 1 -> spoke 2; %d rounds per mode\n",
      rounds);
  std::fflush(stdout);
  const std::string only = argc > 2 ? argv[2] : "";
  int status = 0;
  for (auto& m : modes) {
    if ((only.empty() || only == m.name) && !RunMode(m, rounds)) status = 1;
  }
  for (auto& m : modes) {
    if (m.rounds.empty()) continue;
    std::vector<double> first, lost, c1, c2;
    for (const auto& r : m.rounds) {
      first.push_back(r.firstAnswerS);
      lost.push_back(r.lost);
      c1.push_back(r.controlS[0]);
      c2.push_back(r.controlS[1]);
    }
    std::printf(
        "%-8s median of %zu: first answered ping %.2f s, lost %.0f, control switch s1 "
        "%.2f s s2 %.2f s, moves back %d%s\n",
        m.name, m.rounds.size(), Median(first), Median(lost), Median(c1), Median(c2), m.flaps,
        std::string(m.name) == "bfd"
            ? fmt::format(" (target <= {:.1f} s, 0 moves back)", kTargetS).c_str()
            : "");
  }
  return status;
}
