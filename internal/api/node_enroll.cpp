// Invite consumption and enrolment of spokes.
#include <chrono>

#include "api/cluster_ops.h"
#include "api/invite.h"
#include "api/node_keys.h"
#include "api/server.h"
#include "base/text.h"
#include "cluster/raft_node.h"
#include "dataplane/keys.h"
#include "ipnet/ipnet.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

constexpr auto kInviteBarrier = std::chrono::seconds(5);

}  // namespace

std::optional<InviteView> Server::FindInvite(std::string_view hash) {
  auto inv = db_->GetInvite(std::string(hash));
  if (!inv) return std::nullopt;
  return InviteView{.revoked = inv->Revoked, .used = !inv->UsedAt.empty(), .expires = inv->TTL};
}

base::Result<db::Invite> Server::consumeInvite(std::string_view kind, std::string_view secret) {
  const std::string hash = TokenHash(kind, secret);
  std::lock_guard lock(inviteMu_);
  // A leader elected a moment ago may not yet hold a use its predecessor committed: the invite
  // is read only once every committed entry is applied here.
  if (auto node = raftNode(); node && node->IsLeader()) {
    if (auto st = node->Barrier(kInviteBarrier); !st) return base::Fail(st.error().Wrap("enroll"));
  }
  auto inv = db_->GetInvite(hash);
  if (!inv) return base::Fail("enroll: недействительный токен");
  if (inv->Revoked) return base::Fail("enroll: токен отозван");
  if (!inv->UsedAt.empty()) return base::Fail("enroll: токен уже использован");
  if (inv->TTL > 0 && inv->TTL < UnixSeconds()) {
    (void)db_->DeleteInvite(hash);
    return base::Fail("enroll: токен истёк");
  }
  db::Invite used = *inv;
  used.UsedAt = base::FormatRFC3339(base::Clock::now());
  cluster::Ops op;
  op.Op = "invite_put";
  op.Invite = used;
  if (auto st = mutate({op}); !st) return base::Fail(st.error().Wrap("enroll"));
  return used;
}

std::string Server::nextSpokeAddr() const {
  auto subnet = ipnet::Parse(WGSubnet());
  if (!subnet) return "";
  std::set<std::string> used;
  if (auto nodes = db_->ListNodes()) {
    for (const auto& n : *nodes) {
      if (n.WGAddr.empty()) continue;
      used.insert(n.WGAddr.substr(0, n.WGAddr.find('/')));
    }
  }
  const uint32_t first = hostToInt(subnet->FirstHost);
  const uint32_t last = hostToInt(subnet->LastHost);
  for (uint64_t v = uint64_t(first) + 1; v <= last; ++v) {
    std::string host = intToHost(uint32_t(v));
    if (!used.contains(host)) return host;
  }
  return "";
}

base::Result<v1::EnrollResponse> Server::Enroll(const CallInfo& call,
                                                const v1::EnrollRequest& req) {
  const std::string& secret = req.token();
  if (secret.empty()) return base::Fail("enroll: пустой секрет токена");
  // Checked before the invite is spent: the key becomes every hub's peer, and a spoke that sent a
  // broken one may try again with the same invite.
  if (!req.wg_pub().empty()) {
    if (auto st = dataplane::CheckWGPublicKey(req.wg_pub()); !st) {
      return base::Fail(st.error().Wrap("enroll: wg_pub"));
    }
  }
  // The address of the spoke record `name`: none while a server's record holds the name, or
  // while every address of the subnet is in use.
  auto addressFor = [&](const std::string& name) -> base::Result<std::string> {
    if (auto held = db_->GetNode(name); held && IsServerRole(held->Role)) {
      return base::Failf("enroll: имя {} занято узлом кластера (role={}) — выберите другое имя",
                         base::Quote(name), held->Role);
    }
    std::string addr = nextSpokeAddr();
    if (addr.empty()) return base::Failf("enroll: нет свободного адреса в подсети {}", WGSubnet());
    return addr;
  };
  // A key already taken is refused before the invite is spent too, so that an honest spoke may
  // try again with the same invite; only an invite that would be accepted is looked at, so no
  // one learns who holds a key without one. A spoke invite under a server's name, or one that
  // would find no free address, is refused before it is spent as well, and serves again once the
  // name or an address is freed. The checks under the enrolment lock below decide.
  if (auto pending = db_->GetInvite(TokenHash("peer", secret));
      pending && pending->Kind == "peer" && !pending->Revoked && pending->UsedAt.empty() &&
      (pending->TTL <= 0 || pending->TTL >= UnixSeconds())) {
    if (auto st = RefuseHeldKey(*db_, req.wg_pub(), pending->Name); !st) {
      return base::Fail(st.error());
    }
    if (pending->Role == "spoke" && !pending->Name.empty()) {
      if (auto addr = addressFor(pending->Name); !addr) return base::Fail(addr.error());
    }
  }
  auto inv = consumeInvite("peer", secret);
  if (!inv) return base::Fail(inv.error());
  // The invite is used from here on, whatever happens next.
  if (inv->Kind != "peer") {
    // Only the hash of the secret is ever stored; an error text must not carry any of it.
    return base::Fail("enroll: секрет не является peer-инвайтом");
  }
  if (inv->Name.empty() || inv->Role.empty()) {
    return base::Fail("enroll: запись invite без name/role");
  }
  if (inv->Role != "spoke") {
    return base::Failf("enroll: peer-инвайт допускает только role=spoke (получено {})",
                       base::Quote(inv->Role));
  }
  const std::string mode = inv->Mode.empty() ? "obfuscated" : inv->Mode;
  if (req.identity_pub().empty()) return base::Fail("enroll: нет identity_pub");
  if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
  if (req.identity_pub() != call.pin) {
    return base::Fail("spki: identity_pub не совпадает с клиентским сертификатом");
  }
  const std::string iface =
      !req.iface().empty() ? req.iface() : (mode == "plain" ? "tarnvelle1" : "tarnvelle0");

  std::lock_guard lock(enrollMu_);
  // The invite names the record to write; a server's record is never turned into a spoke.
  auto got = addressFor(inv->Name);
  if (!got) return base::Fail(got.error());
  const std::string addr = std::move(*got);
  if (auto st = RefuseHeldKey(*db_, req.wg_pub(), inv->Name); !st) return base::Fail(st.error());
  auto held = db_->GetNode(inv->Name);
  db::Node n;
  n.Name = inv->Name;
  n.Role = "spoke";
  n.Iface = iface;
  n.Endpoint = req.endpoint();
  n.Enabled = true;
  n.IdentityPub.assign(req.identity_pub().begin(), req.identity_pub().end());
  n.IdentityVersion = 1;
  n.IdentityRaw.assign(call.raw_pub.begin(), call.raw_pub.end());
  n.WGPub = req.wg_pub();
  n.WGAddr = addr;
  if (held) {  // what the record's upsert would have kept of it
    n.PublicIP = held->PublicIP;
    n.Endpoints = held->Endpoints;
    n.CreatedAt = held->CreatedAt;
  }
  db::Interface ifc;
  ifc.Node = inv->Name;
  ifc.Iface = iface;
  ifc.Mode = mode;
  ifc.ListenPort = 0;
  ifc.Obfuscation = "{}";
  std::vector<cluster::Ops> ops(2);
  ops[0].Op = "node_upsert";
  ops[0].Node = n;
  ops[1].Op = "iface_upsert";
  ops[1].Iface = ifc;
  // The earlier holder's interface rows would stay beside the new one, and the first of them
  // decides the spoke's mode; its peer rows (an exported client's) would keep its key on the hub.
  // Its rows go first in the same batch.
  if (held) {
    cluster::Ops drop;
    drop.Op = "node_remove";
    drop.MetaKey = inv->Name;
    ops.insert(ops.begin(), std::move(drop));
  }
  // The endpoint a hub saw the earlier holder at is that device's NAT mapping, never the new
  // one's: kept, it would be added to the new device's candidates and handed to its peers.
  if (auto observed = db_->MetaGet(observedKey(inv->Name)); observed && !observed->empty()) {
    ops.push_back(MetaSetOp(observedKey(inv->Name), ""));
  }
  {
    std::lock_guard row(nodeRowMu_);  // a report of the record's earlier holder writes it whole
    if (auto st = mutate(ops); !st) return base::Fail(st.error().Wrap("enroll"));
  }
  // The earlier holder's network epoch would outrank the new device's for as many network
  // changes as it had made, and its hub, versions and loads would stand for the new device's.
  forgetHolder(inv->Name, held ? held->WGPub : "");
  v1::EnrollResponse resp;
  resp.set_node_id(inv->Name);
  return resp;
}

}  // namespace tarnvelle::api
