// The leader's memory of what each hub's chain-leg engine reports as applied.
//
// One `ChainAppState` per server profile, kept in memory only: the latest entry per reporting hub
// and spoke. Status reports store into it; the exit-chain reconciliation takes a copy per pass.
// Both hold `mu` only for the map operation itself.
#pragma once

#include <map>
#include <mutex>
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
