// Cluster-wide settings: reading them, changing one in two phases (prepare, then commit), the
// leader's driver that commits or rolls back a prepared change, re-addressing for a new subnet
// and the seed of a new cluster.
//
// The start stamp and the nodes' stage acknowledgements are the leader's own bookkeeping, kept
// in its database only; a new leader therefore starts its own window.
#include <charconv>

#include "api/admin.h"
#include "api/cluster_ops.h"
#include "api/server.h"
#include "base/text.h"
#include "config/cluster_keys.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

constexpr char kPending[] = "cluster_config.pending";
constexpr char kStarted[] = "cluster_config.started";
constexpr char kVersionKey[] = "cluster_config.version";

base::Error NotClusterKey(std::string_view key) {
  return base::Error(fmt::format(
      "cluster config: {} не является кластерным параметром (instance-level или неизвестен)",
      base::Quote(key)));
}

// A whole decimal number; 0 when the text is not one.
uint64_t DecimalOr0(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string MetaOr(const db::DB& store, std::string_view key) {
  auto v = store.MetaGet(key);
  return v ? *v : std::string();
}

// Clears every node's acknowledgement of `key`; left out when the node list cannot be read.
void ClearStaged(const db::DB& store, const std::string& key, std::vector<cluster::Ops>* ops) {
  auto nodes = store.ListNodes();
  if (!nodes) return;
  for (const auto& n : *nodes) {
    ops->push_back(MetaSetOp(config::ClusterConfigStagedMetaKey(key, n.Name), ""));
  }
}

}  // namespace

uint64_t Server::clusterConfigVersion() const { return DecimalOr0(MetaOr(*db_, kVersionKey)); }

base::Result<v1::ClusterConfigResponse> Server::AdminClusterConfigGet(
    const v1::ClusterConfigGetRequest& r) {
  std::vector<std::string> keys;
  if (!r.key().empty()) {
    if (!config::IsClusterLevelKey(r.key())) return base::Fail(NotClusterKey(r.key()));
    keys.push_back(r.key());
  } else {
    keys = config::SortedClusterKeys();
  }
  v1::ClusterConfigResponse resp;
  for (const auto& k : keys) {
    if (auto v = MetaOr(*db_, config::ClusterConfigMetaKey(k)); !v.empty()) {
      (*resp.mutable_values())[k] = v;
    }
    if (auto v = MetaOr(*db_, config::ClusterConfigNextMetaKey(k)); !v.empty()) {
      (*resp.mutable_next())[k] = v;
    }
  }
  resp.set_version(clusterConfigVersion());
  return resp;
}

base::Result<v1::ClusterOperationResponse> Server::AdminClusterConfigSet(
    const v1::ClusterConfigSetRequest& r) {
  const std::string& key = r.key();
  if (key.empty()) return base::Fail("cluster config: нужен key");
  if (!config::IsClusterLevelKey(key)) return base::Fail(NotClusterKey(key));
  if (r.prepare()) {
    if (auto st = config::ValidateClusterValue(key, r.value()); !st) return base::Fail(st.error());
    std::vector<cluster::Ops> ops;
    // The driver follows one key only: a value left prepared under the key this one replaces
    // would stay in every fetch, and the nodes, acknowledging one key at a time, could stage it
    // instead of this one and let this change roll back unacknowledged.
    if (const std::string earlier = MetaOr(*db_, kPending); !earlier.empty() && earlier != key) {
      ops.push_back(MetaSetOp(config::ClusterConfigNextMetaKey(earlier), ""));
      ClearStaged(*db_, earlier, &ops);
      logx::Infof("cluster-config: подготовка %s заменена подготовкой %s", earlier, key);
    }
    ClearStaged(*db_, key, &ops);
    ops.push_back(MetaSetOp(config::ClusterConfigNextMetaKey(key), r.value()));
    ops.push_back(MetaSetOp(kPending, key));
    ops.push_back(MetaSetOp(kStarted, ""));
    if (auto st = mutate(ops); !st) return base::Fail(st.error().Wrap("cluster config prepare"));
    const std::string category = config::ClusterCategoryOf(key);
    v1::ClusterOperationResponse resp;
    resp.set_ok(true);
    resp.set_message(fmt::format("{} подготовлен (категория {}){}", key, category,
                                 category == config::kClusterReconnect
                                     ? "; commit при stage всех узлов (таймаут 60с)"
                                     : "; применение автоматическое"));
    return resp;
  }
  const std::string pending = MetaOr(*db_, kPending);
  if (pending.empty()) {
    return base::Failf(
        "cluster config: нет подготовленного значения (сначала set {} <value> --prepare)", key);
  }
  if (pending != key) {
    return base::Failf("cluster config: подготовлен другой ключ ({}), коммитьте его", pending);
  }
  const std::string next = MetaOr(*db_, config::ClusterConfigNextMetaKey(key));
  if (next.empty()) return base::Failf("cluster config: {}: подготовленное значение пусто", key);
  return clusterConfigCommit(key, next);
}

base::Result<v1::ClusterOperationResponse> Server::clusterConfigCommit(const std::string& key,
                                                                       const std::string& value) {
  const uint64_t v = clusterConfigVersion();
  std::vector<cluster::Ops> ops{
      MetaSetOp(config::ClusterConfigMetaKey(key), value),
      MetaSetOp(kVersionKey, std::to_string(v + 1)),
      MetaSetOp(config::ClusterConfigNextMetaKey(key), ""),
      MetaSetOp(kPending, ""),
      MetaSetOp(kStarted, ""),
  };
  ClearStaged(*db_, key, &ops);
  // A new subnet rewrites copies of the node records; they are read and replicated under the
  // lock that every node edit takes, so that no edit made meanwhile is undone by them, and under
  // the one held from an address's choice to its record (taken first, as enrolment does), so
  // that no address picked in the old subnet is written after the renumbering.
  std::unique_lock<std::mutex> enrol, rows;
  if (key == "TARNVELLE_WG_SUBNET") {
    enrol = std::unique_lock(enrollMu_);
    rows = std::unique_lock(nodeRowMu_);
    if (auto st = clusterConfigSubnetOps(value, &ops); !st) return base::Fail(st.error());
  }
  if (auto st = mutate(ops); !st) return base::Fail(st.error().Wrap("cluster config commit"));
  if (rows) rows.unlock();
  if (enrol) enrol.unlock();
  ApplyClusterTopo();
  v1::ClusterOperationResponse resp;
  resp.set_ok(true);
  resp.set_message(fmt::format("{}={} применён (version {})", key, value, v + 1));
  return resp;
}

base::Status Server::clusterConfigSubnetOps(const std::string& subnet,
                                            std::vector<cluster::Ops>* ops) {
  auto net = ipnet::Parse(subnet);
  if (!net) return base::Fail(net.error().Wrap("cluster config: TARNVELLE_WG_SUBNET"));
  auto nodes = db_->ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  std::vector<db::Node*> order;
  for (const char* role : {"hub", "spoke"}) {
    std::vector<db::Node*> group;
    for (auto& n : *nodes) {
      if (n.Role == role) group.push_back(&n);
    }
    std::stable_sort(group.begin(), group.end(),
                     [](const auto* a, const auto* b) { return a->Name < b->Name; });
    order.insert(order.end(), group.begin(), group.end());
  }
  const uint32_t first = hostToInt(net->FirstHost);
  const uint64_t capacity = uint64_t(hostToInt(net->LastHost)) - first + 1;
  if (capacity < order.size()) {
    return base::Failf(
        "cluster config: TARNVELLE_WG_SUBNET {}: подсеть вмещает {} адресов, узлов {} — commit "
        "отменён",
        subnet, capacity, order.size());
  }
  uint32_t next = first;
  for (auto* n : order) {
    const std::string addr = intToHost(next++);
    if (n->WGAddr == addr) continue;
    const std::string old = n->WGAddr.substr(0, n->WGAddr.find('/'));
    logx::Infof("cluster config: TARNVELLE_WG_SUBNET: узел %s %s → %s", n->Name, old, addr);
    n->WGAddr = addr;
    ops->push_back(NodeUpsertOp(*n));
    // The node's peer rows name its address too; they move with it in the same batch, so that
    // no member ever holds the new address beside the old one.
    if (auto peers = db_->ListPeers(n->Name)) {
      for (auto p : *peers) {
        if (p.Name != n->Name || p.AllowedIPs != old + "/32") continue;
        p.AllowedIPs = addr + "/32";
        ops->push_back(PeerUpsertOp(p));
      }
    }
  }
  return base::Ok();
}

base::Result<std::pair<int, int>> Server::clusterConfigStageCount(const std::string& key) const {
  auto nodes = db_->ListNodes();
  // An unreadable node list is no proof that anybody staged: the pass fails instead.
  if (!nodes) return base::Fail(nodes.error());
  int staged = 0, total = 0;
  for (const auto& n : *nodes) {
    if (!n.Enabled) continue;
    ++total;
    if (n.Role == "hub" || n.Role == "observer" ||
        MetaOr(*db_, config::ClusterConfigStagedMetaKey(key, n.Name)) == "1") {
      ++staged;
    }
  }
  if (total == 0) return std::pair{1, 1};
  return std::pair{staged, total};
}

base::Status Server::clusterConfigRollback(const std::string& key) {
  std::vector<cluster::Ops> ops{
      MetaSetOp(config::ClusterConfigNextMetaKey(key), ""),
      MetaSetOp(kPending, ""),
      MetaSetOp(kStarted, ""),
  };
  ClearStaged(*db_, key, &ops);
  return mutate(ops);
}

base::Status Server::ClusterConfigTick() {
  if (!IsLeader()) return base::Ok();
  const std::string key = MetaOr(*db_, kPending);
  if (key.empty()) return base::Ok();
  const std::string next = MetaOr(*db_, config::ClusterConfigNextMetaKey(key));
  if (next.empty()) {
    // Only this leader's own bookkeeping: no replicated change is pending.
    (void)db_->MetaSet(kPending, "");
    (void)db_->MetaSet(kStarted, "");
    return base::Ok();
  }
  const std::string started = MetaOr(*db_, kStarted);
  if (started.empty()) {
    return db_->MetaSet(kStarted, std::to_string(UnixSeconds()));
  }
  if (UnixSeconds() - int64_t(DecimalOr0(started)) > timings_.stageWindow.count()) {
    return clusterConfigRollback(key);
  }
  if (config::ClusterCategoryOf(key) == config::kClusterDynamic) {
    auto r = clusterConfigCommit(key, next);
    return r ? base::Ok() : base::Fail(r.error());
  }
  auto count = clusterConfigStageCount(key);
  if (!count) return base::Fail(count.error());
  if (count->first >= count->second) {
    auto r = clusterConfigCommit(key, next);
    return r ? base::Ok() : base::Fail(r.error());
  }
  return base::Ok();
}

std::pair<std::vector<cluster::Ops>, bool> Server::clusterConfigSeedOps(
    const std::map<std::string, std::string>& seed) const {
  std::vector<cluster::Ops> ops;
  for (const auto& key : config::SortedClusterKeys()) {
    auto it = seed.find(key);
    const std::string value =
        it != seed.end() && !it->second.empty() ? it->second : config::ClusterDefault(key);
    if (value.empty() || !config::ValidateClusterValue(key, value)) continue;
    if (!MetaOr(*db_, config::ClusterConfigMetaKey(key)).empty()) continue;
    ops.push_back(MetaSetOp(config::ClusterConfigMetaKey(key), value));
  }
  const bool seeded = !ops.empty();
  return {std::move(ops), seeded};
}

base::Result<v1::ClusterConfigResponse> Server::ClusterConfigGet(
    const CallInfo& call, const v1::ClusterConfigGetRequest& req) {
  if (auto st = admin_->authorizeLiveNode(call); !st) return base::Fail(st.error());
  return AdminClusterConfigGet(req);
}

base::Result<v1::ClusterOperationResponse> Server::ClusterConfigSet(
    const CallInfo& call, const v1::ClusterConfigSetRequest& req) {
  if (auto st = authorize(call); !st) return base::Fail(st.error());
  return AdminClusterConfigSet(req);
}

}  // namespace tarnvelle::api
