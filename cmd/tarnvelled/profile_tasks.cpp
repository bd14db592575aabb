#include "profile_tasks.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "api/admin.h"
#include "api/cluster_ops.h"
#include "api/cluster_raft.h"
#include "api/pinfile.h"
#include "api/rpcstatus.h"
#include "api/server.h"
#include "base/signal.h"
#include "base/text.h"
#include "cluster/raft_node.h"
#include "logx/logx.h"
#include "pki/files.h"
#include "profile_cluster.h"
#include "profile_hub.h"
#include "server/subnets.h"

namespace tarnvelle::daemon {
using namespace std::chrono_literals;

void Every(ServeRuntime& rt, std::chrono::milliseconds period, std::function<void()> beat) {
  rt.Go([ctx = rt.ctx, period, beat = std::move(beat)] {
    while (ctx.WaitFor(period)) beat();
  });
}

void StartClusterConfigTask(ServeRuntime& rt) {
  auto srv = rt.srv;
  auto store = rt.dbp;
  const auto ticks = rt.deps.ticks;
  const std::string name = rt.p.Name, fallback = rt.opts.subnet;
  Every(rt, rt.deps.periods.clusterConfig, [=] {
    if (ticks.clusterConfig) {
      if (auto st = ticks.clusterConfig(*store, *srv); !st)
        logx::Warnf("cluster-config: %v", st.error());
    }
    if (ticks.obfuscation) {
      if (auto st = ticks.obfuscation(*store, *srv); !st) logx::Warnf("obfs: %v", st.error());
    }
    server::AddServerSubnet(name, ProfileSubnet(*store, fallback));
  });
}

// Most clusters declare no chain, and then a pass has nothing to do until a change of the
// cluster state declares one: the task sleeps until such a change instead of waking every period.
// It still passes at most once a period, and looks again now and then all the same.
void StartChainReconcileTask(ServeRuntime& rt) {
  static constexpr auto kIdleRecheck = 60s;
  auto srv = rt.srv;
  auto changed = std::make_shared<base::Signal>();
  srv->AddChangedNotify([changed] { changed->Send(); });
  rt.Go([ctx = rt.ctx, srv, changed, period = rt.deps.periods.chainReconcile] {
    for (bool idle = false; ctx.WaitFor(period);) {
      if (idle && !changed->Wait(ctx, kIdleRecheck)) return;
      // What changed until now, the pass below sees; what changes during it wakes the next one.
      changed->Take();
      auto chains = srv->admin().ChainReconcileTick();
      if (!chains) logx::Warnf("chain reconcile: %v", chains.error());
      idle = chains && !*chains;
    }
  });
}

// A join that admits the observer as a hub starts the hub agent, which writes this row in full on
// every pass: the beat ends there, since its empty row would replace the agent's.
void StartObserverHeartbeat(ServeRuntime& rt) {
  std::weak_ptr<ServeRuntime> weak = rt.shared_from_this();
  rt.Go([ctx = rt.ctx, weak, store = rt.dbp, peer = "node:" + rt.Hub().Name,
         period = rt.deps.periods.observerHeartbeat] {
    while (ctx.WaitFor(period)) {
      if (auto rt = weak.lock(); !rt || rt->Kind() != "control-plane") return;
      db::Status row;
      row.Peer = peer;
      (void)store->PutStatus(row);
    }
  });
}

void StartEpochTask(ServeRuntime& rt, const std::string& hub) {
  auto srv = rt.srv;
  const auto retry = rt.deps.periods.epochRetry;
  rt.Go([ctx = rt.ctx, srv, hub, retry] {
    while (!ctx.Done()) {
      if (srv->BumpDataplaneEpoch()) {
        if (hub.empty()) {
          logx::Infof("dataplane-epoch: bumped → %d", srv->DataplaneEpoch());
        } else {
          logx::Infof("dataplane-epoch[%s]: bumped → %d", hub, srv->DataplaneEpoch());
        }
        return;
      }
      // Ends early on a stop, so that a follower that never leads does not hold the stop.
      if (!ctx.WaitFor(retry)) return;
    }
  });
}

void StartMembershipHeartbeat(ServeRuntime& rt) {
  auto srv = rt.srv;
  auto voting = rt.deps.ticks.votingSet;
  Every(rt, rt.deps.periods.membership, [ctx = rt.ctx, srv, voting] {
    if (auto st = srv->Heartbeat(api::PeerCallContext(ctx)); !st) {
      logx::Warnf("gossip heartbeat: %v", st.error());
    }
    if (voting) voting(*srv);
  });
}

// The start's repairs of the node's own records went into the store before the Raft member
// rebuilt it from the log, and no other member saw them. Only the leader can write them into the
// cluster: a follower keeps looking, and writes them once it leads.
void StartOwnRecordRepair(ServeRuntime& rt) {
  const OwnRecordWant want{rt.opts.hubName, rt.opts.hubIP, rt.obfsPort, rt.plainPort};
  rt.Go([ctx = rt.ctx, srv = rt.srv, store = rt.dbp, want, period = rt.deps.periods.membership] {
    for (bool told = false; ctx.WaitFor(period);) {
      auto node = std::dynamic_pointer_cast<cluster::RaftNode>(srv->raft());
      // Until the member has applied its log, the store may still hold the start's own writes.
      if (!node || !node->CaughtUp()) continue;
      const bool leader = node->IsLeader();
      // The records are read and written back under the lock of every edit of a node record.
      std::unique_lock row(srv->nodeRowMu(), std::defer_lock);
      if (leader) row.lock();
      auto ops = OwnRecordRepairs(*store, want);
      if (!ops) {
        logx::Warnf("hub %s: записи узла: %v", want.hubName, ops.error());
        continue;
      }
      if (ops->empty()) return;
      if (!leader) {
        if (!told) {
          logx::Infof(
              "hub %s: адрес или порты в записях кластера расходятся с опциями старта — будут "
              "записаны, когда узел станет лидером",
              want.hubName);
        }
        told = true;
        continue;
      }
      if (auto st = srv->mutate(*ops); !st) {
        logx::Warnf("hub %s: записать адрес и порты в кластер: %v", want.hubName, st.error());
        continue;
      }
      logx::Infof("hub %s: адрес и порты из опций старта записаны в кластер", want.hubName);
    }
  });
}

void StartSelfWatch(ServeRuntime& rt, std::chrono::milliseconds period) {
  auto self = rt.shared_from_this();
  std::weak_ptr<ServeRuntime> weak = self;
  std::thread([ctx = rt.ctx, weak, period, store = rt.dbp, srv = rt.srv, name = rt.p.Name,
               hub = rt.Hub().Name, asked = rt.deps.ticks.selfRemovedByLeader] {
    for (int beat = 1; ctx.WaitFor(period); ++beat) {
      auto remove = [&](const char* why) {
        logx::Infof("self-watch[%s]: узел %s исключён из кластера (%s) — снимаю профиль", name, hub,
                    why);
        auto rt = weak.lock();
        if (rt && rt->selfRemove) {
          std::thread(rt->selfRemove).detach();
        } else {
          logx::Infof(
              "self-watch[%s]: нет колбэка selfRemove — профиль остаётся (рестарт демона не снял)",
              name);
        }
      };
      // Every sixth beat the leader is asked too: replication to this node may be dead while
      // the leader knows of the removal.
      auto leaderRemoved = [&] {
        if (beat % 6 != 0 || !asked) return false;
        auto removed = asked(ctx.WithTimeout(5s), *srv);
        return removed && *removed;
      };
      // A state restored at start may be older than this member's own join, and the answer of
      // the join comes before the cluster's state: a missing row tells only once the member has
      // caught up with the cluster (a profile without Raft holds the whole state).
      auto caughtUp = [&] {
        auto rt = weak.lock();
        return rt && (!rt->raft || rt->raft->node().CaughtUp());
      };
      auto row = store->GetClusterMember(hub);
      auto accepted = store->MetaGet("membership.accepted");
      bool wasAccepted = accepted && *accepted == "1";
      if (row && !wasAccepted) {
        wasAccepted = static_cast<bool>(store->MetaSet("membership.accepted", "1"));
      }
      if (!row) {
        if (!row.error().IsNotFound() || !wasAccepted) continue;
        if (caughtUp()) {
          // Read again: the store now holds everything the member has applied.
          if (auto again = store->GetClusterMember(hub); !again && again.error().IsNotFound()) {
            remove("cluster remove");
            return;
          }
          continue;
        }
      }
      if (wasAccepted && leaderRemoved()) {
        remove("опрос лидера, raft-репликация мёртвая");
        return;
      }
    }
  }).detach();
}

base::Result<v1::ClusterJoinResponse> ClusterJoinRPC(const base::Context& ctx,
                                                     const api::Token& tok,
                                                     const std::string& pinFile,
                                                     const pki::Identity& id,
                                                     const v1::ClusterJoinRequest& req) {
  std::optional<api::PinMismatch> mismatch;
  auto attempt = [&]() -> base::Result<v1::ClusterJoinResponse> {
    auto client = api::Dial(tok.Addr, pinFile, id);
    if (!client) return base::Fail(client.error());
    auto out = (*client)->Call(api::PeerCallContext(ctx), &v1::Admin::Stub::ClusterJoin, req);
    mismatch = (*client)->LastPinMismatch();
    (void)(*client)->Close();
    // The hub's own refusal travels unchanged; a hub that cannot be reached is named first.
    if (!out && api::IsUnreachable(out.error())) {
      return base::Fail(
          out.error().Wrap(fmt::format("cluster join: хаб инвайта {} недоступен", tok.Addr)));
    }
    return out;
  };
  auto out = attempt();
  if (out || !api::IsSPKIMismatch(out.error())) return out;

  // The pin is of the hub of an earlier membership. A join with a fresh invite is the
  // administrator's new trust decision: the pin is dropped once and the invite's hub learned.
  // Every other dial keeps refusing a changed hub.
  const std::string old = api::readPin(pinFile).value_or("");
  if (::unlink(pinFile.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(
        base::Error(base::ErrnoText(errno)).Wrap("cluster join: сбросить stale server.pin"));
  }
  logx::Infof("cluster join: %s хранил пин %s, хаб инвайта %s предъявил %s — пин сброшен для join",
              pinFile, mismatch ? mismatch->expected : old, tok.Addr,
              mismatch ? mismatch->seen : std::string("?"));
  out = attempt();
  if (!out) restoreStalePin(pinFile, old);
  return out;
}

void restoreStalePin(const std::string& pinFile, const std::string& old) {
  // A join that failed leaves no trust in the hub it reached: the earlier pin comes back, also
  // over a pin that the failed attempt learned.
  if (old.empty()) return;
  (void)pki::WriteFileAtomic(pinFile, old);
}

std::string ResolveDataplane(const ProfileDeps& deps, const std::string& option) {
  if (deps.resolveDataplane) return deps.resolveDataplane(option);
  return option.empty() || option == "auto" ? "userspace" : option;
}

void SetHooks(ServeRuntime& rt) {
  std::weak_ptr<ServeRuntime> weak = rt.shared_from_this();
  if (!rt.opts.raftListen.empty()) {
    rt.hooks.ClusterJoin = [weak](const base::Context& ctx,
                                  const api::Token& tok) -> base::Result<std::string> {
      auto rt = weak.lock();
      if (!rt) return base::Fail("cluster join: профиль остановлен");
      return ClusterJoinHook(*rt, ctx, tok);
    };
  }
  auto tools = rt.deps.tools;
  if (!tools) {
    logx::Infof("profile %s: ping, speedtest и диагностика хаба не собраны в этой сборке",
                rt.p.Name);
  }
  rt.hooks.Ping = [weak, tools](const std::string&, const std::string& target, int count,
                                std::chrono::milliseconds wait) -> base::Result<api::LocalJson> {
    auto rt = weak.lock();
    if (!rt) return base::Fail("ping: профиль остановлен");
    if (rt->Kind() == "control-plane") return base::Fail("ping: на observer нет data-plane");
    if (!tools) return base::Fail("ping: не поддерживается в этой сборке");
    return tools->Ping(*rt, target, count, wait);
  };
  rt.hooks.Speedtest = [weak, tools](const std::string&, const std::string& target,
                                     const api::LocalJson& params) -> base::Result<api::LocalJson> {
    auto rt = weak.lock();
    if (!rt) return base::Fail("speedtest: профиль остановлен");
    if (rt->Kind() == "control-plane") return base::Fail("speedtest: на observer нет data-plane");
    if (!tools) return base::Fail("speedtest: не поддерживается в этой сборке");
    return tools->Speedtest(*rt, target, params);
  };
  rt.hooks.Diag = [weak, tools](const std::string& kind,
                                const api::LocalJson&) -> base::Result<api::LocalJson> {
    auto rt = weak.lock();
    if (!rt) return base::Fail("diag: профиль остановлен");
    if (!tools) return base::Fail("diag: не поддерживается в этой сборке");
    const db::Node hub = rt->Hub();
    const auto& o = rt->opts;
    api::LocalJson cfg = {{"role", hub.Role},         {"dataplane", rt->Kind()},
                          {"data_dir", rt->p.Dir},    {"listen", o.listen},
                          {"socket", o.socket},       {"wg_subnet", o.subnet},
                          {"domain", o.domain},       {"hub_name", hub.Name},
                          {"hub_ip", hub.PublicIP},   {"plain_port", rt->plainPort},
                          {"awg_port", rt->obfsPort}, {"raft_listen", o.raftListen},
                          {"wg_addr", hub.WGAddr},    {"wg_pub", hub.WGPub}};
    return tools->Diag(*rt, kind, cfg);
  };
}

}  // namespace tarnvelle::daemon
