// Rotation of the cluster's obfuscation parameters in two phases: a prepare publishes new
// parameters as every obfuscated interface's next ones, nodes acknowledge that they have staged
// them, and the leader's driver commits (epoch + 1) or rolls back after the window.
//
// The start stamp is the leader's own bookkeeping; a new leader starts its own window. The
// acknowledgements are replicated.
#include <charconv>

#include "api/admin.h"
#include "api/cluster_ops.h"
#include "api/server.h"
#include "base/text.h"
#include "dataplane/obfs.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

constexpr char kStarted[] = "obfs.started";

std::string StagedKey(const std::string& node) { return "obfs.staged:" + node; }

int64_t DecimalOr0(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

uint64_t Server::obfsEpoch(const std::string& name) const {
  auto ifaces = db_->ListInterfaces(name);
  if (!ifaces || ifaces->empty()) return 0;
  return uint64_t(ifaces->front().ObfuscationEpoch);
}

int64_t Server::lastSeen(const db::Node& n) const {
  auto row = db_->GetStatus("node:" + n.Name);
  if (!row && !n.WGPub.empty()) row = db_->GetStatus(n.WGPub);
  if (!row) return 0;
  auto t = base::ParseRFC3339(row->TS);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

namespace {

// How one node takes part in a rotation that is in progress: not at all, as a server (always
// staged), as an online node (staged once it acknowledged) or as an offline one (skipped).
enum class Part { kNone, kServer, kOnline, kOffline };

Part PartOf(const db::Node& n, const db::DB& store, int64_t now, int64_t last_seen) {
  if (!n.Enabled || n.Removed) return Part::kNone;
  auto ifaces = store.ListInterfaces(n.Name);
  if (!ifaces || ifaces->empty()) return Part::kNone;
  const auto& first = ifaces->front();
  if (first.Mode != "obfuscated" || first.ObfuscationNext.empty()) return Part::kNone;
  if (n.Role == "hub" || n.Role == "observer") return Part::kServer;
  const bool online = last_seen != 0 && now - last_seen <= nodeOfflineAfterS();
  return online ? Part::kOnline : Part::kOffline;
}

}  // namespace

base::Result<v1::ObfuscationRotateResponse> Server::AdminObfuscationRotate(
    const v1::ObfuscationRotateRequest&) {
  auto hub = findHub();
  if (!hub) return base::Fail(hub.error());
  auto params = dataplane::GenerateObfuscation();
  if (!params) return base::Fail(params.error().Wrap("rotate"));
  const std::string next = dataplane::ObfuscationToJSON(*params);
  auto nodes = db_->ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  std::vector<cluster::Ops> ops;
  uint32_t required = 0;
  for (const auto& n : *nodes) {
    auto ifaces = db_->ListInterfaces(n.Name);
    if (!ifaces || ifaces->empty() || ifaces->front().Mode != "obfuscated") continue;
    db::Interface i = ifaces->front();
    i.ObfuscationNext = next;
    ops.push_back(IfaceUpsertOp(i));
    ops.push_back(MetaSetOp(StagedKey(n.Name), ""));
    ++required;
  }
  ops.push_back(MetaSetOp(kStarted, ""));
  if (auto st = mutate(ops); !st) return base::Fail(st.error().Wrap("rotate"));
  logx::Infof("obfs: prepare: next-параметры опубликованы для %d узлов (obfuscated)", required);
  v1::ObfuscationRotateResponse resp;
  resp.set_ok(true);
  resp.set_epoch(obfsEpoch(hub->Name));
  resp.set_staged(0);
  resp.set_required(required);
  return resp;
}

base::Result<std::pair<int, int>> Server::obfsStageCount() const {
  auto nodes = db_->ListNodes();
  // An unreadable node list is no proof that anybody staged: the pass fails instead.
  if (!nodes) return base::Fail(nodes.error());
  const int64_t now = UnixSeconds();
  int staged = 0, required = 0;
  for (const auto& n : *nodes) {
    switch (PartOf(n, *db_, now, lastSeen(n))) {
      case Part::kServer:
        ++required, ++staged;
        break;
      case Part::kOnline: {
        ++required;
        auto v = db_->MetaGet(StagedKey(n.Name));
        if (v && *v == "1") ++staged;
        break;
      }
      default:
        break;
    }
  }
  if (required == 0) return std::pair{1, 1};
  return std::pair{staged, required};
}

// The batch that ends a rotation on every node whose first interface has next parameters: a
// commit makes them current on the obfuscated ones (epoch + 1), a rollback drops them on all.
// Each such node's acknowledgement is cleared, and so is the start stamp.
base::Result<std::pair<std::vector<cluster::Ops>, std::vector<std::string>>> EndRotation(
    const db::DB& store, bool commit) {
  auto nodes = store.ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  std::vector<cluster::Ops> ops;
  std::vector<std::string> names;
  for (const auto& n : *nodes) {
    auto ifaces = store.ListInterfaces(n.Name);
    if (!ifaces || ifaces->empty()) continue;
    db::Interface i = ifaces->front();
    if (i.ObfuscationNext.empty() || (commit && i.Mode != "obfuscated")) continue;
    if (commit) {
      i.Obfuscation = i.ObfuscationNext;
      i.ObfuscationEpoch += 1;
    }
    i.ObfuscationNext.clear();
    ops.push_back(IfaceUpsertOp(i));
    ops.push_back(MetaSetOp(StagedKey(n.Name), ""));
    names.push_back(n.Name);
  }
  ops.push_back(MetaSetOp(kStarted, ""));
  return std::pair{std::move(ops), std::move(names)};
}

base::Status Server::obfsCommit() {
  auto end = EndRotation(*db_, true);
  if (!end) return base::Fail(end.error());
  if (auto st = mutate(end->first); !st) return st;
  logx::Infof("obfs: commit: применена ротация на узлах [%s] (epoch+1)", Join(end->second));
  return base::Ok();
}

base::Status Server::obfsRollback() {
  auto end = EndRotation(*db_, false);
  if (!end) return base::Fail(end.error());
  if (auto st = mutate(end->first); !st) return st;
  if (!end->second.empty()) {
    logx::Warnf("obfs: rollback: таймаут stage — prepare отменён на узлах [%s]", Join(end->second));
  }
  return base::Ok();
}

base::Status Server::ObfuscationTick() {
  if (!IsLeader()) return base::Ok();
  auto hub = findHub();
  if (!hub) return base::Ok();
  auto ifaces = db_->ListInterfaces(hub->Name);
  if (!ifaces || ifaces->empty() || ifaces->front().ObfuscationNext.empty()) return base::Ok();
  auto started = db_->MetaGet(kStarted);
  if (!started || started->empty()) {
    return db_->MetaSet(kStarted, std::to_string(UnixSeconds()));
  }
  if (UnixSeconds() - DecimalOr0(*started) > timings_.stageWindow.count()) return obfsRollback();
  auto count = obfsStageCount();
  if (!count) return base::Fail(count.error());
  if (count->first >= count->second) return obfsCommit();
  return base::Ok();
}

base::Result<v1::ObfuscationStatusResponse> Server::AdminObfuscationStatus() {
  v1::ObfuscationStatusResponse resp;
  resp.set_state("idle");
  auto hub = findHub();
  if (!hub) return resp;
  auto ifaces = db_->ListInterfaces(hub->Name);
  if (!ifaces || ifaces->empty()) return resp;
  const auto& first = ifaces->front();
  resp.set_epoch(uint64_t(first.ObfuscationEpoch));
  if (first.ObfuscationNext.empty()) return resp;
  const int64_t now = UnixSeconds();
  const int64_t window = timings_.stageWindow.count();
  if (auto started = db_->MetaGet(kStarted); started && !started->empty()) {
    resp.set_deadline_in(std::max<int64_t>(0, DecimalOr0(*started) + window - now));
  } else {
    resp.set_deadline_in(window);
  }
  auto nodes = db_->ListNodes();
  if (!nodes) return resp;
  uint32_t required = 0, staged = 0, skipped = 0;
  for (const auto& n : *nodes) {
    const int64_t seen = lastSeen(n);
    const Part part = PartOf(n, *db_, now, seen);
    if (part == Part::kNone) continue;
    auto* e = resp.add_pending_nodes();
    e->set_name(n.Name);
    e->set_last_seen(seen);
    if (part == Part::kServer) {
      e->set_staged(true);
      ++required, ++staged;
    } else if (part == Part::kOnline) {
      ++required;
      auto v = db_->MetaGet(StagedKey(n.Name));
      if (v && *v == "1") {
        e->set_staged(true);
        ++staged;
      }
    } else {
      e->set_skipped(true);
      e->set_reason("offline");
      ++skipped;
    }
    if (!e->staged() && !e->skipped()) e->set_reason("waiting stage");
  }
  resp.set_required(required);
  resp.set_staged(staged);
  resp.set_skipped(skipped);
  resp.set_state(required > 0 && staged >= required ? "staged" : "preparing");
  resp.set_epoch_pending(resp.epoch() + 1);
  return resp;
}

base::Result<v1::ObfuscationRotateResponse> Server::ObfuscationRotate(
    const CallInfo& call, const v1::ObfuscationRotateRequest& req) {
  if (auto st = authorize(call); !st) return base::Fail(st.error());
  return AdminObfuscationRotate(req);
}

base::Result<v1::ObfuscationStatusResponse> Server::ObfuscationStatus(
    const CallInfo& call, const v1::ObfuscationStatusRequest&) {
  if (auto st = admin_->authorizeLiveNode(call); !st) return base::Fail(st.error());
  return AdminObfuscationStatus();
}

}  // namespace tarnvelle::api
