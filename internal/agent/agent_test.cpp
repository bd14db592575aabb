// The spoke side of the node agent on a real temporary data directory: the registry, the scan,
// removal, the profile directory's files, and joins that fail against a hub on 127.0.0.1. Host
// commands go to a recording runner; no test touches the host's network.
#include "agent/agent.h"

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent_fixture_test.h"
#include "agent/join.h"
#include "agent/profile.h"
#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "api/invite.h"
#include "api/node_fixture_test.h"
#include "api/tls.h"
#include "base/testing.h"
#include "config/testing.h"
#include "dataplane/datapath_testing.h"
#include "dataplane/host_testing.h"
#include "pki/files.h"
#include "server/hostfiles.h"
#include "server/profile.h"
#include "server/subnets.h"

namespace tarnvelle::agent {
namespace {

using namespace fixture;

TEST_F(Agent, RegistryListsNamesInOrderAndPokesWakeEveryLoop) {
  EXPECT_TRUE(SpokeClusterNames().empty());
  auto b = Start("beta");
  auto a = Start("alpha");
  EXPECT_EQ(SpokeClusterNames(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(SpokeProfilesSnap().size(), 2u);
  EXPECT_EQ(FindSpokeProfile("alpha"), a);
  EXPECT_EQ(FindSpokeProfile("gamma"), nullptr);
  EXPECT_TRUE(handler_->HasCluster("alpha") && handler_->HasCluster("beta"));
  EXPECT_EQ(Count("cluster.up alpha"), 1u);
}

TEST_F(Agent, ShutdownRunsOnceAndTakesTheProfileAway) {
  auto p = Start("lab");
  {
    std::lock_guard lock(ProfilesMu);
    p->dnsZone = "lab.tarnvelle";
    p->routes.HostRoutes = {"198.51.100.7"};
  }
  std::thread other([&] { shutdown(*p, handler_.get()); });
  shutdown(*p, handler_.get());
  other.join();
  wg_.Wait();  // the loop ended with the profile's context

  EXPECT_EQ(Count("cluster.down lab"), 1u);
  EXPECT_EQ(Count("nat tarnvelle9"), 1u);
  EXPECT_EQ(Count("dns tarnvelle9 lab.tarnvelle"), 1u);
  EXPECT_FALSE(fs::exists(cluster("lab")));
  EXPECT_FALSE(handler_->HasCluster("lab"));
  EXPECT_TRUE(SpokeClusterNames().empty());
  EXPECT_TRUE(p->ctx.Done());
  EXPECT_TRUE(p->routes.HostRoutes.empty());
  bool route_deleted = false;
  for (const auto& l : runner_.Lines())
    route_deleted |= l.find("198.51.100.7") != std::string::npos;
  EXPECT_TRUE(route_deleted);
}

TEST_F(Agent, LoopRemovesAProfileMarkedRemovedAndShutdownNetKeepsTheOthers) {
  auto keep = Start("keep");
  auto gone = Start("gone");
  {
    std::lock_guard state(gone->stateMu);
    std::lock_guard lock(ProfilesMu);
    gone->removed = true;
  }
  gone->poke.Send();
  // The event is the removal's last step: once it is out, the rest is done.
  ASSERT_TRUE(Eventually([&] { return Count("cluster.down gone") == 1u; }, 10s));
  EXPECT_FALSE(FindSpokeProfile("gone"));
  EXPECT_FALSE(fs::exists(cluster("gone")));

  ShutdownSpokeNet();
  EXPECT_EQ(SpokeClusterNames(), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::exists(cluster("keep") / "iface"));
  EXPECT_EQ(Count("nat tarnvelle9"), 2u);  // gone's removal and keep's teardown
}

TEST_F(Agent, APassWithoutAControlPlaneStillRefreshesTheHubCachesAndTheReport) {
  // No control-plane candidate at all: every pass stops before the sync.
  SpokeDir("lab");
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = "lab";
  p->dataDir = data();
  p->dir = cluster("lab").string();
  p->iface = "tarnvelle9";
  p->dp = std::make_shared<dataplane::testing::StubDatapath>();
  auto spec = std::make_shared<dataplane::InterfaceSpec>();
  dataplane::PeerSpec hub;
  hub.Name = "hub1";
  hub.PublicKey = "hub1-key";
  hub.AllowedIPs = {"10.99.0.0/24"};
  spec->Peers = {hub};
  p->lastSpec = spec;
  startSpokeProfile(p, root_, wg_, handler_, 10s);
  EXPECT_TRUE(Eventually([&] { return hubAliveSnapshot(*p)->contains("hub1"); }, 5s));
  // A pass that stops early still publishes the loop's members of the report.
  EXPECT_TRUE(Eventually(
      [&] {
        auto d = DiagHook("lab", "diag", Json::object());
        return d && d->contains("dp_epoch") && d->contains("cluster_config");
      },
      5s));
  std::lock_guard lock(ProfilesMu);
  EXPECT_TRUE(p->lastAddr.empty()) << "the passes stopped before the sync";
}

TEST_F(Agent, ScanLoadsSpokeDirectoriesOnlyAndRetriesTheOthers) {
  Write(cluster("server") / "state.db", "");
  SpokeDir("both", "tarnvelle4");
  Write(cluster("both") / "state.db", "");
  Write(cluster("late") / "server.addr", "10.0.0.1:9443");
  Write(cluster("late") / "node.name", "n-late");
  Write(cluster("broken") / "server.addr", "10.0.0.1:9443");
  Write(cluster("broken") / "iface", "tarnvelle6");
  SpokeDir("bad name");
  fs::create_directory_symlink(cluster("both"), cluster("link"));
  Write(cluster("both") / "hubs.json",
        R"([{"name":"h1","role":"hub","controlep":"10.0.0.1:9443","pin":"ab"}])");
  Write(cluster("both") / "server.last", " 10.0.0.2:9443\n");

  wg_.Add();
  std::thread([this] {
    SpokeScanLoop(root_, wg_, data(), "userspace", 10s, handler_);
    wg_.Done();
  }).detach();
  ASSERT_TRUE(Eventually([&] { return handler_->HasCluster("both"); }, 10s));
  auto both = FindSpokeProfile("both");
  EXPECT_EQ(both->iface, "tarnvelle4");
  EXPECT_EQ(both->nodeName, "n-both");
  EXPECT_EQ(both->lastGoodAddr, "10.0.0.2:9443");
  ASSERT_EQ(both->knownHubs.size(), 1u);
  EXPECT_EQ(both->knownHubs[0].ControlEp, "10.0.0.1:9443");
  EXPECT_TRUE(both->knownHubs[0].Enabled);
  ASSERT_NE(both->dp, nullptr);
  EXPECT_EQ(both->dp->Name(), "userspace");
  EXPECT_EQ(*both->params(), SupParams{});

  // The late one once its "iface" is there; the broken one once it can be read.
  Write(cluster("late") / "iface", "");
  Write(cluster("broken") / "node.name", "n-broken");
  ASSERT_TRUE(Eventually([&] { return SpokeClusterNames().size() == 3; }, 10s));
  EXPECT_EQ(SpokeClusterNames(), (std::vector<std::string>{"both", "broken", "late"}));
  EXPECT_EQ(FindSpokeProfile("late")->iface, "tarnvelle0");  // an empty "iface"
}

// A cluster left and joined again while the scan is busy elsewhere is loaded again: the directory
// the scan then finds is the new join's, although it never saw the name missing.
TEST_F(Agent, ScanLoadsAClusterJoinedAgainBeforeItLookedAgain) {
  const std::string hub = "127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort());
  auto joined = [&](const std::string& name, const std::string& iface) {
    Write(cluster(name) / "server.addr", hub);
    Write(cluster(name) / "node.name", "n-" + name);
    Write(cluster(name) / "iface", iface);
  };
  // The scan is held while it starts "zeta", so it looks at nothing else meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  SetPublisher([&](const std::string& event, const Json& data) {
    Note(event + " " + data.value("cluster", ""));
    if (event != "cluster.up" || data.value("cluster", "") != "zeta") return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };

  joined("lab", "tarnvelle4");
  wg_.Add();
  std::thread([this] {
    SpokeScanLoop(root_, wg_, data(), "userspace", 10s, handler_);
    wg_.Done();
  }).detach();
  ProfilePtr left;
  ASSERT_TRUE(Eventually([&] { return (left = FindSpokeProfile("lab")) != nullptr; }, 10s));
  joined("zeta", "tarnvelle6");
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return held; })) released = true;
  }
  shutdown(*left, handler_.get());
  EXPECT_TRUE(awaitSpokeLoop(*left, 10s));
  EXPECT_FALSE(fs::exists(cluster("lab")));
  joined("lab", "tarnvelle8");
  release();

  EXPECT_TRUE(Eventually(
      [&] {
        auto again = FindSpokeProfile("lab");
        return again && again != left && again->iface == "tarnvelle8";
      },
      10s));
}

TEST_F(Agent, RemovingAProfileDirectoryFollowsNoLink) {
  const fs::path outside = tmp_.path() / "outside";
  Write(outside / "precious", "keep");
  SpokeDir("a");
  fs::create_directory_symlink(outside, cluster("a") / "link");
  fs::create_directory_symlink(outside, cluster("b"));
  SpokeDir("c");

  EXPECT_TRUE(removeProfileDir(data(), "a"));
  EXPECT_FALSE(fs::exists(cluster("a")));
  EXPECT_TRUE(removeProfileDir(data(), "b"));
  EXPECT_FALSE(fs::is_symlink(cluster("b")));
  EXPECT_EQ(config::testing::TempDir::Read((outside / "precious").string()), "keep");
  for (std::string bad : {"../outside", "..", ".", "", "c/iface"}) {
    EXPECT_FALSE(removeProfileDir(data(), bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(cluster("c") / "iface"));
  EXPECT_TRUE(removeProfileDir(data(), "never-made"));
}

TEST_F(Agent, KnownHubsCacheRoundTrip) {
  const std::string dir = cluster("x").string();
  fs::create_directories(dir);
  const std::vector<KnownHub> hubs = {{"h1", "hub", "10.0.0.1:9443", "10.0.0.1:51831", "aa", true},
                                      {"o1", "observer", "", "", "", false}};
  saveKnownHubs(dir, hubs, "h1");
  EXPECT_EQ(
      config::testing::TempDir::Read(dir + "/hubs.json"),
      R"([{"Name":"h1","Role":"hub","ControlEp":"10.0.0.1:9443","DataplaneEp":"10.0.0.1:51831","Pin":"aa","Enabled":true},)"
      R"({"Name":"o1","Role":"observer","ControlEp":"","DataplaneEp":"","Pin":"","Enabled":false}])");
  EXPECT_EQ(loadKnownHubs(dir), std::pair(hubs, std::string("h1")));
  // The same list again leaves the files as they are (a new file would have a new inode).
  struct stat before {
  }, after{};
  ASSERT_EQ(stat((dir + "/hubs.json").c_str(), &before), 0);
  saveKnownHubs(dir, hubs, "h1");
  ASSERT_EQ(stat((dir + "/hubs.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  saveKnownHubs(dir, {}, "other");    // an empty list leaves both files
  saveKnownHubs(dir, {hubs[1]}, "");  // an empty master keeps "hubs.master"
  EXPECT_EQ(loadKnownHubs(dir), std::pair(std::vector<KnownHub>{hubs[1]}, std::string("h1")));

  Write(dir + "/hubs.json", R"([{"NAME":"h2","enabled":false,"extra":1}])");
  EXPECT_EQ(loadKnownHubs(dir).first[0].Name, "h2");
  EXPECT_FALSE(loadKnownHubs(dir).first[0].Enabled);
  for (const char* bad : {"{}", "[1]", R"([{"Name":5}])", "not json"}) {
    Write(dir + "/hubs.json", bad);
    EXPECT_TRUE(loadKnownHubs(dir).first.empty()) << bad;
  }
}

TEST_F(Agent, ProfileSettingsFile) {
  const std::string dir = cluster("x").string();
  fs::create_directories(dir);
  auto s = loadProfileSettings(dir);
  EXPECT_TRUE(s.Enabled && s.Dns && s.Lan);
  Write(dir + "/profile.json", R"({"enabled":false,"dns":"no"})");
  s = loadProfileSettings(dir);
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(s.Dns && s.Lan);
  Write(dir + "/profile.json", R"({"lan":null})");
  EXPECT_FALSE(loadProfileSettings(dir).Lan);

  ASSERT_TRUE(saveProfileSettings(dir, {true, true, false}));
  EXPECT_EQ(config::testing::TempDir::Read(dir + "/profile.json"),
            R"({"enabled":true,"dns":true,"lan":false})");
  EXPECT_FALSE(fs::exists(dir + "/profile.json.tmp"));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/profile.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtoiSafe, LeadingInteger) {
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"", std::nullopt},
               {"abc", std::nullopt},
               {"-", std::nullopt},
               {"42", 42},
               {"42abc", 42},
               {"-7", -7},
               {"+5", 5},
               {"0", 0},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    auto got = atoiSafe(c.text);
    EXPECT_EQ(got ? std::optional<int64_t>(*got) : std::nullopt, c.want) << c.text;
  }
  EXPECT_EQ(atoiSafe("").error().text(), "empty");
}

TEST_F(Agent, LoadReadsTheEnvironmentsTunablesAndPort) {
  SpokeDir("t");
  const struct {
    const char* key;
    const char* value;
    int SupParams::*field;
    int want;
  } cases[] = {
      {"TARNVELLE_P2P_FALLBACK_S", "0", &SupParams::p2pFallbackS, 0},
      {"TARNVELLE_P2P_FALLBACK_S", "-4", &SupParams::p2pFallbackS, 0},
      {"TARNVELLE_P2P_FALLBACK_S", "x", &SupParams::p2pFallbackS, 30},
      {"TARNVELLE_P2P_PROBE_K", "0", &SupParams::p2pProbeK, 2},
      {"TARNVELLE_P2P_PROBE_K", "7", &SupParams::p2pProbeK, 7},
      {"TARNVELLE_BFD_LOSS", "5x", &SupParams::bfdLoss, 3},
  };
  for (const auto& c : cases) {
    ::setenv(c.key, c.value, 1);
    auto p = loadSpokeProfile(data(), "t", "userspace");
    ::unsetenv(c.key);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ((*p)->loadedParams.*c.field, c.want) << c.key << "=" << c.value;
  }
  const struct {
    const char* value;
    int want;
  } ports[] = {{"0", 0}, {"70000", 0}, {"abc", 0}, {"5000x", 5000}, {"51840", 51840}};
  for (const auto& c : ports) {
    ::setenv("TARNVELLE_P2P_PORT", c.value, 1);
    auto p = loadSpokeProfile(data(), "t", "userspace");
    ::unsetenv("TARNVELLE_P2P_PORT");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->p2pPort, c.want) << c.value;
  }
  ::setenv("TARNVELLE_BFD_ENABLED", "yes", 1);
  EXPECT_FALSE((*loadSpokeProfile(data(), "t", "userspace"))->loadedParams.bfdEnabled);
  ::setenv("TARNVELLE_BFD_ENABLED", "2", 1);
  EXPECT_TRUE((*loadSpokeProfile(data(), "t", "userspace"))->loadedParams.bfdEnabled);
  ::unsetenv("TARNVELLE_BFD_ENABLED");

  fs::remove(cluster("t") / "node.name");
  auto missing = loadSpokeProfile(data(), "t", "userspace");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("профиль t: node.name: "))
      << missing.error().text();
  EXPECT_FALSE(loadSpokeProfile(data(), "t", "nonsense"));
}

TEST_F(Agent, JoinThatCannotEnrolLeavesNothingBehind) {
  api::InitTLS();
  const JoinCtx jc{data(), "", 10s, "userspace"};
  const std::string addr = "127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort());
  auto unreachable = agentJoin(root_, jc, {"peer", addr, "lab", "secret"});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("enroll: ")) << unreachable.error().text();
  EXPECT_FALSE(fs::exists(cluster("lab")));
  // The interface it held is free again.
  auto next = server::ReserveSpokeIface(data());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name(), "tarnvelle0");

  auto bad = agentJoin(root_, jc, {"peer", addr, "../x", "secret"});
  EXPECT_EQ(bad.error().text(), "agentJoin: имя кластера \"../x\" недопустимо");
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));

  SpokeDir("here");
  auto here = agentJoin(root_, jc, {"peer", addr, "here", "secret"});
  EXPECT_EQ(here.error().text(), "agentJoin: кластер \"here\" уже подключён");
  EXPECT_EQ(config::testing::TempDir::Read((cluster("here") / "node.name").string()), "n-here");
}

// A real hub's Node service whose enrolments run a step of the test's own once the hub has
// bound the caller, before the answer goes back.
class EnrollThen final : public v1::Node::Service {
 public:
  EnrollThen(api::Server* srv, std::function<void()> then) : node_(srv), then_(std::move(then)) {}
  grpc::Status Enroll(grpc::ServerContext* c, const v1::EnrollRequest* q,
                      v1::EnrollResponse* r) override {
    auto st = node_.Enroll(c, q, r);
    if (st.ok()) then_();
    return st;
  }

 private:
  api::node_testing::NodeOnly node_;
  std::function<void()> then_;
};

// Once the hub holds this profile's keys, a profile file that cannot be written leaves the
// directory with them: without them the hub's record would belong to keys nobody has.
TEST_F(Agent, JoinWhoseFilesFailAfterEnrolmentKeepsTheKeysTheHubBound) {
  api::node_testing::Hub hub("hub1");
  const std::string dir = cluster("lab").string();
  // "node.name" cannot be replaced while a directory of that name stands there.
  EnrollThen service(&hub.server(), [&] { fs::create_directory(dir + "/node.name"); });
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", api::ServerCredentials(hub.id()), &port);
  b.RegisterService(&service);
  auto front = b.BuildAndStart();
  ASSERT_TRUE(front && port > 0);
  const JoinCtx jc{data(), "", 10s, "userspace"};
  auto joined = agentJoin(root_, jc,
                          {"peer", "127.0.0.1:" + std::to_string(port), "lab",
                           api::ParseToken(hub.Invite("sp1"))->Secret});
  front->Shutdown(std::chrono::system_clock::now());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().Contains("node.name")) << joined.error().text();

  for (const char* file : {"identity.cert", "identity.key", "wg.key", "server.pin", "server.addr"})
    EXPECT_TRUE(fs::is_regular_file(cluster("lab") / file)) << file;
  EXPECT_FALSE(fs::exists(cluster("lab") / "iface"));  // never loaded as a profile
  auto node = hub.store().GetNode("sp1");
  ASSERT_TRUE(node);
  auto pem = pki::ReadFile(dir + "/identity.cert");
  ASSERT_TRUE(pem);
  auto id = pki::Parse(*pem, dir + "/identity.key");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(node->IdentityPub, api::node_testing::ToBytes(pki::SPKIFingerprintFromCert(id->Cert)));
  auto wg = server::LoadOrGenWGKeyFile(dir, "wg.key");
  ASSERT_TRUE(wg);
  EXPECT_EQ(node->WGPub, wg->PubBase64());
}

// A join the spoke refuses after its enrolment, for a subnet that another cluster of this host
// holds, takes the record it made on the hub away again with the directory.
TEST_F(Agent, JoinRefusedForItsSubnetRemovesTheRecordItMade) {
  api::node_testing::Hub hub("hub1");
  server::AddServerSubnet("other", "10.9.0.0/24");  // the hub's own subnet
  const JoinCtx jc{data(), "", 10s, "userspace"};
  auto joined =
      agentJoin(root_, jc, {"peer", hub.addr(), "lab", api::ParseToken(hub.Invite("sp1"))->Secret});
  server::RemoveServerSubnet("other");
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().Contains("FR-AGENT-10")) << joined.error().text();
  EXPECT_FALSE(fs::exists(cluster("lab")));
  auto node = hub.store().GetNode("sp1");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->Removed);
}

TEST_F(Agent, LeaveOfAnUnloadedClusterRemovesOnlyASpokeDirectory) {
  auto h = NewAgentHandler(data(), "", 10s, "userspace");
  EXPECT_EQ(AgentHandlerRef(), h);
  SpokeDir("spoke");
  Write(cluster("server") / "state.db", "");
  for (const char* name : {"spoke", "server"}) {
    auto r = h->Handle(root_, {}, "cluster_leave", Json{{"name", name}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["hub_removed"], false) << name;
    EXPECT_FALSE((*r)["warning"].get<std::string>().empty()) << name;
  }
  EXPECT_FALSE(fs::exists(cluster("spoke")));
  EXPECT_TRUE(fs::exists(cluster("server") / "state.db"));
}

// A back end whose BFD read holds the profile loop mid-pass until released; on its way back the
// loop writes into the profile directory, as a pass that fetched hubs does.
class HeldDp : public dataplane::testing::StubDatapath {
 public:
  base::Result<std::map<std::string, dataplane::BFDPeerStats>> BFDStats(
      const base::Context& ctx) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    if (!wrote) {
      saveKnownHubs(dir, {{.Name = "h1", .Role = "hub", .ControlEp = "127.0.0.1:9443"}}, "h1");
      order.push_back("loop wrote");
      wrote = true;
    }
    return StubDatapath::BFDStats(ctx);
  }

  std::string dir;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool entered = false, released = false, wrote = false, left = false;
  std::vector<std::string> order;
};

TEST_F(Agent, LeaveRemovesTheDirectoryOnlyOnceTheLoopHasStopped) {
  auto h = NewAgentHandler(data(), "", 10s, "userspace");
  SpokeDir("lab");
  auto dp = std::make_shared<HeldDp>();
  dp->dir = cluster("lab").string();
  auto p = std::make_shared<SpokeProfile>();
  p->cluster = "lab";
  p->dataDir = data();
  p->dir = dp->dir;
  p->iface = "tarnvelle9";
  p->dp = dp;
  auto spec = std::make_shared<dataplane::InterfaceSpec>();
  spec->Peers = {{.Name = "hub1", .PublicKey = "hub1-key", .AllowedIPs = {"10.99.0.0/24"}}};
  p->lastSpec = spec;
  startSpokeProfile(p, root_, wg_, handler_, 10s);
  {
    std::unique_lock lock(dp->mu);
    ASSERT_TRUE(dp->cv.wait_for(lock, 10s, [&] { return dp->entered; }));
  }

  std::thread leave([&] {
    auto r = h->Handle(root_, {}, "cluster_leave", Json{{"name", "lab"}});
    EXPECT_TRUE(r) << r.error().text();
    std::lock_guard lock(dp->mu);
    dp->order.push_back("leave answered");
    dp->left = true;
    dp->cv.notify_all();
  });
  {
    // The leave is given its chance to answer while the loop is held; only the order of what
    // happened is judged.
    std::unique_lock lock(dp->mu);
    dp->cv.wait_for(lock, 2s, [&] { return dp->left; });
    dp->released = true;
    dp->cv.notify_all();
  }
  leave.join();

  std::lock_guard lock(dp->mu);
  EXPECT_EQ(dp->order, (std::vector<std::string>{"loop wrote", "leave answered"}));
  EXPECT_FALSE(fs::exists(cluster("lab")));  // a new join of the cluster may make it again
  EXPECT_FALSE(FindSpokeProfile("lab"));
  EXPECT_EQ(Count("cluster.down lab"), 1u);
}

}  // namespace
}  // namespace tarnvelle::agent
