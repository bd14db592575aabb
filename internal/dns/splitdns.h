// Split DNS on a spoke: names of the cluster zone go to the hub's DNS server through the tunnel,
// all other names keep the host's resolvers. Per link through systemd-resolved's `resolvectl`
// where it is installed, otherwise through a dnsmasq drop-in file.
//
// The zone must be a DNS name and the server an IP literal before either enters a command, a
// file name or a file's content: a line feed there would add a dnsmasq directive of its own.
//
// Thread safety: the implementations keep no state but their settings; calls for different zones
// may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/exec.h"

namespace tarnvelle::dns {

class SplitDNS {
 public:
  virtual ~SplitDNS() = default;
  virtual base::Status Apply(const std::string& iface, const std::string& zone,
                             const std::string& server) = 0;
  virtual base::Status Remove(const std::string& iface, const std::string& zone) = 0;
};

// resolvectl when installed, else dnsmasq with the directory found as `NewDnsmasq("")` finds it
// and the restart of `DnsmasqRestartFromEnv`. TARNVELLE_SPLIT_DNS set to "resolvectl" or
// "dnsmasq" (read from the environment) takes that one whatever is installed: a host whose
// resolver is dnsmasq although resolvectl exists, and tests, which must never reach the host's
// systemd-resolved.
std::unique_ptr<SplitDNS> NewSplitDNS(base::Runner& runner);
std::unique_ptr<SplitDNS> NewResolvectl(base::Runner& runner);

// Makes dnsmasq reread its configuration.
using RestartFn = std::function<base::Status()>;
// systemctl restart dnsmasq, else /etc/init.d/dnsmasq restart.
RestartFn DefaultDnsmasqRestart(base::Runner& runner);
// The program TARNVELLE_DNSMASQ_RESTART names (an absolute path, run without arguments, read
// from the environment) when it is set, for a dnsmasq that no service manager runs; else
// `DefaultDnsmasqRestart`. A path that is not absolute fails every restart.
RestartFn DnsmasqRestartFromEnv(base::Runner& runner);

// The drop-in directory is `dir` when not empty, else TARNVELLE_DNSMASQ_CONF_DIR, else the
// conf-dir of "/etc/dnsmasq.conf", else "/etc/dnsmasq.d".
std::unique_ptr<SplitDNS> NewDnsmasq(const std::string& dir, RestartFn restart);

// The first conf-dir of a dnsmasq configuration file; empty when it has none or cannot be read.
std::string DetectDnsmasqConfDir(const std::string& path);

// The drop-in content for a zone and server: "server=/" zone "/" server and a line feed.
std::string DnsmasqLine(const std::string& zone, const std::string& server);

}  // namespace tarnvelle::dns
