// Loading and lookup of the records one operation works on.
#include "topo/view.h"

#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "db/endpoints.h"
#include "endpoint/endpoint.h"

namespace tarnvelle::topo {

Generator::nodeFacts Generator::factsOf(const db::Node& rec) {
  nodeFacts f;
  f.cands = endpoint::ParseCands(rec.EndpointCands);
  for (const auto& c : f.cands) {
    std::string host, port;
    if (!endpoint::SplitHostPortStrict(c, &host, &port)) host = c;
    f.cand_hosts.push_back(std::move(host));
    f.cand_ips.push_back(c.substr(0, c.find(':')));
  }
  if (auto eps = db::ParseEndpoints(rec.Endpoints)) {
    for (const auto& e : *eps) {
      if (!e.Address.empty()) f.endpoints.push_back({e.Address, e.Port, e.Transport, e.Priority});
    }
  }
  return f;
}

base::Result<Generator::records> Generator::readRecords() const {
  auto mirror = db_->ReadMirror();
  if (!mirror) return base::Fail(mirror.error());
  records have;
  {
    std::lock_guard lock(recordsMu);
    have = records_;
  }
  if (have.mirror == *mirror) return have;
  records next{*mirror, have.facts};
  const auto& nodes = next.mirror->nodes;
  // A write to interfaces or status rows leaves the node list, and so its facts, as they were.
  if (!have.facts || have.facts->nodes != nodes) {
    auto t = std::make_shared<factTable>();
    t->nodes = nodes;
    t->facts.reserve(nodes.size());
    // Both lists are in name order: one walk finds the records that stayed the same, and whether
    // every change left the fields the zone and the host routes are made of alone.
    bool zone_kept = have.facts != nullptr, routes_kept = zone_kept;
    size_t old = 0;
    const size_t old_n = have.facts ? have.facts->nodes.size() : 0;
    for (const auto& n : nodes) {
      for (; old < old_n && have.facts->nodes[old]->Name < n->Name; ++old) {
        zone_kept = routes_kept = false;  // a record removed
      }
      const db::Node* was = old < old_n && have.facts->nodes[old]->Name == n->Name
                                ? have.facts->nodes[old].get()
                                : nullptr;
      if (was == n.get()) {
        t->facts.push_back(have.facts->facts[old]);
      } else {
        t->facts.push_back(std::make_shared<const nodeFacts>(factsOf(*n)));
        zone_kept &= was != nullptr && was->WGAddr == n->WGAddr;
        routes_kept &= was != nullptr && was->Role == n->Role && was->PublicIP == n->PublicIP &&
                       was->Endpoints == n->Endpoints && was->EndpointCands == n->EndpointCands;
      }
      if (was != nullptr) ++old;
    }
    if (old < old_n) zone_kept = routes_kept = false;
    if (zone_kept) t->zone.copyFrom(have.facts->zone);
    if (routes_kept) t->routes.copyFrom(have.facts->routes);
    next.facts = std::move(t);
  }
  std::lock_guard lock(recordsMu);
  if (!records_.mirror || records_.mirror->seq <= next.mirror->seq) records_ = next;
  return next;
}

View::View(const Generator& g)
    : g_(g),
      s_(g.settings()),
      now_(std::chrono::duration_cast<std::chrono::seconds>(g.now().time_since_epoch()).count()) {}

base::Status View::loadNodes() {
  if (nodes_loaded_) return *nodes_loaded_;
  auto r = g_.readRecords();
  if (!r) {
    failed_ = true;
    nodes_loaded_ = base::Fail(r.error());
    return *nodes_loaded_;
  }
  recs_ = std::move(*r);
  nodes_loaded_ = base::Ok();
  return *nodes_loaded_;
}

NodeRange View::nodes() {
  if (!loadNodes()) return {};
  return NodeRange(recs_.mirror->nodes);
}

const db::Node* View::find(std::string_view name) {
  if (!loadNodes()) return nullptr;
  return recs_.mirror->FindNode(name, &node_hint_);
}

const Generator::nodeFacts& View::facts(const db::Node& rec) {
  if (loadNodes()) {
    const auto& t = *recs_.facts;
    auto at = [&](size_t i) { return i < t.nodes.size() && t.nodes[i].get() == &rec; };
    if (!at(facts_hint_) && !at(++facts_hint_)) {
      auto it = std::lower_bound(t.nodes.begin(), t.nodes.end(), rec.Name,
                                 [](const std::shared_ptr<const db::Node>& n,
                                    const std::string& k) { return n->Name < k; });
      facts_hint_ = static_cast<size_t>(it - t.nodes.begin());
    }
    if (at(facts_hint_)) return *t.facts[facts_hint_];
  }
  auto it = own_facts_.find(&rec);
  if (it == own_facts_.end()) it = own_facts_.emplace(&rec, Generator::factsOf(rec)).first;
  return it->second;
}

IfaceRows View::ifaces(std::string_view node) {
  if (!loadNodes()) return {};
  return recs_.mirror->IfacesOf(node, &iface_hint_);
}

std::string View::ifaceMode(std::string_view node) {
  const auto rows = ifaces(node);
  return rows.empty() ? "" : rows.front()->Mode;
}

const db::Status* View::status(std::string_view peer) {
  if (!loadNodes()) return nullptr;
  return recs_.mirror->FindStatus(peer, &status_hint_);
}

const db::Status* View::ownStatus(std::string_view node) {
  key_.assign("node:").append(node);
  return status(key_);
}

const std::string& View::meta(const std::string& key) {
  auto it = meta_.find(key);
  if (it == meta_.end()) {
    auto v = db().MetaGet(key);
    if (!v) failed_ = true;
    it = meta_.emplace(key, v ? *v : "").first;
  }
  return it->second;
}

uint64_t View::load(const std::string& name) {
  const db::Status* s = ownStatus(name);
  const uint64_t l = s == nullptr ? 0 : s->Rx + s->Tx;
  loads_.emplace(name, l);
  return l;
}

void View::flipsAt(int64_t second) const { flips_s_ = std::min(flips_s_, second); }

std::vector<std::string> View::resolve(const std::string& host) const {
  if (host.empty()) return {};
  if (IsIPLiteral(host)) return {host};
  if (unresolved_.count(host) != 0) return {};
  Generator::dnsEntry used;
  if (!g_.resolveHost(host, &used)) {
    failed_ = true;  // the next computation looks the name up again
    unresolved_.insert(host);
    return {};
  }
  dns_until_ = std::min(dns_until_, used.at + kResolveReuse);
  hosts_.insert_or_assign(host, used);
  return used.ips;
}

base::Time View::holdsUntil() const {
  // A flip past the last time the clock can hold never comes; its seconds, taken as a time,
  // would overflow.
  constexpr int64_t kLastS =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::max().time_since_epoch())
          .count();
  if (flips_s_ >= kLastS) return dns_until_;
  return std::min(dns_until_, base::Time(std::chrono::seconds(flips_s_)));
}

bool View::enabledHub(std::string_view name) {
  if (name.empty()) return false;
  if (!enabled_hubs_) {
    // Asked for about every spoke's home hub: a set of the few hubs spares a search each time.
    enabled_hubs_.emplace();
    for (const auto& n : nodes()) {
      if (n.Role == "hub" && n.Enabled) enabled_hubs_->insert(n.Name);
    }
  }
  return enabled_hubs_->contains(name);
}

const std::vector<const db::Node*>& View::exitNodes() {
  if (!exit_nodes_) {
    exit_nodes_.emplace();
    for (const auto& n : nodes()) {
      if (n.ExitNode && n.Enabled) exit_nodes_->push_back(&n);
    }
  }
  return *exit_nodes_;
}

int64_t View::netEpochHoldS() {
  if (!hold_) {
    // One of Generator::environmentInputs, like every other such value the answers read.
    const std::string v = config::Get(config::ServerLoad(), "TARNVELLE_NET_EPOCH_HOLD_S", "");
    const auto n = config::ParseInt(v);
    hold_ = n && *n >= 0 ? *n : 60;
  }
  return *hold_;
}

}  // namespace tarnvelle::topo
