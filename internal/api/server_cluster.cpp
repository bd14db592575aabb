// Cluster coordination on the hub service: the single write path, leadership queries, the
// client towards the leader, the follower's heartbeat and status mirror, the data-plane epoch,
// this hub's own chain capability and leg key, and the RaftTransport stream.
#include <charconv>
#include <chrono>
#include <thread>

#include "api/client.h"
#include "api/cluster_ops.h"
#include "api/rpcstatus.h"
#include "api/server.h"
#include "base/text.h"
#include "config/cluster_keys.h"
#include "config/config.h"
#include "dataplane/keys.h"
#include "logx/logx.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

constexpr auto kApplyAcceptTimeout = std::chrono::seconds(5);
// How long a batch waits for a new leader to catch up, and how often it looks.
constexpr auto kCatchUpWait = std::chrono::seconds(2);
constexpr auto kCatchUpPoll = std::chrono::milliseconds(5);

// The decimal number at the start of `s`; 0 when it does not begin with a digit.
uint64_t LeadingUint(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

base::Status Server::mutate(const std::vector<cluster::Ops>& ops) {
  auto node = raft();
  if (!node) {
    auto st = cluster::FSMImpl{}.ApplyOpsDirect(*db_, ops);
    if (st) notifyChanged();
    return st;
  }
  // A batch is made from what the store holds. A leader elected with entries it has not applied
  // yet holds the records those entries replace, and the batch, applied after them, would bring
  // the old records back: it writes nothing until it has caught up. That takes a new leader one
  // round trip to its followers, which the batch waits for; only a leader that stays behind
  // refuses it.
  for (const auto until = std::chrono::steady_clock::now() + kCatchUpWait;
       !node->CaughtUpAsLeader();) {
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(
          "cluster: лидер ещё применяет журнал, принятый до его избрания — повторите");
    }
    std::this_thread::sleep_for(kCatchUpPoll);
  }
  if (auto st = node->ApplyOps(ops, kApplyAcceptTimeout); !st) {
    return base::Fail(st.error().Wrap("cluster"));
  }
  notifyChanged();
  return base::Ok();
}

void Server::notifyChanged() const { changed_->Call(); }

bool Server::IsLeader() const {
  auto node = raft();
  return !node || node->IsLeader();
}

std::string Server::Leader() const {
  if (auto node = raft()) return node->LeaderAddr();
  const std::string self = selfName();
  if (self.empty()) return "";
  auto rec = db_->GetNode(self);
  return rec ? rec->Name : "";
}

std::string Server::selfName() const {
  if (auto node = raft()) return node->ID();
  auto nodes = db_->ReadMirror();
  return nodes ? selfName(**nodes) : "";
}

std::string Server::selfName(const db::Mirror& m) const {
  if (auto node = raft()) return node->ID();
  for (const auto& n : m.nodes) {
    if (n->Role == "hub") return n->Name;
  }
  return "";
}

base::Result<std::string> Server::ClusterName() { return clusterNameOrDefault(); }

std::string Server::clusterNameOrDefault() const {
  auto name = db_->MetaGet("cluster.name");
  if (!name || name->empty()) return "default";
  return *name;
}

base::Result<std::unique_ptr<Client>> Server::dialLeader(const base::Context& ctx) const {
  (void)ctx;  // dialling is lazy; the first call on the client carries the context
  std::string leader;
  if (auto node = raft()) leader = node->LeaderName();
  if (leader.empty()) leader = masterNode();
  if (leader.empty()) return base::Fail("нет лидера");
  if (leader == selfName()) return base::Failf("лидер — этот узел ({}): нет кворума", leader);
  auto rec = db_->GetNode(leader);
  if (!rec) return base::Fail(rec.error().Wrap(fmt::format("leader {}", leader)));
  const std::string addr = nodeControlEp(*rec);
  if (!id_) return base::Fail("dialLeader: нет identity (SetNode не вызван)");
  base::Result<std::unique_ptr<Client>> client =
      !rec->IdentityPub.empty() ? DialPinned(addr, pki::PinHex(BytesView(rec->IdentityPub)), *id_)
                                : Dial(addr, dataDir_ + "/server.pin", *id_);
  if (!client) return base::Fail(client.error());
  (*client)->SetCluster(clusterNameOrDefault());
  return client;
}

base::Status Server::Heartbeat(const base::Context& ctx) {
  auto node = raft();
  if (!node || node->IsLeader() || !id_ || hubName_.empty() || node->LeaderName().empty()) {
    return base::Ok();
  }
  auto client = dialLeader(ctx);
  if (!client) return base::Fail(client.error());
  const base::Context call = PeerCallContext(ctx);
  v1::ReportStatusRequest req;
  req.set_node_id(hubName_);
  req.set_version(std::string(kVersion));
  req.set_service("s");
  req.set_platform(config::Platform());
  {
    std::lock_guard lock(dataplaneMu_);
    req.set_dataplane(dataplane_);
  }
  req.add_peers()->set_peer("node:" + hubName_);
  for (auto& row : ChainAppliedSnapshot()) *req.add_chain_applied() = std::move(row);
  req.set_chains_capable(chainsCapable_.load());
  {
    std::lock_guard lock(legMu_);
    if (legPub_) req.set_leg_pub(*legPub_);
  }
  const auto [ok, at] = Uplink();
  if (at > 0) {
    req.set_internet_ok(ok);
    req.set_internet_at(at);
  }
  auto& c = **client;
  if (auto sent = c.Call(call, &v1::Node::Stub::ReportStatus, req); !sent) {
    return base::Fail(sent.error());
  }
  if (auto pulled = c.Call(call, &v1::Node::Stub::PullStatus, v1::PullStatusRequest())) {
    std::vector<v1::StatusRow> rows(pulled->rows().begin(), pulled->rows().end());
    if (auto st = applyStatusSummary(rows); !st) {
      logx::Warnf("heartbeat: зеркалирование сводки статусов: %v", st.error().text());
    }
  }
  return base::Ok();
}

base::Status Server::applyStatusSummary(const std::vector<v1::StatusRow>& rows) {
  auto nodes = db_->ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  std::set<std::string> keys;
  for (const auto& n : *nodes) {
    if (!n.WGPub.empty() && n.Enabled && !n.Removed) keys.insert(n.WGPub);
  }
  for (const auto& r : rows) {
    const std::string& peer = r.peer();
    const bool own = peer.size() >= 5 && peer.compare(0, 5, "node:") == 0;
    if (!own && !keys.contains(peer)) continue;
    db::Status st;
    st.Peer = peer;
    st.EndpointObserved = r.endpoint_observed();
    st.LatestHandshake = int64_t(r.latest_handshake());
    st.Rx = r.rx();
    st.Tx = r.tx();
    st.ExitActive = r.exit_active();
    st.ExitRtt = r.exit_rtt();
    st.ExitPreferred = r.exit_preferred();
    st.Version = r.version();
    st.HubActive = r.hub_active();
    if (own) {
      if (std::string word = hubWordOf(peer.substr(5), r.ts()); !word.empty()) {
        st.HubActive = std::move(word);
      }
    }
    st.HubRtt = r.hub_rtt();
    st.NetEpoch = r.net_epoch();
    st.NetEpochAt = r.net_epoch_at();
    // This hub's own verdict is fresher here than the leader's copy of it.
    st.InternetOk = r.internet_ok();
    st.InternetAt = r.internet_at();
    if (peer == "node:" + hubName_) {
      if (auto mine = db_->GetStatus(peer)) {
        st.InternetOk = mine->InternetOk;
        st.InternetAt = mine->InternetAt;
      }
    }
    if (auto w = db_->PutStatusAt(st, r.ts()); !w) return w;
  }
  return base::Ok();
}

uint64_t Server::DataplaneEpoch() const {
  auto v = db_->MetaGet("dataplane.epoch");
  return v ? LeadingUint(*v) : 0;
}

base::Status Server::BumpDataplaneEpoch() {
  cluster::Ops op;
  op.Op = "meta_set";
  op.MetaKey = "dataplane.epoch";
  op.MetaValue = std::to_string(DataplaneEpoch() + 1);
  return mutate({op});
}

bool Server::capFalseStrike(const std::string& name) {
  std::lock_guard lock(capMu_);
  return ++capFalse_[name] >= 6;
}

void Server::capFalseClear(const std::string& name) {
  std::lock_guard lock(capMu_);
  capFalse_.erase(name);
}

void Server::SetChainsCapable(bool capable) {
  chainsCapable_.store(capable);
  auto node = raft();
  if (hubName_.empty()) return;
  if (node && !node->IsLeader()) {
    // Meanwhile the leader may change the record (it clears the flag of a hub that keeps
    // reporting none): what this hub wrote as leader says nothing about it any more.
    chainsApplied_.store(-1);
    return;
  }
  if (node && chainsApplied_.load() == int(capable)) return;
  std::lock_guard row(nodeRowMu_);
  auto rec = db_->GetNode(hubName_);
  if (!rec) return;
  if (!node && rec->ChainsCapable == capable) return;
  rec->ChainsCapable = capable;
  cluster::Ops op;
  op.Op = "node_upsert";
  op.Node = *rec;
  if (auto st = mutate({op}); !st) {
    if (node) {
      logx::Warnf("chains-capable: raft apply %s=%t: %v", hubName_, capable, st.error().text());
    } else {
      logx::Warnf("chains-capable: local apply %s=%t: %v", hubName_, capable, st.error().text());
    }
    return;
  }
  if (node) chainsApplied_.store(int(capable));
}

void Server::SetLegPub(const std::string& key) {
  if (hubName_.empty() || key.empty()) return;
  if (auto st = dataplane::CheckWGPublicKey(key); !st) {
    logx::Warnf("leg-pub: %s: %v", hubName_, st.error().text());
    return;
  }
  {
    std::lock_guard lock(legMu_);
    legPub_ = key;
  }
  auto node = raft();
  if (node && !node->IsLeader()) {
    std::lock_guard lock(legMu_);
    legPubApplied_.reset();  // as with the chains flag: the record may change meanwhile
    return;
  }
  if (node) {
    std::lock_guard lock(legMu_);
    if (legPubApplied_ == key) return;
  }
  std::lock_guard row(nodeRowMu_);
  auto rec = db_->GetNode(hubName_);
  if (!rec) return;
  if (!node && rec->LegPub == key) return;
  rec->LegPub = key;
  cluster::Ops op;
  op.Op = "node_upsert";
  op.Node = *rec;
  if (auto st = mutate({op}); !st) {
    if (node) {
      logx::Warnf("leg-pub: raft apply %s: %v", hubName_, st.error().text());
    } else {
      logx::Warnf("leg-pub: local apply %s: %v", hubName_, st.error().text());
    }
    return;
  }
  if (node) {
    std::lock_guard lock(legMu_);
    legPubApplied_ = key;
  }
}

namespace {

// Carries the bytes of one RaftTransport stream as the stream layer's connection.
class FrameConn : public cluster::StreamConn {
 public:
  explicit FrameConn(FrameStream& s) : s_(s) {}
  bool Read(std::string* data) override {
    v1::Frame f;
    while (s_.Read(&f)) {
      // An empty frame carries nothing; the accepting side sends one when it closes.
      if (f.data().empty()) continue;
      *data = std::move(*f.mutable_data());
      return true;
    }
    return false;
  }
  bool Write(std::string_view data) override {
    constexpr size_t kMaxFrame = 1 << 20;
    do {
      v1::Frame f;
      const size_t n = std::min(data.size(), kMaxFrame);
      f.set_data(std::string(data.substr(0, n)));
      if (!s_.Write(f)) return false;
      data.remove_prefix(n);
    } while (!data.empty());
    return true;
  }
  void Cancel() override { s_.Cancel(); }
  bool Push(std::function<void(std::string*)> sink) override {
    return s_.Push([sink = std::move(sink)](v1::Frame* f) {
      if (f == nullptr) return sink(nullptr);
      if (!f->data().empty()) sink(f->mutable_data());
    });
  }

 private:
  FrameStream& s_;
};

}  // namespace

bool Server::IsMember(std::string_view pin) {
  auto members = db_->ListClusterMembers();
  if (!members) return false;
  for (const auto& m : *members) {
    if (BytesView(m.IdentityPub) == pin) return true;
  }
  return false;
}

base::Status Server::Stream(const CallInfo& call, FrameStream& stream) {
  auto layer = std::atomic_load(&raftStream_);
  if (!layer) return base::Ok();
  if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
  // The stream carries the messages of the members the caller's identity names, and of no other.
  std::vector<std::string> senders;
  if (auto members = db_->ListClusterMembers()) {
    for (const auto& m : *members) {
      if (BytesView(m.IdentityPub) == call.pin) {
        senders.push_back(m.Name);
      } else if (auto rec = db_->GetNode(m.Name); rec && pinMatchesNode(*rec, call.pin)) {
        senders.push_back(m.Name);
      }
    }
  }
  if (senders.empty()) return base::Fail(std::string(kErrPinNotFound));
  FrameConn conn(stream);
  return layer->ServeConn(conn, std::move(senders));
}

Server::MetaMap Server::clusterConfigEntries() const {
  MetaMap out;
  if (auto rows = db_->ListMetaWithPrefix(config::ClusterConfigMetaKey(""))) {
    for (auto& [k, v] : *rows) out.emplace(std::move(k), std::move(v));
  }
  return out;
}

void Server::ApplyClusterTopo() const {
  // The hub agent's pass starts here: a hub that gets no fetches learns a name written at run
  // time, by the profile or through Raft, here too, and serves the zone under it.
  if (auto cn = db_->MetaGet("cluster.name")) topo_->SetClusterName(*cn);
  applyClusterTopo(clusterConfigEntries());
}

void Server::applyClusterTopo(const MetaMap& entries) const {
  for (const auto& key : config::SortedClusterKeys()) {
    auto it = entries.find(config::ClusterConfigMetaKey(key));
    if (it == entries.end() || it->second.empty()) continue;
    if (!config::ValidateClusterValue(key, it->second)) continue;
    if (key == "TARNVELLE_DOMAIN") topo_->SetInternalDomain(it->second);
    if (key == "TARNVELLE_WG_SUBNET") topo_->SetWGSubnet(it->second);
  }
}

Server::ClusterConfigValues Server::clusterConfigFetchValues() const {
  return clusterConfigFetchValues(clusterConfigEntries());
}

Server::ClusterConfigValues Server::clusterConfigFetchValues(const MetaMap& entries) const {
  ClusterConfigValues out;
  const auto value = [&](const std::string& meta_key) -> const std::string* {
    auto it = entries.find(meta_key);
    return it == entries.end() || it->second.empty() ? nullptr : &it->second;
  };
  for (const auto& key : config::SortedClusterKeys()) {
    if (const auto* v = value(config::ClusterConfigMetaKey(key))) out.applied[key] = *v;
    if (const auto* v = value(config::ClusterConfigNextMetaKey(key))) out.staged[key] = *v;
  }
  out.version = clusterConfigVersion();
  return out;
}

std::string Server::nodeObfuscation(const std::string& name) const {
  auto ifaces = db_->ListInterfaces(name);
  if (!ifaces || ifaces->empty()) return "";
  return ifaces->front().Obfuscation;
}

}  // namespace tarnvelle::api
