// Server object, its settings and the caller checks.
#include "api/server.h"

#include <chrono>

#include "api/admin.h"
#include "api/invite.h"
#include "api/rpcstatus.h"
#include "base/text.h"

namespace tarnvelle::api {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::set<std::string, std::less<>> AdminReadOnlyMethods = {
    "ListNodes", "NetworkStatus", "Dns", "ClusterConfigGet", "ClusterStatus", "ObfuscationStatus",
};
const std::set<std::string, std::less<>> AdminServerOnlyMethods = {"AuthIssue", "AuthRevoke"};

base::Status SetAdminPin(db::DB& store, const pki::Identity& id) {
  return store.MetaSet("admin.pin", pki::PinHex(pki::SPKIFingerprintFromCert(id.Cert)));
}

bool pinMatchesNode(const db::Node& n, std::string_view pin) {
  if (BytesView(n.IdentityPub) == pin) return true;
  return !n.PrevIdentityPub.empty() && BytesView(n.PrevIdentityPub) == pin &&
         n.IdentityGraceUntil > 0 && UnixSeconds() < n.IdentityGraceUntil;
}

bool ActsForOthers(const db::Node* caller) {
  return caller == nullptr || (caller->Enabled && !caller->Removed);
}

uint32_t hostToInt(std::string_view host) {
  uint32_t v = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint32_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      n = n * 10 + uint32_t(c - '0');
    }
    v = (v << 8) | n;
    if (dot == std::string_view::npos) return v;
    start = dot + 1;
  }
}

std::string intToHost(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

Server::Server(db::DB* store, topo::Generator* topo)
    : db_(store), admin_(std::make_unique<Admin>(*this)), topo_(topo) {}
Server::~Server() = default;

void Server::SetNode(std::shared_ptr<const pki::Identity> id, std::string dataDir,
                     std::string hubName) {
  id_ = std::move(id);
  dataDir_ = std::move(dataDir);
  hubName_ = std::move(hubName);
}
void Server::SetDataplane(std::string kind) {
  std::lock_guard lock(dataplaneMu_);
  dataplane_ = std::move(kind);
}
void Server::SetControlPort(int port) { controlPort_ = port; }
void Server::SetCluster(std::shared_ptr<cluster::Node> node) {
  std::atomic_store(&cluster_, std::move(node));
}
void Server::SetRaftStream(std::shared_ptr<cluster::StreamLayer> layer) {
  std::atomic_store(&raftStream_, std::move(layer));
}
void Server::SetClusterRemovedNotify(std::function<void()> fn) {
  clusterRemovedNotify_ = std::move(fn);
}
void Server::AddChangedNotify(std::function<void()> fn) {
  std::lock_guard lock(changed_->mu);
  auto fns = std::make_shared<std::vector<std::function<void()>>>(*changed_->fns);
  fns->push_back(std::move(fn));
  changed_->fns = std::move(fns);
}
std::function<void()> Server::ChangedNotifier() const {
  return [hook = changed_] { hook->Call(); };
}
void Server::ChangedHook::Call() {
  std::shared_ptr<const std::vector<std::function<void()>>> calls;
  {
    std::lock_guard lock(mu);
    calls = fns;
  }
  for (const auto& f : *calls) f();
}
void Server::SetUplink(bool ok, int64_t at) {
  uplinkOk_.store(ok);
  uplinkAt_.store(at);
}
std::pair<bool, int64_t> Server::Uplink() const { return {uplinkOk_.load(), uplinkAt_.load()}; }

void Server::SetChainApplied(std::vector<v1::ChainApplied> rows) {
  std::lock_guard lock(chainAppliedMu_);
  chainApplied_ = std::move(rows);
}
std::vector<v1::ChainApplied> Server::ChainAppliedSnapshot() const {
  std::lock_guard lock(chainAppliedMu_);
  return chainApplied_;
}

// --- Caller checks -----------------------------------------------------------------------------

base::Status Server::authorizeNode(const CallInfo& call) const {
  if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
  // Every node's call passes here: the in-memory copy spares reading every record each time.
  auto nodes = db_->ReadMirror();
  if (!nodes) return base::Fail(nodes.error());
  for (const auto& n : (*nodes)->nodes) {
    if (pinMatchesNode(*n, call.pin)) return base::Ok();
  }
  if (auto members = db_->ListClusterMembers()) {
    for (const auto& m : *members) {
      if (BytesView(m.IdentityPub) == call.pin) return base::Ok();
    }
  }
  return base::Fail(std::string(kErrPinNotFound));
}

base::Status Server::authorize(const CallInfo& call) const {
  if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
  auto admin = db_->MetaGet("admin.pin");
  if (admin && !admin->empty() && *admin == pki::PinHex(call.pin)) return base::Ok();
  auto nodes = db_->ReadMirror();
  if (!nodes) return base::Fail(nodes.error());
  for (const auto& rec : (*nodes)->nodes) {
    const db::Node& n = *rec;
    if (!pinMatchesNode(n, call.pin)) continue;
    // A node taken out of the cluster keeps its record (and its pin) for a while; it must not
    // keep the administrator's rights with it.
    if (n.Role == "hub" && n.Enabled && !n.Removed) return base::Ok();
    return base::Failf("spki: узел {} (role={}) не админ (нужен hub или PAT)", base::Quote(n.Name),
                       n.Role);
  }
  return base::Fail(std::string(kErrPinNotFound));
}

base::Status Server::authorizePAT(std::string_view token) const {
  if (token.empty()) return base::Fail("auth: пустой PAT");
  auto pat = db_->GetPATByHash(TokenHash("pat", token));
  if (!pat) return base::Fail("auth: PAT недействителен");
  if (pat->Revoked) return base::Fail("auth: PAT отозван");
  if (pat->TTL < 1 || pat->TTL >= UnixSeconds()) return base::Ok();
  return base::Fail("auth: PAT истёк");
}

bool Server::pinKnown(std::string_view pin, std::string_view except) const {
  // Nodes first: they make nearly every call, and their records are held in memory.
  if (auto nodes = db_->ReadMirror()) {
    for (const auto& n : (*nodes)->nodes) {
      if (n->Name != except && pinMatchesNode(*n, pin)) return true;
    }
  }
  auto admin = db_->MetaGet("admin.pin");
  if (admin && !admin->empty() && *admin == pki::PinHex(pin)) return true;
  auto members = db_->ListClusterMembers();
  if (!members) return false;
  for (const auto& m : *members) {
    if (m.Name != except && BytesView(m.IdentityPub) == pin) return true;
  }
  return false;
}

std::pair<std::string, std::string> Server::nodeByPin(const CallInfo& call) const {
  if (!call.has_cert) return {};
  if (auto nodes = db_->ReadMirror()) return nodeByPin(**nodes, call);
  return {};
}

std::pair<std::string, std::string> Server::nodeByPin(const db::Mirror& m,
                                                      const CallInfo& call) const {
  if (!call.has_cert) return {};
  for (const auto& n : m.nodes) {
    if (pinMatchesNode(*n, call.pin)) return {n->Name, n->Role};
  }
  if (auto members = db_->ListClusterMembers()) {
    for (const auto& member : *members) {
      if (BytesView(member.IdentityPub) == call.pin) return {member.Name, member.Roles};
    }
  }
  return {};
}

}  // namespace tarnvelle::api
