// Validation of a declaration against the cluster's nodes.
#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "chain/chain.h"

namespace tarnvelle::chain {

base::Status Declaration::Validate(const NodeInfos& nodes, std::string_view primary_hub,
                                   int max_hops, std::string_view spoke) const {
  if (Empty()) return base::Ok();
  if (!primary_hub.empty()) {
    auto it = nodes.find(primary_hub);
    if (it == nodes.end()) {
      return base::Failf("chain: primary hub {} не существует", base::Quote(primary_hub));
    }
    if (it->second.Role != "hub" || !it->second.Enabled) {
      return base::Failf("chain: primary hub {} не является enabled hub", base::Quote(primary_hub));
    }
  }
  std::set<std::string_view> seen;
  const std::pair<const std::vector<std::string>*, const char*> segments[] = {
      {&Entry, "entry"}, {&Middle, "middle"}, {&Exit, "exit"}};
  for (const auto& [names, label] : segments) {
    const bool exit_segment = names == &Exit;
    for (const auto& name : *names) {
      const std::string q = base::Quote(name);
      if (!seen.insert(name).second) {
        return base::Failf("chain: узел {} повторяется на сегментах декларации (путь ацикличен)",
                           q);
      }
      auto it = nodes.find(name);
      if (it == nodes.end()) {
        return base::Failf("chain: узел {} (в {}) не существует в кластере", q, label);
      }
      // An exit-node spoke passes as an exit, but its own traffic sent back to it would loop.
      if (!spoke.empty() && name == spoke) {
        return base::Failf("chain: узел {} (в {}) — сама спица, путь не может вести к ней", q,
                           label);
      }
      const NodeInfo& n = it->second;
      const bool leaf_exit = exit_segment && n.Role == "spoke" && n.ExitNode;
      if (n.Role != "hub" && !leaf_exit) {
        return base::Failf("chain: узел {} (в {}) должен быть hub (role=hub), а не {}", q, label,
                           base::Quote(n.Role));
      }
      if (!n.Enabled) return base::Failf("chain: узел {} выключен (enabled=off)", q);
    }
  }
  for (const auto& name : Exit) {
    if (!nodes.at(name).ExitNode) {
      return base::Failf("chain: последний хоп {} обязан быть exit-нодой (nodes.exit_node)",
                         base::Quote(name));
    }
  }
  const int length = static_cast<int>(Middle.size()) + 2;
  if (length > kMaxPathHard) {
    return base::Failf("chain: длина пути {} превышает жёсткий потолок {} (AC-CHAIN-12), middle={}",
                       length, kMaxPathHard, ListText(Middle));
  }
  const int max = max_hops <= 0 ? kMaxPathHard : max_hops;
  if (length > max) {
    return base::Failf("chain: длина пути {} превышает TARNVELLE_CHAIN_MAX_HOPS={}", length, max);
  }
  return base::Ok();
}

}  // namespace tarnvelle::chain
