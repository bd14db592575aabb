// Where spokes really are, and the tidying of node records: the observed endpoints that the hub's
// data plane sees become the spokes' last candidates, stale spokes lose their candidates, and
// removed nodes that no longer report are deleted.
//
// Candidates live in the replicated node records, so every change here is a replicated write
// that changes the configuration of every spoke. The steps therefore write only what is new:
// an observation already among a spoke's candidates, or one that a candidate of the spoke's own
// already covers (the report of the spoke would take it out again), is not pushed.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <functional>
#include <optional>

#include "api/cluster_ops.h"
#include "api/server.h"
#include "base/text.h"
#include "config/config.h"
#include "endpoint/endpoint.h"
#include "hubagent/hubagent.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent {
namespace {

constexpr int64_t kFeedEveryS = 60;
constexpr int64_t kStaleDefaultS = 300;
constexpr int64_t kRemovedQuietS = 30;

std::string Host(std::string_view ep) { return endpoint::SplitHostPort(ep).first; }

// An observed host worth telling others: an IP literal that is not loopback. A bracketed IPv6
// text is no literal here.
bool UsableHost(const std::string& host) {
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) != 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] != 127;
  return !IN6_IS_ADDR_LOOPBACK(&a6);
}

std::string List(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// Whether the push would change nothing that stays: the observation is a candidate already, or a
// candidate of the spoke's own holds its host. Only the hub's earlier observation of the spoke
// may be replaced by a newer one on the same host (a NAT that moved the spoke to another port).
bool AlreadyCovered(const std::vector<std::string>& cands, const std::string& observed,
                    const std::string& host, const std::function<std::string()>& earlier) {
  std::optional<std::string> was;  // read only when a candidate shares the host
  for (const auto& c : cands) {
    if (c == observed) return true;
    if (Host(c) != host) continue;
    if (!was) was = earlier();
    if (c != *was) return true;
  }
  return false;
}

}  // namespace

ObservedFeed& ObservedFeed::Default() {
  static auto* feed = new ObservedFeed();
  return *feed;
}

bool ObservedFeed::Take(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  // Each key holds only for a minute: the table keeps no more than the pushes of the last one,
  // however many hosts roam through it.
  std::erase_if(until_, [now](const auto& e) { return e.second <= now; });
  return until_.try_emplace(key, now + kFeedEveryS).second;
}

size_t ObservedFeed::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

std::vector<std::string> MergeObservedCand(const std::vector<std::string>& cands,
                                           const std::string& hubIP, const std::string& observed) {
  if (observed.empty()) return cands;
  const std::string obsHost = Host(observed);
  std::vector<std::string> out;
  for (const auto& c : cands) {
    const std::string h = Host(c);
    if (c == observed || (!hubIP.empty() && h == hubIP) || (!obsHost.empty() && h == obsHost)) {
      continue;
    }
    out.push_back(c);
  }
  out.push_back(observed);
  return out;
}

int64_t StaleCandsAfterS() {
  auto v = config::ParseInt(config::Env("TARNVELLE_STALE_NODE_S"));
  return v && *v > 0 ? *v : kStaleDefaultS;
}

std::map<std::string, int64_t> LastSeen(db::DB& db) {
  std::map<std::string, int64_t> out;
  auto rows = db.ListStatus();
  if (!rows) return out;
  for (const auto& r : *rows) {
    if (!r.Peer.starts_with("node:")) continue;
    if (auto t = base::ParseRFC3339(r.TS)) {
      out[r.Peer.substr(5)] =
          std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    }
  }
  return out;
}

namespace {

bool HasCands(const db::Node& n) { return !n.EndpointCands.empty() && n.EndpointCands != "[]"; }

bool Stale(const std::map<std::string, int64_t>& seen, const std::string& name, int64_t now,
           int64_t limit) {
  auto it = seen.find(name);
  const int64_t at = it == seen.end() ? 0 : it->second;
  return at <= 0 || now - at >= limit;
}

}  // namespace

std::vector<std::string> StaleCandNodes(db::DB& db, int64_t now) {
  std::vector<std::string> out;
  auto nodes = db.ListNodes();
  if (!nodes) return out;
  const auto seen = LastSeen(db);
  const int64_t limit = StaleCandsAfterS();
  for (const auto& n : *nodes) {
    if (n.Role == "spoke" && HasCands(n) && Stale(seen, n.Name, now, limit)) {
      out.push_back(n.Name);
    }
  }
  return out;
}

void CleanupStaleCands(db::DB& db, api::Server& srv, int64_t now) {
  for (const auto& name : StaleCandNodes(db, now)) {
    logx::Warnf("cleanup: спок %s не слал heartbeat — очищаю endpoint_candidates", name);
    if (auto st = srv.UpdateNodeCands(name, {}); !st) {
      logx::Warnf("cleanup: %s: %v", name, st.error());
    }
  }
}

namespace {

// The record under `listed`'s name is still the removed one that was listed: not enrolled anew
// (which clears the mark) nor replaced by another holder of the name.
bool StillRemoved(db::DB& db, const db::Node& listed) {
  auto cur = db.GetNode(listed.Name);
  return cur && cur->Removed && cur->WGPub == listed.WGPub &&
         cur->IdentityPub == listed.IdentityPub;
}

}  // namespace

void CleanupRemovedNodes(db::DB& db, api::Server* srv, int64_t now, RemovedSince& since) {
  auto nodes = db.ListNodes();
  if (!nodes) return;
  const auto seen = LastSeen(db);
  RemovedSince still;
  for (const auto& n : *nodes) {
    if (!n.Removed) continue;
    // A node removed before it ever reported under its name (just renamed, or offline) learns
    // of its removal only from a fetch, which needs its record: it gets the quiet time from the
    // moment this hub first saw it removed.
    auto first = since.find(n.Name);
    const int64_t removedAt = first == since.end() ? now : first->second;
    still[n.Name] = removedAt;
    if (now - removedAt < kRemovedQuietS) continue;
    if (auto it = seen.find(n.Name);
        it != seen.end() && it->second > 0 && now - it->second < kRemovedQuietS) {
      continue;
    }
    // The node record is replicated: only the leader (or a hub without Raft) deletes it, for
    // every member at once. A follower keeps its copy until that deletion reaches it.
    if (!srv) {
      if (!StillRemoved(db, n)) {
        still.erase(n.Name);
        continue;
      }
      logx::Warnf("cleanup: удаляю removed-узел %s (heartbeat нет)", n.Name);
      (void)db.DeleteNode(n.Name);
    } else if (srv->IsLeader()) {
      std::lock_guard row(srv->nodeRowMu());
      // The name may have been enrolled again since the listing; that record and its status
      // rows are a live node's, and a later removal of it waits its own quiet time.
      if (!StillRemoved(db, n)) {
        still.erase(n.Name);
        continue;
      }
      logx::Warnf("cleanup: удаляю removed-узел %s (heartbeat нет)", n.Name);
      if (auto st = srv->mutate({api::NameOp("node_remove", n.Name)}); !st) {
        logx::Debugf("cleanup: %s: %v", n.Name, st.error());
      }
    }
    // Status rows are each member's own.
    (void)db.DeleteStatus("node:" + n.Name);
    if (!n.WGPub.empty()) (void)db.DeleteStatus(n.WGPub);
  }
  since = std::move(still);
}

void HubObservedPush(const base::Context& ctx, db::DB& db, api::Server& srv,
                     const std::string& hubIP, const State& st, int64_t now) {
  auto nodes = db.ListNodes();
  if (!nodes) return;
  std::map<std::string, const db::Node*> byKey;
  for (const auto& n : *nodes) {
    if (!n.WGPub.empty()) byKey[n.WGPub] = &n;
  }
  const auto seen = LastSeen(db);
  const int64_t limit = StaleCandsAfterS();
  auto& feed = ObservedFeed::Default();
  for (const auto& [iface, dp] : st.All()) {
    auto cur = dp->CurrentState(ctx);
    if (!cur) {
      logx::Warnf("hub-observed: current state %s: %v", iface, cur.error());
      continue;
    }
    for (const auto& peer : cur->Peers) {
      if (peer.Endpoint.empty()) continue;
      const std::string host = Host(peer.Endpoint);
      if (!UsableHost(host)) continue;
      auto it = byKey.find(peer.PublicKey);
      if (it == byKey.end() || it->second->Role != "spoke") continue;
      const db::Node& node = *it->second;
      // The clean-up of this very pass would take the candidate out again: a spoke that stopped
      // reporting gets none until it reports.
      if (Stale(seen, node.Name, now, limit)) continue;
      const auto cands = endpoint::ParseCands(node.EndpointCands);
      if (AlreadyCovered(cands, peer.Endpoint, host,
                         [&] { return srv.confirmedObserved(node.Name); })) {
        continue;
      }
      if (!feed.Take(iface + "|" + node.Name + "|" + host, now)) continue;

      srv.SetObserved(node.Name, peer.Endpoint);
      const auto merged = MergeObservedCand(cands, hubIP, peer.Endpoint);
      if (merged == cands) continue;
      if (auto up = srv.UpdateNodeCands(node.Name, merged); !up) {
        logx::Warnf("hub-observed: update %s: %v", node.Name, up.error());
      } else {
        logx::Infof("hub-observed: %s obs=%s cands=%s", node.Name, peer.Endpoint, List(merged));
      }
    }
  }
}

}  // namespace tarnvelle::hubagent
