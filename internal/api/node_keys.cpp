// The WireGuard keys a node record may take.
#include "api/node_keys.h"

#include "base/text.h"

namespace tarnvelle::api {

base::Status RefuseHeldKey(const db::DB& store, std::string_view key, std::string_view name,
                           std::string_view op) {
  // Without this return, an empty key would match the empty LegPub of any other node without a leg
  // key and be refused.
  if (key.empty()) return base::Ok();
  auto held = [op](std::string_view holder) {
    return base::Failf("{}: wg_pub уже принадлежит узлу {}", op, base::Quote(holder));
  };
  auto nodes = store.ListNodes();
  if (!nodes) return base::Fail(nodes.error().Wrap(op));
  for (const auto& n : *nodes) {
    if (n.Name != name && (n.WGPub == key || n.LegPub == key)) return held(n.Name);
  }
  auto peers = store.ListAllPeers();
  if (!peers) return base::Fail(peers.error().Wrap(op));
  for (const auto& p : *peers) {
    // A peer row counts as the record's own if either Scope or Name equals `name`, so both must
    // differ before a matching key refuses.
    if (p.Scope != name && p.Name != name && p.Pubkey == key) return held(p.Name);
  }
  return base::Ok();
}

}  // namespace tarnvelle::api
