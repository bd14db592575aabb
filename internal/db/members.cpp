// Cluster members, invites, personal access tokens and the replicated state as a whole.
#include <string>

#include "db/impl.h"

namespace tarnvelle::db {
namespace {

#define TV_MEMBER_SELECT \
  "SELECT name, identity_pub, roles, joined_at, endpoint, accepted FROM cluster_members"

ClusterMember ReadMember(const sqlite::Stmt& s) {
  ClusterMember m;
  m.Name = s.Text(0);
  m.IdentityPub = s.Blob(1);
  m.Roles = s.Text(2);
  m.JoinedAt = s.Text(3);
  m.Endpoint = s.Text(4);
  m.Accepted = s.Flag(5);
  return m;
}

#define TV_INVITE_SELECT                                                                        \
  "SELECT token_hash, kind, name, role, cluster, mode, ttl, created_at, used_at, revoked FROM " \
  "invites"

Invite ReadInvite(const sqlite::Stmt& s) {
  Invite i;
  i.TokenHash = s.Text(0);
  i.Kind = s.Text(1);
  i.Name = s.Text(2);
  i.Role = s.Text(3);
  i.Cluster = s.Text(4);
  i.Mode = s.Text(5);
  if (i.Mode.empty()) i.Mode = "obfuscated";
  i.TTL = s.Int(6);
  i.CreatedAt = s.Text(7);
  i.UsedAt = s.Text(8);
  i.Revoked = s.Flag(9);
  return i;
}

#define TV_PAT_SELECT "SELECT token_hash, name, ttl, created_at, revoked FROM pats"

PAT ReadPAT(const sqlite::Stmt& s) {
  return PAT{s.Text(0), s.Text(1), s.Int(2), s.Text(3), s.Flag(4)};
}

// The replicated tables, in the order a reset empties them.
constexpr const char* kResetStatements[] = {
    "DELETE FROM nodes",      "DELETE FROM peers",
    "DELETE FROM interfaces", "DELETE FROM cluster_members",
    "DELETE FROM invites",    "DELETE FROM pats",
    "DELETE FROM meta",
};

}  // namespace

// ---- cluster members ----

base::Status DB::PutClusterMember(ClusterMember& m) {
  if (m.JoinedAt.empty()) m.JoinedAt = Now();
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c,
                   "INSERT INTO cluster_members (name, identity_pub, roles, joined_at, last_seen, "
                   "endpoint, accepted) VALUES (?1, ?2, ?3, ?4, '', ?5, ?6) "
                   "ON CONFLICT (name) DO UPDATE SET identity_pub = excluded.identity_pub, "
                   "roles = excluded.roles, joined_at = excluded.joined_at, "
                   "last_seen = excluded.last_seen, endpoint = excluded.endpoint, "
                   "accepted = excluded.accepted",
                   m.Name, m.IdentityPub, m.Roles, m.JoinedAt, m.Endpoint, m.Accepted);
  }));
}

base::Result<ClusterMember> DB::GetClusterMember(std::string_view name) const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryOne<ClusterMember>(c, TV_MEMBER_SELECT " WHERE name = ?1", ReadMember, name);
  }));
}

base::Result<std::vector<ClusterMember>> DB::ListClusterMembers() const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryAll<ClusterMember>(c, TV_MEMBER_SELECT " ORDER BY joined_at, name", ReadMember);
  }));
}

base::Status DB::DeleteClusterMember(std::string_view name) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, "DELETE FROM cluster_members WHERE name = ?1", name);
  }));
}

// ---- invites ----

base::Status DB::PutInvite(const Invite& inv) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) -> base::Status {
    auto st = c.Prepare(
        "INSERT INTO invites (token_hash, kind, name, role, cluster, mode, ttl, created_at, "
        "used_at, revoked) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT (token_hash) DO UPDATE SET kind = excluded.kind, name = excluded.name, "
        "role = excluded.role, cluster = excluded.cluster, mode = excluded.mode, "
        "ttl = excluded.ttl, used_at = excluded.used_at, revoked = excluded.revoked");
    if (!st) return base::Fail(st.error());
    st->BindAll(inv.TokenHash, inv.Kind, inv.Name, inv.Role, inv.Cluster, inv.Mode, inv.TTL,
                inv.CreatedAt, inv.UsedAt, inv.Revoked);
    if (inv.UsedAt.empty()) st->BindNull(9);
    return st->Exec();
  }));
}

base::Result<Invite> DB::GetInvite(std::string_view token_hash) const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryOne<Invite>(c, TV_INVITE_SELECT " WHERE token_hash = ?1", ReadInvite, token_hash);
  }));
}

base::Result<std::vector<Invite>> DB::ListInvites() const {
  return Wrap(WithConn(
      *impl_, [&](sqlite::Conn& c) { return QueryAll<Invite>(c, TV_INVITE_SELECT, ReadInvite); }));
}

base::Status DB::DeleteInvite(std::string_view token_hash) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, "DELETE FROM invites WHERE token_hash = ?1", token_hash);
  }));
}

// ---- personal access tokens ----

base::Status DB::PutPAT(const PAT& p) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c,
                   "INSERT INTO pats (token_hash, name, ttl, created_at, revoked) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (name) DO UPDATE SET "
                   "token_hash = excluded.token_hash, ttl = excluded.ttl, "
                   "created_at = excluded.created_at, revoked = excluded.revoked",
                   p.TokenHash, p.Name, p.TTL, p.CreatedAt, p.Revoked);
  }));
}

base::Result<PAT> DB::GetPATByHash(std::string_view token_hash) const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryOne<PAT>(c, TV_PAT_SELECT " WHERE token_hash = ?1", ReadPAT, token_hash);
  }));
}

base::Result<PAT> DB::GetPATByName(std::string_view name) const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryOne<PAT>(c, TV_PAT_SELECT " WHERE name = ?1", ReadPAT, name);
  }));
}

base::Result<std::vector<PAT>> DB::ListPATs() const {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return QueryAll<PAT>(c, TV_PAT_SELECT " ORDER BY name", ReadPAT);
  }));
}

base::Status DB::DeletePATByName(std::string_view name) {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return ExecSQL(c, "DELETE FROM pats WHERE name = ?1", name);
  }));
}

// ---- whole state ----

base::Status DB::ResetState() {
  return Wrap(WithConn(*impl_, [&](sqlite::Conn& c) {
    return impl_->Tx(c, [&]() -> base::Status {
      for (const char* sql : kResetStatements) {
        if (auto st = ExecSQL(c, sql); !st) return st;
      }
      return base::Ok();
    });
  }));
}

}  // namespace tarnvelle::db
