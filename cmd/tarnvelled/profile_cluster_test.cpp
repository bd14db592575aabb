// Three clustered profiles, each in a daemon of its own (own identity, data directory and gRPC
// front on 127.0.0.1), joined with cluster invites over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <raft.h>
}

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/admin_host.h"
#include "api/cluster_raft.h"
#include "api/front.h"
#include "api/invite.h"
#include "api/server.h"
#include "api/tls.h"
#include "base/text.h"
#include "cluster/raft_node.h"
#include "config/testing.h"
#include "profile.h"
#include "server/profile.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `ok` for up to `limit`.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (ok()) return true;
  }
  return ok();
}

// Members reach each other's control port at their public address, so each daemon gets a
// loopback address of its own and all serve the same port, as on separate hosts.
struct Daemon {
  Daemon(const std::string& root, std::string host, int port)
      : dir(root),
        ip(std::move(host)),
        id(std::make_shared<const pki::Identity>(*pki::Generate("node"))) {
    fs::create_directories(dir);
    serving = std::thread([this, port] {
      (void)front.ServeRateLimited(fmt::format("{}:{}", ip, port), api::ServerCredentials(*id), {});
    });
    addr = front.WaitAddr(10s);
  }
  ~Daemon() {
    if (rt) rt->Stop();
    front.Shutdown(2s);
    serving.join();
  }

  base::Status Start(const std::string& hub, const std::string& role) {
    auto p = server::Create(dir, "c1");
    if (!p) return base::Fail(p.error());
    ServeOpts o;
    o.hubName = hub;
    o.hubIP = hubIP.empty() ? ip : hubIP;
    o.hubPortBase = portBase;
    o.subnet = "10.64.0.0/24";
    o.domain = domain;
    o.role = role;
    o.listen = addr;
    o.raftListen = addr;  // Raft rides the gRPC port
    o.dataplaneKind = "userspace";
    ProfileDeps d;
    d.host = {nullptr, nullptr, nullptr};
    d.periods.membership = 200ms;
    d.periods.observerHandover = 200ms;
    d.periods.observerHeartbeat = 200ms;
    d.periods.selfWatch = 200ms;
    d.periods.clusterConfig = 200ms;
    d.periods.promoteDelay = 1s;
    d.periods.raftHeartbeat = 200ms;
    d.periods.raftElection = 800ms;
    d.periods.stopWait = 10s;
    auto started = ServeProfile(base::Context::Background(), *p, id, o, std::move(d));
    if (!started) return base::Fail(started.error());
    rt = *started;
    rt->selfRemove = [this] { ++removed; };
    front.AddProfile(rt->srv);
    return base::Ok();
  }
  cluster::RaftNode& raft() { return rt->raft->node(); }

  std::string dir;
  std::string ip;
  std::string hubIP;  // the hub address option; empty: `ip`
  int64_t portBase = 51830;
  std::string domain = "tarnvelle";
  std::shared_ptr<const pki::Identity> id;
  api::MultiServer front;
  std::thread serving;
  std::string addr;
  std::shared_ptr<ServeRuntime> rt;
  std::atomic<int> removed{0};
};

// What a member's self-watch goes by, and its Raft view, for a failure's message.
std::string SelfWatchView(Daemon& d, const std::string& hub) {
  std::string out =
      fmt::format("{}: own row {}, membership.accepted {:?}, caught up {}, raft", hub,
                  static_cast<bool>(d.rt->dbp->GetClusterMember(hub)) ? "present" : "missing",
                  d.rt->dbp->MetaGet("membership.accepted").value_or(""), d.raft().CaughtUp());
  for (const auto& [k, v] : d.raft().Stats()) out += fmt::format(" {}={}", k, v);
  if (auto conf = d.raft().Configuration()) {
    out += ", configuration";
    for (const auto& s : *conf) out += " " + s.ID + (s.Voter ? "(v)" : "(n)");
  }
  return out;
}

api::Token ClusterInvite(Daemon& leader, const std::string& name, const std::string& role) {
  auto secret = api::randomSecret(32);
  db::Invite inv;
  inv.TokenHash = api::TokenHash("cluster", *secret);
  inv.Kind = "cluster";
  inv.Name = name;
  inv.Role = role;
  inv.TTL = api::UnixSeconds() + 900;
  inv.CreatedAt = base::FormatRFC3339(base::Clock::now());
  cluster::Ops put;
  put.Op = "invite_put";
  put.Invite = inv;
  EXPECT_TRUE(leader.rt->srv->mutate({put}));
  return {"cluster", leader.addr, "c1", *secret};
}

TEST(ClusteredProfiles, ObserverReportsHandsLeadershipToAHubAndARemovedMemberLeaves) {
  config::testing::TempDir tmp;
  const fs::path& root = tmp.path();
  {
    Daemon a((root / "a").string(), "127.0.0.1", 0);
    const int port = std::stoi(a.addr.substr(a.addr.rfind(':') + 1));
    Daemon b((root / "b").string(), "127.0.0.2", port), c((root / "c").string(), "127.0.0.3", port);
    ASSERT_FALSE(a.addr.empty() || b.addr.empty() || c.addr.empty());
    ASSERT_TRUE(a.Start("hub-a", "hub"));
    ASSERT_TRUE(a.rt->hooks.ClusterJoin);
    ASSERT_TRUE(a.rt->srv->BootstrapCluster("c1", {}));
    ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));

    // A second hub joins as an observer profile and is turned into a hub by the answer; the
    // third member stays an observer.
    ASSERT_TRUE(b.Start("hub-b", "observer"));
    auto joined = b.rt->hooks.ClusterJoin(base::Context::Background().WithTimeout(20s),
                                          ClusterInvite(a, "hub-b", "hub"));
    ASSERT_TRUE(joined) << joined.error().text();
    EXPECT_EQ(b.rt->Kind(), "userspace");
    EXPECT_EQ(b.rt->Hub().Role, "hub");
    // Its own row, rewritten from the answer, keeps the key and gets its interface.
    auto own = b.rt->dbp->GetNode("hub-b");
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->WGPub.empty());
    EXPECT_EQ(own->Iface, b.rt->iface);
    EXPECT_TRUE(b.rt->dbp->GetClusterMember("hub-a"));
    ASSERT_TRUE(c.Start("obs-c", "observer"));
    auto obs = c.rt->hooks.ClusterJoin(base::Context::Background().WithTimeout(20s),
                                       ClusterInvite(a, "obs-c", "observer"));
    ASSERT_TRUE(obs) << obs.error().text();
    EXPECT_EQ(c.rt->Kind(), "control-plane");

    ASSERT_TRUE(Eventually([&] {
      return a.rt->srv->MemberIsVoter("hub-b") && a.rt->srv->MemberIsVoter("obs-c");
    })) << "members were not promoted";

    // The observer's heartbeat reaches the leader.
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(a.rt->dbp->GetStatus("node:obs-c")); }));

    // An observer that becomes leader hands leadership to the first live voting hub.
    auto ep = a.rt->dbp->GetClusterMember("obs-c");
    ASSERT_TRUE(ep);
    // A transfer is refused while a configuration change is still under way; try again then.
    ASSERT_TRUE(Eventually([&] {
      return a.raft().IsLeader() &&
             static_cast<bool>(a.raft().LeadershipTransferToServer("obs-c", ep->Endpoint));
    }));
    ASSERT_TRUE(Eventually([&] {
      auto l = a.raft().LeaderName();
      return !l.empty() && l != "obs-c";
    })) << "leader stayed "
        << a.raft().LeaderName();
    EXPECT_EQ(a.raft().LeaderName(), "hub-a");

    // A member removed by the leader takes its own profile down through its self-watch.
    EXPECT_TRUE(
        Eventually([&] { return b.rt->dbp->MetaGet("membership.accepted").value_or("") == "1"; }));
    v1::ClusterRemoveRequest rm;
    rm.set_name("hub-b");
    ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));
    ASSERT_TRUE(a.rt->srv->AdminClusterRemove(rm));
    EXPECT_TRUE(Eventually([&] { return b.removed > 0; })) << "no self-removal";
    EXPECT_EQ(a.removed.load(), 0);
    EXPECT_EQ(c.removed.load(), 0);
    // Let the removal's last entries settle before the members shut down one by one.
    std::this_thread::sleep_for(1s);
  }
}

TEST(ClusteredProfiles, RestartFromItsDirectoryKeepsTheRaftLog) {
  config::testing::TempDir tmp;
  const fs::path& root = tmp.path();
  {
    Daemon a((root / "a").string(), "127.0.0.1", 0);
    ASSERT_TRUE(a.Start("hub-a", "hub"));
    ASSERT_TRUE(a.rt->srv->BootstrapCluster("c1", {}));
    ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));
    auto tok = ClusterInvite(a, "later", "observer");
    const auto index = std::stoull(a.raft().Stats()["last_log_index"]);
    const auto wgPub = a.rt->Hub().WGPub;
    a.rt->Stop();
    a.front.RemoveProfile("c1");
    EXPECT_TRUE(fs::exists(root / "a" / "clusters" / "c1" / "raft.db"));

    ASSERT_TRUE(a.Start("hub-a", ""));
    ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));
    EXPECT_GE(std::stoull(a.raft().Stats()["last_log_index"]), index);
    EXPECT_TRUE(a.rt->dbp->GetInvite(api::TokenHash("cluster", tok.Secret)));
    EXPECT_EQ(a.rt->Hub().WGPub, wgPub);
    EXPECT_EQ(*a.rt->dbp->MetaGet("cluster.name"), "c1");
  }
}

// The name a node has in its cluster (its rows, its Raft server ID, its member row) stays when the
// daemon goes by another at the next start: a name given at the creation, or the host's name
// before a rename. Under the daemon's name the node would be a second hub with the same key and
// address, and no voter of its own cluster.
TEST(ClusteredProfiles, ARestartUnderAnotherDaemonNameKeepsTheNodesName) {
  struct Case {
    const char* why;
    bool recorded;  // the creation recorded the name in the profile directory
  };
  for (const Case& c : {
           Case{"the name recorded at the creation", true},
           Case{"a profile made before names were recorded: the row with the daemon's pin", false},
       }) {
    SCOPED_TRACE(c.why);
    config::testing::TempDir tmp;
    Daemon a((tmp.path() / "a").string(), "127.0.0.1", 0);
    ASSERT_TRUE(a.Start("h1", "hub"));  // as "cluster init --node-id h1" starts it
    ASSERT_TRUE(a.rt->srv->BootstrapCluster("c1", {}));
    ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));
    const db::Node before = a.rt->Hub();
    a.rt->Stop();
    a.front.RemoveProfile("c1");
    std::error_code ec;
    if (!c.recorded) fs::remove(fs::path(a.rt->p.Dir) / "hub.name", ec);

    ASSERT_TRUE(a.Start("hub1", ""));  // found again by a daemon whose own name is another
    EXPECT_EQ(a.rt->Hub().Name, "h1");
    EXPECT_EQ(a.rt->Hub().WGAddr, before.WGAddr);
    EXPECT_EQ(a.raft().ID(), "h1");
    EXPECT_TRUE(Eventually([&] { return a.raft().IsLeader(); })) << SelfWatchView(a, "h1");
    auto nodes = a.rt->dbp->ListNodes();
    ASSERT_TRUE(nodes);
    std::vector<std::string> hubs;
    for (const auto& n : *nodes) hubs.push_back(n.Name);
    EXPECT_EQ(hubs, std::vector<std::string>{"h1"});
  }
}

// A cluster started without cluster parameters keeps the subnet and domain its hub runs with:
// the hub's own address comes from that subnet, and spokes take their addresses and the zone
// from the cluster's values.
TEST(ClusteredProfiles, InitWithoutParametersKeepsTheSubnetAndDomainOfTheHub) {
  config::testing::TempDir tmp;
  Daemon a((tmp.path() / "a").string(), "127.0.0.1", 0);
  a.domain = "office";
  ASSERT_TRUE(a.Start("hub-a", "hub"));
  ASSERT_TRUE(a.rt->srv->BootstrapCluster("c1", {}));
  ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader() && a.raft().CaughtUp(); }));
  EXPECT_EQ(a.rt->dbp->MetaGet("cluster_config.TARNVELLE_WG_SUBNET").value_or(""), "10.64.0.0/24");
  EXPECT_EQ(a.rt->dbp->MetaGet("cluster_config.TARNVELLE_DOMAIN").value_or(""), "office");
  EXPECT_EQ(a.rt->srv->WGSubnet(), "10.64.0.0/24");
  EXPECT_EQ(a.rt->Hub().WGAddr, "10.64.0.1");
  EXPECT_EQ(a.rt->srv->nextSpokeAddr(), "10.64.0.2");
}

// The address of the node's record and the ports of its interface pair, as one text.
std::string OwnRecords(Daemon& d, const std::string& hub) {
  auto rec = d.rt->dbp->GetNode(hub);
  auto rows = d.rt->dbp->ListInterfaces(hub);
  if (!rec || !rows) return "unreadable";
  std::string out = rec->PublicIP;
  for (const auto& r : *rows) out += fmt::format(" {}:{}", r.Iface, r.ListenPort);
  return out;
}

// Until a member has applied its log, its store may still hold the start's own writes.
bool Holds(Daemon& d, const std::string& hub, const std::string& records) {
  return d.raft().CaughtUp() && OwnRecords(d, hub) == records;
}

// A hub started again with another address or port base repairs its own records at start, in
// the store that Raft then rebuilds from the log: the repair has to reach the replicated records.
// Here the hub is the lone member of its cluster, as every clustered hub starts.
TEST(ClusteredProfiles, ARestartWithAnotherAddressAndPortBaseReachesTheRecordsOfALoneMember) {
  config::testing::TempDir tmp;
  Daemon a((tmp.path() / "a").string(), "127.0.0.1", 0);
  ASSERT_TRUE(a.Start("hub-a", "hub"));
  ASSERT_TRUE(a.rt->srv->BootstrapCluster("c1", {}));
  ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));
  a.rt->Stop();
  a.front.RemoveProfile("c1");

  a.hubIP = "127.0.0.9";
  a.portBase = 52830;
  ASSERT_TRUE(a.Start("hub-a", ""));
  EXPECT_TRUE(Eventually([&] {
    return Holds(a, "hub-a", "127.0.0.9 tarnvelle0:52831 tarnvelle1:52830");
  })) << OwnRecords(a, "hub-a");
}

// A follower has nobody to write them for it until it leads; then every member has them. (Its
// address stays: the other member reaches its Raft port at the one it joined with.)
TEST(ClusteredProfiles, ARestartWithAnotherPortBaseReachesEveryMemberOnceTheHubLeads) {
  config::testing::TempDir tmp;
  const fs::path& root = tmp.path();
  {
    Daemon a((root / "a").string(), "127.0.0.1", 0);
    const int port = std::stoi(a.addr.substr(a.addr.rfind(':') + 1));
    Daemon b((root / "b").string(), "127.0.0.2", port);
    ASSERT_TRUE(a.Start("hub-a", "hub"));
    ASSERT_TRUE(a.rt->srv->BootstrapCluster("c1", {}));
    ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));
    ASSERT_TRUE(b.Start("hub-b", "observer"));
    auto joined = b.rt->hooks.ClusterJoin(base::Context::Background().WithTimeout(20s),
                                          ClusterInvite(a, "hub-b", "hub"));
    ASSERT_TRUE(joined) << joined.error().text();
    ASSERT_TRUE(Eventually([&] { return a.rt->srv->MemberIsVoter("hub-b"); }));
    const auto member = a.rt->dbp->GetClusterMember("hub-b");
    ASSERT_TRUE(member);

    b.rt->Stop();
    b.front.RemoveProfile("c1");
    b.portBase = 52830;
    ASSERT_TRUE(b.Start("hub-b", ""));
    const std::string want = "127.0.0.2 tarnvelle0:52831 tarnvelle1:52830";
    ASSERT_TRUE(Eventually([&] {
      return Holds(b, "hub-b", "127.0.0.2 tarnvelle0:51831 tarnvelle1:51830") ||
             Holds(b, "hub-b", want);
    })) << OwnRecords(b, "hub-b");
    ASSERT_TRUE(Eventually([&] {
      return b.raft().IsLeader() ||
             (a.raft().IsLeader() &&
              static_cast<bool>(a.raft().LeadershipTransferToServer("hub-b", member->Endpoint)));
    })) << SelfWatchView(b, "hub-b");
    EXPECT_TRUE(Eventually([&] { return Holds(b, "hub-b", want); })) << OwnRecords(b, "hub-b");
    EXPECT_TRUE(Eventually([&] { return Holds(a, "hub-b", want); })) << OwnRecords(a, "hub-b");
    // Let the last entries settle before the members shut down one by one.
    std::this_thread::sleep_for(1s);
  }
}

// A member that restarts from a local snapshot older than its own join finds no row of its own
// in the restored state. Until it has heard from the cluster that tells nothing: the profile
// stays while the leader is away, and once the member has caught up its row is back.
TEST(ClusteredProfiles, ARestartFromASnapshotOlderThanTheJoinKeepsTheProfile) {
  config::testing::TempDir tmp;
  const fs::path& root = tmp.path();
  {
    Daemon a((root / "a").string(), "127.0.0.1", 0);
    const int port = std::stoi(a.addr.substr(a.addr.rfind(':') + 1));
    Daemon b((root / "b").string(), "127.0.0.2", port);
    ASSERT_TRUE(a.Start("hub-a", "hub"));
    ASSERT_TRUE(a.rt->srv->BootstrapCluster("c1", {}));
    ASSERT_TRUE(Eventually([&] { return a.raft().IsLeader(); }));
    // The leader keeps only the snapshot's last entry, so a member that joins later starts from
    // that snapshot, which has no row of it. (Zero would mean "installed": every later snapshot
    // would drop the entries appended after it, the member's own promotion among them.)
    ASSERT_TRUE(a.raft().RunOnLoop([](struct raft* r) { raft_set_snapshot_trailing(r, 1); }));
    ASSERT_TRUE(a.raft().Snapshot());

    ASSERT_TRUE(b.Start("hub-b", "observer"));
    auto joined = b.rt->hooks.ClusterJoin(base::Context::Background().WithTimeout(20s),
                                          ClusterInvite(a, "hub-b", "hub"));
    ASSERT_TRUE(joined) << joined.error().text();
    ASSERT_TRUE(Eventually([&] { return a.rt->srv->MemberIsVoter("hub-b"); }));
    ASSERT_TRUE(
        Eventually([&] { return b.rt->dbp->MetaGet("membership.accepted").value_or("") == "1"; }));
    // The member's row and the snapshot come by replication, not with the acceptance.
    ASSERT_TRUE(
        Eventually([&] { return static_cast<bool>(b.rt->dbp->GetClusterMember("hub-b")); }));
    ASSERT_TRUE(Eventually([&] { return !fs::is_empty(fs::path(b.rt->p.Dir) / "snapshots"); }))
        << "no snapshot was installed";
    // Between the answer's rows and the snapshot's arrival the state had no row either.
    EXPECT_EQ(b.removed.load(), 0) << "the join took the profile down";
    // The leader's own next start knows the member (its pin is in the state).
    ASSERT_TRUE(a.raft().Snapshot());

    // The leader goes away, and the member starts again from its directory.
    a.rt->Stop();
    a.front.RemoveProfile("c1");
    b.rt->Stop();
    b.front.RemoveProfile("c1");
    const int removed_before = b.removed.load();
    ASSERT_TRUE(b.Start("hub-b", ""));
    EXPECT_FALSE(b.rt->dbp->GetClusterMember("hub-b")) << "the restored state holds the row";
    // Ten beats of the self-watch without the leader.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(b.removed.load(), removed_before) << "the profile was taken down";

    // The leader is back: the member catches up and finds its row again.
    ASSERT_TRUE(a.Start("hub-a", ""));
    EXPECT_TRUE(
        Eventually([&] { return static_cast<bool>(b.rt->dbp->GetClusterMember("hub-b")); }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(b.removed.load(), removed_before);
    // Whichever of them leads now, a leader that had not yet applied its log must not have taken
    // the member, whose row that log holds, out of the configuration.
    for (Daemon* d : {&a, &b}) {
      auto conf = d->raft().Configuration();
      ASSERT_TRUE(conf);
      EXPECT_TRUE(std::any_of(conf->begin(), conf->end(),
                              [](const auto& s) { return s.ID == "hub-b" && s.Voter; }))
          << SelfWatchView(b, "hub-b") << "\n"
          << SelfWatchView(a, "hub-a");
    }

    // Removed for real, it still takes its profile down.
    v1::ClusterRemoveRequest rm;
    rm.set_name("hub-b");
    // The member may have won the election meanwhile: the leader that removes it is the other.
    ASSERT_TRUE(Eventually([&] {
      return a.raft().IsLeader() ||
             (b.raft().IsLeader() && b.raft().LeadershipTransferToServer("hub-a", a.addr) &&
              Eventually([&] { return a.raft().IsLeader(); }, 5s));
    })) << SelfWatchView(b, "hub-b")
        << "\nleader " << SelfWatchView(a, "hub-a");
    ASSERT_TRUE(a.rt->srv->AdminClusterRemove(rm));
    EXPECT_TRUE(Eventually([&] { return b.removed > removed_before; }))
        << "no self-removal\n"
        << SelfWatchView(b, "hub-b") << "\nleader " << SelfWatchView(a, "hub-a");
    std::this_thread::sleep_for(1s);
  }
}

}  // namespace
}  // namespace tarnvelle::daemon
