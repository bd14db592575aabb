// The reachability prober: whether this node reaches an address from outside the tunnel, by a
// TCP connection, a UDP probe or an ICMP echo, with each answer kept for `TTL` so that frequent
// callers (reach reports, the failover's hub tests) do not flood the network.
//
// Configure the public fields before the first probe and leave them alone afterwards. `Probe`,
// `ProbeAll` and `Flush` may then be called from any number of tasks at once: one mutex guards
// the cache only, and probes run without it, so two callers probing the same key at the same
// time both probe and the later answer is kept.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"

namespace tarnvelle::reach {

// Which probe a target gets; any value other than Udp and Icmp is probed as Tcp.
enum class Kind : int { Tcp = 0, Udp = 1, Icmp = 2 };
// "udp", "icmp", and "tcp" for every other value.
std::string String(Kind k);

struct Target {
  std::string Name;       // label (a hub name); part of the cache key
  std::string Address;    // host name or IP address
  int Port = 0;           // 0 or less: none
  std::string Transport;  // label; part of the cache key only
  int Priority = 0;       // carried along, not used
  reach::Kind Kind = Kind::Tcp;

  // "%s|%s:%d|%s|%s" of the name, address, port, transport and kind.
  std::string Key() const;
  // The address alone when there is no port or the kind is ICMP, else "address:port".
  std::string HostPort() const;
};

struct Result {
  reach::Target Target;
  bool Alive = false;
  std::chrono::nanoseconds RTT{0};  // 0 when not alive
  std::string Err;                  // empty on success
  base::Time Checked;               // when the probe finished
};

// What a probe found, before it becomes a Result.
struct Outcome {
  bool Alive = false;
  std::chrono::nanoseconds RTT{0};
  std::string Err;
};

class Prober {
 public:
  using ProbeFunc =
      std::function<Outcome(const base::Context&, const Target&, std::chrono::nanoseconds)>;

  std::chrono::nanoseconds Timeout{std::chrono::seconds(2)};  // limit of one probe
  std::chrono::nanoseconds TTL{std::chrono::seconds(15)};     // how long a result is served
  std::function<base::Time()> Now;  // stamps `Checked`; the system clock when unset
  // Measures a result's age against TTL; the steady clock when unset, so that a step of the
  // system clock neither keeps an old answer nor drops a fresh one.
  std::function<std::chrono::steady_clock::time_point()> Steady;
  ProbeFunc ProbeFn;  // replaces the built-in probes for every kind when set

  // The cached result while younger than TTL, else a fresh probe. A result obtained after `ctx`
  // ended is returned but not kept.
  Result Probe(const base::Context& ctx, const Target& t);
  // One task per target, all at once; the results in the targets' order.
  std::vector<Result> ProbeAll(const base::Context& ctx, const std::vector<Target>& targets);
  // Empties the cache.
  void Flush();

 private:
  // A kept result and the steady-clock reading of when its probe finished.
  struct Entry {
    Result result;
    std::chrono::steady_clock::time_point at;
  };

  base::Time now() const;
  std::chrono::steady_clock::time_point steady() const;

  std::mutex mu_;  // guards cache_
  std::map<std::string, Entry> cache_;
};

// The built-in probes, by kind, each bounded by `timeout` and by `ctx`.
Outcome ProbeTCP(const base::Context& ctx, const Target& t, std::chrono::nanoseconds timeout);
Outcome ProbeUDP(const base::Context& ctx, const Target& t, std::chrono::nanoseconds timeout);
Outcome ProbeICMP(const base::Context& ctx, const Target& t, std::chrono::nanoseconds timeout);

}  // namespace tarnvelle::reach
