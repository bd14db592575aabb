// Peers, interfaces, status rows and meta entries.
#include <algorithm>
#include <string>

#include "db/impl.h"

namespace tarnvelle::db {
namespace {

// ---- peers ----

constexpr const char* kUpsertPeer =
    "INSERT INTO peers (scope, iface, name, pubkey, psk, allowed_ips, endpoint, keepalive, state) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (scope, iface) DO UPDATE SET pubkey = excluded.pubkey, psk = excluded.psk, "
    "allowed_ips = excluded.allowed_ips, endpoint = excluded.endpoint, "
    "keepalive = excluded.keepalive, state = excluded.state";
#define TV_PEER_SELECT \
  "SELECT scope, iface, name, pubkey, psk, allowed_ips, endpoint, keepalive, state FROM peers"

Peer ReadPeer(const sqlite::Stmt& s) {
  return Peer{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Blob(4),
              s.Text(5), s.Text(6), s.Int(7),  s.Text(8)};
}

// ---- interfaces ----

constexpr const char* kUpsertInterface =
    "INSERT INTO interfaces (node, iface, mode, listen_port, obfuscation, obfuscation_next, "
    "obfuscation_epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (node, iface) DO UPDATE SET mode = excluded.mode, "
    "listen_port = excluded.listen_port, obfuscation = excluded.obfuscation, "
    "obfuscation_next = excluded.obfuscation_next, "
    "obfuscation_epoch = excluded.obfuscation_epoch";
#define TV_IFACE_SELECT                                                                      \
  "SELECT node, iface, mode, listen_port, obfuscation, obfuscation_next, obfuscation_epoch " \
  "FROM interfaces"

Interface ReadInterface(const sqlite::Stmt& s) {
  return Interface{s.Text(0), s.Text(1), s.Text(2), s.Int(3), s.Text(4), s.Text(5), s.Int(6)};
}

// ---- status ----

#define TV_STATUS_COLUMNS                                                                       \
  "peer, ts, endpoint_observed, latest_handshake, rx, tx, active_exit, exit_rtt, "              \
  "preferred_exit, version, service, platform, dataplane, hub_active, hub_rtt, exit_probe_ok, " \
  "exit_probe_at, internet_ok, internet_at, net_epoch, net_epoch_at"

constexpr const char* kPutStatus =
    "INSERT INTO status (" TV_STATUS_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21) ON CONFLICT (peer) DO UPDATE SET ts = excluded.ts, "
    "endpoint_observed = excluded.endpoint_observed, "
    "latest_handshake = excluded.latest_handshake, rx = excluded.rx, tx = excluded.tx, "
    "active_exit = excluded.active_exit, exit_rtt = excluded.exit_rtt, "
    "preferred_exit = excluded.preferred_exit, version = excluded.version, "
    "service = excluded.service, platform = excluded.platform, dataplane = excluded.dataplane, "
    "hub_active = excluded.hub_active, hub_rtt = excluded.hub_rtt, "
    "exit_probe_ok = excluded.exit_probe_ok, exit_probe_at = excluded.exit_probe_at, "
    "internet_ok = excluded.internet_ok, internet_at = excluded.internet_at, "
    "net_epoch = excluded.net_epoch, net_epoch_at = excluded.net_epoch_at";
constexpr const char* kGetStatus = "SELECT " TV_STATUS_COLUMNS " FROM status WHERE peer = ?1";
constexpr const char* kListStatus = "SELECT " TV_STATUS_COLUMNS " FROM status";

Status ReadStatus(const sqlite::Stmt& s) {
  Status r;
  r.Peer = s.Text(0);
  r.TS = s.Text(1);
  r.EndpointObserved = s.Text(2);
  r.LatestHandshake = s.Int(3);
  r.Rx = s.Uint(4);
  r.Tx = s.Uint(5);
  r.ExitActive = s.Text(6);
  r.ExitRtt = s.Real(7);
  r.ExitPreferred = s.Text(8);
  r.Version = s.Text(9);
  r.Service = s.Text(10);
  r.Platform = s.Text(11);
  r.Dataplane = s.Text(12);
  r.HubActive = s.Text(13);
  r.HubRtt = s.Real(14);
  r.ExitProbeOk = s.Flag(15);
  r.ExitProbeAt = s.Int(16);
  r.InternetOk = s.Flag(17);
  r.InternetAt = s.Int(18);
  r.NetEpoch = s.Uint(19);
  r.NetEpochAt = s.Int(20);
  return r;
}

base::Status WriteStatus(DB::Impl& impl, const Status& r, std::string_view ts) {
  return Wrap(WithConn(impl, [&](sqlite::Conn& c) {
    return ExecSQL(c, kPutStatus, r.Peer, ts, r.EndpointObserved, r.LatestHandshake, r.Rx, r.Tx,
                   r.ExitActive, r.ExitRtt, r.ExitPreferred, r.Version, r.Service, r.Platform,
                   r.Dataplane, r.HubActive, r.HubRtt, r.ExitProbeOk, r.ExitProbeAt, r.InternetOk,
                   r.InternetAt, r.NetEpoch, r.NetEpochAt);
  }));
}

void KeepIfEmpty(std::string& mine, const std::string& stored) {
  if (mine.empty()) mine = stored;
}

}  // namespace

// ---- peers ----

base::Status DB::UpsertPeer(const Peer& p) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, kUpsertPeer, p.Scope, p.Iface, p.Name, p.Pubkey, p.PSK, p.AllowedIPs,
                   p.Endpoint, p.Keepalive, p.State);
  }));
}

base::Status DB::PutPeer(const Peer& p) { return UpsertPeer(p); }

base::Result<std::vector<Peer>> DB::ListPeers(std::string_view scope) const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryAll<Peer>(c, TV_PEER_SELECT " WHERE scope = ?1", ReadPeer, scope);
  }));
}

base::Result<std::vector<Peer>> DB::ListAllPeers() const {
  return Wrap(WithConn(
      *impl_, [&](sqlite::Conn& c) { return QueryAll<Peer>(c, TV_PEER_SELECT, ReadPeer); }));
}

base::Status DB::DeletePeer(std::string_view scope, std::string_view iface) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, "DELETE FROM peers WHERE scope = ?1 AND iface = ?2", scope, iface);
  }));
}

base::Status DB::SetPeerState(std::string_view scope, std::string_view iface,
                              std::string_view state) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, "UPDATE peers SET state = ?3 WHERE scope = ?1 AND iface = ?2", scope, iface,
                   state);
  }));
}

// ---- interfaces ----

base::Status DB::UpsertInterface(const Interface& i) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, kUpsertInterface, i.Node, i.Iface, i.Mode, i.ListenPort, i.Obfuscation,
                   i.ObfuscationNext, i.ObfuscationEpoch);
  }));
}

base::Result<std::vector<Interface>> DB::ListInterfaces(std::string_view node) const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryAll<Interface>(c, TV_IFACE_SELECT " WHERE node = ?1", ReadInterface, node);
  }));
}

base::Result<std::vector<Interface>> DB::ListAllInterfaces() const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryAll<Interface>(c, TV_IFACE_SELECT, ReadInterface);
  }));
}

base::Status DB::SetObfuscationNext(std::string_view node, std::string_view iface,
                                    std::string_view json) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, "UPDATE interfaces SET obfuscation_next = ?3 WHERE node = ?1 AND iface = ?2",
                   node, iface, json);
  }));
}

base::Status DB::CommitObfuscation(std::string_view node, std::string_view iface) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c,
                   "UPDATE interfaces SET obfuscation = CASE WHEN obfuscation_next IS NOT NULL "
                   "AND obfuscation_next <> '' THEN obfuscation_next ELSE obfuscation END, "
                   "obfuscation_next = NULL, obfuscation_epoch = obfuscation_epoch + 1 "
                   "WHERE node = ?1 AND iface = ?2",
                   node, iface);
  }));
}

// ---- status ----

base::Status DB::PutStatus(const Status& s) { return WriteStatus(*impl_, s, Now()); }

base::Status DB::PutStatusAt(const Status& s, std::string_view ts) {
  if (ts.empty()) return PutStatus(s);
  return WriteStatus(*impl_, s, ts);
}

void MergeStatus(Status& s, const Status& stored) {
  KeepIfEmpty(s.EndpointObserved, stored.EndpointObserved);
  KeepIfEmpty(s.Version, stored.Version);
  KeepIfEmpty(s.Service, stored.Service);
  KeepIfEmpty(s.Platform, stored.Platform);
  KeepIfEmpty(s.Dataplane, stored.Dataplane);
  s.LatestHandshake = std::max(s.LatestHandshake, stored.LatestHandshake);
  s.Rx = std::max(s.Rx, stored.Rx);
  s.Tx = std::max(s.Tx, stored.Tx);
  if (s.InternetAt == 0) {
    s.InternetOk = stored.InternetOk;
    s.InternetAt = stored.InternetAt;
  }
  if (s.NetEpoch == 0) {
    s.NetEpoch = stored.NetEpoch;
    s.NetEpochAt = stored.NetEpochAt;
  }
}

base::Status DB::PutStatusMerge(Status& s) {
  if (auto stored = GetStatus(s.Peer)) MergeStatus(s, *stored);
  return PutStatus(s);
}

base::Result<Status> DB::GetStatus(std::string_view peer) const {
  return Wrap(WithConn(
      *impl_, [&](sqlite::Conn& c) { return QueryOne<Status>(c, kGetStatus, ReadStatus, peer); }));
}

base::Result<std::vector<Status>> DB::ListStatus() const {
  return Wrap(WithConn(
      *impl_, [&](sqlite::Conn& c) { return QueryAll<Status>(c, kListStatus, ReadStatus); }));
}

base::Result<DB::ChangeTokens> DB::GetChangeTokens() const {
  auto rows = Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryAll<std::pair<std::string, Bytes>>(
        c, "SELECT kind, token FROM change_tokens",
        [](const sqlite::Stmt& s) { return std::pair(s.Text(0), s.Blob(1)); });
  }));
  if (!rows) return base::Fail(rows.error());
  ChangeTokens t;
  for (auto& [kind, token] : *rows) (kind == "status" ? t.status : t.replicated) = std::move(token);
  return t;
}

base::Status DB::DeleteStatus(std::string_view peer) {
  if (peer.empty()) return base::Ok();
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, "DELETE FROM status WHERE peer = ?1", peer);
  }));
}

base::Result<int64_t> DB::PurgeUnknownStatus() {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) -> base::Result<int64_t> {
    // lower() folds ASCII letters only, which is the comparison wanted here.
    auto st = ExecSQL(c,
                      "DELETE FROM status WHERE lower(substr(peer, 1, 5)) <> 'node:' AND peer NOT "
                      "IN (SELECT wg_pub FROM nodes WHERE wg_pub <> '')");
    if (!st) return base::Fail(st.error());
    return c.Changes();
  }));
}

// ---- meta ----

base::Result<std::string> DB::MetaGet(std::string_view key) const {
  auto v = WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryOne<std::string>(
        c, "SELECT value FROM meta WHERE key = ?1", [](const sqlite::Stmt& s) { return s.Text(0); },
        key);
  });
  if (!v && v.error().IsNotFound()) return std::string();
  return v;
}

base::Status DB::MetaSet(std::string_view key, std::string_view value) {
  return WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c,
                   "INSERT INTO meta (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                   key, value);
  });
}

base::Result<std::vector<MetaEntry>> DB::ListMeta() const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryAll<MetaEntry>(c, "SELECT key, value FROM meta", [](const sqlite::Stmt& s) {
      return MetaEntry{s.Text(0), s.Text(1)};
    });
  }));
}

base::Result<std::vector<MetaEntry>> DB::ListMetaWithPrefix(std::string_view prefix) const {
  // Keys compare as bytes: those with the prefix lie in [prefix, prefix + 0xFF...), a range the
  // key's index serves; the upper bound is the prefix with its last byte below 0xFF raised by one.
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (!upper.empty()) upper.back() = static_cast<char>(upper.back() + 1);
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    const auto row = [](const sqlite::Stmt& s) { return MetaEntry{s.Text(0), s.Text(1)}; };
    if (upper.empty()) {
      return QueryAll<MetaEntry>(c, "SELECT key, value FROM meta WHERE key >= ?1 ORDER BY key", row,
                                 prefix);
    }
    return QueryAll<MetaEntry>(
        c, "SELECT key, value FROM meta WHERE key >= ?1 AND key < ?2 ORDER BY key", row, prefix,
        std::string_view(upper));
  }));
}

}  // namespace tarnvelle::db
