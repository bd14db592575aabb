// Identity rotation and the ping probe.
#include <chrono>

#include "api/server.h"
#include "base/text.h"

namespace tarnvelle::api {
namespace {

constexpr int64_t kRotationGrace = 86400;

}  // namespace

base::Result<v1::RotateIdentityResponse> Server::RotateIdentity(
    const CallInfo& call, const v1::RotateIdentityRequest& req) {
  if (auto st = authorizeNode(call); !st) return base::Fail(st.error());
  std::lock_guard row(nodeRowMu_);
  auto rec = db_->GetNode(req.node_id());
  if (!rec) return base::Fail(rec.error());
  // A node rotates only its own identity: the record must be the one the caller's certificate
  // (current, or previous while in grace) belongs to.
  if (!pinMatchesNode(*rec, call.pin)) {
    return base::Failf("spki: узел {} не принадлежит вызывающему", base::Quote(rec->Name));
  }
  auto cert = pki::ParseCert(req.new_cert());
  if (!cert) return base::Fail(cert.error().Wrap("rotate: новый серт"));
  const std::string spki = pki::SPKIOf(cert->get());
  const std::string oldKey(rec->IdentityRaw.begin(), rec->IdentityRaw.end());
  if (oldKey.empty() ||
      !pki::VerifyRotation(oldKey, spki, req.identity_version(), req.signature()) ||
      req.new_identity_pub() != pki::SPKIFingerprintFromCert(*cert)) {
    return base::Fail("rotate: неверная подпись (proof-of-possession)");
  }
  auto raw = pki::SPKIKeyBytes(spki);
  if (!raw) return base::Fail(raw.error().Wrap("rotate: новый SPKI"));
  // Every node's certificate is public, and a lookup by pin takes the first record that holds
  // it: a pin that is already someone else's would let this node pass for them.
  if (pinKnown(req.new_identity_pub(), rec->Name)) {
    return base::Fail("rotate: пин уже принадлежит другому узлу");
  }

  rec->PrevIdentityPub = rec->IdentityPub;
  rec->IdentityGraceUntil = UnixSeconds() + kRotationGrace;
  rec->IdentityPub.assign(req.new_identity_pub().begin(), req.new_identity_pub().end());
  rec->IdentityRaw.assign(raw->begin(), raw->end());
  rec->IdentityVersion = req.identity_version();
  rec->IdentityGrace = kRotationGrace;
  cluster::Ops op;
  op.Op = "node_upsert";
  op.Node = *rec;
  if (auto st = mutate({op}); !st) return base::Fail(st.error());
  v1::RotateIdentityResponse resp;
  resp.set_identity_grace(kRotationGrace);
  return resp;
}

base::Result<v1::PingResponse> Server::Ping(const CallInfo& call, const v1::PingRequest&) {
  if (auto st = authorizeNode(call); !st) return base::Fail(st.error());
  v1::PingResponse resp;
  resp.set_node(hubName_);
  resp.set_cluster(clusterNameOrDefault());
  resp.set_version(std::string(kVersion));
  if (auto node = raft()) {
    resp.set_leader(node->IsLeader());
    resp.set_leader_name(node->LeaderName());
  } else {
    resp.set_leader(true);
    resp.set_leader_name(hubName_);
  }
  return resp;
}

}  // namespace tarnvelle::api
