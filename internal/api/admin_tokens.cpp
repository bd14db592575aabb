// Invites, join keys, personal access tokens and the DNS view.
#include <chrono>

#include "api/admin.h"
#include "api/invite.h"
#include "base/text.h"

namespace tarnvelle::api {
namespace {

// Issues invites, join keys and access tokens, checks and revokes the latter, and reports the DNS
// zone. Issuing follows one path: make a secret, put its hash in a cluster::Ops, pass that to the
// host's mutate, and answer the plain text only once mutate has succeeded. Reads go straight to
// the host's store. Expiries are absolute Unix seconds, even where the field is called TTL.
// Refusals return before mutate, so they change nothing.
constexpr int64_t kInviteTTL = 900;     // seconds an invite stays valid
constexpr int64_t kJoinKeyTTL = 86400;  // seconds a join key stays valid

std::string NowRFC3339() {
  return base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// An absent name and an empty one both give "default", so a token always names some cluster.
std::string ClusterNameOf(const db::DB& store) {
  auto name = store.MetaGet("cluster.name");
  return name && !name->empty() ? *name : std::string("default");
}

// Makes a token of `kind`, stores its invite record and answers the token text.
base::Result<std::string> MakeInvite(AdminHost& h, const std::string& kind, db::Invite inv) {
  std::string cluster = ClusterNameOf(h.store());
  auto token = GenerateToken(kind, h.hubAddr(), cluster);
  if (!token) return base::Fail(token.error().Wrap("invite"));
  // GenerateToken answers only the finished text, so it is parsed again to get at the secret. The
  // record must hold the hash of that part, not of the whole token, because lookups hash the
  // parsed secret with the same kind.
  auto parsed = ParseToken(*token);
  if (!parsed) return base::Fail(parsed.error().Wrap("invite"));
  inv.TokenHash = TokenHash(kind, parsed->Secret);
  inv.Kind = kind;
  inv.Cluster = cluster;
  // An instant, not a duration: an invite made at 1700000000 stores 1700000900.
  inv.TTL = UnixSeconds() + kInviteTTL;
  inv.CreatedAt = NowRFC3339();
  cluster::Ops op;
  op.Op = "invite_put";
  op.Invite = inv;
  if (auto st = h.mutate({op}); !st) return base::Fail(st.error().Wrap("invite"));
  return *token;
}

}  // namespace

base::Result<v1::PeerInviteResponse> Admin::AdminPeerInvite(const v1::PeerInviteRequest& r) {
  db::Invite inv;
  // Only a generated name gets the "spoke-" prefix; a name from the request is used unchanged.
  inv.Name = r.name().empty() ? "spoke-" + randomShort() : r.name();
  // Enrolment writes a spoke record under the invite's name: a server's record must never be
  // taken over that way.
  if (auto n = h_.store().GetNode(inv.Name); n && IsServerRole(n->Role)) {
    return base::Failf("invite: имя {} занято узлом кластера (role={}) — выберите другое имя",
                       base::Quote(inv.Name), n->Role);
  }
  inv.Role = r.role().empty() ? "spoke" : r.role();
  inv.Mode = r.mode() != v1::PLAIN ? "obfuscated" : "plain";
  auto token = MakeInvite(h_, "peer", std::move(inv));
  if (!token) return base::Fail(token.error());
  v1::PeerInviteResponse out;
  out.set_token(*token);
  return out;
}

base::Result<v1::ClusterInviteResponse> Admin::AdminClusterInvite(
    const v1::ClusterInviteRequest& r) {
  // A server joins through the Raft stream: a hub without Raft could issue the invite, but no
  // join with it could ever succeed.
  if (!h_.raft()) {
    return base::Fail(
        "cluster add: хаб работает без Raft (single-node: демон запущен без --raft-listen) — "
        "cluster-инвайт некому принять; перезапустите демон с --raft-listen <адрес:порт gRPC>");
  }
  db::Invite inv;
  // Unlike a peer invite, an empty name stays empty here and Mode is left unset.
  inv.Name = r.name();
  inv.Role = r.role().empty() ? "hub" : r.role();
  auto token = MakeInvite(h_, "cluster", std::move(inv));
  if (!token) return base::Fail(token.error());
  v1::ClusterInviteResponse out;
  out.set_token(*token);
  return out;
}

base::Result<v1::AddJoinKeyResponse> Admin::AdminAddJoinKey(const v1::AddJoinKeyRequest& r) {
  auto key = randomHex(16);
  if (!key) return base::Fail(key.error());
  cluster::Ops op;
  op.Op = "meta_set";
  // The key's hash is part of the entry's name, so a presented key is found by hashing it and the
  // store never holds the key itself.
  op.MetaKey = "joinkey:" + hashHex(*key);
  // The value is name, role and expiry joined by "|": "alpha", "spoke" and a key made at
  // 1700000000 give "alpha|spoke|1700086400".
  op.MetaValue = r.name() + "|" + r.role() + "|" + std::to_string(UnixSeconds() + kJoinKeyTTL);
  if (auto st = h_.mutate({op}); !st) return base::Fail(st.error());
  v1::AddJoinKeyResponse out;
  out.set_key(*key);
  return out;
}

base::Result<v1::AuthIssueResponse> Admin::AdminAuthIssue(const v1::AuthIssueRequest& r) {
  auto token = randomSecret(32);
  if (!token) return base::Fail(token.error().Wrap("auth"));
  if (r.name().empty()) return base::Fail("auth issue: нужен name");
  // A negative lifetime would store an expiry in the past, and an expiry below 1 reads as
  // "never expires": such a token would live forever.
  if (r.ttl() < 0) return base::Fail("auth issue: ttl не может быть отрицательным");
  db::PAT pat;
  pat.TokenHash = TokenHash("pat", *token);
  pat.Name = r.name();
  // Turns the lifetime into an expiry instant, 0 staying 0 for "never". It fails when the sum
  // would not fit, which must be caught here since a wrapped value could read as "never expires".
  auto expiry = patTTL(r.ttl());
  if (!expiry) return base::Failf("auth issue: ttl {} слишком велик", r.ttl());
  pat.TTL = *expiry;
  pat.CreatedAt = NowRFC3339();
  cluster::Ops op;
  op.Op = "pat_put";
  op.Pat = pat;
  if (auto st = h_.mutate({op}); !st) return base::Fail(st.error().Wrap("auth"));
  v1::AuthIssueResponse out;
  out.set_token(*token);
  return out;
}

base::Result<v1::AuthRevokeResponse> Admin::AdminAuthRevoke(const v1::AuthRevokeRequest& r) {
  if (r.name().empty()) return base::Fail("auth revoke: нужен name");
  // Looked up first so that an unknown name is reported as an error rather than answered with ok.
  if (!h_.store().GetPATByName(r.name())) {
    return base::Failf("auth revoke: PAT {} не найден", base::Quote(r.name()));
  }
  cluster::Ops op;
  op.Op = "pat_delete";
  // The delete op carries the PAT's name in MetaKey; no token text or hash is needed to revoke.
  op.MetaKey = r.name();
  if (auto st = h_.mutate({op}); !st) return base::Fail(st.error().Wrap("auth"));
  v1::AuthRevokeResponse out;
  out.set_ok(true);
  return out;
}

base::Result<v1::AuthListResponse> Admin::AdminAuthList() {
  auto pats = h_.store().ListPATs();
  if (!pats) return base::Fail(pats.error().Wrap("auth"));
  int64_t now = UnixSeconds();
  v1::AuthListResponse out;
  for (const auto& p : *pats) {
    v1::PATInfo* info = out.add_pats();
    info->set_name(p.Name);
    info->set_ttl(p.TTL);
    info->set_created_at(p.CreatedAt);
    // Zero means no expiry and never shows as expired. The comparison is strict: with TTL 1000 the
    // token is still listed as live at 1000 and as expired from 1001.
    info->set_expired(p.TTL > 0 && p.TTL < now);
  }
  return out;
}

base::Result<v1::AuthValidateResponse> Admin::AuthValidate(const CallInfo& call,
                                                           const v1::AuthValidateRequest& req) {
  // The calling node is checked before the token. A caller that fails gets an error, whereas a bad
  // token gets a normal answer with valid left false, so callers must look at the field and not
  // just at success.
  if (auto st = h_.authorizeNode(call); !st) return base::Fail(st.error());
  v1::AuthValidateResponse out;
  if (!h_.authorizePAT(req.token())) return out;
  // authorizePAT only decides; this second read fetches the name. A token gone between the two
  // reads is answered as not valid.
  auto pat = h_.store().GetPATByHash(TokenHash("pat", req.token()));
  if (!pat) return out;
  out.set_valid(true);
  out.set_name(pat->Name);
  return out;
}

v1::DnsResponse Admin::AdminDns() {
  // Must come before Zone and ZoneDomain, which are built from the host's cluster name. So this
  // read also updates the host, and it passes the stored value as it is, without the "default"
  // fallback of ClusterNameOf.
  if (auto name = h_.store().MetaGet("cluster.name")) h_.SetClusterName(*name);
  v1::DnsResponse out;
  out.set_zone(h_.Zone());
  out.set_internal_domain(h_.ZoneDomain());
  return out;
}

}  // namespace tarnvelle::api
