// Status reports, the status pull and the memory of observed endpoints.
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "api/admin.h"
#include "api/client.h"
#include "api/cluster_ops.h"
#include "api/rpcstatus.h"
#include "api/server.h"
#include "config/cluster_keys.h"
#include "dataplane/keys.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

std::string CandsJSON(const std::vector<std::string>& cands) {
  return nlohmann::json(cands).dump();
}

}  // namespace

base::Result<v1::ReportStatusResponse> Server::forwardStatus(const CallInfo& call,
                                                             const v1::ReportStatusRequest& req,
                                                             const std::string& name) {
  auto client = dialLeader(call.ctx);
  if (!client) return base::Fail(client.error().Wrap("forward status to leader"));
  v1::ReportStatusRequest fwd = req;
  fwd.set_node_id(name);
  return (*client)->Call(call.ctx, &v1::Node::Stub::ReportStatus, fwd);
}

base::Result<v1::ReportStatusResponse> Server::ReportStatus(const CallInfo& call,
                                                            const v1::ReportStatusRequest& req) {
  if (auto st = authorizeNode(call); !st) return base::Fail(st.error());
  // One copy of the records serves the caller's lookup and the checks of its report below.
  auto mirror = db_->ReadMirror();
  if (!mirror) return base::Fail(mirror.error());
  const std::shared_ptr<const db::Mirror> held = std::move(*mirror);
  auto [callerName, callerRole] = nodeByPin(*held, call);
  if (callerName.empty()) return base::Fail(std::string(kErrPinNotFound));
  std::string n = callerName;
  if ((callerRole == "hub" || callerRole == "observer") && !req.node_id().empty()) {
    if (req.node_id() != callerName && !ActsForOthers(held->FindNode(callerName))) {
      return base::Failf("status: узел {} отключён или удалён и не сообщает за {}",
                         base::Quote(callerName), base::Quote(req.node_id()));
    }
    n = req.node_id();
  }

  // The spoke's word about its hub counts here before the leader has it, or while there is no
  // leader: a spoke that moved to this hub is carried by it from its next pass on.
  if (callerRole == "spoke" && !req.hub_active().empty()) takeHubWord(*held, n, req.hub_active());

  if (auto node = raft(); node && !node->IsLeader()) {
    if (node->LeaderName().empty()) {
      return base::Fail("status: нет лидера кластера (кворум потерян)");
    }
    return forwardStatus(call, req, n);
  }

  const std::string own = "node:" + n;
  // What the cluster's records hold bounds what a report may write: N's own row, and rows of
  // WireGuard keys that a node or peer record holds. Anything else would let one caller move
  // another node's ranking, or grow the table without bound.
  // Every spoke reports every few seconds, and a cluster may hold thousands of records: they are
  // read from the copy held in memory, and only the few keys the report names are looked up.
  std::set<std::string_view> reported, knownKeys;
  for (const auto& p : req.peers()) reported.insert(p.peer());
  auto know = [&](const std::string& key) {
    if (auto it = reported.find(key); !key.empty() && it != reported.end()) knownKeys.insert(*it);
  };
  const db::Node* self = held->FindNode(n);
  size_t records = held->nodes.size();
  for (const auto& rec : held->nodes) {
    know(rec->WGPub);
    if (!rec->LegPub.empty()) {  // a hub's chain-leg interface is a peer of its own
      know(rec->LegPub);
      ++records;
    }
  }
  if (auto peers = db_->ListAllPeers()) {
    records += peers->size();
    for (const auto& p : *peers) know(p.Pubkey);
  }
  if (size_t(req.peers_size()) > records) {
    return base::Failf(
        "status: {} записей о пирах в отчёте {} — больше, чем узлов и пиров в "
        "кластере ({})",
        req.peers_size(), n, records);
  }
  // A time that is no finite number is none measured; stored as it is, it would fail the write
  // of the node's whole row.
  auto rtt = [](double ms) { return std::isfinite(ms) ? ms : 0.0; };
  // The report's rows, its peers' and N's own, go in one commit.
  int skipped = 0;
  (void)db_->InTx([&](db::DB& db) {
    // N's own row: read once, every change of the report made to it, written once. Its entry
    // among the peers is merged into it here: written on its own, the fields that the merge
    // clears and the steps below set again would change twice in every report, and each change
    // renews the token under which the configuration answers are kept.
    auto ownRow = db.GetStatus(own);
    bool ownChanged = false;
    for (const auto& p : req.peers()) {
      if (p.peer() != own && (p.peer().starts_with("node:") || !knownKeys.contains(p.peer()))) {
        ++skipped;
        continue;
      }
      db::Status row;
      row.Peer = p.peer();
      row.EndpointObserved = p.endpoint_observed();
      row.LatestHandshake = int64_t(p.latest_handshake());
      row.Rx = p.rx();
      row.Tx = p.tx();
      if (row.Peer != own) {
        (void)db.PutStatusMerge(row);
        continue;
      }
      if (ownRow) db::MergeStatus(row, *ownRow);
      ownRow = std::move(row);
      ownChanged = true;
    }
    auto updateOwn = [&](auto&& change) {
      if (!ownRow) return;
      change(*ownRow);
      ownChanged = true;
    };
    if (!req.exit_active().empty() || !req.exit_preferred().empty() || !req.version().empty() ||
        !req.service().empty() || !req.platform().empty() || req.exit_rtt() > 0) {
      updateOwn([&](db::Status& r) {
        r.ExitActive = req.exit_active();
        r.ExitRtt = rtt(req.exit_rtt());
        r.ExitPreferred = req.exit_preferred();
        r.Version = req.version();
        r.Service = req.service();
        r.Platform = req.platform();
        r.Dataplane = req.dataplane();
      });
    }
    if (req.net_epoch() != 0) {
      updateOwn([&](db::Status& r) {
        if (r.NetEpoch < req.net_epoch()) {
          r.NetEpoch = req.net_epoch();
          r.NetEpochAt = UnixSeconds();
        }
      });
    }
    if (!req.hub_active().empty() || req.hub_rtt() > 0) {
      updateOwn([&](db::Status& r) {
        r.HubActive = req.hub_active();
        r.HubRtt = rtt(req.hub_rtt());
      });
    }
    if (req.exit_probe_ok() || req.exit_probe_at() >= 1) {
      updateOwn([&](db::Status& r) {
        r.ExitProbeOk = req.exit_probe_ok();
        r.ExitProbeAt = req.exit_probe_at();
      });
    }
    if (req.internet_at() > 0) {
      updateOwn([&](db::Status& r) {
        r.InternetOk = req.internet_ok();
        r.InternetAt = req.internet_at();
      });
    }
    if (ownChanged) (void)db.PutStatus(*ownRow);
    return base::Ok();
  });
  if (skipped > 0) {
    logx::Debugf("status[%s]: пропущено %d записей о чужих или неизвестных пирах", n, skipped);
  }
  if (const std::string& hub = req.hub_active(); !hub.empty()) {
    auto st = editReportedRecord(
        self, n, [&](const db::Node& r) { return r.PrimaryHub != hub; },
        [&](db::Node& r) {
          auto rec = db_->GetNode(hub);
          if (!rec || rec->Role != "hub" || !rec->Enabled) {
            logx::Warnf("hub_active: %s -> %s: не enabled hub, игнор", n, hub);
            return false;
          }
          r.PrimaryHub = hub;
          return true;
        });
    if (st && !*st) logx::Warnf("hub_active: raft apply: %v", st->error().text());
  }
  // Only hubs run chain legs; a spoke's report about any chain would be trusted by the
  // reconciliation as a hub's. A hub's list names all it applies: an empty one is news too.
  if (self && self->Role == "hub") {
    std::set<std::string> liveNames;
    for (const auto& rec : held->nodes) {
      if (!rec->Removed) liveNames.insert(rec->Name);
    }
    chainApp_.report(n, req.chain_applied(), liveNames);
  }

  if (req.chains_capable()) {
    capFalseClear(n);
    auto st = editReportedRecord(
        self, n, [](const db::Node& r) { return !r.ChainsCapable; },
        [](db::Node& r) {
          r.ChainsCapable = true;
          return true;
        });
    if (st && !*st) logx::Warnf("chains-capable: heartbeat %s: %v", n, st->error().text());
  } else if (capFalseStrike(n)) {
    // The strikes count reports, not records: the record is read again whatever the copy says.
    auto st = editReportedRecord(
        nullptr, n, [](const db::Node& r) { return r.ChainsCapable; },
        [](db::Node& r) {
          r.ChainsCapable = false;
          return true;
        });
    if (st && !*st) {
      logx::Warnf("chains-capable: heartbeat %s: %v", n, st->error().text());
    } else if (st) {
      logx::Warnf("chains-capable: %s перестал подтверждать capability — исключён из цепочек", n);
    }
    capFalseClear(n);
  }

  if (const std::string& leg = req.leg_pub(); !leg.empty()) {
    // A leg key becomes a peer of every hub's chain legs: one that is no key is never stored.
    if (auto key = dataplane::CheckWGPublicKey(leg); !key) {
      logx::Warnf("leg-pub: heartbeat %s: %v", n, key.error().text());
    } else {
      auto st = editReportedRecord(
          self, n, [&](const db::Node& r) { return r.LegPub != leg; },
          [&](db::Node& r) {
            r.LegPub = leg;
            return true;
          });
      if (st && !*st) logx::Warnf("leg-pub: heartbeat %s: %v", n, st->error().text());
    }
  }
  if (!req.local_candidates().empty()) {
    // Candidates become endpoints in other nodes' configurations and in exported client files:
    // only a host with a port, or a bare host, is taken from the node.
    std::vector<std::string> reported;
    for (const auto& c : req.local_candidates()) {
      if (endpoint::ValidCand(c)) reported.push_back(c);
    }
    if (const auto dropped = req.local_candidates().size() - reported.size(); dropped > 0) {
      logx::Warnf("candidates: %s: отброшено %d кандидатов не вида host:port", n, dropped);
    }
    // Every report carries them; only a change is a replicated write (an unchanged record
    // written again would still wake every member's readers of the replicated state).
    const std::string cands = CandsJSON(mergeKeepExternal(*held, reported, confirmedObserved(n)));
    auto st = editReportedRecord(
        self, n, [&](const db::Node& r) { return r.EndpointCands != cands; },
        [&](db::Node& r) {
          r.EndpointCands = cands;
          return true;
        });
    if (st && !*st) logx::Warnf("candidates: raft apply: %v", st->error().text());
  }
  // A staging node acknowledges in every report until the change commits; as with the candidates,
  // only the first acknowledgement is written, since each write renews the change token and wakes
  // every reader of the state.
  auto acked = [&](const std::string& key) {
    auto v = db_->MetaGet(key);
    return v && *v == "1";
  };
  if (const std::string key = "obfs.staged:" + n; req.obfuscation_staged() && !acked(key)) {
    if (auto st = mutate({MetaSetOp(key, "1")}); !st) {
      logx::Warnf("obfs: stage ack: raft apply: %v", st.error().text());
    }
  }
  if (const std::string& key = req.cluster_config_staged();
      !key.empty() && config::IsClusterLevelKey(key)) {
    if (const std::string meta = config::ClusterConfigStagedMetaKey(key, n); !acked(meta)) {
      (void)db_->MetaSet(meta, "1");
    }
  }
  return v1::ReportStatusResponse();
}

std::optional<base::Status> Server::editReportedRecord(
    const db::Node* held, const std::string& n, const std::function<bool(const db::Node&)>& needs,
    const std::function<bool(db::Node&)>& edit) {
  if (held && !needs(*held)) return std::nullopt;
  std::lock_guard row(nodeRowMu_);
  auto rec = db_->GetNode(n);
  if (!rec || !needs(*rec) || !edit(*rec)) return std::nullopt;
  return mutate({NodeUpsertOp(*rec)});
}

namespace {

// How long a spoke's own word about its hub outweighs the leader's copy of its row: long enough
// for its next reports to reach a new leader, short enough to let a word that never got there go.
constexpr auto kHubWordHold = std::chrono::seconds(30);

}  // namespace

void Server::takeHubWord(const db::Mirror& records, const std::string& spoke,
                         const std::string& hub) {
  const db::Node* rec = records.FindNode(hub);
  if (!rec || rec->Role != "hub" || !rec->Enabled || rec->Removed) return;
  {
    std::lock_guard lock(hubWordMu_);
    hubWords_[spoke] = {hub, base::Clock::now()};
  }
  // The leader writes the row on the report's own path.
  if (auto node = raft(); !node || node->IsLeader()) return;
  const std::string own = "node:" + spoke;
  db::Status row;
  if (auto got = db_->GetStatus(own)) {
    row = std::move(*got);
  } else {
    row.Peer = own;
  }
  if (row.HubActive == hub) return;
  row.HubActive = hub;
  if (auto st = db_->PutStatus(row); !st) {
    logx::Warnf("hub_active: %s -> %s: %v", spoke, hub, st.error().text());
    return;
  }
  notifyChanged();
}

std::string Server::hubWordOf(const std::string& spoke, std::string_view rowTs) {
  std::lock_guard lock(hubWordMu_);
  auto it = hubWords_.find(spoke);
  if (it == hubWords_.end()) return "";
  const auto at = it->second.at;
  if (base::Clock::now() - at > kHubWordHold) {
    hubWords_.erase(it);
    return "";
  }
  const auto ts = base::ParseRFC3339(rowTs);
  return !ts || *ts < at ? it->second.hub : "";
}

base::Result<v1::PullStatusResponse> Server::PullStatus(const CallInfo& call,
                                                        const v1::PullStatusRequest&) {
  // Every node's observed address and reports: a removed node, whose pin stays until the
  // clean-up, is no longer given them.
  if (auto st = admin_->authorizeLiveNode(call); !st) return base::Fail(st.error());
  if (auto node = raft(); node && !node->IsLeader()) {
    return base::Fail("pull status: не лидер — звоните на лидера");
  }
  auto rows = db_->ListStatus();
  if (!rows) return base::Fail(rows.error());
  v1::PullStatusResponse resp;
  for (const auto& r : *rows) {
    auto* out = resp.add_rows();
    out->set_peer(r.Peer);
    out->set_ts(r.TS);
    out->set_endpoint_observed(r.EndpointObserved);
    out->set_latest_handshake(uint64_t(r.LatestHandshake));
    out->set_rx(r.Rx);
    out->set_tx(r.Tx);
    out->set_exit_active(r.ExitActive);
    out->set_exit_rtt(r.ExitRtt);
    out->set_exit_preferred(r.ExitPreferred);
    out->set_version(r.Version);
    out->set_hub_active(r.HubActive);
    out->set_hub_rtt(r.HubRtt);
    out->set_internet_ok(r.InternetOk);
    out->set_internet_at(r.InternetAt);
    out->set_net_epoch(r.NetEpoch);
    out->set_net_epoch_at(r.NetEpochAt);
  }
  return resp;
}

base::Status Server::UpdateNodeCands(const std::string& name,
                                     const std::vector<std::string>& cands) {
  std::lock_guard row(nodeRowMu_);
  auto rec = db_->GetNode(name);
  if (!rec) return base::Fail(rec.error());
  rec->EndpointCands = CandsJSON(cands);
  return mutate({NodeUpsertOp(*rec)});
}

void Server::SetObserved(const std::string& name, const std::string& endpoint) {
  {
    std::lock_guard lock(observedMu_);
    observedByNode_[name] = endpoint;
  }
  if (endpoint.empty() || !IsLeader()) return;
  (void)mutate({MetaSetOp(observedKey(name), endpoint)});
}

std::string Server::confirmedObserved(const std::string& name) {
  {
    std::lock_guard lock(observedMu_);
    if (auto it = observedByNode_.find(name); it != observedByNode_.end() && !it->second.empty()) {
      return it->second;
    }
  }
  auto v = db_->MetaGet(observedKey(name));
  if (!v || v->empty()) return "";
  std::lock_guard lock(observedMu_);
  observedByNode_[name] = *v;
  return *v;
}

void Server::forgetHolder(const std::string& name, const std::string& wgPub) {
  // Status rows are each member's own; the others take the new holder's row whole from the
  // leader's on their next pull.
  (void)db_->DeleteStatus("node:" + name);
  if (!wgPub.empty()) (void)db_->DeleteStatus(wgPub);
  {
    std::lock_guard lock(observedMu_);
    observedByNode_.erase(name);
  }
  {
    std::lock_guard lock(hubWordMu_);
    hubWords_.erase(name);
  }
  capFalseClear(name);
}

std::set<std::string> Server::hubIPs(const db::Mirror& records) {
  std::set<std::string> out = {"127.0.0.1", "::1"};
  for (const auto& n : records.nodes) {
    if (n->Role == "hub" && !n->PublicIP.empty()) out.insert(n->PublicIP);
  }
  return out;
}

std::vector<std::string> Server::mergeKeepExternal(const db::Mirror& records,
                                                   const std::vector<std::string>& reported,
                                                   const std::string& observed) {
  const auto excluded = hubIPs(records);
  std::vector<std::string> kept;
  std::set<std::string> keptText, keptHosts;
  for (const auto& c : reported) {
    const std::string host = endpoint::SplitHostPort(c).first;
    if (excluded.contains(host) || keptText.contains(c)) continue;
    kept.push_back(c);
    keptText.insert(c);
    keptHosts.insert(host);
  }
  if (!observed.empty()) {
    const std::string host = endpoint::SplitHostPort(observed).first;
    if (!excluded.contains(host) && !keptHosts.contains(host) && !keptText.contains(observed)) {
      kept.push_back(observed);
    }
  }
  return kept;
}

}  // namespace tarnvelle::api
