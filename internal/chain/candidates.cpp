// Next-hop candidates of a hub on a spoke's chain.
#include <algorithm>

#include "chain/chain.h"

namespace tarnvelle::chain {

namespace {

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> NextCandidates(const Declaration& d, const std::vector<std::string>& path,
                                        std::string_view hub) {
  auto at = std::find(path.begin(), path.end(), hub);
  std::vector<std::string> out;
  if (at != path.end()) {
    out.assign(at + 1, path.end());
    if (out.empty()) return out;  // the hub is the exit: nobody after it
    for (const auto& x : d.Exit) {
      if (!Has(out, x) && !Has(path, x)) out.push_back(x);
    }
    return out;
  }
  if (path.empty()) return d.Entry;
  out = path;
  for (const auto& e : d.Entry) {
    if (!Has(out, e)) out.push_back(e);
  }
  return out;
}

}  // namespace tarnvelle::chain
