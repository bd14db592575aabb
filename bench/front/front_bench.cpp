// Load on the gRPC front: do the per-address limits stop an abusive address without slowing the
// good clients down?
//
// A front on 127.0.0.1 serves two cluster profiles. N well-behaved clients call Ping and
// FetchConfig for a fixed time, first on a quiet port, then while one address, 127.0.0.2, calls
// with a certificate no profile knows and opens new connections as fast as it can. The program
// prints the good clients' calls per second and latencies of both phases, and what the flooding
// address got back. Everything runs on loopback and is bounded in time and count.
//
//   bench_front [clients=8] [seconds per phase=2]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/front.h"
#include "api/tls.h"
#include "pki/identity.h"

namespace tv = tarnvelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAttacker = "127.0.0.2";
constexpr int kAttackThreads = 4;  // concurrent bad-pin callers on the attacker's connection
constexpr int kFloodThreads = 4;   // threads opening new connections
constexpr int kFloodPerThread = 3000;
constexpr int kRounds = 3;  // quiet and flooded phases, taking turns  // connection attempts per
                            // flood thread and phase, at most

std::string PinOf(const tv::pki::Identity& id) { return tv::pki::SPKIFingerprintFromCert(id.Cert); }

// A profile that knows a set of pins and answers Ping and FetchConfig.
class BenchProfile : public tv::api::Profile {
 public:
  BenchProfile(std::string name, std::set<std::string> pins)
      : name_(std::move(name)), pins_(std::move(pins)) {}
  tv::base::Result<std::string> ClusterName() override { return name_; }
  bool PinKnown(std::string_view pin) override { return pins_.contains(std::string(pin)); }
  bool IsMember(std::string_view) override { return false; }
  std::optional<tv::api::InviteView> FindInvite(std::string_view) override { return std::nullopt; }

  tv::base::Result<tv::v1::PingResponse> Ping(const tv::api::CallInfo& call,
                                              const tv::v1::PingRequest&) override {
    if (!pins_.contains(call.pin)) return tv::base::Fail("spki: пин не найден в БД");
    tv::v1::PingResponse r;
    r.set_node(name_);
    r.set_cluster(name_);
    r.set_version("bench");
    return r;
  }
  tv::base::Result<tv::v1::FetchResponse> FetchConfig(const tv::api::CallInfo& call,
                                                      const tv::v1::FetchRequest&) override {
    if (!pins_.contains(call.pin)) return tv::base::Fail("spki: пин не найден в БД");
    return tv::v1::FetchResponse();
  }

 private:
  std::string name_;
  std::set<std::string> pins_;
};

sockaddr_in Addr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int PortOf(const std::string& hostport) {
  return std::stoi(hostport.substr(hostport.rfind(':') + 1));
}

// A TCP connection from `src` to the server; -1 on failure.
int ConnectFrom(const char* src, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from = Addr(src, 0), to = Addr("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Forwards connections made to it on 127.0.0.1 to the server from the attacker's address, so a
// gRPC client (which cannot choose its source address) calls from 127.0.0.2.
class SourceProxy {
 public:
  explicit SourceProxy(int server_port) : server_port_(server_port) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr("127.0.0.1", 0);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 16);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SourceProxy() {
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    close(lfd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Accept() {
    for (;;) {
      const int in = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      const int out = ConnectFrom(kAttacker, server_port_);
      if (out < 0) {
        close(in);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([=] { Pump(in, out); });
      pumps_.emplace_back([=] { Pump(out, in); });
    }
  }
  static void Pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
    shutdown(to, SHUT_WR);
  }

  int server_port_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards fds_ and pumps_
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

struct PhaseResult {
  double calls_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  long errors = 0;
};

// N good clients calling Ping and FetchConfig in turn for `secs`.
PhaseResult RunGoodClients(std::vector<std::unique_ptr<tv::api::Client>>& clients, int secs) {
  std::vector<std::vector<double>> lat(clients.size());
  std::atomic<long> errors{0};
  const auto end = Clock::now() + std::chrono::seconds(secs);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      auto& c = *clients[i];
      for (long k = 0; Clock::now() < end; ++k) {
        const auto t0 = Clock::now();
        const auto ctx = tv::base::Context::Background().WithTimeout(10s);
        bool ok;
        if (k % 2 == 0) {
          ok = c.Call(ctx, &tv::v1::Node::Stub::Ping, tv::v1::PingRequest()).has_value();
        } else {
          ok = c.Call(ctx, &tv::v1::Node::Stub::FetchConfig, tv::v1::FetchRequest()).has_value();
        }
        if (!ok) ++errors;
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  PhaseResult r;
  r.errors = errors;
  if (all.empty()) return r;
  r.calls_per_s = static_cast<double>(all.size()) / secs;
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// The run of median throughput.
PhaseResult Median(std::vector<PhaseResult> runs) {
  std::sort(runs.begin(), runs.end(), [](const PhaseResult& a, const PhaseResult& b) {
    return a.calls_per_s < b.calls_per_s;
  });
  return runs[runs.size() / 2];
}

struct Attack {
  std::atomic<bool> stop{false};
  // Counts of everything the attacker saw, sent back to the main process.
  std::atomic<long> own{0}, limited{0}, other{0};
  std::atomic<long> attempts{0}, closed_before_tls{0}, admitted{0};
  std::mutex mu;
  std::string limited_text, other_text;
};

void BadPinCaller(tv::api::Client& c, Attack& a) {
  const std::string want =
      std::string("auth: слишком много неудачных попыток с ") + kAttacker + " (rate-limit)";
  while (!a.stop) {
    auto r = c.Call(tv::base::Context::Background().WithTimeout(10s), &tv::v1::Node::Stub::Ping,
                    tv::v1::PingRequest());
    if (r) continue;
    const std::string& t = r.error().text();
    if (t == want) {
      ++a.limited;
      std::lock_guard lock(a.mu);
      a.limited_text = t;
    } else if (t == "spki: пин не найден ни в одном кластере") {
      ++a.own;
    } else {
      ++a.other;
      std::lock_guard lock(a.mu);
      a.other_text = t;
    }
  }
}

void ConnectionFlood(int port, Attack& a) {
  for (int i = 0; i < kFloodPerThread && !a.stop; ++i) {
    const int fd = ConnectFrom(kAttacker, port);
    ++a.attempts;
    if (fd < 0) continue;
    pollfd p{fd, POLLIN, 0};
    char b;
    if (poll(&p, 1, 100) > 0 && read(fd, &b, 1) <= 0) {
      ++a.closed_before_tls;
    } else {
      ++a.admitted;
    }
    linger lg{1, 0};  // reset: no TIME_WAIT left behind on this side
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
  }
}

// One line over a pipe, without the newline; empty at the end of the stream.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}
void WriteLine(int fd, const std::string& line) {
  const std::string l = line + "\n";
  [[maybe_unused]] auto n = write(fd, l.data(), l.size());
}

// The server process: serves until its command pipe closes, then stops as the daemon does.
int RunServer(const tv::pki::Identity& server_id, const std::set<std::string>& alpha_pins,
              const std::set<std::string>& beta_pins, const tv::api::RateLimitOptions& opts,
              int cmd_fd, int out_fd) {
  tv::api::InitTLS();
  tv::api::MultiServer front;
  front.AddProfile(std::make_shared<BenchProfile>("alpha", alpha_pins));
  front.AddProfile(std::make_shared<BenchProfile>("beta", beta_pins));
  front.SetLogger([](std::string_view) {});
  auto serving = std::async(std::launch::async, [&] {
    return front.ServeRateLimited("127.0.0.1:0", tv::api::ServerCredentials(server_id), opts);
  });
  WriteLine(out_fd, front.WaitAddr(10s));
  ReadLine(cmd_fd);  // until the main process closes the pipe
  front.Shutdown(5s);
  auto st = serving.get();
  return st ? 0 : 1;
}

// The attacker process: one gRPC connection (from 127.0.0.2, through the proxy) calling with an
// unknown certificate, plus raw connections, between a "start" and a "stop" command; answers each
// "stop" with its counts.
int RunAttacker(const std::string& addr, const std::string& server_pin,
                const tv::pki::Identity& stranger, int cmd_fd, int out_fd) {
  tv::api::InitTLS();
  SourceProxy proxy(PortOf(addr));
  auto bad = std::move(*tv::api::DialPinned(proxy.Address(), server_pin, stranger));
  bad->Call(tv::base::Context::Background().WithTimeout(10s), &tv::v1::Node::Stub::Ping,
            tv::v1::PingRequest());  // its one connection, made before any flood
  WriteLine(out_fd, "ready");
  Attack attack;
  std::vector<std::thread> attackers;
  for (std::string cmd = ReadLine(cmd_fd); !cmd.empty(); cmd = ReadLine(cmd_fd)) {
    if (cmd == "start") {
      attack.stop = false;
      for (int i = 0; i < kAttackThreads; ++i) {
        attackers.emplace_back([&] { BadPinCaller(*bad, attack); });
      }
      for (int i = 0; i < kFloodThreads; ++i) {
        attackers.emplace_back([&] { ConnectionFlood(PortOf(addr), attack); });
      }
    } else if (cmd == "stop") {
      attack.stop = true;
      for (auto& t : attackers) t.join();
      attackers.clear();
      std::lock_guard lock(attack.mu);
      WriteLine(out_fd, std::to_string(attack.own) + " " + std::to_string(attack.limited) + " " +
                            std::to_string(attack.other) + " " + std::to_string(attack.attempts) +
                            " " + std::to_string(attack.closed_before_tls) + " " +
                            std::to_string(attack.admitted));
      WriteLine(out_fd, attack.limited_text);
      WriteLine(out_fd, attack.other_text);
    }
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  int cmd = -1;  // we write
  int out = -1;  // we read
};

template <typename Fn>
Child Spawn(Fn fn) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) std::exit(1);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    close(to[1]);
    close(from[0]);
    _exit(fn(to[0], from[1]));
  }
  close(to[0]);
  close(from[1]);
  c.cmd = to[1];
  c.out = from[0];
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int secs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 30) : 2;

  // Identities first: the server, the attacker and the clients run in three processes (as they
  // would on three machines), made before any of them starts gRPC.
  // The server's certificate holds the name every client asks for, as a daemon's does.
  auto server_id = *tv::pki::Generate(tv::pki::kIdentityName);
  auto stranger = *tv::pki::Generate("stranger");
  std::vector<tv::pki::Identity> good;
  std::set<std::string> alpha_pins, beta_pins;
  for (int i = 0; i < n_clients; ++i) {
    good.push_back(*tv::pki::Generate("spoke-" + std::to_string(i)));
    (i % 2 == 0 ? alpha_pins : beta_pins).insert(PinOf(good.back()));
  }
  const std::string server_pin = tv::pki::PinHex(PinOf(server_id));
  tv::api::RateLimitOptions opts;
  opts.ConnRate = 2;
  opts.ConnBurst = 2 * n_clients + 4;
  opts.FailRate = 1;
  opts.FailBurst = 10;

  Child server = Spawn([&](int cmd, int out) {
    return RunServer(server_id, alpha_pins, beta_pins, opts, cmd, out);
  });
  const std::string addr = ReadLine(server.out);
  if (addr.empty()) {
    std::fprintf(stderr, "front did not start\n");
    return 1;
  }
  Child attacker =
      Spawn([&](int cmd, int out) { return RunAttacker(addr, server_pin, stranger, cmd, out); });
  if (ReadLine(attacker.out) != "ready") {
    std::fprintf(stderr, "attacker did not start\n");
    return 1;
  }

  tv::api::InitTLS();
  std::vector<std::unique_ptr<tv::api::Client>> clients;
  for (auto& id : good) clients.push_back(std::move(*tv::api::DialPinned(addr, server_pin, id)));
  RunGoodClients(clients, 1);  // connect and warm up

  // Quiet and flooded phases take turns, so that changes in the machine's other load fall on
  // both alike; the medians are compared.
  std::vector<PhaseResult> quiet_runs, flood_runs;
  long own = 0, limited = 0, other = 0, attempts = 0, closed = 0, admitted = 0;
  std::string limited_text, other_text;
  for (int round = 0; round < kRounds; ++round) {
    quiet_runs.push_back(RunGoodClients(clients, secs));
    WriteLine(attacker.cmd, "start");
    std::this_thread::sleep_for(200ms);  // the attacker's budgets run out first
    flood_runs.push_back(RunGoodClients(clients, secs));
    WriteLine(attacker.cmd, "stop");
    std::sscanf(ReadLine(attacker.out).c_str(), "%ld %ld %ld %ld %ld %ld", &own, &limited, &other,
                &attempts, &closed, &admitted);
    limited_text = ReadLine(attacker.out);
    other_text = ReadLine(attacker.out);
  }
  clients.clear();
  close(attacker.cmd);
  close(server.cmd);
  int status = 0;
  waitpid(attacker.pid, &status, 0);
  waitpid(server.pid, &status, 0);
  const PhaseResult quiet = Median(quiet_runs), flood = Median(flood_runs);

  std::printf(
      "front with 2 profiles on %s, %d good clients, %d rounds of %d s quiet and %d s "
      "flooded (medians)\n",
      addr.c_str(), n_clients, kRounds, secs, secs);
  std::printf("limits: conn %.0f/s burst %d, failed auth %.0f/s burst %d, per address\n",
              opts.ConnRate, opts.ConnBurst, opts.FailRate, opts.FailBurst);
  auto row = [](const char* name, const PhaseResult& r) {
    std::printf("%-6s %10.0f calls/s   p50 %7.3f ms   p99 %7.3f ms   errors %ld\n", name,
                r.calls_per_s, r.p50_ms, r.p99_ms, r.errors);
  };
  row("quiet", quiet);
  row("flood", flood);
  const double ratio = quiet.calls_per_s > 0 ? flood.calls_per_s / quiet.calls_per_s : 0;
  std::printf("flood/quiet throughput: %.3f (%s the 20%% bound)\n", ratio,
              ratio >= 0.8 ? "within" : "OUTSIDE");
  std::printf(
      "attacker %s, bad pins: %ld answered with their own text, %ld with the rate-limit "
      "text, %ld other\n",
      kAttacker, own, limited, other);
  if (!limited_text.empty()) std::printf("  rate-limit text: %s\n", limited_text.c_str());
  if (!other_text.empty()) std::printf("  other answer: %s\n", other_text.c_str());
  std::printf("attacker %s, connection flood: %ld attempts, %ld closed before TLS, %ld admitted\n",
              kAttacker, attempts, closed, admitted);
  const bool refused = limited > 0 && closed > 0 && other == 0;
  std::printf("flooding address refused with the system's texts: %s\n", refused ? "yes" : "NO");
  return 0;
}
