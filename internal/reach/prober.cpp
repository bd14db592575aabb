/*
 * Answers a probe from a mutex-guarded map while the kept result is young enough, and otherwise
 * runs the probe for the target's kind with the mutex released, then stores what it found. Probing
 * a list takes the same path on one thread per target, so it shares that map. The steady clock
 * ages entries; the other clock only stamps results.
 */
#include <thread>

#include "reach/reach.h"

namespace tarnvelle::reach {

std::string String(Kind k) {
  switch (k) {
    case Kind::Udp:
      return "udp";
    case Kind::Icmp:
      return "icmp";
    default:
      return "tcp";
  }
}

std::string Target::Key() const {
  return fmt::format("{}|{}:{}|{}|{}", Name, Address, Port, Transport, String(Kind));
}

std::string Target::HostPort() const {
  if (Port <= 0 || Kind == Kind::Icmp) return Address;
  return fmt::format("{}:{}", Address, Port);
}

base::Time Prober::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Clock::now());
}

std::chrono::steady_clock::time_point Prober::steady() const {
  return Steady ? Steady() : std::chrono::steady_clock::now();
}

Result Prober::Probe(const base::Context& ctx, const Target& t) {
  const std::string key = t.Key();
  {
    std::lock_guard lock(mu_);
    // The comparison is strict: a result aged exactly TTL is probed again, and a TTL of 0 serves
    // nothing from the map.
    if (auto it = cache_.find(key); it != cache_.end() && steady() - it->second.at < TTL) {
      return it->second.result;
    }
  }
  Outcome o;
  if (ProbeFn) {
    o = ProbeFn(ctx, t, Timeout);
  } else if (t.Kind == Kind::Udp) {
    o = ProbeUDP(ctx, t, Timeout);
  } else if (t.Kind == Kind::Icmp) {
    o = ProbeICMP(ctx, t, Timeout);
  } else {
    o = ProbeTCP(ctx, t, Timeout);
  }
  // Read after the probe, so the time the probe took does not shorten how long its result is
  // served.
  const auto at = steady();
  Result r{.Target = t,
           .Alive = o.Alive,
           .RTT = o.Alive ? o.RTT : std::chrono::nanoseconds(0),
           .Err = o.Err,
           .Checked = now()};
  // Failures are kept like successes, but one caused by the caller's ended context says nothing
  // about the target and would mislead other callers for a whole TTL.
  if (!ctx.Done()) {
    std::lock_guard lock(mu_);
    cache_[key] = Entry{r, at};
  }
  return r;
}

std::vector<Result> Prober::ProbeAll(const base::Context& ctx, const std::vector<Target>& targets) {
  std::vector<Result> out(targets.size());
  std::vector<std::jthread> tasks;
  tasks.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    // Each task writes only its own slot and `out` is never resized, so no lock is needed; `i` is
    // copied because the loop moves on.
    tasks.emplace_back([&, i] { out[i] = Probe(ctx, targets[i]); });
  }
  // Leaving the join to the destructor would be too late: `out` is handed to the caller before the
  // locals are destroyed.
  tasks.clear();  // joins every task
  return out;
}

void Prober::Flush() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

}  // namespace tarnvelle::reach
