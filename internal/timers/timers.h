// The tunables report: the timing and counting parameters of the direct-path, liveness-probe,
// exit, chain, Raft and log components as configured on this node, where each value came from,
// and the consistency checks between them. Nothing is cached: every call reads the environment
// and the configuration files again. Safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnvelle::timers {

struct Item {
  std::string Group;
  std::string Name;
  int64_t Value = 0;
  std::string Unit;    // "s", "ms" or "count"
  std::string Source;  // "env:" + key when configured, else "default"
};

struct Check {
  std::string Name;
  bool OK = false;
  std::string Detail;
};

// The 28 items in their fixed order, from the node's local configuration only (never the
// cluster's replicated values). A value that is not a positive integer shows the default.
std::vector<Item> Items();
// The seven checks over `items`; a value missing from the list reads as 0.
std::vector<Check> Checks(const std::vector<Item>& items);

template <typename J>
void to_json(J& j, const Item& i) {
  j = J{{"group", i.Group},
        {"name", i.Name},
        {"value", i.Value},
        {"unit", i.Unit},
        {"source", i.Source}};
}
template <typename J>
void to_json(J& j, const Check& c) {
  j = J{{"name", c.Name}, {"ok", c.OK}, {"detail", c.Detail}};
}

}  // namespace tarnvelle::timers
