// The leader's memory of what each hub's chain-leg engine reports as applied.
//
// One `ChainAppState` per server profile, kept in memory only: the entries of each hub's latest
// report, per spoke of the cluster's current nodes. Status reports store into it; the exit-chain
// reconciliation takes a copy per pass. Both hold `mu` only for the map operation itself.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::api {

class ChainAppState {
 public:
  // Replaces the entry under "<hub>/<entry.spoke>".
  void store(std::string_view hub, const v1::ChainApplied& entry) {
    std::string key = std::string(hub) + "/" + entry.spoke();
    std::lock_guard lock(mu_);
    byKey_[std::move(key)] = entry;
  }

  // Takes a hub's report: it names every leg the hub applies, so the hub's entries for spokes it
  // no longer names (or all of them, when it names none) go, and those for spokes not among
  // `names`, the cluster's nodes, are not kept.
  template <typename Entries>
  void report(std::string_view hub, const Entries& entries, const std::set<std::string>& names) {
    const std::string prefix = std::string(hub) + "/";
    {
      std::lock_guard lock(mu_);
      std::erase_if(byKey_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
      for (const v1::ChainApplied& e : entries) {
        if (names.contains(e.spoke())) byKey_[prefix + e.spoke()] = e;
      }
    }
    retain(names);
  }

  // Drops the entries whose hub or spoke is not among `names`, the cluster's nodes: reports of
  // removed nodes are never read again.
  void retain(const std::set<std::string>& names) {
    std::lock_guard lock(mu_);
    std::erase_if(byKey_, [&](const auto& kv) {
      const std::string& key = kv.first;
      const size_t slash = key.find('/');
      return !names.contains(key.substr(0, slash)) || !names.contains(kv.second.spoke());
    });
  }

  // A copy of every entry; later stores do not reach it.
  std::map<std::string, v1::ChainApplied> snapshot() const {
    std::lock_guard lock(mu_);
    return byKey_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, v1::ChainApplied> byKey_;  // guarded by mu_
};

}  // namespace tarnvelle::api
