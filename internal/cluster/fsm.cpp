#include "cluster/fsm.h"

namespace tarnvelle::cluster {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

template <typename T, typename F = T (*)(const json&)>
void ListIn(const json& doc, const char* key, std::vector<T>& out, F from = RecordFromJSON<T>) {
  out.clear();
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  if (!it->is_array()) throw std::runtime_error(fmt::format("{}: not an array", key));
  for (const auto& e : *it) out.push_back(from(e));
}

}  // namespace

base::Result<std::string> EncodeSnapshot(const Snapshot& s) {
  ojson doc;
  auto list = [](const auto& items) {
    ojson arr = ojson::array();
    for (const auto& e : items) arr.push_back(RecordToJSON(e));
    return arr;
  };
  doc["nodes"] = list(s.Nodes);
  doc["peers"] = list(s.Peers);
  doc["ifaces"] = list(s.Ifaces);
  doc["members"] = list(s.Members);
  doc["invites"] = list(s.Invites);
  doc["pats"] = list(s.Pats);
  ojson meta = ojson::array();
  for (const auto& [k, v] : s.Meta) meta.push_back(ojson::array({k, v}));
  doc["meta"] = std::move(meta);
  try {
    return doc.dump(-1, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<Snapshot> DecodeSnapshot(std::string_view text) {
  Snapshot s;
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) return base::Fail("snapshot is not a JSON object");
    ListIn(doc, "nodes", s.Nodes);
    ListIn(doc, "peers", s.Peers);
    ListIn(doc, "ifaces", s.Ifaces);
    ListIn(doc, "members", s.Members);
    ListIn(doc, "invites", s.Invites);
    ListIn(doc, "pats", s.Pats);
    ListIn(doc, "meta", s.Meta, [](const json& e) {
      if (!e.is_array() || e.size() != 2) throw std::runtime_error("meta: not a [key, value] pair");
      return std::pair<std::string, std::string>(e[0].get<std::string>(), e[1].get<std::string>());
    });
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return s;
}

namespace {

// Entries no replicated operation writes.
bool IsOwnOnlyMeta(std::string_view key) {
  return key == "admin.pin" || key == "membership.accepted";
}

}  // namespace

bool IsLocalMeta(std::string_view key) {
  return IsOwnOnlyMeta(key) || key == "cluster_config.started" || key == "obfs.started" ||
         key.starts_with("cluster_config.staged.");
}

base::Status fsmSnapshot::Persist(SnapshotSink& sink) const {
  auto doc = EncodeSnapshot(snap_);
  if (!doc) {
    sink.Cancel();
    return base::Fail(doc.error());
  }
  if (auto st = sink.Write(*doc); !st) {
    sink.Cancel();
    return st;
  }
  return sink.Close();
}

base::Status FSM::Apply(std::string_view data) {
  if (data.empty()) return base::Ok();
  auto ops = DecodeOps(data);
  if (!ops) return base::Fail(ops.error().Wrap("fsm: bad log"));
  return FSMImpl{}.ApplyOpsDirect(*db_, *ops);
}

std::vector<base::Status> FSM::ApplyAll(const std::vector<std::string>& entries) {
  std::vector<base::Status> results(entries.size(), base::Ok());
  if (entries.empty()) return results;
  auto grouped = db_->InTx([&](db::DB& tx) -> base::Status {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].empty()) continue;
      auto ops = DecodeOps(entries[i]);
      if (!ops) {
        results[i] = base::Fail(ops.error().Wrap("fsm: bad log"));
        continue;
      }
      // A failing operation sends the whole group down the slow path below, where every entry
      // ends exactly as it would alone.
      if (auto st = FSMImpl{}.ApplyOpsDirect(tx, *ops); !st) return st;
    }
    return base::Ok();
  });
  if (grouped) return results;
  // Nothing of the group is in the store: the transaction did not begin, was rolled back or
  // did not commit.
  for (size_t i = 0; i < entries.size(); ++i) results[i] = Apply(entries[i]);
  return results;
}

base::Result<fsmSnapshot> FSM::Snapshot() {
  cluster::Snapshot s;
  auto nodes = db_->ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  s.Nodes = std::move(*nodes);
  auto peers = db_->ListAllPeers();
  if (!peers) return base::Fail(peers.error());
  s.Peers = std::move(*peers);
  auto ifaces = db_->ListAllInterfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  s.Ifaces = std::move(*ifaces);
  auto members = db_->ListClusterMembers();
  if (!members) return base::Fail(members.error());
  s.Members = std::move(*members);
  auto invites = db_->ListInvites();
  if (!invites) return base::Fail(invites.error());
  s.Invites = std::move(*invites);
  auto pats = db_->ListPATs();
  if (!pats) return base::Fail(pats.error());
  s.Pats = std::move(*pats);
  auto meta = db_->ListMeta();
  if (!meta) return base::Fail(meta.error());
  for (auto& e : *meta) s.Meta.emplace_back(std::move(e.first), std::move(e.second));
  return fsmSnapshot(std::move(s));
}

base::Status FSM::Restore(std::string_view document, SnapshotFrom from) {
  auto snap = DecodeSnapshot(document);
  if (!snap) return base::Fail(snap.error().Wrap("fsm: restore decode"));
  // Clearing and refilling in one transaction: a failure half-way must not leave a member with
  // a partly emptied state, which it would then serve to spokes as if it were whole.
  return db_->InTx([&](db::DB& tx) -> base::Status {
    // The leader's snapshot carries the leader's administrator pin and acceptance mark, which
    // stay this member's own. Its two-phase entries are as the log's prepares, commits and
    // rollbacks left them, so a member that catches up by snapshot takes them: its own older
    // marks could count stage acknowledgements of an earlier round. At the start the snapshot
    // is this member's own stored one, older than the marks it wrote since, which stay.
    const auto keeps = [from](std::string_view k) {
      return from == SnapshotFrom::kOwnStart ? IsLocalMeta(k) : IsOwnOnlyMeta(k);
    };
    auto meta = tx.ListMeta();
    if (!meta) return base::Fail(meta.error());
    std::vector<std::pair<std::string, std::string>> own;
    for (auto& [k, v] : *meta) {
      if (keeps(k)) own.emplace_back(std::move(k), std::move(v));
    }
    if (auto st = tx.ResetState(); !st) return st;
    for (auto n : snap->Nodes) {
      if (auto st = tx.PutNode(n); !st) return st;
    }
    for (const auto& p : snap->Peers) {
      if (auto st = tx.PutPeer(p); !st) return st;
    }
    for (const auto& i : snap->Ifaces) {
      if (auto st = tx.UpsertInterface(i); !st) return st;
    }
    for (auto m : snap->Members) {
      if (auto st = tx.PutClusterMember(m); !st) return st;
    }
    for (const auto& i : snap->Invites) {
      if (auto st = tx.PutInvite(i); !st) return st;
    }
    for (const auto& p : snap->Pats) {
      if (auto st = tx.PutPAT(p); !st) return st;
    }
    for (const auto& [k, v] : snap->Meta) {
      if (keeps(k)) continue;
      if (auto st = tx.MetaSet(k, v); !st) return st;
    }
    for (const auto& [k, v] : own) {
      if (auto st = tx.MetaSet(k, v); !st) return st;
    }
    return base::Ok();
  });
}

}  // namespace tarnvelle::cluster
