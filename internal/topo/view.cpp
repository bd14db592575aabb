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
    }
  }
  auto it = status_->find(std::string(peer));
  return it == status_->end() ? nullptr : &it->second;
}

const std::string& View::meta(const std::string& key) {
  auto it = meta_.find(key);
  if (it == meta_.end()) {
    auto v = db().MetaGet(key);
    it = meta_.emplace(key, v ? *v : "").first;
  }
  return it->second;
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
    const std::string v = config::Get(config::ServerLoad(), "TARNVELLE_NET_EPOCH_HOLD_S", "");
    const auto n = config::ParseInt(v);
    hold_ = n && *n >= 0 ? *n : 60;
  }
  return *hold_;
}

}  // namespace tarnvelle::topo
