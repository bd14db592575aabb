// Spoke to spoke through a hub, in three network namespaces (spoke A, hub, spoke B) on one
// switch, with direct UDP between the spokes dropped: our real daemons joined by invites, and in
// the same run the same topology with Debian's wireguard-go (the hub forwarding with
// ip_forward). For each: one TCP flow from A to B (iperf3), the ping round trip A to B over the
// tunnel beside the plain path, and each daemon's CPU while idle; for ours also the time from
// `peers join` to the first answered ping through the hub. Each figure beside its target.
//
// Needs root, iperf3, wireguard-go and wg; says why and stops otherwise.
//
//   bench_spokes [iperf seconds=5]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "harness/net.h"

namespace h = tarnvelle::harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPings = 200;
// Long enough to hold every periodic call of an idle node (reports, fetches, keepalives) a few
// times, and the 30 s server keepalive at least once.
constexpr auto kIdle = 60s;
constexpr double kTcpTarget = 5.0;      // ours / wireguard-go, at least
constexpr double kRttTarget = 0.5;      // our overhead / wireguard-go's, at most
constexpr double kJoinTargetS = 2.0;    // peers join to the first answered ping, at most
constexpr double kIdleCpuTarget = 0.1;  // percent of one core per daemon, at most

// Gbit/s of one TCP flow from `from` to `addr` (served in `to`).
double TcpGbps(h::Net& net, const h::Host& from, const h::Host& to, const std::string& addr,
               const std::string& secs) {
  const pid_t server =
      net.Spawn({h::kIP, "netns", "exec", to.ns, "/usr/bin/iperf3", "-s", "-1", "-B", addr});
  if (server <= 0) return 0;
  const h::Json::json_pointer rate("/end/sum_received/bits_per_second");
  h::Json j;
  h::Eventually(
      [&] {
        auto r = from.Exec({"/usr/bin/iperf3", "-c", addr, "-t", secs, "-J"}, 60s);
        j = h::Json::parse(r.out, nullptr, false);
        return j.is_object() && j.contains(rate);
      },
      10s, 200ms);
  if (!j.is_object() || !j.contains(rate)) {
    std::printf("bench_spokes: iperf3 to %s: %s\n", addr.c_str(),
                j.is_object() ? j.value("error", "").c_str() : "no answer");
    return 0;
  }
  return j[rate].get<double>() / 1e9;
}

// The mean round trip of `kPings` echoes 10 ms apart, ms; 0 when none came back.
double RttMs(const h::Host& from, const std::string& addr) {
  auto r = from.Exec(
      {"/usr/bin/ping", "-n", "-q", "-c", std::to_string(kPings), "-i", "0.01", addr}, 60s);
  const size_t eq = r.out.find(" = ");
  if (eq == std::string::npos) return 0;
  const size_t slash = r.out.find('/', eq);
  return slash == std::string::npos ? 0 : std::atof(r.out.c_str() + slash + 1);
}

// The CPU time of the live threads of process `pid` so far, seconds, in all and of those the
// gRPC library runs (named by it; ours carry the program's name, whatever the binary is called).
// The scheduler's nanosecond account: the tick-based one of /proc/<pid>/stat is too coarse for a
// daemon at rest.
std::pair<double, double> ThreadSeconds(pid_t pid) {
  double all = 0, grpc = 0;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string program;
  std::ifstream main(dir + "/comm");
  std::getline(main, program);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    std::ifstream c(task.path() / "comm");
    std::string comm;
    std::getline(c, comm);
    double ns = 0;
    if (!(f >> ns)) continue;
    all += ns / 1e9;
    if (comm != program) grpc += ns / 1e9;
  }
  return {all, grpc};
}

// Where the host keeps CPU accounts by control group: cgroup v1 cpuacct (`cpuacct.usage`, ns),
// else cgroup v2 (`cpu.stat`'s "usage_usec").
struct CpuHierarchy {
  std::string root, usage;
  double scale = 0;  // seconds per unit
};

std::optional<CpuHierarchy> FindCpuHierarchy() {
  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, type, opts, v2;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream in(line);
    in >> dev >> dir >> type >> opts;
    if (type == "cgroup" && (',' + opts + ',').find(",cpuacct,") != std::string::npos) {
      return CpuHierarchy{dir, "cpuacct.usage", 1e-9};
    }
    if (type == "cgroup2") v2 = dir;
  }
  if (!v2.empty()) return CpuHierarchy{v2, "cpu.stat", 1e-6};
  return std::nullopt;
}

// The whole CPU account of one process from the moment it is made: threads that have ended and
// the commands the process ran (its `ip` calls) included, which per-thread counters lose. The
// process is moved into a control group of its own and back to the hierarchy's root when done.
// When that fails, `Seconds` has no value.
class CpuAccount {
 public:
  CpuAccount(const CpuHierarchy& h, pid_t pid, const std::string& name)
      : h_(h), group_(h.root + "/" + name) {
    std::error_code ec;
    std::filesystem::create_directory(group_, ec);
    if (pid <= 0 || !(std::ofstream(group_ + "/cgroup.procs") << pid << std::flush)) {
      std::filesystem::remove(group_, ec);
      group_.clear();
    }
  }
  ~CpuAccount() {
    if (group_.empty()) return;
    std::ifstream procs(group_ + "/cgroup.procs");
    for (pid_t p; procs >> p;) std::ofstream(h_.root + "/cgroup.procs") << p << std::flush;
    std::error_code ec;
    std::filesystem::remove(group_, ec);
  }
  CpuAccount(const CpuAccount&) = delete;
  CpuAccount& operator=(const CpuAccount&) = delete;

  std::optional<double> Seconds() const {
    if (group_.empty()) return std::nullopt;
    std::ifstream f(group_ + "/" + h_.usage);
    std::string key;
    double v = 0;
    if (h_.usage == "cpu.stat") {
      while (f >> key >> v && key != "usage_usec") {
      }
      if (key != "usage_usec") return std::nullopt;
    } else if (!(f >> v)) {
      return std::nullopt;
    }
    return v * h_.scale;
  }

 private:
  const CpuHierarchy h_;
  std::string group_;
};

// Each process's CPU over the same `kIdle`, percent of one core: in all, and of gRPC's threads.
// The whole accounts when the host keeps one for every process at both ends of the window
// (`whole` tells), else the live threads' for every process: the figures never mix the two.
std::vector<std::pair<double, double>> IdleCpu(const std::vector<pid_t>& pids, bool* whole) {
  std::vector<std::unique_ptr<CpuAccount>> accounts;
  if (const auto h = FindCpuHierarchy()) {
    for (pid_t p : pids) {
      accounts.push_back(std::make_unique<CpuAccount>(
          *h, p, "tv-bench-spokes-" + std::to_string(::getpid()) + "-" + std::to_string(p)));
    }
  }
  // Seconds so far of each process: its whole account, when there is one, and its live threads
  // (in all, of gRPC's).
  struct Reading {
    std::optional<double> account;
    std::pair<double, double> threads;
  };
  auto read = [&] {
    std::vector<Reading> r;
    for (size_t i = 0; i < pids.size(); ++i) {
      r.push_back(
          {accounts.empty() ? std::nullopt : accounts[i]->Seconds(), ThreadSeconds(pids[i])});
    }
    return r;
  };
  const auto before = read();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kIdle);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto after = read();
  *whole = !pids.empty();
  for (size_t i = 0; i < pids.size(); ++i) *whole = *whole && before[i].account && after[i].account;
  std::vector<std::pair<double, double>> out;
  for (size_t i = 0; i < pids.size(); ++i) {
    const double all = *whole ? *after[i].account - *before[i].account
                              : after[i].threads.first - before[i].threads.first;
    out.push_back(
        {100 * all / wall, 100 * (after[i].threads.second - before[i].threads.second) / wall});
  }
  return out;
}

// The pid of the process that `ip netns exec` in namespace `ns` runs as `comm`.
pid_t PidIn(const std::string& ns, const std::string& comm) {
  auto r = h::Run({h::kIP, "netns", "pids", ns});
  std::istringstream in(r.out);
  for (pid_t p; in >> p;) {
    std::ifstream f("/proc/" + std::to_string(p) + "/comm");
    std::string c;
    std::getline(f, c);
    if (c == comm) return p;
  }
  return -1;
}

struct Figures {
  double tcp_gbps = 0;
  double rtt_ms = 0;
  std::vector<double> idle_cpu;   // per daemon: spoke A, hub, spoke B
  std::vector<double> idle_grpc;  // of it, the gRPC library's own threads
};

void Print(const char* name, const Figures& f, double plain_rtt) {
  std::printf("%-26s %10.2f %10.3f %12.3f   %6.3f / %6.3f / %6.3f\n", name, f.tcp_gbps, f.rtt_ms,
              f.rtt_ms - plain_rtt, f.idle_cpu.size() > 0 ? f.idle_cpu[0] : 0,
              f.idle_cpu.size() > 1 ? f.idle_cpu[1] : 0, f.idle_cpu.size() > 2 ? f.idle_cpu[2] : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string secs = argc > 1 ? argv[1] : "5";
  if (auto why = h::Net::Missing(); !why.empty()) {
    std::printf("bench_spokes: skipped: %s\n", why.c_str());
    return 0;
  }
  for (const char* t : {"/usr/bin/iperf3", "/usr/bin/wireguard-go", "/usr/bin/wg"}) {
    if (::access(t, X_OK) != 0) {
      std::printf("bench_spokes: skipped: %s is not installed\n", t);
      return 0;
    }
  }
  h::Net net;
  auto& hubHost = net.AddHost("bh", "10.77.0.1");
  auto& aHost = net.AddHost("ba", "10.77.0.2");
  auto& bHost = net.AddHost("bb", "10.77.0.3");
  for (auto [host, peer] : {std::pair{&aHost, "10.77.0.3"}, std::pair{&bHost, "10.77.0.2"}}) {
    auto r = host->Nft(
        "add table inet tvdrop\n"
        "add chain inet tvdrop out { type filter hook output priority 0; }\n"
        "add chain inet tvdrop in { type filter hook input priority 0; }\n"
        "add rule inet tvdrop out ip daddr " +
        std::string(peer) +
        " meta l4proto udp drop\n"
        "add rule inet tvdrop in ip saddr " +
        std::string(peer) + " meta l4proto udp drop\n");
    if (!r.ok()) {
      std::printf("bench_spokes: nft: %s\n", r.err.c_str());
      return 1;
    }
  }
  const double plain_rtt = RttMs(aHost, bHost.addr);

  // ---- ours ----
  auto& hub = net.AddDaemon(hubHost, "hub");
  auto& a = net.AddDaemon(aHost, "sa");
  auto& b = net.AddDaemon(bHost, "sb");
  for (auto* d : {&hub, &a, &b}) d->env["TARNVELLE_LOG_LEVEL"] = "info";
  if (!hub.Start() || !hub.InitCluster("bench").ok() || !a.Start() || !b.Start()) {
    std::printf("bench_spokes: daemons did not start:\n%s\n", hub.Log().c_str());
    return 1;
  }
  if (!a.Tool({"peers", "join", hub.Invite("sa")}).ok()) {
    std::printf("bench_spokes: join failed:\n%s\n", a.Log().c_str());
    return 1;
  }
  std::string addrA;
  h::Eventually(
      [&] {
        h::Json all = hub.ToolJson({"show", "nodes"});
        for (const auto& n : all.is_object() ? all["nodes"] : h::Json::array())
          if (n.value("name", "") == "sa") addrA = n.value("wg_addr", "");
        return !addrA.empty() && bHost.Ping("10.77.0.1") && aHost.Ping("10.77.0.1");
      },
      10s);
  // B joins: from the command to the first echo that B's tunnel carries to A through the hub.
  const std::string token = hub.Invite("sb");
  const auto joined = Clock::now();
  const bool join_ok = b.Tool({"peers", "join", token}).ok();
  double join_s = -1;
  if (join_ok &&
      h::Eventually(
          [&] {
            return bHost.Exec({"/usr/bin/ping", "-n", "-c", "1", "-W", "0.1", addrA}, 5s).ok();
          },
          20s, 10ms)) {
    join_s = std::chrono::duration<double>(Clock::now() - joined).count();
  }
  std::string addrB;
  {
    h::Json all = hub.ToolJson({"show", "nodes"});
    for (const auto& n : all.is_object() ? all["nodes"] : h::Json::array())
      if (n.value("name", "") == "sb") addrB = n.value("wg_addr", "");
  }
  Figures ours;
  ours.rtt_ms = RttMs(aHost, addrB);
  ours.tcp_gbps = TcpGbps(net, aHost, bHost, addrB, secs);

  // ---- wireguard-go: the hub forwards between its two peers ----
  std::vector<std::pair<const h::Host*, std::string>> wg = {
      {&aHost, "10.81.0.2"}, {&hubHost, "10.81.0.1"}, {&bHost, "10.81.0.3"}};
  std::vector<std::string> pubs, devs;
  const std::string dir = net.dir() + "/wg";
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < wg.size(); ++i) {
    const std::string key = dir + "/key" + std::to_string(i);
    auto gen = h::Run({"/usr/bin/wg", "genkey"});
    std::ofstream(key) << gen.out;
    pubs.push_back(std::string(
        tarnvelle::base::TrimSpace(h::Run({"/usr/bin/wg", "pubkey"}, 10s, gen.out).out)));
    // wireguard-go's control socket is named after the interface in one directory that every
    // namespace shares: each gets a name of its own.
    devs.push_back("tvwg" + std::to_string(i) + net.id());
    net.Spawn(
        {h::kIP, "netns", "exec", wg[i].first->ns, "/usr/bin/wireguard-go", "-f", devs.back()});
  }
  bool wg_ok = h::Eventually(
      [&] {
        for (size_t i = 0; i < wg.size(); ++i)
          if (!wg[i].first->Exec({"/usr/bin/wg", "show", devs[i]}).ok()) return false;
        return true;
      },
      10s);
  auto wgset = [&](size_t i, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/wg", "set", devs[i], "private-key", dir + "/key" + std::to_string(i)});
    auto r = wg[i].first->Exec(args);
    if (!r.ok()) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      std::printf("bench_spokes: wg set: %s: %s\n", line.c_str(), r.err.c_str());
    }
    wg_ok = r.ok() && wg_ok;
  };
  wgset(1, {"listen-port", "51870", "peer", pubs[0], "allowed-ips", "10.81.0.2/32", "peer", pubs[2],
            "allowed-ips", "10.81.0.3/32"});
  for (size_t i : {0u, 2u}) {
    wgset(i, {"peer", pubs[1], "allowed-ips", "10.81.0.0/24", "endpoint", "10.77.0.1:51870",
              "persistent-keepalive", "25"});
  }
  for (size_t i = 0; i < wg.size(); ++i) {
    const auto& [host, addr] = wg[i];
    wg_ok = host->Exec({h::kIP, "addr", "add", addr + "/24", "dev", devs[i]}).ok() && wg_ok;
    wg_ok = host->Exec({h::kIP, "link", "set", devs[i], "up"}).ok() && wg_ok;
  }
  wg_ok = hubHost.Exec({"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}).ok() && wg_ok;
  Figures ref;
  if (wg_ok && aHost.PingEventually("10.81.0.3", 10s)) {
    ref.rtt_ms = RttMs(aHost, "10.81.0.3");
    ref.tcp_gbps = TcpGbps(net, aHost, bHost, "10.81.0.3", secs);
  } else {
    std::printf("bench_spokes: wireguard-go did not come up (set-up %s)\n",
                wg_ok ? "ok" : "failed");
    for (size_t i = 0; i < wg.size(); ++i) {
      std::printf("%s\n", wg[i].first->Exec({"/usr/bin/wg", "show", devs[i]}).out.c_str());
    }
  }

  // Idle: all six daemons at once, no traffic.
  std::vector<pid_t> pids = {a.pid(),
                             hub.pid(),
                             b.pid(),
                             PidIn(aHost.ns, "wireguard-go"),
                             PidIn(hubHost.ns, "wireguard-go"),
                             PidIn(bHost.ns, "wireguard-go")};
  bool whole = false;
  const auto idle = IdleCpu(pids, &whole);
  for (size_t i = 0; i < idle.size(); ++i) {
    Figures& f = i < 3 ? ours : ref;
    f.idle_cpu.push_back(idle[i].first);
    f.idle_grpc.push_back(idle[i].second);
  }

  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("host load average: %s", load);
    std::fclose(f);
  }
  std::printf("plain path A -> B (no tunnel): RTT %.3f ms\n", plain_rtt);
  std::printf("%-26s %10s %10s %12s   %s\n", "A -> hub -> B, one flow", "TCP Gbit/s", "RTT ms",
              "overhead ms", "idle CPU % of a core (A / hub / B)");
  Print("tarnvelle (userspace)", ours, plain_rtt);
  Print("wireguard-go (Debian)", ref, plain_rtt);
  const double tcp_ratio = ref.tcp_gbps > 0 ? ours.tcp_gbps / ref.tcp_gbps : 0;
  const double ours_over = ours.rtt_ms - plain_rtt, ref_over = ref.rtt_ms - plain_rtt;
  const double rtt_ratio = ref_over > 0 ? ours_over / ref_over : 0;
  double worst_idle = 0;
  for (double v : ours.idle_cpu) worst_idle = std::max(worst_idle, v);
  auto mark = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("TCP ours / wireguard-go:           %6.2f (target >= %.0f)    %s\n", tcp_ratio,
              kTcpTarget, mark(tcp_ratio >= kTcpTarget));
  std::printf("RTT overhead ours / wireguard-go:  %6.2f (target <= %.1f)  %s\n", rtt_ratio,
              kRttTarget, mark(rtt_ratio > 0 && rtt_ratio <= kRttTarget));
  std::printf("peers join -> first ping:          %6.2f s (target <= %.0f s) %s\n", join_s,
              kJoinTargetS, mark(join_s >= 0 && join_s <= kJoinTargetS));
  std::printf("idle CPU, busiest of our daemons:  %6.3f %% (target <= %.1f %%) %s\n", worst_idle,
              kIdleCpuTarget, mark(worst_idle <= kIdleCpuTarget));
  std::printf(
      "  of it the gRPC library's own threads (pollers, timers): %.3f / %.3f / %.3f %% of a core\n",
      ours.idle_grpc[0], ours.idle_grpc[1], ours.idle_grpc[2]);
  std::printf("  idle CPU counted: %s\n",
              whole ? "all of each process (a control group of its own: ended threads and "
                      "commands it ran included)"
                    : "live threads only (no control group could be made)");
  return 0;
}
