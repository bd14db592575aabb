// The two background loops. Each holds the lock only to read its parameters, to copy its targets
// and to record one result; probes and echoes go out without it.
#include <arpa/inet.h>

#include <chrono>
#include <vector>

#include "agent/monitor/monitor.h"
#include "logx/logx.h"

namespace tarnvelle::agent::monitor {

void Monitor::RunBFD(const base::Context& ctx) {
  for (;;) {
    int64_t interval_ms;
    bool enabled;
    {
      std::lock_guard lock(mu_);
      interval_ms = params_.BFDIntervalMS;
      enabled = params_.BFDEnabled;
    }
    // Switched off, the loop only looks now and then whether BFD came on.
    const auto wait = !enabled ? std::chrono::milliseconds(2000)
                               : std::chrono::milliseconds(interval_ms > 0 ? interval_ms : 1000);
    if (!ctx.WaitFor(wait)) return;
    if (!enabled || !dp_) continue;
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mu_);
      keys.reserve(peers_.size());
      for (const auto& [pub, s] : peers_) keys.push_back(pub);
    }
    for (const auto& pub : keys) {
      if (auto st = dp_->SendProbe(ctx, pub); !st) {
        logx::Debugf("mon[%s]: bfd probe %s: %v", cluster_, ShortKey(pub), st.error());
      }
    }
  }
}

void Monitor::RunICMP(const base::Context& ctx) {
  struct Target {
    std::string pub;
    std::string addr;
    int count;
  };
  const EchoFunc echo =
      o_.Echo
          ? o_.Echo
          : EchoFunc([](std::string_view iface, std::string_view addr, int count, int wait,
                        const base::Context& c) { return ping::Run(iface, addr, count, wait, c); });
  for (;;) {
    int64_t probe_s;
    {
      std::lock_guard lock(mu_);
      probe_s = params_.ProbeS;
    }
    if (!ctx.WaitFor(std::chrono::seconds(probe_s > 0 ? probe_s : 5))) return;
    std::vector<Target> targets;
    {
      std::lock_guard lock(mu_);
      if (params_.ProbeS <= 0 || iface_.empty()) continue;
      const int count = static_cast<int>(std::max<int64_t>(params_.ProbeK, 2));
      for (const auto& [pub, s] : peers_) {
        if (!s.direct) continue;
        const std::string addr = s.wgAddr.substr(0, s.wgAddr.find('/'));
        in_addr v4;
        in6_addr v6;
        if (::inet_pton(AF_INET, addr.c_str(), &v4) != 1 &&
            ::inet_pton(AF_INET6, addr.c_str(), &v6) != 1) {
          continue;
        }
        targets.push_back({pub, addr, count});
      }
    }
    const int64_t pass_time = nowNs() / 1'000'000'000;
    for (const auto& t : targets) {
      auto r = echo(iface_, t.addr, t.count, 1, ctx);
      // A pass cut short by the end of the loop says nothing about the peer.
      if (ctx.Done()) return;
      const bool ok = r && r->Received > 0;
      std::lock_guard lock(mu_);
      PeerState* s = find(t.pub);
      if (s == nullptr) continue;
      if (ok) {
        s->probeFails = 0;
        s->lastProbeOk = pass_time;
      } else {
        ++s->probeFails;
      }
    }
  }
}

}  // namespace tarnvelle::agent::monitor
