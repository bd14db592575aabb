// The in-memory copy of nodes, interfaces and status rows, kept up to date from the change log.
#include "db/mirror.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include "db/db.h"
#include "db/impl.h"

namespace tarnvelle::db {
namespace {

// Above this many changed keys (and an eighth of the rows) one full read is cheaper than
// reading the rows one by one.
constexpr size_t kSingleReadsMax = 256;

const std::string& KeyOf(const Node& n) { return n.Name; }
const std::string& KeyOf(const Status& s) { return s.Peer; }

// `V` is a vector of shared rows, const or not.
template <typename V>
auto LowerBound(V& v, std::string_view key) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [](const auto& e, std::string_view k) { return KeyOf(*e) < k; });
}

template <typename T>
const T* Find(const std::vector<std::shared_ptr<const T>>& v, std::string_view key, size_t* hint) {
  if (hint != nullptr) {
    for (size_t i = *hint; i < v.size() && i <= *hint + 1; ++i) {
      if (KeyOf(*v[i]) == key) {
        *hint = i;
        return v[i].get();
      }
    }
  }
  auto it = LowerBound(v, key);
  if (it == v.end() || KeyOf(**it) != key) return nullptr;
  if (hint != nullptr) *hint = static_cast<size_t>(it - v.begin());
  return it->get();
}

// Puts the row read for `key` in its place, or removes the key's row when it has none.
template <typename T>
void Replace(std::vector<std::shared_ptr<const T>>& v, std::string_view key, base::Result<T> row) {
  auto it = LowerBound(v, key);
  const bool present = it != v.end() && KeyOf(**it) == key;
  if (!row) {
    if (present) v.erase(it);
    return;
  }
  auto p = std::make_shared<const T>(std::move(*row));
  if (present) {
    *it = std::move(p);
  } else {
    v.insert(it, std::move(p));
  }
}

// The listing's form of a node record.
Node Listed(Node n) {
  n.TokenHash.clear();
  n.CreatedAt.clear();
  n.UpdatedAt.clear();
  return n;
}

bool IfaceLess(const std::shared_ptr<const Interface>& a,
               const std::shared_ptr<const Interface>& b) {
  return std::tie(a->Node, a->Iface) < std::tie(b->Node, b->Iface);
}

auto IfaceRange(const std::vector<std::shared_ptr<const Interface>>& v, std::string_view node) {
  auto lo = std::lower_bound(
      v.begin(), v.end(), node,
      [](const std::shared_ptr<const Interface>& e, std::string_view k) { return e->Node < k; });
  auto hi = std::upper_bound(
      lo, v.end(), node,
      [](std::string_view k, const std::shared_ptr<const Interface>& e) { return k < e->Node; });
  return std::pair(lo, hi);
}

template <typename T>
std::vector<std::shared_ptr<const T>> Shared(std::vector<T> rows) {
  std::vector<std::shared_ptr<const T>> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::make_shared<const T>(std::move(r)));
  return out;
}

base::Status LoadAll(const DB& db, Mirror& m) {
  auto nodes = db.ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  auto ifaces = db.ListAllInterfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  auto status = db.ListStatus();
  if (!status) return base::Fail(status.error());
  m.nodes = Shared(std::move(*nodes));
  m.ifaces = Shared(std::move(*ifaces));
  std::sort(m.ifaces.begin(), m.ifaces.end(), IfaceLess);
  m.status = Shared(std::move(*status));
  std::sort(m.status.begin(), m.status.end(),
            [](const auto& a, const auto& b) { return a->Peer < b->Peer; });
  return base::Ok();
}

struct Changed {
  std::set<std::string> nodes, iface_nodes, status;
  size_t size() const { return nodes.size() + iface_nodes.size() + status.size(); }
};

// Re-reads the rows of the changed keys into `m`.
base::Status Apply(const DB& db, const Changed& ch, Mirror& m) {
  for (const auto& name : ch.nodes) {
    auto row = db.GetNode(name);
    if (!row && !row.error().IsNotFound()) return base::Fail(row.error());
    if (row) *row = Listed(std::move(*row));
    Replace(m.nodes, name, std::move(row));
  }
  for (const auto& node : ch.iface_nodes) {
    auto rows = db.ListInterfaces(node);
    if (!rows) return base::Fail(rows.error());
    auto [lo, hi] = IfaceRange(m.ifaces, node);
    auto at = m.ifaces.erase(lo, hi);
    auto fresh = Shared(std::move(*rows));
    std::sort(fresh.begin(), fresh.end(), IfaceLess);
    m.ifaces.insert(at, fresh.begin(), fresh.end());
  }
  for (const auto& peer : ch.status) {
    auto row = db.GetStatus(peer);
    if (!row && !row.error().IsNotFound()) return base::Fail(row.error());
    Replace(m.status, peer, std::move(row));
  }
  return base::Ok();
}

// Inside the read transaction: `next` becomes the up-to-date copy, or stays null when `have`
// is up to date.
base::Status ReadChanges(const DB& db, DB::Impl& impl, const std::shared_ptr<const Mirror>& have,
                         std::shared_ptr<Mirror>& next) {
  auto lease = impl.Acquire();  // the read transaction's connection
  if (!lease) return base::Fail(WrapErr(lease.error()));
  sqlite::Conn& c = lease->conn();
  // The highest position ever given and the oldest entry still kept (0 when none).
  auto marks = QueryOne<std::pair<int64_t, int64_t>>(
      c,
      "SELECT (SELECT IFNULL(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'change_log'), "
      "(SELECT IFNULL(MIN(seq), 0) FROM change_log)",
      [](const sqlite::Stmt& s) { return std::pair(s.Int(0), s.Int(1)); });
  if (!marks) return base::Fail(WrapErr(marks.error()));
  const auto [high, low] = *marks;
  if (have && have->seq == high) return base::Ok();
  // Entries after ours that were pruned (or a log that went back) leave only a full read.
  bool full = !have || high < have->seq || low == 0 || low > have->seq + 1;
  Changed ch;
  if (!full) {
    auto rows = QueryAll<std::pair<std::string, std::string>>(
        c, "SELECT tbl, k1 FROM change_log WHERE seq > ?1",
        [](const sqlite::Stmt& s) { return std::pair(s.Text(0), s.Text(1)); }, have->seq);
    if (!rows) return base::Fail(WrapErr(rows.error()));
    for (auto& [table, key] : *rows) {
      if (table == "nodes") ch.nodes.insert(std::move(key));
      if (table == "interfaces") ch.iface_nodes.insert(std::move(key));
      if (table == "status") ch.status.insert(std::move(key));
    }
    const size_t rows_held = have->nodes.size() + have->ifaces.size() + have->status.size();
    full = ch.size() > kSingleReadsMax && ch.size() > rows_held / 8;
  }
  next = full ? std::make_shared<Mirror>() : std::make_shared<Mirror>(*have);
  next->seq = high;
  return full ? LoadAll(db, *next) : Apply(db, ch, *next);
}

}  // namespace

const Node* Mirror::FindNode(std::string_view name, size_t* hint) const {
  return Find(nodes, name, hint);
}

const Status* Mirror::FindStatus(std::string_view peer, size_t* hint) const {
  return Find(status, peer, hint);
}

std::span<const std::shared_ptr<const Interface>> Mirror::IfacesOf(std::string_view node,
                                                                   size_t* hint) const {
  // The hint is where the last range ended: the next node's rows, if it has any, start there.
  const size_t h = hint != nullptr ? *hint : ifaces.size();
  if (h < ifaces.size() && ifaces[h]->Node == node && (h == 0 || ifaces[h - 1]->Node != node)) {
    size_t end = h;
    while (end < ifaces.size() && ifaces[end]->Node == node) ++end;
    *hint = end;
    return {ifaces.begin() + h, ifaces.begin() + end};
  }
  auto [lo, hi] = IfaceRange(ifaces, node);
  if (hint != nullptr && lo != hi) *hint = static_cast<size_t>(hi - ifaces.begin());
  return {lo, hi};
}

const Interface* Mirror::FirstIface(std::string_view node) const {
  const auto rows = IfacesOf(node);
  return rows.empty() ? nullptr : rows.front().get();
}

base::Result<std::shared_ptr<const Mirror>> DB::ReadMirror() const {
  std::shared_ptr<const Mirror> have;
  {
    std::lock_guard lock(impl_->mirror_mu);
    have = impl_->mirror;
  }
  std::shared_ptr<Mirror> next;
  // Errors from inside come in their final form; only the transaction's own need the prefix.
  bool inner_failed = false;
  auto st = impl_->ReadTx([&]() -> base::Status {
    auto r = ReadChanges(*this, *impl_, have, next);
    inner_failed = !r;
    return r;
  });
  if (!st) return base::Fail(inner_failed ? st.error() : WrapErr(st.error()));
  if (!next) return have;
  std::lock_guard lock(impl_->mirror_mu);
  // A copy read at a later position may have been put in place meanwhile.
  if (impl_->mirror == have || impl_->mirror->seq < next->seq) impl_->mirror = next;
  return std::shared_ptr<const Mirror>(std::move(next));
}

}  // namespace tarnvelle::db
