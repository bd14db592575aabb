// The generator object: settings, the host-name cache and the public operations, each of which
// runs on a fresh View.
#include "topo/generator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <thread>

#include "topo/view.h"

namespace tarnvelle::topo {

Generator::Generator(db::DB* db) : db_(db) {}

#define TV_GETSET(Name, field)               \
  std::string Generator::Name() const {      \
    std::shared_lock lock(settingsMu);       \
    return settings_.field;                  \
  }                                          \
  void Generator::Set##Name(std::string v) { \
    std::unique_lock lock(settingsMu);       \
    settings_.field = std::move(v);          \
  }
TV_GETSET(WGSubnet, wg_subnet)
TV_GETSET(InternalDomain, internal_domain)
TV_GETSET(ClusterName, cluster_name)
TV_GETSET(Leader, leader)
TV_GETSET(HubPublicIP, hub_public_ip)
#undef TV_GETSET

Generator::Settings Generator::settings() const {
  std::shared_lock lock(settingsMu);
  return settings_;
}

void Generator::SetHubPortBase(int64_t base) {
  hub_port_base_ = base >= 1 && base <= 65535 ? base : kDefaultHubPortBase;
}

std::vector<std::string> Generator::resolveHost(const std::string& host) const {
  if (host.empty()) return {};
  if (IsIPLiteral(host)) return {host};
  const base::Time t = now();
  {
    std::lock_guard lock(dnsMu);
    auto it = dns.find(host);
    if (it != dns.end() && t - it->second.at < kResolveReuse) return it->second.ips;
  }
  auto found =
      resolver_(host, std::chrono::duration_cast<std::chrono::milliseconds>(kResolveLimit));
  if (!found) return {};  // not cached: the next use tries again
  std::vector<std::string> ips;
  for (const auto& a : *found) {
    if (auto v4 = AsIPv4(a)) ips.push_back(*v4);
  }
  std::lock_guard lock(dnsMu);
  dns[host] = dnsEntry{ips, t};
  return ips;
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host,
                                                     std::chrono::milliseconds limit) {
  // getaddrinfo has no deadline of its own: it runs on a thread of its own, and a lookup that
  // outlives the limit finishes there unobserved.
  struct Shared {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> ips;
  };
  auto sh = std::make_shared<Shared>();
  std::thread([sh, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> ips;
    for (addrinfo* p = rc == 0 ? res : nullptr; p != nullptr; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = nullptr;
      if (p->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
      if (p->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
      if (src != nullptr && inet_ntop(p->ai_family, src, buf, sizeof buf) != nullptr) {
        ips.emplace_back(buf);
      }
    }
    if (res != nullptr) freeaddrinfo(res);
    std::lock_guard lock(sh->mu);
    sh->rc = rc;
    sh->ips = std::move(ips);
    sh->done = true;
    sh->cv.notify_all();
  }).detach();
  std::unique_lock lock(sh->mu);
  if (!sh->cv.wait_for(lock, limit, [&] { return sh->done; })) {
    return base::Fail("lookup " + host + ": i/o timeout", base::ErrorKind::kDeadline);
  }
  if (sh->rc != 0) return base::Failf("lookup {}: {}", host, gai_strerror(sh->rc));
  return sh->ips;
}

// ---- Public operations ----

base::Result<DesiredConfig> Generator::Desired(std::string_view name) const {
  auto rec = db_->GetNode(name);
  if (!rec) return base::Fail(rec.error().Wrap("topo"));
  View v(*this);
  if (auto st = v.loadNodes(); !st) return base::Fail(st.error());
  if (rec->Role == "hub") return v.desiredHub(*rec);
  return v.desiredSpokeOpt(*rec, "");
}

base::Result<std::vector<DesiredConfig>> Generator::DesiredAll(std::string_view name) const {
  auto rec = db_->GetNode(name);
  if (!rec) return base::Fail(rec.error().Wrap("topo"));
  View v(*this);
  if (auto st = v.loadNodes(); !st) return base::Fail(st.error());
  if (rec->Role == "hub") return v.desiredHubAll(*rec);
  auto c = v.desiredSpokeOpt(*rec, "");
  if (!c) return base::Fail(c.error());
  return std::vector<DesiredConfig>{std::move(*c)};
}

base::Result<DesiredConfig> Generator::DesiredSpokeForHub(std::string_view spoke,
                                                          std::string_view hub) const {
  auto rec = db_->GetNode(spoke);
  if (!rec) return base::Fail(rec.error().Wrap("topo"));
  if (!hub.empty()) rec->PrimaryHub = std::string(hub);
  View v(*this);
  if (auto st = v.loadNodes(); !st) return base::Fail(st.error());
  return v.desiredSpokeOpt(*rec, hub);
}

std::string Generator::DNSName() const { return View(*this).dnsName(); }
std::string Generator::Zone() const { return View(*this).zone(); }
std::vector<std::string> Generator::HostRoutes() const { return View(*this).hostRoutes(); }

std::vector<std::string> Generator::ExitCandidatesFor(std::string_view spoke) const {
  View v(*this);
  return v.exitCandidatesFor(spoke);
}
std::string Generator::ExitPrimary(std::string_view spoke) const {
  auto c = ExitCandidatesFor(spoke);
  return c.empty() ? "" : c.front();
}
std::vector<std::string> Generator::HubCandidatesFor(std::string_view spoke) const {
  return View(*this).hubCandidatesFor(spoke);
}
std::vector<std::string> Generator::ExitOrderFor(std::string_view spoke,
                                                 const std::vector<std::string>& exits) const {
  return View(*this).exitOrderFor(spoke, exits);
}

List<ChainLeg> Generator::ChainLegsFor(std::string_view hub) const {
  return View(*this).chainLegsFor(hub);
}
List<ChainRule> Generator::ChainRulesFor(std::string_view hub) const {
  return View(*this).chainRulesFor(hub);
}

std::vector<EndpointAddr> Generator::HubEndpointAddrs(std::string_view name,
                                                      std::string_view mode) const {
  View v(*this);
  const db::Node* rec = v.find(name);
  if (rec == nullptr) return {};
  return v.hubEndpointAddrs(rec, mode);
}
std::vector<EndpointAddr> Generator::HubEndpointAddrs(const db::Node& node,
                                                      std::string_view mode) const {
  View v(*this);
  return v.hubEndpointAddrs(&node, mode);
}
std::string Generator::HubEndpoint(std::string_view name, std::string_view mode) const {
  View v(*this);
  return v.hubEndpoint(name, mode);
}
std::string Generator::P2PEndpoint(std::string_view name) const {
  View v(*this);
  const db::Node* rec = v.find(name);
  return rec == nullptr ? "" : v.p2pEndpoint(*rec);
}
std::string Generator::P2PEndpoint(const db::Node& node) const {
  View v(*this);
  return v.p2pEndpoint(node);
}
int64_t Generator::DataplanePort(std::string_view name) const {
  View v(*this);
  return v.dataplanePort(name.empty() ? nullptr : v.find(name), name);
}
int64_t Generator::DataplanePort(const db::Node& node) const {
  View v(*this);
  return v.dataplanePort(node.Name.empty() && node.Iface.empty() ? nullptr : &node, node.Name);
}

}  // namespace tarnvelle::topo
