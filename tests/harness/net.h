// The shared harness of the end-to-end tests: networks of real `tarnvelled serve` daemons, each in
// a network namespace of its own (or together on the loopback of one), joined by veth links to a
// switch namespace, and driven by the real tool `tarnvelle` through each daemon's local socket.
//
// Everything a `Net` makes (namespaces, links, daemons, reference peers, files) is named with the
// test process's id and removed by name in its destructor, so parallel tests never meet and a
// failed test leaves nothing on the host. Never part of the daemon.
//
//   harness::Net net;
//   if (auto why = net.Missing(); !why.empty()) GTEST_SKIP() << why;
//   auto& hub = net.AddHost("hub", "10.77.0.1");   // namespace + link to the switch
//   auto& d = net.AddDaemon(hub, "hub1");            // tarnvelled serve inside it
//   ASSERT_TRUE(d.Start()) << d.Log();
//   auto r = d.InitCluster("c1");
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/testing.h"
#include "localcli/local.h"

namespace tarnvelle::harness {

using namespace std::chrono_literals;
using Json = localcli::Json;

inline constexpr const char* kIP = "/usr/sbin/ip";
inline constexpr const char* kNft = "/usr/sbin/nft";

// Runs `argv` on this host; a command that cannot start is a failed result.
inline base::CommandResult Run(std::vector<std::string> argv,
                               std::chrono::milliseconds timeout = 30s, std::string input = "") {
  base::Command c{std::move(argv)};
  c.timeout = timeout;
  c.input = std::move(input);
  auto r = base::HostRunner().Run(c);
  if (r) return *r;
  base::CommandResult failed;
  failed.err = r.error().text();
  return failed;
}

// The programs under test: this build's, or those of another build named by TV_HARNESS_DAEMON and
// TV_HARNESS_TOOL (to run the same tests against an older build).
inline std::string DaemonBin() {
  const char* v = std::getenv("TV_HARNESS_DAEMON");
  return v != nullptr && *v != '\0' ? v : TARNVELLED_BIN;
}
inline std::string ToolBin() {
  const char* v = std::getenv("TV_HARNESS_TOOL");
  return v != nullptr && *v != '\0' ? v : TV_TOOL_PATH;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until `pred` holds, checking every `step`, at most `limit`; the last result of `pred`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 100ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// One network namespace with its address on the switch, or on its loopback.
struct Host {
  std::string ns;    // namespace name; empty: the namespace the test runs in
  std::string addr;  // address on the switch, without prefix length
  std::string dev;   // the veth end inside the namespace

  // `argv` run inside the namespace.
  base::CommandResult Exec(std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s,
                           std::string input = "") const {
    if (!ns.empty()) argv.insert(argv.begin(), {kIP, "netns", "exec", ns});
    return Run(std::move(argv), timeout, std::move(input));
  }
  // One nft script run inside the namespace ("add table inet t; ...").
  base::CommandResult Nft(const std::string& script) const {
    return Exec({kNft, "-f", "-"}, 30s, script);
  }
  // One ICMP echo with a wait of `wait_s`; true when it was answered.
  bool Ping(const std::string& dst, int wait_s = 1) const {
    return Exec({"/usr/bin/ping", "-n", "-c", "1", "-W", std::to_string(wait_s), dst}, 10s).ok();
  }
  // Pings until one is answered, at most `limit`.
  bool PingEventually(const std::string& dst, std::chrono::milliseconds limit = 20s) const {
    return Eventually([&] { return Ping(dst); }, limit, 200ms);
  }

  // What the namespace's networking holds, read back as its tools print it: a daemon that
  // takes down what it set up leaves every entry as it found it.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    const std::pair<const char*, std::vector<std::string>> reads[] = {
        {"links", {kIP, "-j", "link", "show"}},
        // IPv4 only: the kernel's own IPv6 link-local setup goes on in the background.
        {"addresses", {kIP, "-4", "-j", "addr", "show"}},
        {"routes", {kIP, "-4", "-j", "route", "show", "table", "all"}},
        {"rules", {kIP, "-j", "rule", "show"}},
        {"nft", {kNft, "-j", "list", "ruleset"}},
        {"forwarding", {"/usr/sbin/sysctl", "-n", "net.ipv4.ip_forward"}},
        {"udp sockets", {"/usr/bin/ss", "-Huan"}},
        {"tcp listeners", {"/usr/bin/ss", "-Htln"}},
    };
    for (const auto& [what, argv] : reads) out[what] = Exec(argv).out;
    return out;
  }
};

// One `tarnvelled serve` child. Everything of it lives in its own directory: data directory,
// socket, log.
class Daemon {
 public:
  // Where the daemons' internet probes go unless a test names a listener of its own: a port of
  // the daemon's own loopback that nothing serves.
  static constexpr std::string_view kProbeAddr = "127.0.0.1:9";

  Daemon(Host host, std::string name, std::string dir)
      : host_(std::move(host)), name_(std::move(name)), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    // Every daemon's host is a namespace of the test's own, so the port is never taken.
    listen_ = HostAddr() + ":9443";
  }
  ~Daemon() { Kill(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Options and environment of the next start; the defaults are the ones every test wants
  // (its own paths and port, a log file in the data directory, no Raft unless given).
  std::vector<std::string> extra;
  std::map<std::string, std::string> env;

  const Host& host() const { return host_; }
  const std::string& name() const { return name_; }
  std::string data() const { return dir_ + "/data"; }
  std::string socket() const { return dir_ + "/tarnvelled.sock"; }
  // Where the daemon's split DNS writes its dnsmasq drop-ins.
  std::string dnsmasqDir() const { return dir_ + "/dnsmasq.d"; }
  // The daemon's own directory (data directory, socket, logs below it).
  const std::string& dir() const { return dir_; }
  const std::string& listen() const { return listen_; }
  // The Raft listen option of the next start; empty: no Raft.
  std::string raft_listen;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Starts the child and waits until its socket answers "status" (at most `limit`); false when
  // the child ended first or the limit passed.
  bool Start(std::chrono::milliseconds limit = 30s) {
    Kill();
    std::vector<std::string> argv;
    if (!host_.ns.empty()) argv = {kIP, "netns", "exec", host_.ns};
    std::vector<std::string> serve = {DaemonBin(), "serve",  "-data-dir", data(),
                                      "-socket",   socket(), "-listen",   listen_,
                                      "-hub-name", name_,    "-hub-ip",   HostAddr()};
    argv.insert(argv.end(), serve.begin(), serve.end());
    if (!raft_listen.empty()) argv.insert(argv.end(), {"-raft-listen", raft_listen});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> e = {
        {"TARNVELLE_LOG_FILE", "1"},
        {"TARNVELLE_LOG_LEVEL", "debug"},
        {"OSTYPE", "linux"},
        {"TARNVELLE_RAFT_LISTEN", ""},
        {"TARNVELLE_CLUSTER", ""},
        {"TARNVELLE_UFW", "off"},
        // The log file is placed before the options are read: without this it would go to the
        // host's default data directory.
        {"TARNVELLE_DATA_DIR", data()},
        // Split DNS writes into the daemon's own directory and restarts nothing of the host's:
        // never the host's systemd-resolved, /etc/dnsmasq.d or systemctl.
        {"TARNVELLE_SPLIT_DNS", "dnsmasq"},
        {"TARNVELLE_DNSMASQ_CONF_DIR", dnsmasqDir()},
        {"TARNVELLE_DNSMASQ_RESTART", "/bin/true"},
        // Exit hubs and spokes probe the internet: never outside the test's own namespaces. A
        // test that wants a working uplink points this at a listener of its own.
        {"TARNVELLE_EXIT_PROBE_ADDR", std::string(kProbeAddr)}};
    for (const auto& [k, v] : env) e[k] = v;
    const std::string out = dir_ + "/stdout.log";
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [k, v] : e) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return WaitReady(limit);
  }

  // Ready: the socket answers "status" and the control port listens. The socket answers first,
  // so a call to a hub just started could otherwise find its port refused.
  bool WaitReady(std::chrono::milliseconds limit = 30s) {
    auto answers = [&] {
      auto l = localcli::LocalConnect(socket());
      return l && (*l)->Call(base::Context::Background(), "status", Json::object()).has_value();
    };
    auto listens = [&] {
      return !host_.Exec({"/usr/bin/ss", "-Htln", "src", listen_}).out.empty();
    };
    return Eventually([&] { return Reap() || (answers() && listens()); },  // ended: stop waiting
                      limit, 50ms) &&
           running();
  }

  // Sends `sig` and waits at most `limit` for the exit; the wait status, or -1 on time-out.
  int Signal(int sig, std::chrono::milliseconds limit = 30s) {
    if (pid_ <= 0) return exit_;
    ::kill(pid_, sig);
    Eventually([&] { return Reap(); }, limit, 20ms);
    return pid_ > 0 ? -1 : exit_;
  }
  // An orderly stop (SIGTERM); true when the daemon ended with status 0 in time.
  bool Stop(std::chrono::milliseconds limit = 40s) {
    const int st = Signal(SIGTERM, limit);
    return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // One local-socket call.
  base::Result<Json> Call(const std::string& method, const Json& params = Json::object()) {
    auto l = localcli::LocalConnect(socket());
    if (!l) return base::Fail(l.error());
    return (*l)->Call(base::Context::Background(), method, params);
  }

  // One administrative operation through the local socket, as the tool sends it; its result.
  base::Result<Json> Admin(const std::string& op, const Json& args = Json::object()) {
    auto r = Call("forward_admin", Json{{"method", op}, {"args", args}});
    if (!r) return base::Fail(r.error());
    auto it = r->find("result");
    return it == r->end() ? Json() : *it;
  }

  // The tool against this daemon's socket, run inside the daemon's namespace (the tool's ping
  // and log commands read the host they run on).
  base::CommandResult Tool(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv = {ToolBin(), "--socket", socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.begin(), {"/usr/bin/env", "-u", "TARNVELLE_CLUSTER", "-u", "TARNVELLE_CONFIG",
                               "HOME=" + dir_});
    return host_.Exec(std::move(argv), timeout);
  }
  // The tool with "--json"; null when it failed or printed no JSON.
  Json ToolJson(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
    args.insert(args.begin(), "--json");
    auto r = Tool(std::move(args), timeout);
    if (!r.ok()) return nullptr;
    return Json::parse(r.out, nullptr, false);
  }

  // "cluster init" of `name` on this daemon. A Raft cluster takes its cluster-level values from
  // the seed, and they then win over every member's environment: the seed carries this
  // daemon's probe address, so that no test's cluster probes the default one on the internet.
  base::CommandResult InitCluster(const std::string& name) {
    const std::string seed = dir_ + "/cluster-seed.conf";
    const auto it = env.find("TARNVELLE_EXIT_PROBE_ADDR");
    std::ofstream(seed) << "TARNVELLE_EXIT_PROBE_ADDR="
                        << (it != env.end() ? it->second : std::string(kProbeAddr)) << "\n";
    return Tool({"cluster", "init", name, "--cluster-config", seed});
  }

  // A peer invite for a spoke `name` from this hub's tool; empty when the tool failed.
  std::string Invite(const std::string& name, std::vector<std::string> global = {}) {
    global.insert(global.end(), {"peers", "add", name});
    Json answer = ToolJson(std::move(global));
    return answer.is_object() ? answer.value("token", "") : "";
  }
  // Waits until the daemon has logged `text`, at most `limit`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return Eventually([&] { return LogHas(text); }, limit, 100ms);
  }

  // The directory of this daemon's profile of `cluster`.
  std::string ProfileDir(const std::string& cluster) const {
    return data() + "/clusters/" + cluster;
  }

  // The rows of `sql` run on the state store of this daemon's profile of `cluster`, every column
  // as text (NULL as ""), opened read-only beside the running daemon; empty when it fails.
  std::vector<std::vector<std::string>> Query(const std::string& cluster,
                                              const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    const std::string path = ProfileDir(cluster) + "/state.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const auto* t = sqlite3_column_text(st, i);
          row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // What the daemon wrote: its log file and its standard output.
  std::string Log() const {
    return ReadFile(data() + "/tarnvelle.log") + ReadFile(dir_ + "/stdout.log");
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  std::string HostAddr() const { return host_.addr.empty() ? "127.0.0.1" : host_.addr; }
  bool Reap() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_ = status;
      return true;
    }
    return false;
  }

  Host host_;
  std::string name_, dir_, listen_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

// A Raft cluster of real daemons (`Net::RaftCluster`).
//
// Several hubs on one machine need one address each on one shared port: a hub builds another
// hub's control address from that hub's address and its own listen port. On loopback the hubs
// share one namespace of the test's own, hub k at 127.0.0.k:9443: their tunnels, routes and
// firewall rules never reach the machine's, and parallel tests never meet. With `namespaces`
// every hub runs in a namespace of its own on the switch, at 10.77.0.k:9443. The Raft stream
// rides the gRPC port, so the Raft listen address is the listen address.
struct ClusterSpec {
  std::string name;  // the cluster; "c" and the test's process id when empty
  int hubs = 3;
  bool namespaces = false;
  bool accept = true;  // accept each join request on the leader, as an operator does
  // TARNVELLE_PERIOD_SCALE of every daemon: membership work every 1 s instead of 10 s.
  std::string periodScale = "0.1";
  std::map<std::string, std::string> env;  // more environment of every daemon
};

// The cluster status as `hub` sees it (the local Raft configuration); null when it fails.
inline Json ClusterStatus(Daemon& d);

// A switch namespace with one bridge; every host gets a namespace and a veth port on it, on the
// network 10.77.0.0/24 unless the test gives addresses of its own.
class Net {
 public:
  Net() : id_(std::to_string(::getpid())) {
    char dir[] = "/tmp/tvnet-XXXXXX";
    if (::mkdtemp(dir)) dir_ = dir;
  }
  ~Net() {
    daemons_.clear();  // killed before their namespaces go
    for (pid_t p : pids_) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      Run({kIP, "netns", "del", *it});
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Why this machine cannot run networks of daemons; empty when it can.
  static std::string Missing() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    for (const char* t : {kIP, kNft, "/usr/bin/ping"}) {
      if (::access(t, X_OK) != 0) return std::string(t) + " is not installed";
    }
    return "";
  }

  const std::string& id() const { return id_; }
  const std::string& dir() const { return dir_; }
  // What failed last, for the test's message.
  const std::string& Error() const { return err_; }

  // A new namespace "tv<tag><pid>" with its loopback up; no link yet.
  std::string Namespace(const std::string& tag) {
    const std::string ns = "tv" + tag + id_;
    if (Must({kIP, "netns", "add", ns})) namespaces_.push_back(ns);
    Must({kIP, "-n", ns, "link", "set", "lo", "up"});
    return ns;
  }

  // A veth pair between namespaces `a` and `b`, `addr_a` and `addr_b` given with their prefix
  // length ("10.1.0.1/24"); either may be empty. Returns the device names (a side, b side).
  std::pair<std::string, std::string> Link(const std::string& a, const std::string& addr_a,
                                           const std::string& b, const std::string& addr_b) {
    const std::string n = std::to_string(links_++);
    const std::string va = "tvl" + n + "a" + id_, vb = "tvl" + n + "b" + id_;
    Must({kIP, "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b});
    if (!addr_a.empty()) Must({kIP, "-n", a, "addr", "add", addr_a, "dev", va});
    if (!addr_b.empty()) Must({kIP, "-n", b, "addr", "add", addr_b, "dev", vb});
    Must({kIP, "-n", a, "link", "set", va, "up"});
    Must({kIP, "-n", b, "link", "set", vb, "up"});
    return {va, vb};
  }

  // The switch: a namespace with one bridge "br0" (made on first use).
  const std::string& Switch() {
    if (switch_.empty()) {
      switch_ = Namespace("sw");
      Must({kIP, "-n", switch_, "link", "add", "br0", "type", "bridge"});
      Must({kIP, "-n", switch_, "link", "set", "br0", "up"});
    }
    return switch_;
  }

  // A host on the switch: its namespace and a veth port with `addr`/`prefix`. The first host
  // given `gateway` routes its default through that address (so a daemon finds an uplink).
  harness::Host& AddHost(const std::string& tag, const std::string& addr, int prefix = 24,
                         const std::string& gateway = "") {
    const std::string ns = Namespace(tag);
    auto [dev, port] = Link(ns, addr + "/" + std::to_string(prefix), Switch(), "");
    Must({kIP, "-n", Switch(), "link", "set", port, "master", "br0"});
    if (!gateway.empty()) Must({kIP, "-n", ns, "route", "add", "default", "via", gateway});
    hosts_.push_back(harness::Host{ns, addr, dev});
    return hosts_.back();
  }

  // A daemon named `name` in `host`, with its directory under the net's own.
  harness::Daemon& AddDaemon(const harness::Host& host, const std::string& name) {
    daemons_.push_back(std::make_unique<harness::Daemon>(host, name, dir_ + "/" + name));
    return *daemons_.back();
  }

  // The host of cluster hub number `k` (from 1) for `spec`.
  harness::Host& ClusterHost(const ClusterSpec& spec, int k) {
    if (spec.namespaces) return AddHost("h" + std::to_string(k), "10.77.0." + std::to_string(k));
    if (loopback_.empty()) loopback_ = Namespace("lo");
    hosts_.push_back(harness::Host{loopback_, "127.0.0." + std::to_string(k), "lo"});
    return hosts_.back();
  }

  // The daemons "hub1".."hubN" of `spec`, configured for Raft and not started yet.
  std::vector<harness::Daemon*> ClusterDaemons(const ClusterSpec& spec) {
    std::vector<harness::Daemon*> out;
    for (int k = 1; k <= spec.hubs; ++k) {
      // Every hub host has a namespace, so the daemon already listens on its address at 9443.
      auto& d = AddDaemon(ClusterHost(spec, k), "hub" + std::to_string(k));
      d.raft_listen = d.listen();
      d.env["TARNVELLE_PERIOD_SCALE"] = spec.periodScale;
      for (const auto& [key, v] : spec.env) d.env[key] = v;
      out.push_back(&d);
    }
    return out;
  }

  // Starts the daemons of `spec`, makes the cluster on the first and joins every other one to
  // it with an invite of its own, then waits until every member sees them all as voters. The
  // daemons in order; empty on failure, with the reason in `Error()`.
  std::vector<harness::Daemon*> RaftCluster(ClusterSpec spec) {
    if (spec.name.empty()) spec.name = "c" + id_;
    auto ds = ClusterDaemons(spec);
    for (auto* d : ds) {
      if (!d->Start()) return Failed(d->name() + " did not start: " + d->Log());
    }
    auto init = ds[0]->InitCluster(spec.name);
    if (!init.ok()) return Failed("cluster init: " + init.err + ds[0]->Log());
    for (size_t i = 1; i < ds.size(); ++i) {
      if (!Join(*ds[0], *ds[i], "hub", spec.accept)) return {};
    }
    if (!WaitVoters(ds, spec.hubs)) return {};
    return ds;
  }

  // `joiner` joins the cluster of `via` with a new invite issued there; with `accept` the
  // request is accepted too. False with the reason in `Error()`.
  bool Join(harness::Daemon& via, harness::Daemon& joiner, const std::string& role = "hub",
            bool accept = true) {
    auto inv = via.ToolJson({"cluster", "add", joiner.name(), "--role", role});
    if (!inv.is_object() || !inv["token"].is_string()) {
      err_ = "cluster add " + joiner.name() + " on " + via.name() + ": " + inv.dump() + via.Log();
      return false;
    }
    auto join = joiner.Tool({"cluster", "join", inv["token"].get<std::string>()});
    if (!join.ok()) {
      err_ = "cluster join on " + joiner.name() + ": " + join.err + join.out + "\n" + via.name() +
             "'s log:\n" + via.Log();
      return false;
    }
    if (!accept) return true;
    auto acc = via.Tool({"cluster", "requests", "accept", joiner.name()});
    if (!acc.ok()) err_ = "accept " + joiner.name() + ": " + acc.err;
    return acc.ok();
  }

  // Waits until every daemon of `ds` sees `n` voters and a leader (at most `limit`).
  bool WaitVoters(const std::vector<harness::Daemon*>& ds, int n,
                  std::chrono::milliseconds limit = 60s) {
    const bool ok = Eventually(
        [&] {
          for (auto* d : ds) {
            Json st = ClusterStatus(*d);
            if (!st.is_object() || st.value("voters", 0) != n ||
                st.value("leader", std::string()).empty()) {
              return false;
            }
          }
          return true;
        },
        limit, 200ms);
    if (!ok) {
      err_ = "the members did not all become voters:";
      for (auto* d : ds) err_ += "\n" + d->name() + ": " + ClusterStatus(*d).dump();
    }
    return ok;
  }

  // The daemon of `ds` that leads (by its own view); null when none does.
  static harness::Daemon* Leader(const std::vector<harness::Daemon*>& ds) {
    for (auto* d : ds) {
      if (!d->running()) continue;
      Json st = ClusterStatus(*d);
      if (st.is_object() && st.value("leader", std::string()) == d->name()) return d;
    }
    return nullptr;
  }

  // A background process (a reference peer, a listener) stopped with the net.
  pid_t Spawn(std::vector<std::string> argv) {
    const pid_t pid = base::testing::SpawnQuiet(std::move(argv));
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  bool Must(std::vector<std::string> argv) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    auto r = Run(std::move(argv));
    if (!r.ok()) err_ = text + "failed: " + r.err;
    return r.ok();
  }

 private:
  std::vector<harness::Daemon*> Failed(std::string why) {
    err_ = std::move(why);
    return {};
  }

  std::string id_, dir_, err_, switch_;
  std::string loopback_;  // the namespace of the hubs on loopback, made on first use
  int links_ = 0;
  std::vector<std::string> namespaces_;
  std::deque<harness::Host> hosts_;  // stable references
  std::vector<std::unique_ptr<harness::Daemon>> daemons_;
  std::vector<pid_t> pids_;
};

inline Json ClusterStatus(Daemon& d) {
  auto r = d.Admin("ClusterStatus");
  return r ? *r : Json();
}

// A TCP listener on `host`'s address inside its namespace, standing in for a server of the
// internet that probes reach: it accepts and closes every connection and counts them.
class TcpListener {
 public:
  TcpListener(const Host& host, int port) {
    // Only the thread that creates the socket enters the namespace; the socket stays in it.
    thread_ = std::thread([this, host, port] {
      if (!host.ns.empty()) {
        const int ns = ::open(("/var/run/netns/" + host.ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) ::close(ns);
        if (!in) return Ready(-1);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      ::inet_pton(AF_INET, (host.addr.empty() ? "127.0.0.1" : host.addr.c_str()), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return Ready(-1);
      }
      Ready(fd);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int c = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &len);
        if (c < 0) break;
        ::close(c);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        {
          std::lock_guard lock(mu_);
          sources_.emplace_back(text);
        }
        ++accepted_;
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~TcpListener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int accepted() const { return accepted_; }
  // The source address of every accepted connection, in order.
  std::vector<std::string> sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  void Ready(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    ready_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::vector<std::string> sources_;  // guarded by mu_
  std::thread thread_;
};

// A wg-quick file as `wg setconf` takes it: the wg-quick keys left out, the address returned.
inline std::string ForSetconf(const std::string& conf, std::string* address) {
  std::istringstream in(conf);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("Address")) {
      *address = line.substr(line.find('=') + 1);
      address->erase(0, address->find_first_not_of(' '));
      continue;
    }
    if (line.starts_with("DNS") || line.starts_with("MTU")) continue;
    out += line + "\n";
  }
  return out;
}

// Why this machine cannot run Debian's wireguard-go as a reference client; empty when it can.
inline std::string MissingWgClient() {
  for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/install-deps)";
  }
  return "";
}

// An outside WireGuard user of a hub: the plain configuration of `name`, exported with the hub's
// tool, loaded into the wireguard-go device `dev` inside `client` (made on first use), with the
// client's address and a route to the cluster's tunnel network. Returns the client's tunnel
// address; empty when a step failed (`net.Error()` or the test's log says which).
inline std::string LoadWgClient(Net& net, Daemon& hub, const Host& client, const std::string& name,
                                const std::string& dev) {
  const std::string path = net.dir() + "/" + name + ".conf";
  if (!hub.Tool({"config", "export", name, "--mode", "plain", "--out", path}).ok()) return "";
  std::string addr;
  const std::string stripped = path + ".wg";
  std::ofstream(stripped) << ForSetconf(ReadFile(path), &addr);
  if (!client.Exec({kIP, "link", "show", dev}).ok()) {
    net.Spawn({kIP, "netns", "exec", client.ns, "/usr/bin/wireguard-go", "-f", dev});
    if (!Eventually([&] { return client.Exec({kIP, "link", "show", dev}).ok(); }, 10s)) return "";
  }
  if (!client.Exec({"/usr/bin/wg", "setconf", dev, stripped}).ok()) return "";
  client.Exec({kIP, "addr", "flush", "dev", dev});
  if (!client.Exec({kIP, "addr", "add", addr, "dev", dev}).ok()) return "";
  client.Exec({kIP, "link", "set", dev, "up"});
  client.Exec({kIP, "route", "replace", "10.99.0.0/24", "dev", dev});
  return addr;
}

}  // namespace tarnvelle::harness
