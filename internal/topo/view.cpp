// Loading and lookup of the records one operation works on.
#include "topo/view.h"

#include <algorithm>
#include <chrono>

#include "config/config.h"

namespace tarnvelle::topo {

View::View(const Generator& g)
    : g_(g),
      s_(g.settings()),
      now_(std::chrono::duration_cast<std::chrono::seconds>(g.now().time_since_epoch()).count()) {}

base::Status View::loadNodes() {
  if (nodes_loaded_) return *nodes_loaded_;
  auto list = db().ListNodes();
  if (!list) {
    nodes_loaded_ = base::Fail(list.error());
    return *nodes_loaded_;
  }
  nodes_ = std::move(*list);
  for (const auto& n : nodes_) by_name_.emplace(n.Name, &n);
  nodes_loaded_ = base::Ok();
  return *nodes_loaded_;
}

const std::vector<db::Node>& View::nodes() {
  (void)loadNodes();
  return nodes_;
}

const db::Node* View::find(std::string_view name) {
  if (nodes_loaded_) {
    auto it = by_name_.find(name);
    if (it != by_name_.end()) return it->second;
    if (*nodes_loaded_) return nullptr;
  }
  auto it = single_.find(name);
  if (it == single_.end()) {
    auto rec = db().GetNode(name);
    if (!rec && !rec.error().IsNotFound()) failed_ = true;
    it = single_.emplace(std::string(name), rec ? std::optional(std::move(*rec)) : std::nullopt)
             .first;
  }
  return it->second ? &*it->second : nullptr;
}

void View::loadAllIfaces() {
  if (all_ifaces_) return;
  auto rows = db().ListAllInterfaces();
  if (!rows) return;  // single reads serve later calls
  ifaces_.clear();
  for (auto& r : *rows) ifaces_[r.Node].push_back(std::move(r));
  // A single node's listing comes in interface-name order; keep the two views alike.
  for (auto& [node, list] : ifaces_) {
    std::stable_sort(list.begin(), list.end(), [](const db::Interface& a, const db::Interface& b) {
      return a.Iface < b.Iface;
    });
  }
  all_ifaces_ = true;
}

const std::vector<db::Interface>& View::ifaces(std::string_view node) {
  static const std::vector<db::Interface> kNone;
  auto it = ifaces_.find(node);
  if (it != ifaces_.end()) return it->second;
  if (all_ifaces_) return kNone;
  auto rows = db().ListInterfaces(node);
  if (!rows) failed_ = true;
  return ifaces_.emplace(std::string(node), rows ? std::move(*rows) : std::vector<db::Interface>{})
      .first->second;
}

std::string View::ifaceMode(std::string_view node) {
  const auto& rows = ifaces(node);
  return rows.empty() ? "" : rows.front().Mode;
}

const db::Status* View::status(std::string_view peer) {
  if (!status_) {
    status_.emplace();
    if (auto rows = db().ListStatus()) {
      for (auto& r : *rows) {
        std::string key = r.Peer;
        status_->emplace(std::move(key), std::move(r));
      }
    } else {
      failed_ = true;
    }
  }
  auto it = status_->find(std::string(peer));
  return it == status_->end() ? nullptr : &it->second;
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
  const db::Status* s = status("node:" + name);
  const uint64_t l = s == nullptr ? 0 : s->Rx + s->Tx;
  loads_.emplace(name, l);
  return l;
}

void View::flipsAt(int64_t second) const { flips_s_ = std::min(flips_s_, second); }

std::vector<std::string> View::resolve(const std::string& host) const {
  if (host.empty()) return {};
  if (IsIPLiteral(host)) return {host};
  Generator::dnsEntry used;
  if (!g_.resolveHost(host, &used)) {
    failed_ = true;  // the next computation looks the name up again
    return {};
  }
  dns_until_ = std::min(dns_until_, used.at + kResolveReuse);
  hosts_.insert_or_assign(host, used);
  return used.ips;
}

base::Time View::holdsUntil() const {
  if (flips_s_ == INT64_MAX) return dns_until_;
  return std::min(dns_until_, base::Time(std::chrono::seconds(flips_s_)));
}

bool View::enabledHub(std::string_view name) {
  if (name.empty()) return false;
  const db::Node* n = find(name);
  return n != nullptr && n->Role == "hub" && n->Enabled;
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
