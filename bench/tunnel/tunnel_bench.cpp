// Two network namespaces over a veth; in the same run three paths between them: our tunnel (a
// hub session and a client session, obfuscation with header protection on), Debian's
// wireguard-go, and the veth itself. For each: one TCP flow (Gbit/s), UDP datagrams of 1,400
// bytes (received per second) and the ping round-trip time; then the ratios. Needs root, iperf3
// and wireguard-go; says why and stops otherwise.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/obfs.h"
#include "dataplane/userspace/nstest.h"

namespace us = tarnvelle::userspace;
namespace dp = tarnvelle::dataplane;
using us::nstest::kIP;

namespace {

constexpr const char* kSeconds = "5";
constexpr int kPings = 200;

struct Figures {
  double tcp_gbps = 0;
  int64_t retransmits = 0;
  double udp_pps = 0;
  double rtt_ms = 0;
  double rtt_cpu = 0;      // this process's CPU during the ping, percent of a core
  int64_t rtt_sleeps = 0;  // how often this process's tasks slept during the ping
};

void Tcp(us::nstest::Lab& lab, const std::string& server_ns, const std::string& client_ns,
         const std::string& ip, Figures& f) {
  auto r = lab.Iperf(server_ns, client_ns, ip, {"-t", kSeconds});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return;
  f.tcp_gbps = j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e9;
  f.retransmits = j["end"]["sum_sent"].value("retransmits", int64_t{0});
}

double UdpPps(us::nstest::Lab& lab, const std::string& server_ns, const std::string& client_ns,
              const std::string& ip) {
  auto r = lab.Iperf(server_ns, client_ns, ip, {"-u", "-b", "0", "-l", "1400", "-t", kSeconds});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  const auto& sum = j["end"]["sum"];
  const double secs = sum.value("seconds", 0.0);
  const double got = sum.value("packets", 0.0) - sum.value("lost_packets", 0.0);
  return secs > 0 ? got / secs : 0;
}

// The average of "rtt min/avg/max/mdev = a/b/c/d ms".
double RttMs(us::nstest::Lab& lab, const std::string& ns, const std::string& ip) {
  auto r = lab.Ping(ns, ip, kPings, "0.01");
  const size_t eq = r.out.find(" = ");
  if (eq == std::string::npos) return 0;
  const size_t slash = r.out.find('/', eq);
  return slash == std::string::npos ? 0 : std::stod(r.out.substr(slash + 1));
}

// The CPU time this process used while `fn` ran, in percent of one core; only our tunnel's tasks
// run in it (wireguard-go, ping and iperf3 are processes of their own).
template <typename F>
double CpuPercent(F&& fn) {
  const auto used = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  const double cpu0 = used();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return wall > 0 ? 100 * (used() - cpu0) / wall : 0;
}

// How many times the tasks of this process have gone to sleep and been woken so far (their
// voluntary context switches).
int64_t Sleeps() {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) n += std::stoll(line.substr(24));
    }
  }
  return n;
}

// What waking a sleeping task costs on this host, in microseconds (mean and median): a token
// passed round three tasks over pipes, 10 ms apart as the ping's requests, wakes three of them
// per round. The round trip of a userspace tunnel cannot be shorter than the wake-ups on its
// path, wherever the hosts' idle cores halt.
std::pair<double, double> WakeUpMicros() {
  constexpr int kTasks = 3, kRounds = 100;
  std::array<std::array<int, 2>, kTasks> pipes{};
  for (auto& p : pipes) {
    if (pipe(p.data()) != 0) return {0, 0};
  }
  std::vector<std::thread> relays;
  for (int i = 0; i + 1 < kTasks; ++i) {
    relays.emplace_back([&pipes, i] {
      char c;
      while (read(pipes[i][0], &c, 1) == 1 && write(pipes[i + 1][1], &c, 1) == 1) {
      }
    });
  }
  std::vector<double> per_wake;
  for (int i = 0; i < kRounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto t0 = std::chrono::steady_clock::now();
    char c = 'x';
    if (write(pipes[0][1], &c, 1) != 1 || read(pipes[kTasks - 1][0], &c, 1) != 1) break;
    per_wake.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        kTasks);
  }
  for (auto& p : pipes) close(p[1]);
  for (auto& t : relays) t.join();
  for (auto& p : pipes) close(p[0]);
  if (per_wake.empty()) return {0, 0};
  double sum = 0;
  for (double v : per_wake) sum += v;
  std::sort(per_wake.begin(), per_wake.end());
  return {sum / per_wake.size(), per_wake[per_wake.size() / 2]};
}

Figures Measure(us::nstest::Lab& lab, const std::string& a, const std::string& b,
                const std::string& ip_b) {
  Figures f;
  const int64_t sleeps = Sleeps();
  f.rtt_cpu = CpuPercent([&] { f.rtt_ms = RttMs(lab, a, ip_b); });
  f.rtt_sleeps = Sleeps() - sleeps;
  Tcp(lab, b, a, ip_b, f);
  f.udp_pps = UdpPps(lab, b, a, ip_b);
  return f;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main() {
  const std::string missing = us::nstest::Lab::Missing(
      {"/usr/bin/iperf3", "/usr/bin/ping", "/usr/bin/wireguard-go", "/usr/bin/wg"});
  if (!missing.empty()) {
    std::printf("bench_tunnel: skipped: %s\n", missing.c_str());
    return 0;
  }
  us::nstest::Lab lab;
  const std::string a = lab.Namespace("BA");
  const std::string b = lab.Namespace("BB");
  lab.Link(a, "192.0.2.1", b, "192.0.2.2");

  // Ours: the hub in B, the spoke in A.
  auto hub_key = *dp::GenerateWGKeypair();
  auto spoke_key = *dp::GenerateWGKeypair();
  auto obfs = *dp::GenerateObfuscation();
  dp::InterfaceSpec hub;
  hub.Name = "tvbh" + lab.Id();
  hub.ListenPort = 51850;
  hub.PrivateKey = us::nstest::Raw(hub_key.Priv);
  hub.Address = "10.80.0.1/24";
  hub.Server = true;
  hub.Obfusc = obfs;
  dp::PeerSpec spoke_peer;
  spoke_peer.PublicKey = spoke_key.PubBase64();
  spoke_peer.AllowedIPs = {"10.80.0.2/32"};
  hub.Peers = {spoke_peer};
  dp::InterfaceSpec spoke;
  spoke.Name = "tvbs" + lab.Id();
  spoke.ListenPort = 51851;
  spoke.PrivateKey = us::nstest::Raw(spoke_key.Priv);
  spoke.Address = "10.80.0.2/24";
  spoke.Obfusc = obfs;
  dp::PeerSpec hub_peer;
  hub_peer.PublicKey = hub_key.PubBase64();
  hub_peer.AllowedIPs = {"10.80.0.0/24"};
  hub_peer.Endpoint = "192.0.2.2:51850";
  spoke.Peers = {hub_peer};
  if (!lab.Open(b, hub) || !lab.Open(a, spoke)) {
    std::printf("bench_tunnel: cannot open our tunnel: %s\n", lab.Error().c_str());
    return 1;
  }

  // wireguard-go between the same namespaces.
  const std::string wa = "tvbga" + lab.Id(), wb = "tvbgb" + lab.Id();
  auto ka = lab.StartWireguardGo(a, wa);
  auto kb = lab.StartWireguardGo(b, wb);
  lab.WgSet(b, {wb, "private-key", lab.KeyFile(wb), "listen-port", "51860", "peer", ka.PubBase64(),
                "allowed-ips", "10.81.0.2/32"});
  lab.WgSet(a, {wa, "private-key", lab.KeyFile(wa), "peer", kb.PubBase64(), "allowed-ips",
                "10.81.0.0/24", "endpoint", "192.0.2.2:51860"});
  lab.Must({kIP, "-n", a, "addr", "add", "10.81.0.2/24", "dev", wa});
  lab.Must({kIP, "-n", b, "addr", "add", "10.81.0.1/24", "dev", wb});
  lab.Must({kIP, "-n", a, "link", "set", wa, "up"});
  lab.Must({kIP, "-n", b, "link", "set", wb, "up"});
  if (!lab.Error().empty()) {
    std::printf("bench_tunnel: set-up failed: %s\n", lab.Error().c_str());
    return 1;
  }

  const bool only_ours = std::getenv("TV_BENCH_ONLY_OURS") != nullptr;
  const Figures veth = only_ours ? Figures{} : Measure(lab, a, b, "192.0.2.2");
  const Figures wg = only_ours ? Figures{} : Measure(lab, a, b, "10.81.0.1");
  // Our tunnel idle (a handshake done, no traffic) and under a sparse ping, where its tasks
  // wait awake for a while after each packet.
  (void)lab.Ping(a, "10.80.0.1", 1);
  const double idle_cpu = CpuPercent([] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
  const Figures ours = Measure(lab, a, b, "10.80.0.1");
  const auto [wake_mean, wake_median] = WakeUpMicros();
  if (only_ours) {
    for (const auto& ns : {a, b}) {
      auto r = us::nstest::Cmd({kIP, "netns", "exec", ns, "nstat", "-az", "UdpRcvbufErrors",
                                "UdpInErrors", "UdpSndbufErrors", "TcpRetransSegs"});
      std::printf("%s: %s\n", ns.c_str(), r.out.c_str());
    }
  }

  // Other work on the host slows every path, ours most (it needs several cores at once).
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("host load average: %s", load);
    std::fclose(f);
  }
  std::printf("%-34s %12s %8s %14s %10s\n", "path (A -> B, one flow)", "TCP Gbit/s", "retrans",
              "UDP 1400 B/s", "RTT ms");
  for (const auto& [name, f] :
       {std::pair{"plain veth", veth}, std::pair{"wireguard-go (Debian)", wg},
        std::pair{"tarnvelle userspace (obfuscated)", ours}}) {
    std::printf("%-34s %12.2f %8lld %14.0f %10.3f\n", name, f.tcp_gbps,
                static_cast<long long>(f.retransmits), f.udp_pps, f.rtt_ms);
  }
  std::printf("ratio TCP ours/wireguard-go: %.2f (target >= 5)\n",
              Ratio(ours.tcp_gbps, wg.tcp_gbps));
  std::printf("ratio TCP ours/veth:         %.2f (stretch >= 0.5)\n",
              Ratio(ours.tcp_gbps, veth.tcp_gbps));
  std::printf("ratio UDP pps ours/wireguard-go: %.2f\n", Ratio(ours.udp_pps, wg.udp_pps));
  std::printf("RTT overhead over veth: ours %.3f ms (target <= 0.2), wireguard-go %.3f ms\n",
              ours.rtt_ms - veth.rtt_ms, wg.rtt_ms - veth.rtt_ms);
  std::printf("our tunnel's CPU: idle %.2f%% of a core, during the ping (100/s) %.1f%%\n", idle_cpu,
              ours.rtt_cpu);
  // Each request finds the spoke's task and the hub's asleep, or, once they have the ping's beat,
  // just woken by their own timers ahead of it; the answer comes back while both still wait
  // awake, and wakes the ping. A path within the kernel wakes none of them.
  std::printf(
      "our tasks slept %.1f times per ping (at least 2: the spoke's and the hub's, woken by the "
      "request or, with the ping's beat learned, by their timers just before it); waking a "
      "sleeping task here takes %.0f us on average (median %.0f us): three wakes on the "
      "request's path (those two and the ping's own) would take %.3f ms\n",
      static_cast<double>(ours.rtt_sleeps) / kPings, wake_mean, wake_median, 3 * wake_mean / 1000);
  return 0;
}
