// Network namespaces for the data plane's tests and benchmarks: namespaces and veth links named
// with the process id, sessions opened inside a namespace, wireguard-go as a reference peer, and
// ping and iperf3 run through the tunnels. Everything made here is removed by name in the
// destructor. Never part of the daemon.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/testing.h"
#include "dataplane/keys.h"
#include "dataplane/userspace/backend.h"

extern char** environ;

namespace tarnvelle::userspace::nstest {

inline constexpr const char* kIP = "/usr/sbin/ip";

inline bool Executable(const char* path) { return access(path, X_OK) == 0; }

inline base::CommandResult Cmd(std::vector<std::string> argv,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  base::Command c{std::move(argv)};
  c.timeout = timeout;
  auto r = base::HostRunner().Run(c);
  return r.has_value() ? *r : base::CommandResult{};
}

// Runs `fn` on a thread that has entered namespace `ns`: TUN devices, sockets, session tasks and
// `ip` commands started there all live in that namespace. False when the namespace is missing.
inline bool InNamespace(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

inline std::string Raw(const dataplane::WGKey& k) {
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

class Lab {
 public:
  Lab() : id_(std::to_string(getpid())) {}
  ~Lab() {
    for (auto& dp : dps_) (void)dp->Close();
    for (pid_t p : pids_) Stop(p);
    for (const auto& ns : namespaces_) Cmd({kIP, "netns", "del", ns});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& Id() const { return id_; }
  // What failed last, for the caller's message.
  const std::string& Error() const { return err_; }

  // Why this machine cannot run the lab; empty when it can.
  static std::string Missing(std::vector<const char*> tools) {
    if (geteuid() != 0) return "needs root to create network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    tools.push_back(kIP);
    for (const char* t : tools) {
      if (!Executable(t)) return std::string(t) + " is not installed";
    }
    return "";
  }

  bool Must(std::vector<std::string> argv) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    auto r = Cmd(std::move(argv));
    if (!r.ok()) err_ = text + "failed: " + r.err;
    return r.ok();
  }

  std::string Namespace(const std::string& tag) {
    const std::string ns = "tvus" + tag + id_;
    if (Must({kIP, "netns", "add", ns})) namespaces_.push_back(ns);
    Must({kIP, "-n", ns, "link", "set", "lo", "up"});
    return ns;
  }

  // A veth pair between two namespaces with an address (prefix /24) at each end; returns the
  // device name on `a`'s side.
  std::string Link(const std::string& a, const std::string& addr_a, const std::string& b,
                   const std::string& addr_b) {
    const std::string va = "tva" + std::to_string(links_) + "x" + id_;
    const std::string vb = "tvb" + std::to_string(links_) + "x" + id_;
    ++links_;
    Must({kIP, "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b});
    Must({kIP, "-n", a, "addr", "add", addr_a + "/24", "dev", va});
    Must({kIP, "-n", b, "addr", "add", addr_b + "/24", "dev", vb});
    Must({kIP, "-n", a, "link", "set", va, "up"});
    Must({kIP, "-n", b, "link", "set", vb, "up"});
    return va;
  }

  // A userspace back end configured inside `ns`; null (and Error()) when that fails.
  std::shared_ptr<UserspaceDP> Open(const std::string& ns, const dataplane::InterfaceSpec& spec,
                                    Timers timers = {}) {
    auto dp = std::make_shared<UserspaceDP>(spec.Name, timers);
    bool ok = false;
    InNamespace(ns, [&] {
      auto st = dp->ApplyConfig(base::Context::Background(), spec);
      ok = st.has_value();
      if (!ok) err_ = st.error().text();
    });
    if (!ok) return nullptr;
    dps_.push_back(dp);
    return dp;
  }

  // Pings until one answer comes (a handshake may still be on its way), then `count` more at
  // `interval`; the output of the last run.
  base::CommandResult Ping(const std::string& ns, const std::string& dst, int count = 3,
                           const std::string& interval = "0.2") {
    for (int i = 0; i < 20; ++i) {
      if (Cmd({kIP, "netns", "exec", ns, "ping", "-c", "1", "-W", "1", dst}).ok()) {
        return Cmd({kIP, "netns", "exec", ns, "ping", "-q", "-c", std::to_string(count), "-i",
                    interval, "-W", "2", dst});
      }
    }
    return base::CommandResult{};
  }

  // One iperf3 run (JSON output) from `client_ns` to a one-off server in `server_ns`.
  base::CommandResult Iperf(const std::string& server_ns, const std::string& client_ns,
                            const std::string& server_ip, std::vector<std::string> extra) {
    pid_t server =
        base::testing::SpawnQuiet({kIP, "netns", "exec", server_ns, "iperf3", "-s", "-1"});
    if (server > 0) pids_.push_back(server);
    base::CommandResult r;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::vector<std::string> argv = {kIP,      "netns", "exec",    client_ns,
                                       "iperf3", "-c",    server_ip, "-J"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      r = Cmd(argv, std::chrono::seconds(60));
      if (r.ok()) break;
    }
    return r;
  }

  // wireguard-go in `ns` under interface `name`, its key written for `wg set`; the key file's
  // path is KeyFile(name).
  dataplane::WGKeypair StartWireguardGo(const std::string& ns, const std::string& name) {
    auto kp = dataplane::GenerateWGKeypair();
    pid_t pid =
        base::testing::SpawnQuiet({kIP, "netns", "exec", ns, "/usr/bin/wireguard-go", "-f", name});
    if (pid > 0) pids_.push_back(pid);
    const std::string sock = "/var/run/wireguard/" + name + ".sock";
    for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (access(sock.c_str(), F_OK) != 0) err_ = "wireguard-go did not come up";
    if (dir_.empty()) {
      char dir[] = "/tmp/tvus-lab-XXXXXX";
      if (mkdtemp(dir)) dir_ = dir;
    }
    {
      std::ofstream f(KeyFile(name));
      f << kp->PrivBase64() << "\n";
    }
    chmod(KeyFile(name).c_str(), 0600);
    return *kp;
  }
  std::string KeyFile(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  bool WgSet(const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = {kIP, "netns", "exec", ns, "/usr/bin/wg", "set"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Must(argv);
  }

 private:
  static void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::string id_, dir_, err_;
  int links_ = 0;
  std::vector<std::string> namespaces_;
  std::vector<pid_t> pids_;
  std::vector<std::shared_ptr<UserspaceDP>> dps_;
};

}  // namespace tarnvelle::userspace::nstest
