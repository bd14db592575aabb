// The node records, interface rows and status rows of the store held in memory, for readers
// that look at all of them on every call (the configuration generator, the admin listings).
//
// A Mirror is an immutable copy of the committed rows at one position of the store's change
// log. Triggers append the key of every row written in those three tables to the log, whoever
// writes the file, in the writer's own transaction: a rolled-back write leaves no entry, and an
// entry is seen only once its write has committed. DB::ReadMirror brings the copy up to date by
// re-reading only the rows whose keys the log names since the last copy, inside one read
// transaction, so a copy is always a state the file really had. Unchanged rows are shared
// between copies.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace tarnvelle::db {

struct Mirror {
  // The change log position the rows reflect.
  int64_t seq = 0;
  // As ListNodes gives them (TokenHash, CreatedAt and UpdatedAt empty), in byte order of names.
  std::vector<std::shared_ptr<const Node>> nodes;
  // In (node, iface) order.
  std::vector<std::shared_ptr<const Interface>> ifaces;
  // In byte order of their keys.
  std::vector<std::shared_ptr<const Status>> status;

  // Lookups. A caller that asks in key order passes a `hint` it keeps between calls (starting at
  // 0): a key at or just after the last one found is then found without a search.

  // The record of a name, or nullptr.
  const Node* FindNode(std::string_view name, size_t* hint = nullptr) const;
  // The node's interface rows, in interface-name order.
  std::span<const std::shared_ptr<const Interface>> IfacesOf(std::string_view node,
                                                             size_t* hint = nullptr) const;
  // The node's first interface row (the one its configuration describes), or nullptr.
  const Interface* FirstIface(std::string_view node) const;
  // The status row of a key, or nullptr.
  const Status* FindStatus(std::string_view peer, size_t* hint = nullptr) const;
};

}  // namespace tarnvelle::db
