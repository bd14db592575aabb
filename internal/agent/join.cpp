#include "agent/join.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "api/pinfile.h"
#include "api/rpcstatus.h"
#include "base/text.h"
#include "logx/logx.h"
#include "pki/files.h"
#include "server/hostfiles.h"
#include "server/profile.h"
#include "server/subnets.h"

namespace tarnvelle::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kEnrollTimeout = 20s;
constexpr auto kSubnetFetchTimeout = 10s;
constexpr auto kWithdrawTimeout = 5s;
constexpr auto kRotateTimeout = 15s;
constexpr auto kSettleTimeout = 5s;
constexpr char kStagedKept[] =
    "принял ли хаб новую identity, неизвестно — она сохранена до следующей проверки";

// Makes the profile directory itself (mode 0750) and the directories above it. An existing one
// is refused: it belongs to a cluster already joined, or to a join still running.
base::Status MakeProfileDir(const std::string& dataDir, const std::string& dir,
                            const std::string& cluster) {
  std::error_code ec;
  fs::create_directories(server::ClustersDir(dataDir), ec);
  if (ec) return base::Failf("mkdir {}: {}", server::ClustersDir(dataDir), ec.message());
  if (::mkdir(dir.c_str(), 0750) != 0) {
    if (errno == EEXIST)
      return base::Failf("agentJoin: кластер {} уже подключён", base::Quote(cluster));
    return base::Failf("mkdir {}: {}", dir, base::ErrnoText(errno));
  }
  ::chmod(dir.c_str(), 0750);  // whatever the umask took away
  return base::Ok();
}

}  // namespace

base::Result<api::ClientPtr> dialWithProfilePin(const std::string& dir, const std::string& addr,
                                                const pki::Identity& id) {
  auto pin = api::readPin(dir + "/server.pin");
  if (!pin) return base::Fail(pin.error());
  auto cl = api::DialPinned(addr, *pin, id);
  if (!cl) return base::Fail(cl.error());
  return api::ClientPtr(std::move(*cl));
}

base::Result<std::string> doJoinEnroll(const base::Context& ctx, const std::string& addr,
                                       const std::string& secret, const std::string& dir,
                                       const pki::Identity& id, const std::string& iface) {
  auto kp = server::LoadOrGenWGKeyFile(dir, "wg.key");
  if (!kp) return base::Fail(kp.error());
  logx::Infof("doJoinEnroll: dial %s", addr);
  auto cl = api::Dial(addr, dir + "/server.pin", id);
  if (!cl) return base::Fail(cl.error().Wrap("dial"));
  v1::EnrollRequest req;
  req.set_token(secret);
  req.set_identity_pub(pki::SPKIFingerprintFromCert(id.Cert));
  req.set_wg_pub(kp->PubBase64());
  req.set_iface(iface);
  auto resp = (*cl)->Call(ctx.WithTimeout(kEnrollTimeout), &v1::Node::Stub::Enroll, req);
  if (!resp) return base::Fail(resp.error().Wrap("enroll"));
  logx::Infof("joined as %s (node_id=%s)", resp->node_id(), resp->node_id());
  return resp->node_id();
}

std::string joinFetchSubnet(const base::Context& ctx, const std::string& addr,
                            const std::string& dir, const pki::Identity& id,
                            const std::string& node) {
  auto cl = api::Dial(addr, dir + "/server.pin", id);
  if (!cl) return "";
  v1::FetchRequest req;
  req.set_node_id(node);
  auto resp = (*cl)->Call(ctx.WithTimeout(kSubnetFetchTimeout), &v1::Node::Stub::FetchConfig, req);
  return resp ? resp->wg_subnet() : std::string();
}

namespace {

// Asks the hub to remove the record an enrolment just made, on the strength of the identity it
// was bound to: a join refused after its enrolment leaves no record behind that holds an address
// and keys nobody has.
void withdrawEnrolment(const base::Context& ctx, const std::string& addr, const std::string& dir,
                       const pki::Identity& id, const std::string& node) {
  auto cl = api::Dial(addr, dir + "/server.pin", id);
  base::Status done = cl ? base::Ok() : base::Fail(cl.error());
  if (cl) {
    v1::RemoveNodeRequest req;
    req.set_name(node);
    auto r = (*cl)->Call(ctx.WithTimeout(kWithdrawTimeout), &v1::Admin::Stub::RemoveNode, req);
    if (!r) done = base::Fail(r.error());
  }
  if (!done) {
    logx::Warnf("agentJoin: узел %s на хабе не удалён: %v", base::Quote(node), done.error().text());
  }
}

}  // namespace

base::Result<std::string> agentJoin(const base::Context& ctx, const JoinCtx& jc,
                                    const api::Token& tok) {
  const std::string& cluster = tok.Cluster;
  if (!server::ValidName(cluster)) {
    return base::Failf("agentJoin: имя кластера {} недопустимо", base::Quote(cluster));
  }
  const std::string dir = server::ProfileDir(jc.dataDir, cluster);
  struct stat present;
  if (::lstat(dir.c_str(), &present) == 0) {
    return base::Failf("agentJoin: кластер {} уже подключён", base::Quote(cluster));
  }
  // Held until "iface" names it, so no hub profile start takes the same name meanwhile.
  auto iface = server::ReserveSpokeIface(jc.dataDir);
  if (!iface) return base::Fail(iface.error());
  if (auto st = MakeProfileDir(jc.dataDir, dir, cluster); !st) return base::Fail(st.error());

  // Up to the enrolment, and for a refused subnet, a failure takes the half-made directory away
  // again: a retry of the same invite's cluster must not find it in its way, and nothing of a
  // refused join stays on disk.
  auto fail = [&](const base::Error& err) -> base::Result<std::string> {
    removeProfileDir(jc.dataDir, cluster);
    return base::Fail(err);
  };
  auto id = server::LoadOrGenIdentityPath(dir + "/identity");
  if (!id) return fail(id.error());
  auto node = doJoinEnroll(ctx, tok.Addr, tok.Secret, dir, *id, iface->name());
  if (!node) return fail(node.error());
  // A subnet that overlaps another cluster, or that would take this host's own networks or
  // its gateway into the tunnel, is refused alike.
  if (std::string subnet = joinFetchSubnet(ctx, tok.Addr, dir, *id, *node);
      !subnet.empty() &&
      (server::SubnetConflicts(subnet, "") || !hostSubnetConflict(subnet).empty())) {
    withdrawEnrolment(ctx, tok.Addr, dir, *id, *node);
    return fail(base::Error(fmt::format(
        "FR-AGENT-10: подсеть {} конфликтует с другим подключённым кластером (join отклонён)",
        subnet)));
  }
  // The hub now holds this directory's identity and WireGuard key: a file that cannot be written
  // leaves the directory as far as it got, so the keys of the hub's record are not lost with it.
  for (const auto& [file, value] :
       {std::pair{"server.addr", tok.Addr}, std::pair{"node.name", *node},
        std::pair{"iface", iface->name()}}) {
    if (auto st = writeProfileFile(dir, file, value); !st) return base::Fail(st.error());
  }
  return node;
}

namespace {

// Whether a failed rotation call got no answer from the hub's handler at all (a deadline, a
// cancellation, a lost connection, a broken stream): the handler may still be committing.
bool NoAnswerFromHub(const base::Error& err) {
  if (api::IsSPKIMismatch(err)) return false;  // this side refused the hub: nothing was sent
  if (err.kind() != base::ErrorKind::kGrpc) return true;
  switch (static_cast<grpc::StatusCode>(err.code())) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INTERNAL:
      return true;
    default:
      return false;
  }
}

// Whether a failed rotation call leaves open that the hub takes the new identity, now or once a
// write still under way commits: no answer came back, or its replicated write failed after the
// entry was appended (leadership lost, the member shut down), which this or a later leader can
// still commit. A write refused before it was appended, on a follower or never taken in time,
// changed nothing.
bool CommitUnknown(const base::Error& err) {
  if (NoAnswerFromHub(err)) return true;
  if (api::IsSPKIMismatch(err) || !err.Contains("raft apply:")) return false;
  return !err.Contains("not the leader") && !err.Contains("timed out enqueuing");
}

enum class HubVerdict { kTaken, kRefused, kNoAnswer };

// What the hub behind `via` makes of `staged`: it lets a caller in by a pin only once a record
// holds it, so a ping presenting the new identity tells whether the rotation went through.
HubVerdict AskWithStaged(const base::Context& ctx, const api::Client& via,
                         const pki::Identity& staged) {
  auto cl = via.Redial(staged);
  if (!cl) return HubVerdict::kNoAnswer;
  auto pong = (*cl)->Call(ctx, &v1::Node::Stub::Ping, v1::PingRequest());
  if (pong) return HubVerdict::kTaken;
  return pong.error().Contains(api::kErrPinNotFound) ? HubVerdict::kRefused : HubVerdict::kNoAnswer;
}

// The identity the node presents now, the one that signs a rotation.
base::Result<pki::Identity> OldIdentity(const std::string& prefix) {
  auto pem = pki::ReadFile(prefix + ".cert");
  if (!pem) return base::Fail(pem.error().Wrap("rotate: прочитать cert"));
  auto old = pki::Parse(*pem, prefix + ".key");
  if (!old) return base::Fail(old.error().Wrap("rotate: загрузить identity"));
  return old;
}

// The connection a rotation goes through: the cluster's master hub, when the profile knows its
// pin and is connected elsewhere, else `client`.
api::ClientPtr RotationHub(const api::ClientPtr& client, SpokeProfile* profile,
                           const pki::Identity& old) {
  if (!profile) return client;
  std::vector<KnownHub> hubs;
  std::string master, current;
  {
    std::lock_guard lock(ProfilesMu);
    hubs = profile->knownHubs;
    master = profile->masterHub;
    current = profile->lastAddr;
  }
  for (const auto& h : hubs) {
    if (h.Name != master) continue;
    if (!h.Pin.empty() && !h.ControlEp.empty() && h.ControlEp != current) {
      auto cl = api::DialPinned(h.ControlEp, h.Pin, old);
      if (cl) return std::move(*cl);
      logx::Warnf("identity rotate: dial мастера %s: %v", h.ControlEp, cl.error().text());
    }
    break;
  }
  return client;
}

// Puts the staged pair the hub took in place of the old one and, with a profile, switches the
// profile (and `handler`'s client for its cluster) to it.
base::Status AdoptStaged(const std::string& prefix, pki::Identity neu, SpokeProfile* profile,
                         api::LocalHandlerImpl* handler) {
  if (auto st = server::CommitStagedIdentity(prefix); !st) {
    return base::Fail(st.error().Wrap("rotate"));
  }
  if (profile) {
    // The hub lets the old identity in only for the grace, and the next rotation is signed by the
    // new key: the profile presents the new one from now on, on a new connection.
    auto id = std::make_shared<const pki::Identity>(std::move(neu));
    std::lock_guard state(profile->stateMu);
    std::string addr;
    std::vector<KnownHub> hubs;
    {
      std::lock_guard lock(ProfilesMu);
      profile->id = id;
      addr = profile->lastAddr.empty() ? profile->addr : profile->lastAddr;
      hubs = profile->knownHubs;
    }
    std::string pin;
    for (const auto& h : hubs)
      if (h.ControlEp == addr && !h.Pin.empty()) pin = h.Pin;
    base::Result<api::ClientPtr> cl = base::Fail("");
    if (pin.empty()) {
      cl = dialWithProfilePin(profile->dir, addr, *id);
    } else if (auto pinned = api::DialPinned(addr, pin, *id)) {
      cl = api::ClientPtr(std::move(*pinned));
    } else {
      cl = base::Fail(pinned.error());
    }
    if (!cl) {
      logx::Warnf("identity rotate[%s]: переподключение к %s: %v", profile->cluster, addr,
                  cl.error().text());
    } else {
      {
        std::lock_guard lock(ProfilesMu);
        profile->client = *cl;
      }
      if (handler) handler->SetClientFor(profile->cluster, *cl);
    }
  }
  return base::Ok();
}

// Settles the pair a rotation left staged without the hub's answer, by asking the hub behind
// `via`: taken, it is adopted; refused, it is dropped; with no answer it stays for the next
// attempt, as it does when the hub may `stillCommit` it: a pin whose write has not committed yet
// is not known. Fails only when a pair the hub took cannot be put in place.
// REQUIRES: server::IdentityFilesMu() held.
base::Result<HubVerdict> SettleStagedLocked(const base::Context& ctx, const api::Client& via,
                                            const std::string& prefix, SpokeProfile* profile,
                                            api::LocalHandlerImpl* handler,
                                            bool stillCommit = false) {
  auto staged = server::StagedIdentity(prefix);
  if (!staged) {
    // Nothing whole is staged: a torn stage, which no hub was asked about, or a pair that a
    // rotation settled meanwhile.
    server::DropStagedIdentity(prefix);
    return HubVerdict::kRefused;
  }
  HubVerdict verdict = AskWithStaged(ctx, via, *staged);
  if (verdict == HubVerdict::kRefused && stillCommit) verdict = HubVerdict::kNoAnswer;
  if (verdict == HubVerdict::kRefused) server::DropStagedIdentity(prefix);
  if (verdict == HubVerdict::kTaken) {
    if (auto st = AdoptStaged(prefix, std::move(*staged), profile, handler); !st) {
      return base::Fail(st.error());
    }
    logx::Infof("identity: хаб принял новую identity, ответ на ротацию не дошёл — она в силе");
  }
  return verdict;
}

}  // namespace

base::Status agentRotateIdentity(const base::Context& ctx, const api::ClientPtr& client,
                                 const std::string& nodeName, const std::string& identDir,
                                 uint32_t version, SpokeProfile* profile,
                                 api::LocalHandlerImpl* handler) {
  // One rotation at a time (the hub's request and the operator's may meet, and a later pass may
  // settle one left open), and no load settling the pair meanwhile: the staged pair has fixed
  // names, and either would overwrite or drop this one's mid-way.
  std::lock_guard one(server::IdentityFilesMu());
  const std::string prefix = identDir + "/identity";
  auto old = OldIdentity(prefix);
  if (!old) return base::Fail(old.error());
  api::ClientPtr via = RotationHub(client, profile, *old);
  if (!via) return base::Fail("rotate: нет соединения с хабом");
  // The exchange has a budget of its own, not what a sync pass has left: a hub whose write is
  // slow to commit may still take the new identity after the caller has given up on it.
  const base::Context root = profile ? profile->ctx : ctx;

  // A pair an earlier rotation left staged goes first: a new one would replace it, and with it
  // perhaps the only key the hub still lets in once the grace is over.
  if (server::StagedIdentity(prefix)) {
    auto settled =
        SettleStagedLocked(root.WithTimeout(kSettleTimeout), *via, prefix, profile, handler);
    if (!settled) return base::Fail(settled.error());
    if (*settled == HubVerdict::kTaken) return base::Ok();
    if (*settled == HubVerdict::kNoAnswer) return base::Failf("rotate: {}", kStagedKept);
  }

  auto neu = pki::Generate(nodeName);
  if (!neu) return base::Fail(neu.error().Wrap("rotate: gen"));
  const uint32_t next = version + 1;
  // Written completely before the hub is asked: once it has accepted, only renames remain.
  if (auto st = server::StageIdentity(prefix, *neu); !st) {
    server::DropStagedIdentity(prefix);
    return base::Fail(st.error().Wrap("rotate"));
  }
  v1::RotateIdentityRequest req;
  req.set_node_id(nodeName);
  req.set_new_identity_pub(pki::SPKIFingerprintFromCert(neu->Cert));
  req.set_new_cert(neu->DER);
  req.set_signature(old->SignRotation(neu->PubSPKI(), next));
  req.set_identity_version(next);
  auto resp = via->Call(root.WithTimeout(kRotateTimeout), &v1::Node::Stub::RotateIdentity, req);
  if (!resp) {
    if (!CommitUnknown(resp.error())) {
      server::DropStagedIdentity(prefix);
      return base::Fail(resp.error().Wrap("rotate"));
    }
    // Dropped now, the new key might be the one the hub holds: it says which it lets in.
    auto settled = SettleStagedLocked(root.WithTimeout(kSettleTimeout), *via, prefix, profile,
                                      handler, /*stillCommit=*/true);
    if (!settled) return base::Fail(settled.error());
    if (*settled == HubVerdict::kTaken) return base::Ok();
    if (*settled == HubVerdict::kNoAnswer) {
      return base::Failf("rotate: {} ({})", resp.error().text(), kStagedKept);
    }
    return base::Fail(resp.error().Wrap("rotate"));
  }
  if (auto st = AdoptStaged(prefix, std::move(*neu), profile, handler); !st) return st;
  logx::Infof("identity: ротация выполнена (version=%d, grace=%ds)", next, resp->identity_grace());
  return base::Ok();
}

base::Status settleStagedIdentity(const base::Context& ctx, const api::ClientPtr& client,
                                  const std::string& identDir, SpokeProfile* profile,
                                  api::LocalHandlerImpl* handler) {
  const std::string prefix = identDir + "/identity";
  if (!server::StagedIdentity(prefix)) return base::Ok();
  std::lock_guard one(server::IdentityFilesMu());
  auto old = OldIdentity(prefix);
  if (!old) return base::Fail(old.error());
  api::ClientPtr via = RotationHub(client, profile, *old);
  if (!via) return base::Fail("rotate: нет соединения с хабом");
  auto settled = SettleStagedLocked(ctx, *via, prefix, profile, handler);
  if (!settled) return base::Fail(settled.error());
  if (*settled == HubVerdict::kNoAnswer) return base::Failf("rotate: {}", kStagedKept);
  return base::Ok();
}

}  // namespace tarnvelle::agent
