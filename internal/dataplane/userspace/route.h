// The route table of a session: which peer's allowed networks hold a destination, longest prefix
// first. Built once per configuration from the peers' prefixes and never changed afterwards, so
// the packet path reads it without a lock of its own (the session swaps whole tables).
//
// Lookup cost: one hash probe per distinct prefix length in use, longest first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dataplane/userspace/packet.h"

namespace tarnvelle::userspace {

template <typename T>
class RouteTable {
 public:
  // Adds `value` for `p`. Values added for one prefix keep their order of addition.
  void Add(const Prefix& p, T value) {
    Level& l = level(p.addr.len, p.bits);
    l.entries[Key(p.addr)].push_back(std::move(value));
  }

  // The first value, longest prefix first, for which `accept` holds; nullptr when none does.
  template <typename Pred>
  const T* Find(const IP& dst, Pred&& accept) const {
    for (const Level& l : levels_) {
      if (l.len != dst.len) continue;
      auto it = l.entries.find(Key(MakePrefix(dst, l.bits).addr));
      if (it == l.entries.end()) continue;
      for (const T& v : it->second) {
        if (accept(v)) return &v;
      }
    }
    return nullptr;
  }

  bool Empty() const { return levels_.empty(); }

 private:
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  struct Level {
    uint8_t len = 0;
    int bits = 0;
    std::unordered_map<std::pair<uint64_t, uint64_t>, std::vector<T>, KeyHash> entries;
  };

  static std::pair<uint64_t, uint64_t> Key(const IP& ip) {
    std::pair<uint64_t, uint64_t> k{};
    std::memcpy(&k.first, ip.b.data(), 8);
    std::memcpy(&k.second, ip.b.data() + 8, 8);
    return k;
  }

  Level& level(uint8_t len, int bits) {
    for (Level& l : levels_) {
      if (l.len == len && l.bits == bits) return l;
    }
    Level l;
    l.len = len;
    l.bits = bits;
    levels_.push_back(std::move(l));
    std::stable_sort(levels_.begin(), levels_.end(),
                     [](const Level& a, const Level& b) { return a.bits > b.bits; });
    for (Level& x : levels_) {
      if (x.len == len && x.bits == bits) return x;
    }
    return levels_.back();
  }

  std::vector<Level> levels_;  // longest prefix first
};

}  // namespace tarnvelle::userspace
