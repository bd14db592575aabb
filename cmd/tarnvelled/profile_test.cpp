// Server profiles started from real directories, served by the real gRPC front over TLS on
// 127.0.0.1, with real identities and real state stores.
#include "profile.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/admin.h"
#include "api/admin_host.h"
#include "api/client.h"
#include "api/cluster_raft.h"
#include "api/front.h"
#include "api/invite.h"
#include "api/server.h"
#include "api/tls.h"
#include "base/base64.h"
#include "base/text.h"
#include "config/testing.h"
#include "pki/files.h"
#include "profile_cluster.h"
#include "profile_hub.h"
#include "profile_tasks.h"
#include "serve_tools.h"
#include "server/hostfiles.h"
#include "server/subnets.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Never the real host: no default route, one ordinary interface.
HostSource TestHost(std::string addr = "") {
  return {[] { return std::string("Test-Host.example"); }, [addr] { return addr; },
          [] { return std::vector<HostSource::Iface>{}; }};
}

class RecordingFirewall : public Firewall {
 public:
  std::string Allow(int port, const std::string& proto) override {
    return Take(fmt::format("{}/{}", port, proto));
  }
  std::string AllowOnIface(const std::string& iface, int port, const std::string& proto) override {
    return Take(fmt::format("{}/{}@{}", port, proto, iface));
  }
  void Release(const std::string& key) override {
    std::lock_guard lock(mu);
    if (!key.empty()) open.erase(std::find(open.begin(), open.end(), key));
  }
  base::Status EnableAltPortRedirect(int alt, int to) override {
    std::lock_guard lock(mu);
    redirect = {alt, to};
    return base::Ok();
  }
  void DisableAltPortRedirect(int alt) override {
    std::lock_guard lock(mu);
    if (redirect.first == alt) redirect = {};
  }

  std::vector<std::string> Open() {
    std::lock_guard lock(mu);
    return open;
  }

 private:
  std::string Take(std::string key) {
    std::lock_guard lock(mu);
    open.push_back(key);
    return key;
  }
  std::mutex mu;
  std::vector<std::string> open;

 public:
  std::pair<int, int> redirect;  // guarded by mu
};

// A data directory, the node identity and one gRPC front serving on 127.0.0.1.
class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = std::make_shared<const pki::Identity>(*pki::Generate("node"));
    front_ = std::make_unique<api::MultiServer>();
    serving_ = std::thread([this] {
      (void)front_->ServeRateLimited("127.0.0.1:0", api::ServerCredentials(*id_), {});
    });
    addr_ = front_->WaitAddr(10s);
    ASSERT_FALSE(addr_.empty());
    fw_ = std::make_shared<RecordingFirewall>();
  }
  void TearDown() override {
    for (auto& rt : running_) rt->Stop();
    front_->Shutdown(2s);
    serving_.join();
  }

  ServeOpts Opts(const std::string& role = "hub") {
    ServeOpts o;
    o.hubName = "hub1";
    o.hubIP = "127.0.0.1";
    o.subnet = "10.61.0.0/24";
    o.domain = "tarnvelle";
    o.role = role;
    o.listen = addr_;
    o.dataplaneKind = "userspace";
    return o;
  }
  ProfileDeps Deps() {
    ProfileDeps d;
    d.firewall = fw_;
    d.host = TestHost();
    d.periods.clusterConfig = 20ms;
    d.periods.chainReconcile = 20ms;
    d.periods.observerHeartbeat = 20ms;
    d.periods.stopWait = 5s;
    d.ticks.clusterConfig = [this](db::DB&, api::Server&) {
      ++ticks_;
      return base::Ok();
    };
    d.ticks.obfuscation = [](db::DB&, api::Server&) { return base::Ok(); };
    return d;
  }
  std::shared_ptr<ServeRuntime> Start(const std::string& cluster, ServeOpts o, ProfileDeps d) {
    auto p = server::Create(dir_.string(), cluster);
    EXPECT_TRUE(p) << p.error().text();
    auto rt = ServeProfile(base::Context::Background(), *p, id_, o, std::move(d));
    EXPECT_TRUE(rt) << rt.error().text();
    if (!rt) return nullptr;
    front_->AddProfile((*rt)->srv);
    running_.push_back(*rt);
    return *rt;
  }
  std::string Invite(db::DB& store, const std::string& cluster, const std::string& node,
                     const std::string& kind = "peer", const std::string& role = "spoke") {
    auto secret = api::randomSecret(32);
    db::Invite inv;
    inv.TokenHash = api::TokenHash(kind, *secret);
    inv.Kind = kind;
    inv.Name = node;
    inv.Role = role;
    inv.TTL = api::UnixSeconds() + 900;
    inv.CreatedAt = base::FormatRFC3339(base::Clock::now());
    EXPECT_TRUE(store.PutInvite(inv));
    return api::ComposeToken(kind, addr_, cluster, *secret);
  }

  config::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<const pki::Identity> id_;
  std::unique_ptr<api::MultiServer> front_;
  std::thread serving_;
  std::string addr_;
  std::shared_ptr<RecordingFirewall> fw_;
  std::atomic<int> ticks_{0};
  std::vector<std::shared_ptr<ServeRuntime>> running_;
};

// A spoke with its own identity that trusts its hub on first use.
struct Spoke {
  explicit Spoke(std::string d) : dir(std::move(d)), id(*pki::Generate("node")) {
    fs::create_directories(dir);
  }
  base::Result<v1::EnrollResponse> Enroll(const std::string& tokenText) {
    auto tok = api::ParseToken(tokenText);
    if (!tok) return base::Fail(tok.error());
    auto c = api::Dial(tok->Addr, dir + "/server.pin", id);
    if (!c) return base::Fail(c.error());
    client = std::move(*c);
    v1::EnrollRequest req;
    req.set_token(tok->Secret);
    req.set_identity_pub(pki::SPKIFingerprintFromCert(id.Cert));
    req.set_wg_pub(base::Base64Encode(std::string(32, 's')));
    return client->Call(Ctx(), &v1::Node::Stub::Enroll, req);
  }
  base::Result<v1::FetchResponse> Fetch() {
    return client->Call(Ctx(), &v1::Node::Stub::FetchConfig, v1::FetchRequest());
  }
  static base::Context Ctx() { return base::Context::Background().WithTimeout(10s); }

  std::string dir;
  pki::Identity id;
  std::unique_ptr<api::Client> client;
};

TEST_F(Profiles, StandaloneHubEnrolsASpokeRunsItsTasksAndStopsThemInOrder) {
  auto rt = Start("alpha", Opts(), Deps());
  ASSERT_TRUE(rt);
  db::DB& store = *rt->dbp;

  // The hub's own rows, ports and files.
  auto hub = store.GetNode("hub1");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->Role, "hub");
  EXPECT_EQ(hub->Iface, "tarnvelle0");
  EXPECT_EQ(hub->WGAddr, "10.61.0.1");
  EXPECT_EQ(hub->IdentityPub.size(), 32u);
  EXPECT_EQ(hub->WGPub, server::LoadOrGenWGKeyFile(rt->p.Dir, "wg.key")->PubBase64());
  auto ifaces = store.ListInterfaces("hub1");
  ASSERT_TRUE(ifaces);
  ASSERT_EQ(ifaces->size(), 2u);
  EXPECT_EQ((*ifaces)[0].Iface, "tarnvelle0");
  EXPECT_EQ((*ifaces)[0].Mode, "obfuscated");
  EXPECT_EQ((*ifaces)[0].ListenPort, 51831);
  EXPECT_NE((*ifaces)[0].Obfuscation, "");
  EXPECT_EQ((*ifaces)[1].Iface, "tarnvelle1");
  EXPECT_EQ((*ifaces)[1].ListenPort, 51830);
  EXPECT_EQ(*pki::ReadFile(rt->p.Dir + "/iface"), "tarnvelle0");
  EXPECT_EQ(*store.MetaGet("cluster.name"), "alpha");
  auto admin = pki::ReadFile(rt->p.Dir + "/admin.cert");
  ASSERT_TRUE(admin);
  EXPECT_EQ(*store.MetaGet("admin.pin"), api::PinHexFromPEM(*admin));
  EXPECT_EQ(rt->Kind(), "userspace");
  EXPECT_TRUE(server::SubnetConflicts("10.61.0.0/25", ""));
  const std::string control = fmt::format("{}/tcp", addr_.substr(addr_.rfind(':') + 1));
  EXPECT_EQ(fw_->Open(), (std::vector<std::string>{
                             control, "51830/udp", "51831/udp", "53/udp@tarnvelle0",
                             "53/udp@tarnvelle1", "51999/udp@tarnvelle0", "51999/udp@tarnvelle1"}));

  // A spoke enrols over TLS with an invite and fetches its configuration.
  Spoke sp((dir_ / "spoke").string());
  auto en = sp.Enroll(Invite(store, "alpha", "sp1"));
  ASSERT_TRUE(en) << en.error().text();
  EXPECT_EQ(en->node_id(), "sp1");
  auto cfg = sp.Fetch();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->node_id(), "sp1");
  ASSERT_EQ(cfg->delta().add_size(), 1);
  EXPECT_EQ(cfg->delta().add(0).name(), "hub1");
  EXPECT_EQ(cfg->obfuscation(), (*ifaces)[0].Obfuscation);
  // The zone comes in the reply's shared segment, sent beside the node's own fields.
  EXPECT_NE(cfg->dns_zone().find("\nsp1 IN A "), std::string::npos) << cfg->dns_zone();

  // With no chain in the cluster the chain task sleeps; a declaration wakes it at once, long
  // before it would look again by itself.
  std::this_thread::sleep_for(100ms);
  db::Node exit;
  exit.Name = "x1";
  exit.Role = "hub";
  exit.Enabled = true;
  exit.ExitNode = true;
  ASSERT_TRUE(store.PutNode(exit));
  ASSERT_TRUE(rt->srv->admin().AdminPeerSetChain("sp1", "hub1::x1"));
  for (int i = 0; i < 300 && store.GetNode("sp1")->ChainPath.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(store.GetNode("sp1")->ChainPath, "") << "the declaration was not reconciled";

  // The periodic tasks run, and the stop ends every one of them within its limit.
  for (int i = 0; i < 200 && ticks_ < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ticks_.load(), 3);
  EXPECT_FALSE(WaitTimeout(rt->wg, 1ms));
  const auto before = std::chrono::steady_clock::now();
  rt->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, rt->deps.periods.stopWait);
  EXPECT_TRUE(WaitTimeout(rt->wg, 1s));
  const int after = ticks_;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks_.load(), after);
  EXPECT_FALSE(store.MetaGet("cluster.name"));  // closed
  rt->Stop();                                   // a second stop finds everything closed

  rt->RemoveFirewall();
  EXPECT_TRUE(fw_->Open().empty());
  EXPECT_TRUE(rt->FwKeys().empty());
}

TEST_F(Profiles, TwoClustersRunSideBySideOnOneFront) {
  auto a = Start("alpha", Opts(), Deps());
  auto o = Opts();
  o.subnet = "10.62.0.0/24";
  auto b = Start("beta", o, Deps());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->iface, "tarnvelle2");
  EXPECT_EQ(b->obfsPort, 51833);
  EXPECT_EQ(front_->Names(), (std::vector<std::string>{"alpha", "beta"}));

  Spoke sa((dir_ / "sa").string()), sb((dir_ / "sb").string());
  ASSERT_TRUE(sa.Enroll(Invite(*a->dbp, "alpha", "sa")));
  ASSERT_TRUE(sb.Enroll(Invite(*b->dbp, "beta", "sb")));
  auto fa = sa.Fetch();
  auto fb = sb.Fetch();
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->address().rfind("10.61.0.", 0), 0u) << fa->address();
  EXPECT_EQ(fb->address().rfind("10.62.0.", 0), 0u) << fb->address();
  EXPECT_FALSE(a->dbp->GetNode("sb"));
  EXPECT_FALSE(b->dbp->GetNode("sa"));
}

// A profile whose stored cluster name is not its directory's is registered under the stored one
// and leaves the front under that name too, after its stop closed the store.
TEST_F(Profiles, FrontEntryGoesUnderTheNameItWasRegisteredWith) {
  auto p = server::Create(dir_.string(), "alpha");
  ASSERT_TRUE(p) << p.error().text();
  auto rt = ServeProfile(base::Context::Background(), *p, id_, Opts(), Deps());
  ASSERT_TRUE(rt) << rt.error().text();
  running_.push_back(*rt);
  ASSERT_TRUE((*rt)->dbp->MetaSet("cluster.name", "renamed"));
  (*rt)->AddToFront(*front_);
  EXPECT_EQ(front_->Names(), (std::vector<std::string>{"renamed"}));
  (*rt)->Stop();
  (*rt)->RemoveFromFront(*front_);
  EXPECT_EQ(front_->Names(), std::vector<std::string>{});
}

// A hub that gets no fetches still serves its cluster's zone: the generator takes the name a new
// profile stores at once, and one written later (a rename, or a name that came through Raft) at
// the start of the hub agent's next pass.
TEST_F(Profiles, TheZoneFollowsTheClusterNameWithoutAFetch) {
  auto rt = Start("alpha", Opts(), Deps());
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->g->DNSName(), "alpha.tarnvelle");
  EXPECT_TRUE(rt->g->Zone().starts_with("$ORIGIN alpha.tarnvelle.\n")) << rt->g->Zone();
  ASSERT_TRUE(rt->dbp->MetaSet("cluster.name", "renamed"));
  rt->srv->ApplyClusterTopo();  // where each hub-agent pass begins
  EXPECT_EQ(rt->g->DNSName(), "renamed.tarnvelle");
}

TEST_F(Profiles, RestartFromItsDirectoryKeepsIdentityAndStore) {
  auto first = Start("alpha", Opts(), Deps());
  ASSERT_TRUE(first);
  Spoke sp((dir_ / "spoke").string());
  ASSERT_TRUE(sp.Enroll(Invite(*first->dbp, "alpha", "sp1")));
  const auto hub = *first->dbp->GetNode("hub1");
  const std::string pin = *first->dbp->MetaGet("admin.pin");
  first->Stop();
  first->RemoveFirewall();
  front_->RemoveProfile("alpha");

  // Found again at start-up: no role option.
  auto found = server::Discover(dir_.string());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  auto again = ServeProfile(base::Context::Background(), (*found)[0], id_, Opts(""), Deps());
  ASSERT_TRUE(again) << again.error().text();
  running_.push_back(*again);
  front_->AddProfile((*again)->srv);
  auto now = (*again)->dbp->GetNode("hub1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->WGPub, hub.WGPub);
  EXPECT_EQ(now->WGAddr, hub.WGAddr);
  EXPECT_EQ(now->IdentityPub, hub.IdentityPub);
  EXPECT_EQ(*(*again)->dbp->MetaGet("admin.pin"), pin);
  EXPECT_EQ((*again)->iface, "tarnvelle0");
  auto cfg = sp.Fetch();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->node_id(), "sp1");
}

// A task that ignores the stop keeps the store it holds: the stop goes on after its limit and
// the task can still finish its write.
TEST_F(Profiles, StopAfterItsLimitLeavesTheStoreToATaskStillRunning) {
  struct SlowAgent : HubAgentState {
    std::shared_future<void> stopped;
    std::atomic<bool>* wrote;
    SlowAgent(std::shared_future<void> s, std::atomic<bool>* w) : stopped(std::move(s)), wrote(w) {}
    void Start(ServeRuntime& rt, const std::string&) override {
      rt.Go([store = rt.dbp, s = stopped, w = wrote] {
        s.wait();  // held until the stop has returned: the stop cannot have waited for it
        *w = static_cast<bool>(store->MetaSet("late", "1"));
      });
    }
    void CloseAll() override {}
  };
  std::promise<void> stopped;
  std::atomic<bool> wrote{false};
  auto d = Deps();
  d.periods.stopWait = 100ms;
  d.newHubAgent = [&] { return std::make_shared<SlowAgent>(stopped.get_future().share(), &wrote); };
  auto rt = Start("alpha", Opts(), d);
  ASSERT_TRUE(rt);
  rt->Stop();
  stopped.set_value();
  EXPECT_TRUE(WaitTimeout(rt->wg, 5s));
  EXPECT_TRUE(wrote.load());
}

// The hub state's tasks use the state itself; one that outlives the stop's limit still finds it
// after the record is gone.
TEST_F(Profiles, StopAfterItsLimitKeepsTheHubStateToATaskStillRunning) {
  struct LateAgent : HubAgentState {
    std::shared_future<void> dropped;
    std::promise<std::string>* seen = nullptr;
    std::string name = "late";
    void Start(ServeRuntime& rt, const std::string&) override {
      rt.Go([this] {
        dropped.wait();
        seen->set_value(name);
      });
    }
    void CloseAll() override {}
  };
  std::promise<void> drop;
  std::promise<std::string> seen;
  auto d = Deps();
  d.periods.stopWait = 1ms;
  d.newHubAgent = [&] {
    auto a = std::make_shared<LateAgent>();
    a->dropped = drop.get_future().share();
    a->seen = &seen;
    return a;
  };
  auto p = server::Create(dir_.string(), "alpha");
  ASSERT_TRUE(p);
  auto started = ServeProfile(base::Context::Background(), *p, id_, Opts(), d);
  ASSERT_TRUE(started) << started.error().text();
  std::shared_ptr<ServeRuntime> rt = std::move(*started);
  const auto wg = rt->wg;
  rt->Stop();
  const std::weak_ptr<ServeRuntime> record = rt;
  rt.reset();
  ASSERT_TRUE(record.expired());
  drop.set_value();
  EXPECT_EQ(seen.get_future().get(), "late");
  wg->Wait();
}

// A join's observer-to-hub upgrade that comes only after the stop starts nothing the stop would
// have closed.
TEST_F(Profiles, AHubAgentStartAfterTheStopStartsNothing) {
  struct CountingAgent : HubAgentState {
    std::atomic<int>* starts;
    explicit CountingAgent(std::atomic<int>* s) : starts(s) {}
    void Start(ServeRuntime&, const std::string&) override { ++*starts; }
    void CloseAll() override {}
  };
  std::atomic<int> starts{0};
  auto d = Deps();
  d.newHubAgent = [&] { return std::make_shared<CountingAgent>(&starts); };
  auto rt = Start("alpha", Opts("observer"), d);
  ASSERT_TRUE(rt);
  ASSERT_EQ(starts.load(), 0);
  rt->Stop();
  StartHubAgent(*rt, "userspace");
  EXPECT_EQ(starts.load(), 0);
}

// A start at run time whose administrator identity cannot be written fails alone; the caller
// decides what that means for the daemon.
TEST_F(Profiles, AnAdministratorIdentityThatCannotBeWrittenFailsTheStart) {
  auto p = server::Create(dir_.string(), "alpha");
  ASSERT_TRUE(p);
  fs::create_directories(fs::path(p->Dir) / "admin.cert");
  auto rt = ServeProfile(base::Context::Background(), *p, id_, Opts(), Deps());
  ASSERT_FALSE(rt);
  EXPECT_TRUE(rt.error().text().starts_with("admin identity: ")) << rt.error().text();
}

TEST_F(Profiles, AFailedStartReleasesWhatItOpened) {
  auto o = Opts();
  o.subnet = "10.63.0.0/31";  // no host address for the hub
  auto p = server::Create(dir_.string(), "alpha");
  ASSERT_TRUE(p);
  auto rt = ServeProfile(base::Context::Background(), *p, id_, o, Deps());
  ASSERT_FALSE(rt);
  EXPECT_TRUE(rt.error().text().starts_with("ipnet: подсеть")) << rt.error().text();
  EXPECT_TRUE(fw_->Open().empty());
  EXPECT_FALSE(server::SubnetConflicts("10.63.0.0/24", ""));
}

// The Raft member is made after the tasks started and the ports were opened; when it cannot be
// made, the start ends them and releases the openings again.
TEST_F(Profiles, AStartWhoseRaftLogCannotOpenReleasesItsTasksAndOpenings) {
  auto p = server::Create(dir_.string(), "alpha");
  ASSERT_TRUE(p);
  fs::create_directories(fs::path(p->Dir) / "raft.db");
  auto o = Opts();
  o.raftListen = addr_;
  auto rt = ServeProfile(base::Context::Background(), *p, id_, o, Deps());
  ASSERT_FALSE(rt);
  EXPECT_TRUE(rt.error().text().starts_with("raft log store: raft.db:")) << rt.error().text();
  EXPECT_TRUE(fw_->Open().empty());
  EXPECT_FALSE(server::SubnetConflicts("10.61.0.0/24", ""));
  const int ticks = ticks_;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks_.load(), ticks);  // the 5 s task ended with the start
}

// The hub agent's passes write replicated records: a clustered hub starts it only once its Raft
// member is attached, so that those writes go through the log and not straight into its store.
TEST_F(Profiles, AClusteredHubStartsItsAgentOnceItsRaftMemberIsAttached) {
  struct AttachedAtStart : HubAgentState {
    std::atomic<int>* starts;
    std::atomic<bool>* attached;
    void Start(ServeRuntime& rt, const std::string&) override {
      *attached = rt.srv->raft() != nullptr;
      ++*starts;
    }
    void CloseAll() override {}
  };
  std::atomic<int> starts{0};
  std::atomic<bool> attached{false};
  auto d = Deps();
  d.newHubAgent = [&] {
    auto a = std::make_shared<AttachedAtStart>();
    a->starts = &starts;
    a->attached = &attached;
    return a;
  };
  auto o = Opts();
  o.raftListen = addr_;
  auto rt = Start("alpha", o, d);
  ASSERT_TRUE(rt);
  ASSERT_EQ(starts.load(), 1);
  EXPECT_TRUE(attached.load());
}

TEST_F(Profiles, AnAlternativePortIsOpenedRedirectedAndReleased) {
  ::setenv("TARNVELLE_HUB_ALT_PORT", "40001", 1);
  auto rt = Start("alpha", Opts(), Deps());
  ::unsetenv("TARNVELLE_HUB_ALT_PORT");
  ASSERT_TRUE(rt);
  EXPECT_EQ(fw_->Open().back(), "40001/udp");
  EXPECT_EQ(fw_->redirect, std::make_pair(40001, 51831));
  EXPECT_EQ(rt->AltPort(), 40001);
  rt->Stop();
  rt->RemoveFirewall();
  EXPECT_EQ(rt->AltPort(), 0);
  EXPECT_EQ(fw_->redirect, std::make_pair(0, 0));
  EXPECT_TRUE(fw_->Open().empty());
}

TEST_F(Profiles, ObserverRefusesDataPlaneHooksAndKeepsItsStatusFresh) {
  auto d = Deps();
  auto rt = Start("alpha", Opts("observer"), d);
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->Kind(), "control-plane");
  auto hub = rt->Hub();
  EXPECT_EQ(hub.Role, "observer");
  EXPECT_EQ(hub.Iface, "");
  EXPECT_FALSE(hub.WGPub.empty());  // a joining observer keeps a key for its later hub role
  auto ping = rt->hooks.Ping("alpha", "x", 1, 1s);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text(), "ping: на observer нет data-plane");
  auto st = rt->hooks.Speedtest("alpha", "x", api::LocalJson::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "speedtest: на observer нет data-plane");
  EXPECT_FALSE(rt->hooks.ClusterJoin);  // no Raft
  // A joining observer opens the data ports too.
  EXPECT_EQ(fw_->Open().size(), 7u);
  for (int i = 0; i < 200 && !rt->dbp->GetStatus("node:hub1"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(rt->dbp->GetStatus("node:hub1"));

  // Restarted without a role it opens only the control port and gives its pair back.
  rt->Stop();
  rt->RemoveFirewall();
  front_->RemoveProfile("alpha");
  auto p = server::Create(dir_.string(), "alpha");
  ASSERT_TRUE(p);
  auto again = ServeProfile(base::Context::Background(), *p, id_, Opts(""), Deps());
  ASSERT_TRUE(again) << again.error().text();
  running_.push_back(*again);
  EXPECT_EQ(fw_->Open().size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(p->Dir) / "iface"));
}

// A join that admits the observer as a hub hands the node's own status row to the hub agent,
// which writes it in full on every pass: the observer's beat, whose row is empty, ends there.
// The hub's ping and speed test find a node's address in the node list: a list that cannot be
// read is reported as such, not as a node that is not there.
TEST_F(Profiles, HubToolsReportANodeListThatCannotBeRead) {
  auto d = Deps();
  d.tools = NewHubTools();
  auto rt = Start("alpha", Opts(), d);
  ASSERT_TRUE(rt);
  sqlite3* raw = nullptr;
  const std::string file = server::ProfileDir(dir_.string(), "alpha") + "/state.db";
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
  sqlite3_busy_timeout(raw, 5000);
  auto exec = [&](const char* sql) { return sqlite3_exec(raw, sql, nullptr, nullptr, nullptr); };
  ASSERT_EQ(exec("ALTER TABLE nodes RENAME TO nodes_away"), SQLITE_OK);
  auto ping = rt->hooks.Ping("alpha", "hub1", 1, 1s);
  auto speed = rt->hooks.Speedtest("alpha", "hub1", api::LocalJson::object());
  ASSERT_EQ(exec("ALTER TABLE nodes_away RENAME TO nodes"), SQLITE_OK);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().text().starts_with("ping: db: ")) << ping.error().text();
  EXPECT_NE(ping.error().text().find("no such table: nodes"), std::string::npos);
  ASSERT_FALSE(speed);
  EXPECT_TRUE(speed.error().text().starts_with("speedtest: db: ")) << speed.error().text();
}

TEST_F(Profiles, AJoinThatMakesTheObserverAHubEndsTheObserverBeat) {
  auto hub = Start("alpha", Opts(), Deps());
  ASSERT_TRUE(hub);
  // The joining node's profile lives in a directory of its own, as on another host; it keeps the
  // cluster's name, so that the cluster's subnet is its own.
  auto p = server::Create((dir_ / "joiner").string(), "alpha");
  ASSERT_TRUE(p);
  auto o = Opts("observer");
  o.hubName = "hub2";
  auto obs = ServeProfile(base::Context::Background(), *p, id_, o, Deps());
  ASSERT_TRUE(obs) << obs.error().text();
  running_.push_back(*obs);
  auto& rt = **obs;

  auto tok = api::ParseToken(Invite(*hub->dbp, "alpha", "hub2", "cluster", "hub"));
  ASSERT_TRUE(tok);
  auto joined = ClusterJoinHook(rt, base::Context::Background().WithTimeout(10s), *tok);
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_EQ(rt.Kind(), "userspace");
  // A beat under way at the upgrade may still write once; the agent's next pass writes after it.
  std::this_thread::sleep_for(40ms);
  db::Status agents;
  agents.Peer = "node:hub2";
  agents.Dataplane = "userspace";
  ASSERT_TRUE(rt.dbp->PutStatus(agents));
  // Ten beats of the observer heartbeat.
  std::this_thread::sleep_for(200ms);
  auto row = rt.dbp->GetStatus("node:hub2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Dataplane, "userspace");
}

// A stored pin of another hub (an earlier membership) is dropped for a join, which then learns
// the invite's hub; a join that still fails puts the earlier pin back.
TEST_F(Profiles, ClusterJoinCallResetsAStalePinAndRestoresItWhenTheJoinFails) {
  auto rt = Start("alpha", Opts(), Deps());
  ASSERT_TRUE(rt);
  const std::string pinFile = (dir_ / "server.pin").string();
  const std::string stale(64, 'a');
  ASSERT_TRUE(pki::WriteFileAtomic(pinFile, stale));
  auto joiner = *pki::Generate("node");
  v1::ClusterJoinRequest req;
  req.set_name("obs1");
  auto ctx = base::Context::Background().WithTimeout(10s);

  api::Token unknown{"cluster", addr_, "alpha", "secret"};
  req.set_token(unknown.Secret);
  auto refused = ClusterJoinRPC(ctx, unknown, pinFile, joiner, req);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(api::IsSPKIMismatch(refused.error())) << refused.error().text();
  EXPECT_EQ(*pki::ReadFile(pinFile), stale);

  auto tok = api::ParseToken(Invite(*rt->dbp, "alpha", "obs1", "cluster", "observer"));
  ASSERT_TRUE(tok);
  req.set_token(tok->Secret);
  auto joined = ClusterJoinRPC(ctx, *tok, pinFile, joiner, req);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->member_id(), "obs1");
  EXPECT_EQ(*pki::ReadFile(pinFile), pki::PinHex(pki::SPKIFingerprintFromCert(id_->Cert)));
}

TEST_F(Profiles, SelfWatchRemovesAProfileOnlyAfterItsNodeWasSeenAsMember) {
  std::atomic<int> asked{0};
  auto d = Deps();
  d.ticks.selfRemovedByLeader = [&](const base::Context&, api::Server&) -> base::Result<bool> {
    ++asked;
    return false;
  };
  auto rt = Start("alpha", Opts("observer"), d);
  ASSERT_TRUE(rt);
  std::atomic<int> removed{0};
  rt->selfRemove = [&] { ++removed; };
  ASSERT_EQ(*rt->dbp->MetaGet("membership.accepted"), "");
  StartSelfWatch(*rt, 20ms);

  // Not a member yet: the watch goes on and removes nothing.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(removed.load(), 0);
  EXPECT_EQ(*rt->dbp->MetaGet("membership.accepted"), "");

  db::ClusterMember self{.Name = "hub1", .Roles = "observer", .Endpoint = "127.0.0.1:1"};
  ASSERT_TRUE(rt->dbp->PutClusterMember(self));
  for (int i = 0; i < 200 && asked < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*rt->dbp->MetaGet("membership.accepted"), "1");
  EXPECT_GE(asked.load(), 2);  // every sixth beat while the row is there
  EXPECT_EQ(removed.load(), 0);

  ASSERT_TRUE(rt->dbp->DeleteClusterMember("hub1"));
  for (int i = 0; i < 200 && removed == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(removed.load(), 1);  // once: the watch ends with it
}

// ---- The hub's own records ----

class HubRows : public Profiles {
 protected:
  void SetUp() override {
    Profiles::SetUp();
    store_ = std::shared_ptr<db::DB>(std::move(*db::DB::Open((dir_ / "state.db").string())));
  }
  base::Result<db::Node> Ensure(EnsureHubArgs a, std::string detected = "") {
    a.dir = dir_.string();
    return EnsureHub(*store_, *id_, a, TestHost(detected));
  }
  std::vector<std::pair<std::string, int64_t>> Ports() {
    std::vector<std::pair<std::string, int64_t>> out;
    auto rows = store_->ListInterfaces("hub1");
    for (const auto& r : *rows) out.push_back({r.Iface, r.ListenPort});
    return out;
  }
  std::shared_ptr<db::DB> store_;
};

TEST_F(HubRows, PortsFollowTheBaseAndRolesClearOrRefillTheRows) {
  auto first = Ensure({"", "hub1", "", 51831, "10.70.0.0/24", "", "tarnvelle0", 51830}, "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->PublicIP, "");  // nothing detected: the warning, and 127.0.0.1 advertised
  EXPECT_EQ(PublicEp(first->PublicIP, ":7000"), "127.0.0.1:7000");
  const auto params = (*store_->ListInterfaces("hub1"))[0].Obfuscation;

  ASSERT_TRUE(Ensure({"", "hub1", "", 51841, "10.70.0.0/24", "", "tarnvelle0", 51840}, "10.0.0.5"));
  EXPECT_EQ(Ports(), (std::vector<std::pair<std::string, int64_t>>{{"tarnvelle0", 51841},
                                                                   {"tarnvelle1", 51840}}));
  EXPECT_EQ((*store_->ListInterfaces("hub1"))[0].Obfuscation, params);
  EXPECT_EQ(store_->GetNode("hub1")->PublicIP, "10.0.0.5");  // detected once it was empty

  auto obs = Ensure({"", "hub1", "", 51841, "10.70.0.0/24", "observer", "tarnvelle0", 51840});
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->Iface + obs->WGPub + obs->WGAddr, "");

  // An observer's row made a hub again (a left observer's directory reused by an init) takes
  // the pair it was given and the key of "wg.key", as a new hub row does.
  ASSERT_TRUE(store_->DeleteNode("hub1"));
  db::Node bare{.Name = "hub1", .Role = "observer", .Enabled = true};
  ASSERT_TRUE(store_->AddNode(bare));
  auto back = Ensure({"", "hub1", "", 51835, "10.70.0.0/24", "hub", "tarnvelle4", 51834});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->WGAddr, "10.70.0.1");
  const std::string key = server::LoadOrGenWGKeyFile(dir_.string(), "wg.key")->PubBase64();
  auto stored = store_->GetNode("hub1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Iface, "tarnvelle4");
  EXPECT_EQ(stored->WGPub, key);
  EXPECT_EQ(back->WGPub, key);
  EXPECT_EQ(Ports(), (std::vector<std::pair<std::string, int64_t>>{{"tarnvelle4", 51835},
                                                                   {"tarnvelle5", 51834}}));
}

TEST_F(HubRows, ASubnetWithoutHostAddressesFailsAFreshHub) {
  auto r = Ensure({"", "hub1", "1.2.3.4", 51831, "10.70.0.0/31", "", "tarnvelle0", 51830});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("ipnet: подсеть")) << r.error().text();
}

TEST_F(HubRows, RaftPeerPinNeverTakesASharedPublicAddress) {
  auto add = [&](const std::string& name, const std::string& ip, char pin) {
    db::Node n{.Name = name, .Role = "hub", .PublicIP = ip, .Enabled = true};
    n.IdentityPub = db::Bytes(32, static_cast<uint8_t>(pin));
    ASSERT_TRUE(store_->AddNode(n));
  };
  add("a", "203.0.113.7", 1);
  add("b", "203.0.113.7", 2);  // behind the same NAT
  add("c", "203.0.113.9", 3);
  db::ClusterMember m{
      .Name = "b", .IdentityPub = db::Bytes(32, 2), .Roles = "hub", .Endpoint = "203.0.113.7:7001"};
  ASSERT_TRUE(store_->PutClusterMember(m));
  EXPECT_EQ(api::RaftPeerPin(*store_, "203.0.113.7:7001"), api::HexLower(std::string(32, '\2')));
  EXPECT_EQ(api::RaftPeerPin(*store_, "203.0.113.7:7000"), "");  // two nodes share the address
  EXPECT_EQ(api::RaftPeerPin(*store_, "203.0.113.9:7000"), api::HexLower(std::string(32, '\3')));
  EXPECT_EQ(api::RaftPeerPin(*store_, "203.0.113.9"), "");
}

// ---- Helpers of the start ----

TEST(RaftAddresses, PublicEpAndRaftHost) {
  struct Case {
    std::string publicIP, listen, ep;
  };
  for (const auto& c : std::vector<Case>{
           {"198.51.100.4", "0.0.0.0:7000", "198.51.100.4:7000"},
           {"198.51.100.4", "[::]:7000", "198.51.100.4:7000"},
           {"", "0.0.0.0:7000", "127.0.0.1:7000"},
           {"198.51.100.4", "7000", "198.51.100.4"},
           {"198.51.100.4", "[::1]", "198.51.100.4"},  // no port
           {"198.51.100.4", "fd00::1", "198.51.100.4"},
           {"198.51.100.4", "0.0.0.0:", "198.51.100.4"},
           {"fd00::1", "0.0.0.0:7000", "[fd00::1]:7000"},
       }) {
    EXPECT_EQ(PublicEp(c.publicIP, c.listen), c.ep) << c.publicIP << " " << c.listen;
  }
  EXPECT_EQ(RaftHost(PublicEp("fd00::1", "0.0.0.0:7000")), "fd00::1");
  for (const auto& [endpoint, host] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"host", "host"},
           {"[::1]:7000", "::1"},
           {"10.0.0.1:7000", "10.0.0.1"},
           {"fd00::1", "fd00::1"},  // no port
           {"[fd00::1]", "[fd00::1]"},
       }) {
    EXPECT_EQ(RaftHost(endpoint), host) << endpoint;
  }
}

TEST(WaitTimeoutOf, AnEmptyGroupIsDoneAtOnce) {
  auto wg = std::make_shared<base::WaitGroup>();
  EXPECT_TRUE(WaitTimeout(wg, 0ms));
  EXPECT_TRUE(WaitTimeout(wg, -5ms));
  EXPECT_TRUE(WaitTimeout(wg, 1s));
  wg->Add();
  EXPECT_FALSE(WaitTimeout(wg, 20ms));
  wg->Done();
}

}  // namespace
}  // namespace tarnvelle::daemon
