// The start of one server profile.
#include "api/server.h"
#include "profile.h"

namespace tarnvelle::daemon {

base::Result<std::shared_ptr<ServeRuntime>> ServeProfile(const base::Context& parent,
                                                         const server::Profile& p,
                                                         std::shared_ptr<const pki::Identity> id,
                                                         const ServeOpts& opts, ProfileDeps deps) {
  (void)parent, (void)id, (void)opts, (void)deps;
  return base::Failf("serve: профиль {}: старт ещё не собран", p.String());
}

std::string PublicEp(const std::string& publicIP, const std::string& raftListen) {
  auto colon = raftListen.rfind(':');
  if (colon == std::string::npos || colon + 1 == raftListen.size()) return publicIP;
  return (publicIP.empty() ? "127.0.0.1" : publicIP) + raftListen.substr(colon);
}

std::string RaftHost(const std::string& endpoint) {
  if (endpoint.empty()) return "";
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return endpoint;
  std::string host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace tarnvelle::daemon
