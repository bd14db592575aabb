#include "uplink/probe.h"

#include "agent/diagdump/diagdump.h"
#include "endpoint/endpoint.h"

namespace tarnvelle::agent::diagdump {

Json ProbeHubs(const std::vector<Hub>& hubs, std::chrono::milliseconds timeout,
               const std::function<int64_t()>& now) {
  Json list = Json::array();
  for (const auto& h : hubs) {
    if (h.DataplaneEp.empty()) continue;
    const auto [host, port] = endpoint::SplitHostPort(h.DataplaneEp);
    // A port past 65535 is no port: the resolver would take its text modulo 2^16 and probe
    // another one.
    if (host.empty() || port <= 0 || port > 65535) continue;
    const auto start = std::chrono::steady_clock::now();
    const auto r = uplink::ProbeUDP(host, static_cast<int>(port), timeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    list.push_back({{"name", h.Name},
                    {"addr", host},
                    {"port", port},
                    {"reachable", r.Reachable},
                    {"rtt_ms", took.count()},
                    {"error", r.Err}});
  }
  const int64_t ts = now ? now()
                         : std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return Json{{"hubs", std::move(list)}, {"ts", ts}};
}

}  // namespace tarnvelle::agent::diagdump
