// The generator object: settings, the host-name cache and the public operations, each of which
// runs on a fresh View.
#include "topo/generator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "config/config.h"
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
  dnsEntry used;
  (void)resolveHost(host, &used);
  return used.ips;
}

bool Generator::resolveHost(const std::string& host, dnsEntry* used) const {
  const base::Time t = now();
  std::shared_ptr<lookup> running;
  bool mine = false;
  {
    std::lock_guard lock(dnsMu);
    auto it = dns.find(host);
    if (it != dns.end() && t - it->second.at < kResolveReuse) {
      *used = it->second;
      return true;
    }
    auto& slot = lookups[host];
    if (!slot) {
      slot = std::make_shared<lookup>();
      mine = true;
    }
    running = slot;
  }
  if (!mine) {
    // Another task is looking the name up: its answer serves this use too, within the same
    // limit, rather than a lookup (and a thread) per use while the name server is slow.
    std::unique_lock lock(running->mu);
    if (!running->cv.wait_for(lock, kResolveLimit, [&] { return running->done; })) return false;
    if (!running->ok) return false;
    *used = running->entry;
    return true;
  }
  auto found =
      resolver_(host, std::chrono::duration_cast<std::chrono::milliseconds>(kResolveLimit));
  dnsEntry entry;
  if (found) {
    std::vector<std::string> ips;
    for (const auto& a : *found) {
      if (auto v4 = AsIPv4(a)) ips.push_back(*v4);
    }
    entry = dnsEntry{std::move(ips), t};
  }
  {
    std::lock_guard lock(dnsMu);
    if (found) dns[host] = entry;  // a failed lookup is not cached: the next use tries again
    lookups.erase(host);           // and one that starts from now on is a new lookup
  }
  {
    std::lock_guard lock(running->mu);
    running->done = true;
    running->ok = found.has_value();
    running->entry = entry;
  }
  running->cv.notify_all();
  if (!found) return false;
  *used = std::move(entry);
  return true;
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
  try {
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
  } catch (const std::system_error& e) {
    // No thread to be had (the task limit reached): a failed lookup, tried again at next use.
    return base::Failf("lookup {}: {}", host, e.what());
  }
  std::unique_lock lock(sh->mu);
  if (!sh->cv.wait_for(lock, limit, [&] { return sh->done; })) {
    return base::Fail("lookup " + host + ": i/o timeout", base::ErrorKind::kDeadline);
  }
  if (sh->rc != 0) return base::Failf("lookup {}: {}", host, gai_strerror(sh->rc));
  return sh->ips;
}

// ---- Public operations ----

base::Result<const db::Node*> Generator::recordIn(View& v, std::string_view name) const {
  if (auto st = v.loadNodes(); !st) return base::Fail(st.error().Wrap("topo"));
  if (const db::Node* rec = v.find(name)) return rec;
  // The store's own words for a missing record.
  auto rec = db_->GetNode(name);
  const base::Error e =
      rec ? base::Error("sql: no rows in result set", base::ErrorKind::kNotFound) : rec.error();
  return base::Fail(e.Wrap("topo"));
}

base::Result<DesiredConfig> Generator::desiredIn(View& v, std::string_view name,
                                                 const std::string_view* forced_hub) const {
  auto rec = recordIn(v, name);
  if (!rec) return base::Fail(rec.error());
  if (forced_hub != nullptr) {
    db::Node forced = **rec;
    if (!forced_hub->empty()) forced.PrimaryHub = std::string(*forced_hub);
    return v.desiredSpokeOpt(forced, *forced_hub);
  }
  if ((*rec)->Role == "hub") return v.desiredHub(**rec);
  return v.desiredSpokeOpt(**rec, "");
}

base::Result<DesiredConfig> Generator::Desired(std::string_view name) const {
  View v(*this);
  return desiredIn(v, name, nullptr);
}

base::Result<std::vector<DesiredConfig>> Generator::DesiredAll(std::string_view name) const {
  View v(*this);
  auto rec = recordIn(v, name);
  if (!rec) return base::Fail(rec.error());
  if ((*rec)->Role == "hub") return v.desiredHubAll(**rec);
  auto c = v.desiredSpokeOpt(**rec, "");
  if (!c) return base::Fail(c.error());
  return std::vector<DesiredConfig>{std::move(*c)};
}

base::Result<DesiredConfig> Generator::DesiredSpokeForHub(std::string_view spoke,
                                                          std::string_view hub) const {
  View v(*this);
  return desiredIn(v, spoke, &hub);
}

// ---- Cached operations ----

std::string Generator::environmentInputs() {
  std::string out;
  for (const char* key : {"TARNVELLE_CHAIN_PORT_BASE", "TARNVELLE_CHAIN_TABLE_BASE",
                          "TARNVELLE_CHAIN_RULE_PRIO_BASE", "TARNVELLE_KEEPALIVE_S"}) {
    out += config::Env(key);
    out += '\0';
  }
  out += config::Get(config::ServerLoad(), "TARNVELLE_NET_EPOCH_HOLD_S", "");
  return out;
}

namespace {

// Whether `now` orders the names as `then` did: equal loads stay equal and lower ones lower, so
// every ranking by load (ties broken by name scores) comes out as before.
bool SameOrder(const std::map<std::string, uint64_t>& then, const std::vector<uint64_t>& now) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (then, now) by name
  size_t i = 0;
  for (const auto& [name, load] : then) pairs.emplace_back(load, now[i++]);
  std::sort(pairs.begin(), pairs.end());
  for (size_t k = 1; k < pairs.size(); ++k) {
    const auto& [a_then, a_now] = pairs[k - 1];
    const auto& [b_then, b_now] = pairs[k];
    if (a_then == b_then ? a_now != b_now : a_now >= b_now) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const void> Generator::cacheLookup(const std::string& key,
                                                   const db::DB::ChangeTokens& tokens,
                                                   const std::string& environment) const {
  const Settings s = settings();
  const base::Time t = now();
  std::map<std::string, uint64_t> loads;
  std::map<std::string, dnsEntry> hosts;
  std::shared_ptr<const void> value;
  {
    std::lock_guard lock(cacheMu);
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    const cacheEntry& e = it->second;
    const int64_t t_s =
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // A clock set back could undo a time rule's flip, so the entry holds only forward of its time.
    if (e.tokens != tokens || e.settings != s || e.environment != environment ||
        t_s < e.computed_s || t >= e.holds_until) {
      return nullptr;
    }
    loads = e.loads;
    hosts = e.hosts;
    value = e.value;
  }
  {
    // A host-name entry replaced early (by two lookups racing) may answer differently.
    std::lock_guard lock(dnsMu);
    for (const auto& [host, used] : hosts) {
      auto it = dns.find(host);
      if (it == dns.end() || it->second != used) return nullptr;
    }
  }
  std::vector<uint64_t> now_loads;
  now_loads.reserve(loads.size());
  for (const auto& [name, load] : loads) {
    auto row = db_->GetStatus("node:" + name);
    if (!row && !row.error().IsNotFound()) return nullptr;
    now_loads.push_back(row ? row->Rx + row->Tx : 0);
  }
  return SameOrder(loads, now_loads) ? value : nullptr;
}

template <typename T, typename Compute>
base::Result<std::shared_ptr<const T>> Generator::cached(const std::string& key,
                                                         Compute&& compute) const {
  // The tokens are read before anything else: a write that lands later replaces them, so an
  // answer computed across it is kept under tokens that no longer hold.
  auto tokens = db_->GetChangeTokens();
  const std::string environment = environmentInputs();
  if (tokens) {
    if (auto hit = cacheLookup(key, *tokens, environment)) {
      return std::static_pointer_cast<const T>(hit);
    }
  }
  View v(*this);
  base::Result<T> r = compute(v);
  if (!r) return base::Fail(r.error());
  auto value = std::make_shared<const T>(std::move(*r));
  if (tokens && v.readsOk() && environmentInputs() == environment) {
    cacheEntry e{*tokens,        v.settings(),  environment,   v.now(),
                 v.holdsUntil(), v.hostsUsed(), v.loadsUsed(), value};
    std::lock_guard lock(cacheMu);
    // Entries under other tokens can never hold again.
    if (!cache_.empty() && cache_.begin()->second.tokens != *tokens) cache_.clear();
    cache_.insert_or_assign(key, std::move(e));
  }
  return value;
}

base::Result<std::shared_ptr<const DesiredConfig>> Generator::CachedDesired(
    std::string_view name) const {
  return cached<DesiredConfig>("desired\0" + std::string(name),
                               [&](View& v) { return desiredIn(v, name, nullptr); });
}

base::Result<std::shared_ptr<const DesiredConfig>> Generator::CachedDesiredSpokeForHub(
    std::string_view spoke, std::string_view hub) const {
  return cached<DesiredConfig>("for-hub\0" + std::string(spoke) + '\0' + std::string(hub),
                               [&](View& v) { return desiredIn(v, spoke, &hub); });
}

std::shared_ptr<const std::vector<std::string>> Generator::CachedExitCandidatesFor(
    std::string_view spoke) const {
  auto r = cached<std::vector<std::string>>("exits\0" + std::string(spoke),
                                            [&](View& v) -> base::Result<std::vector<std::string>> {
                                              return v.exitCandidatesFor(spoke);
                                            });
  return r ? *r : std::make_shared<const std::vector<std::string>>();
}

base::Result<std::shared_ptr<const FetchParts>> Generator::CachedFetch(
    std::string_view name, const std::optional<std::string>& forced_hub) const {
  std::string key = "fetch";
  key += '\0';
  key += name;
  if (forced_hub) key += '\0' + *forced_hub;
  return cached<FetchParts>(key, [&](View& v) -> base::Result<FetchParts> {
    const std::string_view hub = forced_hub ? std::string_view(*forced_hub) : "";
    auto c = desiredIn(v, name, forced_hub ? &hub : nullptr);
    if (!c) return base::Fail(c.error());
    FetchParts p;
    p.Config = std::move(*c);
    p.Exits = v.exitCandidatesFor(name);
    p.HubCandidates = v.hubCandidatesFor(name);
    const std::string mode = v.ifaceMode(name);
    for (const auto& n : v.nodes()) {
      if (n.Role != "hub") continue;
      HubPlace h{n.Name, v.hubEndpointAddrs(&n, mode), {}, v.dataplanePort(&n, n.Name)};
      h.Obfuscated = mode == "obfuscated" ? h.Endpoints : v.hubEndpointAddrs(&n, "obfuscated");
      p.Hubs.push_back(std::move(h));
    }
    p.DefaultDataplanePort = v.dataplanePort(nullptr, "");
    p.WGSubnet = v.settings().wg_subnet;
    p.DNSName = v.dnsName();
    p.HubPublicIP = v.settings().hub_public_ip;
    return p;
  });
}

const HubPlace* FetchParts::Hub(std::string_view name) const {
  auto it = std::lower_bound(Hubs.begin(), Hubs.end(), name,
                             [](const HubPlace& h, std::string_view k) { return h.Name < k; });
  return it != Hubs.end() && it->Name == name ? &*it : nullptr;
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
