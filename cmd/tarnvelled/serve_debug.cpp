#include "serve_debug.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include "base/text.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"
#include "metricsx/metrics.h"
#include "ratelimit/guard.h"

namespace tarnvelle::daemon {
namespace {

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// What the daemon's own metrics mean; other names get a generic line.
const std::map<std::string, std::string, std::less<>>& HelpTexts() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"tarnvelle_clusters_total", "server profiles started with the daemon"},
      {"tarnvelle_uptime_seconds", "seconds since the daemon started serving"},
  };
  return table;
}

}  // namespace

std::string WithHelp(std::string_view exposition) {
  std::string out;
  out.reserve(exposition.size() + 256);
  constexpr std::string_view kType = "# TYPE ";
  while (!exposition.empty()) {
    size_t nl = exposition.find('\n');
    std::string_view line = exposition.substr(0, nl == std::string_view::npos ? nl : nl + 1);
    exposition.remove_prefix(line.size());
    if (line.starts_with(kType)) {
      std::string_view rest = line.substr(kType.size());
      std::string_view name = rest.substr(0, rest.find(' '));
      auto it = HelpTexts().find(name);
      out += "# HELP ";
      out += name;
      out += ' ';
      out += it != HelpTexts().end() ? it->second : "tarnvelle metric " + std::string(name);
      out += '\n';
    }
    out += line;
  }
  return out;
}

namespace {

// `addr` when its port is a number the listener can bind as given: a port the text does not
// name would become a random one, and the log would show an address nobody listens on.
base::Result<std::string> WithValidPort(std::string addr, std::string_view option) {
  if (!endpoint::ValidHostPort(addr)) {
    return base::Failf("pprof: адрес {}: ожидается [host:]port", base::Quote(option));
  }
  return addr;
}

}  // namespace

base::Result<std::string> PprofAddr(std::string_view option) {
  std::string opt(option);
  if (opt.empty()) return opt;
  size_t colon = opt.find(':');
  if (colon == std::string::npos) return WithValidPort("127.0.0.1:" + opt, opt);
  auto hp = ratelimit::SplitHostPort(opt);
  std::string host = hp ? std::string(hp->first) : opt.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") return WithValidPort("127.0.0.1" + opt.substr(colon), opt);
  if (!hp || hp->second.empty()) {
    return base::Failf("pprof: адрес {}: ожидается [host:]port", base::Quote(opt));
  }
  if (!IsLoopback(host)) {
    return base::Failf(
        "pprof: адрес {}: отладочный endpoint слушает только loopback (127.0.0.1, ::1) — "
        "укажите порт или 127.0.0.1:порт",
        base::Quote(opt));
  }
  return WithValidPort(opt, opt);
}

void startPprof(const std::string& addr) {
  if (addr.empty()) return;
  std::thread([addr] {
    auto hp = ratelimit::SplitHostPort(addr);
    const std::string host = hp ? std::string(hp->first) : "127.0.0.1";
    const int port = hp ? std::atoi(std::string(hp->second).c_str()) : 0;
    // Never stopped: the endpoint lives as long as the process, on this thread's stack.
    auto srv = std::make_unique<httplib::Server>();
    // Prometheus' own checks want a help line for every metric.
    srv->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(WithHelp(metricsx::Default().RenderText()),
                      "text/plain; version=0.0.4; charset=utf-8");
    });
    logx::Infof("pprof/metrics: %s", addr);
    if (!srv->bind_to_port(host, port)) {
      logx::Infof("pprof/metrics: %v",
                  base::Error(fmt::format("listen tcp {}: {}", addr, base::ErrnoText(errno))));
      return;
    }
    if (!srv->listen_after_bind()) logx::Infof("pprof/metrics: %v", base::Error("serve ended"));
  }).detach();
}

}  // namespace tarnvelle::daemon
