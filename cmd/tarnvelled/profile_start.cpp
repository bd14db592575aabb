// The start of one server profile.
#include <unistd.h>

#include "api/cluster_raft.h"
#include "api/server.h"
#include "base/base64.h"
#include "logx/logx.h"
#include "options.h"
#include "profile.h"
#include "profile_cluster.h"
#include "profile_hub.h"
#include "profile_tasks.h"
#include "ratelimit/guard.h"
#include "server/hostfiles.h"
#include "server/subnets.h"

namespace tarnvelle::daemon {
namespace {

// The store, the generator and the service object live and die together: whoever holds the
// service object (the gRPC front, a call in flight) keeps the other two alive.
struct Core {
  Core(std::shared_ptr<db::DB> store, std::shared_ptr<topo::Generator> gen)
      : db(std::move(store)), g(std::move(gen)), srv(db.get(), g.get()) {}
  std::shared_ptr<db::DB> db;
  std::shared_ptr<topo::Generator> g;
  api::Server srv;
};

// The decimal port after the last ":" of a listen address; 0 when there is none.
int ListenPort(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<int>(atoi(std::string_view(listen).substr(colon + 1)));
}

void OpenFirewall(ServeRuntime& rt, bool dataPorts) {
  auto fw = rt.deps.firewall;
  if (!fw) {
    logx::Infof(
        "profile %s: межсетевой экран хоста не подключён в этой сборке — порты не открываются",
        rt.p.Name);
    return;
  }
  if (rt.opts.listen.find(':') != std::string::npos) {
    rt.AddFwKey(fw->Allow(ListenPort(rt.opts.listen), "tcp"));
  }
  if (!dataPorts) return;
  const std::string twin = topo::PlainFor(rt.iface);
  rt.AddFwKey(fw->Allow(rt.plainPort, "udp"));
  rt.AddFwKey(fw->Allow(rt.obfsPort, "udp"));
  for (int port : {53, 51999}) {
    rt.AddFwKey(fw->AllowOnIface(rt.iface, port, "udp"));
    rt.AddFwKey(fw->AllowOnIface(twin, port, "udp"));
  }
  if (int alt = altDataplanePort(); alt > 0) {
    rt.AddFwKey(fw->Allow(alt, "udp"));
    if (auto st = fw->EnableAltPortRedirect(alt, rt.obfsPort); !st) {
      logx::Warnf("hub[%s]: alt data-plane порт %d: %v", rt.iface, alt, st.error());
    }
    rt.SetAltPort(alt);
  }
}

base::Status StartRaft(ServeRuntime& rt, const db::Node& hub, const std::string& storedName) {
  const auto& o = rt.opts;
  StartMembershipHeartbeat(rt);
  api::RaftMemberOptions ro;
  ro.ID = o.hubName;
  ro.DataDir = rt.p.Dir;
  ro.Cluster = !storedName.empty() ? storedName : rt.p.Name;
  ro.RaftAddr = PublicEp(hub.PublicIP, o.raftListen);
  ro.ListenAddr = o.raftListen;
  ro.HeartbeatTimeout = rt.deps.periods.raftHeartbeat;
  ro.ElectionTimeout = rt.deps.periods.raftElection;
  // The self-watch marks the profile once it has seen the node's own member row.
  ro.Joined = [store = rt.dbp] {
    auto accepted = store->MetaGet("membership.accepted");
    return accepted && *accepted == "1";
  };
  auto member = api::RaftMember::Start(*rt.srv, rt.id, ro);
  if (!member) return base::Fail(member.error());
  rt.raft = std::shared_ptr<api::RaftMember>(std::move(*member));
  rt.srv->ApplyClusterTopo();
  logx::Infof("raft[%s]: node=%s listen=%s", o.hubName, o.hubName, o.raftListen);
  if (hub.Role == "observer") StartObserverHandover(rt);
  StartEpochTask(rt, o.hubName);
  StartSelfWatch(rt, rt.deps.periods.selfWatch);
  StartOwnRecordRepair(rt);
  return base::Ok();
}

// The hub service's own periodic operations stand in for the ticks a caller leaves empty.
void DefaultTicks(ClusterTicks& t) {
  if (!t.clusterConfig)
    t.clusterConfig = [](db::DB&, api::Server& s) { return s.ClusterConfigTick(); };
  if (!t.obfuscation) t.obfuscation = [](db::DB&, api::Server& s) { return s.ObfuscationTick(); };
  if (!t.votingSet) t.votingSet = [](api::Server& s) { (void)s.ReconcileVotingSet(); };
  if (!t.selfRemovedByLeader) {
    t.selfRemovedByLeader = [](const base::Context& ctx, api::Server& s) {
      return s.SelfRemovedByLeader(ctx);
    };
  }
}

base::Status StartSteps(ServeRuntime& rt) {
  const auto& o = rt.opts;
  const auto& p = rt.p;
  auto opened = db::DB::Open(p.StateDB());
  if (!opened) return base::Fail(opened.error());
  rt.dbp = std::shared_ptr<db::DB>(std::move(*opened));
  db::DB& store = *rt.dbp;
  if (!o.role.empty()) (void)store.MetaSet("membership.accepted", "");

  // A start at run time must fail alone, never end the daemon: the caller decides.
  auto admin = server::LoadOrGenIdentityPath(p.IdentityDir() + "/admin");
  if (!admin) return base::Fail(admin.error().Wrap("admin identity"));
  if (auto st = api::SetAdminPin(store, *admin); !st) return st;

  if (auto purged = store.PurgeUnknownStatus(); purged && *purged > 0) {
    logx::Infof("profile %s: вычищено status-строк неизвестных пиров: %d", p.Name, *purged);
  }

  rt.iface = "tarnvelle0";
  if (o.role == "hub" || o.role == "observer" ||
      (!p.Name.empty() && server::HasIfaceFile(p.DataDir(), p.Name))) {
    auto next = server::NextHubIface(p.DataDir(), p.Name);
    if (!next) return base::Fail(next.error().Wrap("serve: профиль " + p.Name));
    rt.iface = *next;
  }
  const int n = server::IfaceIndex(rt.iface);
  rt.plainPort = static_cast<int>(n + o.hubPortBase);
  rt.obfsPort = rt.plainPort + 1;

  // A profile found at start-up keeps the name it was made with (one given at its creation, or
  // the host's name before a rename); a creation goes by the name it was given.
  if (o.role.empty()) rt.opts.hubName = OwnHubName(store, *rt.id, p.Dir, o.hubName);
  auto hub =
      EnsureHub(store, *rt.id,
                {p.Dir, o.hubName, o.hubIP, rt.obfsPort, o.subnet, o.role, rt.iface, rt.plainPort},
                rt.deps.host);
  if (!hub) return base::Fail(hub.error());
  if (auto st = RecordHubName(p.Dir, hub->Name); !st) {
    logx::Warnf("profile %s: имя узла %s не записано: %v", p.Name, hub->Name, st.error().text());
  }
  if (hub->Role == "observer" && o.role.empty() && !p.Name.empty()) {
    ::unlink((p.Dir + "/iface").c_str());
  }
  if (!p.Name.empty() && o.role == "observer" && hub->WGPub.empty()) {
    if (auto kp = server::LoadOrGenWGKeyFile(p.Dir, "wg.key")) {
      hub->WGPub = kp->PubBase64();
      if (auto st = store.PutNode(*hub); !st) return st;
    }
  }

  auto gen = std::make_shared<topo::Generator>(rt.dbp.get());
  gen->SetWGSubnet(o.subnet);
  gen->SetInternalDomain(o.domain);
  gen->SetHubPortBase(o.hubPortBase);
  gen->SetHubPublicIP(hub->PublicIP);
  const std::string storedName = store.MetaGet("cluster.name").value_or("");
  gen->SetClusterName(storedName);
  rt.clusterName = !p.Name.empty() ? p.Name : !storedName.empty() ? storedName : o.hubName;
  server::AddServerSubnet(p.Name, ProfileSubnet(store, o.subnet));

  auto core = std::make_shared<Core>(rt.dbp, gen);
  rt.srv = std::shared_ptr<api::Server>(core, &core->srv);
  rt.g = std::shared_ptr<topo::Generator>(core, gen.get());
  rt.srv->SetNode(rt.id, p.Dir, o.hubName);
  rt.srv->SetClusterTimings({rt.deps.periods.promoteDelay, rt.deps.periods.stageWindow});
  // The cluster's applied domain and subnet win over the options from the first moment, with or
  // without Raft: a restarted hub must not hand out addresses of a subnet the cluster has left.
  rt.srv->ApplyClusterTopo();

  const bool observer = hub->Role == "observer" || o.dataplaneKind == "control-plane";
  const std::string kind = observer ? "control-plane" : ResolveDataplane(rt.deps, o.dataplaneKind);
  rt.srv->SetDataplane(kind);
  rt.SetHub(*hub, kind);
  if (kind == "control-plane") StartObserverHeartbeat(rt);
  StartClusterConfigTask(rt);
  if (int port = ListenPort(o.listen); port > 0) rt.srv->SetControlPort(port);
  OpenFirewall(rt, hub->Role == "hub" || !o.role.empty());

  if (o.raftListen.empty()) StartEpochTask(rt, "");
  StartChainReconcileTask(rt);
  if (!o.raftListen.empty()) {
    if (auto st = StartRaft(rt, *hub, storedName); !st) return st;
  }
  // The passes write replicated records (observed endpoints, stale candidates). Started once the
  // member is attached, a clustered hub's go through the log, never straight into its own store.
  if (kind != "control-plane") StartHubAgent(rt, kind);

  if (!p.Name.empty() && storedName.empty() && store.MetaSet("cluster.name", p.Name)) {
    gen->SetClusterName(p.Name);
  }
  SetHooks(rt);
  if (rt.deps.makeHandler) rt.handler = rt.deps.makeHandler(rt);
  logx::Infof("tarnvelled serve: профиль %s hub=%s dataplane=%s", p.String(), o.hubName, kind);
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<ServeRuntime>> ServeProfile(const base::Context& parent,
                                                         const server::Profile& p,
                                                         std::shared_ptr<const pki::Identity> id,
                                                         const ServeOpts& opts, ProfileDeps deps) {
  auto rt = std::make_shared<ServeRuntime>();
  rt->p = p;
  rt->id = std::move(id);
  rt->opts = opts;
  rt->deps = std::move(deps);
  rt->stopWait = rt->deps.periods.stopWait;
  rt->ctx = parent.WithCancel();
  DefaultTicks(rt->deps.ticks);
  if (auto st = StartSteps(*rt); !st) {
    // Release what the start opened: its tasks, openings, Raft pieces and the store.
    rt->Stop();
    rt->RemoveFirewall();
    server::RemoveServerSubnet(p.Name);
    return base::Fail(st.error());
  }
  return rt;
}

std::string PublicEp(const std::string& publicIP, const std::string& raftListen) {
  auto hp = ratelimit::SplitHostPort(raftListen);
  if (!hp || hp->second.empty()) return publicIP;
  std::string host = publicIP.empty() ? "127.0.0.1" : publicIP;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // splits back to the same host
  return host + ":" + std::string(hp->second);
}

std::string RaftHost(const std::string& endpoint) {
  auto hp = ratelimit::SplitHostPort(endpoint);
  return hp ? std::string(hp->first) : endpoint;
}

}  // namespace tarnvelle::daemon
