// The configuration sync of a spoke profile against a hub that answers over real TLS on
// 127.0.0.1: the decisions an answer leads to (what is applied, what is refused, what is
// reported), with a recording data plane and route runner. Nothing touches the host's network.
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/host/host.h"
#include "agent/join.h"
#include "agent/profile.h"
#include "agent/spoke.h"
#include "api/tls.h"
#include "config/testing.h"
#include "dataplane/datapath_testing.h"
#include "dataplane/host_testing.h"
#include "dataplane/routes.h"
#include "pki/files.h"
#include "pki/identity.h"
#include "server/hostfiles.h"

namespace tarnvelle::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A hub's Node service with a scripted configuration: it answers the peers only when the
// caller's ETag differs, as a hub does, and keeps every status report.
class FakeHub : public v1::Node::Service {
 public:
  grpc::Status FetchConfig(grpc::ServerContext*, const v1::FetchRequest* req,
                           v1::FetchResponse* resp) override {
    std::lock_guard lock(mu);
    fetches.push_back(*req);
    *resp = answer;
    if (req->etag() == answer.etag()) resp->clear_delta();
    return grpc::Status::OK;
  }
  grpc::Status ReportStatus(grpc::ServerContext*, const v1::ReportStatusRequest* req,
                            v1::ReportStatusResponse*) override {
    std::lock_guard lock(mu);
    reports.push_back(*req);
    return grpc::Status::OK;
  }

  // Accepts each identity version once, after a round trip's pause, and keeps the accepted pin.
  grpc::Status RotateIdentity(grpc::ServerContext*, const v1::RotateIdentityRequest* req,
                              v1::RotateIdentityResponse*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu);
    if (req->identity_version() <= identityVersion) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "version");
    }
    identityVersion = req->identity_version();
    acceptedPin = req->new_identity_pub();
    return grpc::Status::OK;
  }

  std::mutex mu;  // guards the fields below
  uint32_t identityVersion = 1;
  std::string acceptedPin;
  v1::FetchResponse answer;
  std::vector<v1::FetchRequest> fetches;
  std::vector<v1::ReportStatusRequest> reports;
};

// A data plane that keeps what it was given.
class FakeDp : public dataplane::testing::StubDatapath {
 public:
  base::Status ApplyConfig(const base::Context&, dataplane::InterfaceSpec spec) override {
    if (fail) return base::Fail("fake: apply failed");
    if (onApply) onApply();
    std::lock_guard lock(mu);
    for (const auto& p : spec.Peers) nets[p.PublicKey] = p.AllowedIPs;
    applied.push_back(spec);
    return base::Ok();
  }
  base::Status SetPeerAllowed(const base::Context&, std::string_view pub,
                              std::vector<std::string> allowed) override {
    std::lock_guard lock(mu);
    nets[std::string(pub)] = std::move(allowed);
    return base::Ok();
  }
  base::Status EnsureInterface(const base::Context&) override {
    gone = false;
    return base::Ok();
  }
  std::string Name() const override { return name; }
  base::Result<dataplane::State> CurrentState(const base::Context&) override {
    std::lock_guard lock(mu);
    if (applied.empty() || gone) return base::Fail("fake: интерфейс не поднят");
    dataplane::State st;
    for (const auto& p : applied.back().Peers) st.Peers.push_back({.PublicKey = p.PublicKey});
    return st;
  }
  std::string IfaceName() const override { return "tarnvelle0"; }
  void RekeyAll() override { ++rekeys; }
  base::Result<std::map<std::string, dataplane::Handshake>> Handshakes(
      const base::Context&) override {
    std::lock_guard lock(mu);
    return handshakes;
  }

  std::string name = "fake";
  std::function<void()> onApply;  // runs inside each apply, before it takes effect
  std::mutex mu;                  // guards applied, nets and handshakes
  std::vector<dataplane::InterfaceSpec> applied;
  std::map<std::string, std::vector<std::string>> nets;    // what each peer carries now
  std::map<std::string, dataplane::Handshake> handshakes;  // under mu
  std::atomic<int> rekeys{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> gone{false};  // the interface was deleted; the next EnsureInterface makes it
};

v1::PeerSpec WirePeer(const std::string& name, const std::string& allowed, bool direct) {
  v1::PeerSpec p;
  p.set_name(name);
  p.set_pubkey("key-" + name);
  p.set_allowed_ips(allowed);
  p.set_endpoint(direct ? "198.51.100.12:51831" : "192.0.2.1:51831");
  p.set_keepalive(25);
  p.set_direct(direct);
  return p;
}

class Sync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api::InitTLS(); }

  void SetUp() override {
    hub_id_ = *pki::Generate("hub");
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", api::ServerCredentials(hub_id_), &port_);
    b.RegisterService(&hub_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);

    dataplane::SetRouteOps(&routes_);
    SetSpokeHostOps(
        {.exitNAT = [](const std::string&, bool) { return false; },
         .applySplitDNS =
             [this](const std::string& iface, const std::string& zone, const std::string& server) {
               dns_.push_back(iface + " " + zone + " " + server);
               return base::Ok();
             },
         .removeSplitDNS =
             [this](const std::string& iface, const std::string& zone) {
               dns_.push_back("remove " + iface + " " + zone);
               return base::Ok();
             },
         .mainRoutes = [this] { return host_routes_; }});

    p_ = std::make_shared<SpokeProfile>();
    p_->cluster = "lab";
    p_->dataDir = tmp_.path().string();
    p_->dir = (tmp_.path() / "clusters" / "lab").string();
    fs::create_directories(p_->dir);
    p_->iface = "tarnvelle0";
    p_->nodeName = "s1";
    p_->id = std::make_shared<const pki::Identity>(*pki::Generate("node"));
    p_->dp = dp_;
    p_->curParams = std::make_shared<const SupParams>();
    auto cl = api::DialPinned("127.0.0.1:" + std::to_string(port_),
                              pki::PinHex(pki::SPKIFingerprintFromCert(hub_id_.Cert)), *p_->id);
    ASSERT_TRUE(cl);
    p_->client = std::move(*cl);
    {
      std::lock_guard lock(ProfilesMu);
      agentProfiles["lab"] = p_;
    }
    hub_.answer = Answer("e1");
  }

  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now());
    {
      std::lock_guard lock(ProfilesMu);
      agentProfiles.clear();
    }
    SetSpokeHostOps({});
    dataplane::SetRouteOps(nullptr);
    poolResetForTesting();
  }

  // The answer of a hub whose configuration has ETag `etag`: the hub peer carrying the cluster
  // subnet and one other spoke for a direct path.
  static v1::FetchResponse Answer(const std::string& etag) {
    v1::FetchResponse r;
    r.set_etag(etag);
    r.set_iface("tarnvelle0");
    r.set_mode(v1::OBFUSCATED);
    r.set_listen_port(51840);
    r.set_wg_subnet("10.99.0.0/24");
    r.set_address("10.99.0.11");
    r.set_node_id("s1");
    r.set_internal_domain("lab.tv");
    r.set_dns_server("10.99.0.1");
    r.set_profile_enabled(true);
    r.set_profile_dns(true);
    r.set_profile_lan(true);
    r.set_dataplane_epoch(1);
    *r.mutable_delta()->add_add() = WirePeer("hub", "10.99.0.0/24", false);
    *r.mutable_delta()->add_add() = WirePeer("s2", "10.99.0.12/32", true);
    return r;
  }

  // One sync as the loop runs it: the ETag advances on success.
  SyncStatus Pass() {
    auto st = syncOnce(*p_, base::Context::Background().WithTimeout(5s), kp_, nullptr);
    if (st) p_->etag = p_->lastEtag;
    return st;
  }
  size_t Applies() {
    std::lock_guard lock(dp_->mu);
    return dp_->applied.size();
  }
  dataplane::InterfaceSpec LastApplied() {
    std::lock_guard lock(dp_->mu);
    return dp_->applied.back();
  }
  size_t Reports() {
    std::lock_guard lock(hub_.mu);
    return hub_.reports.size();
  }
  void SetAnswer(const v1::FetchResponse& r) {
    std::lock_guard lock(hub_.mu);
    hub_.answer = r;
  }
  std::vector<std::string> RouteLines() { return runner_.Lines(); }

  config::testing::TempDir tmp_;
  pki::Identity hub_id_;
  FakeHub hub_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<FakeDp> dp_ = std::make_shared<FakeDp>();
  dataplane::testing::RecordingRunner runner_;
  dataplane::LinuxRouteOps routes_{runner_};
  nlohmann::json host_routes_ = nlohmann::json::parse(
      R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0"},
          {"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link"},
          {"dst":"10.99.0.0/24","dev":"tarnvelle0","scope":"link"}])");
  std::vector<std::string> dns_;
  dataplane::WGKeypair kp_ = *dataplane::GenerateWGKeypair();
  ProfilePtr p_;
};

TEST_F(Sync, SameETagTwiceAppliesOnceAndReportsBoth) {
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Applies(), 1u);
  EXPECT_EQ(p_->lastEtag, "e1");
  std::lock_guard lock(hub_.mu);
  ASSERT_EQ(hub_.fetches.size(), 2u);
  EXPECT_EQ(hub_.fetches[0].etag(), "");
  EXPECT_EQ(hub_.fetches[1].etag(), "e1");
  ASSERT_EQ(hub_.reports.size(), 2u);
  // The second report: the node entry first, then the data plane's peers.
  const auto& r = hub_.reports[1];
  ASSERT_EQ(r.peers_size(), 3);
  EXPECT_EQ(r.peers(0).peer(), "node:s1");
  EXPECT_EQ(r.peers(1).peer(), "key-hub");
  EXPECT_EQ(r.peers(2).peer(), "key-s2");
  EXPECT_EQ(r.hub_active(), "");  // no hub was named master
  // Split DNS went to the profile's own interface, on every sync.
  EXPECT_EQ(dns_, (std::vector<std::string>{"tarnvelle0 lab.tv 10.99.0.1",
                                            "tarnvelle0 lab.tv 10.99.0.1"}));
}

TEST_F(Sync, TheDeviceIsAlwaysTheProfilesOwn) {
  auto a = Answer("e1");
  a.set_iface("eth0");
  SetAnswer(a);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(LastApplied().Name, "tarnvelle0");
  for (const auto& line : RouteLines()) EXPECT_EQ(line.find("eth0 up"), std::string::npos) << line;
}

// The mode reaches the data plane as its text form; a number a newer hub sends and this schema
// does not name keeps its digits rather than becoming empty.
TEST_F(Sync, TheModeReachesTheDataPlaneAsItsTextForm) {
  const std::pair<int, std::string> cases[] = {{v1::PLAIN, "PLAIN"}, {7, "7"}};
  int n = 0;
  for (const auto& [mode, text] : cases) {
    auto a = Answer("m" + std::to_string(++n));
    a.set_mode(static_cast<v1::ClientMode>(mode));
    SetAnswer(a);
    ASSERT_TRUE(Pass());
    EXPECT_EQ(LastApplied().Mode, text);
  }
}

TEST_F(Sync, ARefusedSubnetLeavesEverythingAsItWas) {
  ASSERT_TRUE(Pass());
  // Another cluster on this host holds 10.98.1.0/24.
  auto other = std::make_shared<SpokeProfile>();
  other->cluster = "ops";
  other->subnet = "10.98.1.0/24";
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles["ops"] = other;
  }
  const struct {
    const char* why;
    std::string subnet;
  } refused[] = {
      {"overlaps another cluster", "10.98.0.0/16"},
      {"covers the uplink's network", "192.168.0.0/16"},
      {"equals the uplink's network", "192.168.1.0/24"},
      {"a default route in another spelling", "10.99.0.0/0"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    const auto raw = p_->lastRawSpec;
    const size_t applies = Applies(), reports = Reports(), routes = RouteLines().size();
    auto a = Answer("e-" + c.subnet);
    a.set_wg_subnet(c.subnet);
    SetAnswer(a);
    auto st = Pass();
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().hard);
    EXPECT_EQ(st.error().err.text(),
              "FR-AGENT-10: подсеть " + c.subnet + " конфликтует с другим кластером");
    EXPECT_EQ(p_->subnet, "10.99.0.0/24");
    EXPECT_EQ(p_->lastRawSpec, raw);
    EXPECT_EQ(Applies(), applies);
    EXPECT_EQ(Reports(), reports);
    EXPECT_EQ(RouteLines().size(), routes);
    EXPECT_EQ(p_->lastEtag, "e1");
  }
  // An address outside the subnet would become the host's own: the gateway's, here.
  {
    const size_t applies = Applies(), reports = Reports();
    for (const char* address : {"192.168.1.1", "192.168.1.1/24"}) {
      auto a = Answer("e-addr");
      a.set_address(address);
      SetAnswer(a);
      auto st = Pass();
      ASSERT_FALSE(st);
      EXPECT_FALSE(st.error().hard);
      EXPECT_EQ(st.error().err.text(),
                std::string("адрес ") + address + " вне подсети кластера 10.99.0.0/24");
    }
    EXPECT_EQ(Applies(), applies);
    EXPECT_EQ(Reports(), reports);
    EXPECT_EQ(p_->lastEtag, "e1");
  }
  // A gateway inside the subnet, and a narrower subnet inside a wide LAN that replaces nothing.
  host_routes_ = nlohmann::json::parse(
      R"([{"dst":"default","gateway":"172.16.5.1","dev":"eth1"},
          {"dst":"10.0.0.0/8","dev":"eth2","scope":"link"}])");
  EXPECT_NE(hostSubnetConflict("172.16.0.0/16"), "");
  EXPECT_EQ(hostSubnetConflict("10.50.0.0/24"), "");
  // A multipath default route names its gateways among its next hops.
  host_routes_ = nlohmann::json::parse(
      R"([{"dst":"default","nexthops":[{"gateway":"192.168.1.1","dev":"eth0"},
                                       {"gateway":"192.168.7.1","dev":"eth1"}]},
          {"dst":"192.168.0.0/16","dev":"eth0","scope":"link"}])");
  EXPECT_EQ(hostSubnetConflict("192.168.7.0/28"), "в ней шлюз по умолчанию 192.168.7.1 (eth1)");
  EXPECT_EQ(hostSubnetConflict("192.168.9.0/28"), "");
}

// The cluster's subnet key may carry host bits, and the hub hands it out as it was written: the
// hub peer is still found, so an endpoint override reaches it.
TEST_F(Sync, ASubnetWithHostBitsStillFindsTheHubPeer) {
  auto a = Answer("e1");
  a.set_wg_subnet("10.99.0.1/24");
  a.mutable_delta()->mutable_add(0)->set_allowed_ips("10.99.0.1/24");
  SetAnswer(a);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(p_->subnet, "10.99.0.0/24");
  p_->hubEndpointOverride = "192.0.2.9:51831";
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), true));
  const auto* hub = hubPeerOf(*p_->lastSpec, p_->subnet);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->Name, "hub");
  EXPECT_EQ(LastApplied().Peers[0].Endpoint, "192.0.2.9:51831");
}

// An endpoint override is one of the master hub's endpoints: the same master keeps it, and a new
// master's hub peer keeps its own endpoint instead of being aimed at the old master.
TEST_F(Sync, TheEndpointOverrideStaysWithItsMasterHub) {
  auto answer = [](const std::string& etag, const std::string& master, const std::string& ep) {
    v1::FetchResponse r = Answer(etag);
    auto* h = r.add_hub_endpoints();
    h->set_name(master);
    h->set_dataplane_ep(ep);
    h->set_master(true);
    auto* peer = r.mutable_delta()->mutable_add(0);
    peer->set_name(master);
    peer->set_pubkey("key-" + master);
    peer->set_endpoint(ep);
    return r;
  };
  p_->hubActive = p_->masterHub = "hubA";
  const struct {
    const char *name, *master, *ep, *left, *applied;
  } cases[] = {
      {"the same master", "hubA", "192.0.2.1:51831", "192.0.2.3:51831", "192.0.2.3:51831"},
      {"a new master", "hubB", "198.51.100.9:51831", "", "198.51.100.9:51831"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p_->hubEndpointOverride = "192.0.2.3:51831";  // hubA's, taken when its first endpoint died
    SetAnswer(answer(std::string("e-") + c.name, c.master, c.ep));
    ASSERT_TRUE(Pass());
    EXPECT_EQ(p_->hubEndpointOverride, c.left);
    EXPECT_EQ(LastApplied().Peers[0].Endpoint, c.applied);
  }
}

TEST_F(Sync, SplitDNSFollowsTheZoneAndNeverOutlivesATeardown) {
  ASSERT_TRUE(Pass());
  // The hub's domain changed: the old zone is removed before the new one is set, as the
  // teardown removes only the zone last recorded.
  auto a = Answer("e1");
  a.set_internal_domain("lab.corp");
  SetAnswer(a);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(dns_,
            (std::vector<std::string>{"tarnvelle0 lab.tv 10.99.0.1", "remove tarnvelle0 lab.tv",
                                      "tarnvelle0 lab.corp 10.99.0.1"}));
  EXPECT_EQ(p_->dnsZone, "lab.corp");
  // A profile that is being taken down sets nothing again.
  p_->shutDown = true;
  syncSplitDNS(*p_, "lab.other", "10.99.0.1");
  EXPECT_EQ(dns_.size(), 3u);
  EXPECT_EQ(p_->dnsZone, "lab.corp");
}

TEST_F(Sync, OpeningsAreNotMadeAgainAfterTheTeardownClosedThem) {
  dataplane::testing::RecordingRunner ufw;
  host::SetFirewallForTesting(
      std::make_unique<firewall::Manager>(firewall::NewUfwCmd(ufw), /*on=*/true));
  fwEnsure(*p_);
  EXPECT_FALSE(p_->fwStKey.empty());
  {
    // As the teardown does: marked first, then the openings closed under the state lock.
    p_->shutDown = true;
    std::lock_guard state(p_->stateMu);
    fwRelease(*p_);
  }
  const auto closed = ufw.Lines();
  fwEnsure(*p_);  // a sync that waited for the lock
  EXPECT_EQ(ufw.Lines(), closed);
  EXPECT_TRUE(p_->fwKey.empty());
  EXPECT_TRUE(p_->fwStKey.empty());
  host::SetFirewallForTesting(nullptr);
}

TEST_F(Sync, ADefaultRouteInAnySpellingGoesOnlyToTheExitTable) {
  auto a = Answer("e1");
  a.mutable_delta()->clear_add();
  *a.mutable_delta()->add_add() = WirePeer("hub", "10.99.0.0/24,,10.99.0.7/0", false);
  *a.mutable_delta()->add_add() = WirePeer("s2", "10.99.0.12/32,192.168.50.0/24", true);
  SetAnswer(a);
  // With the exit toggle on and no pool owner the hub's placement stands (the host has an uplink).
  runner_.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"eth0"}])");
  std::ofstream(p_->dir + "/exit.toggle") << "on";
  ASSERT_TRUE(Pass());
  auto spec = LastApplied();
  ASSERT_EQ(spec.Peers.size(), 2u);
  EXPECT_EQ(spec.Peers[0].AllowedIPs, (std::vector<std::string>{"10.99.0.0/24", "0.0.0.0/0"}));
  // A network outside the cluster never reaches the tunnel; the direct path is switched off.
  EXPECT_TRUE(spec.Peers[1].AllowedIPs.empty());
  bool exitTable = false;
  for (const auto& line : RouteLines()) {
    if (line == "ip route replace table 100 0.0.0.0/0 dev tarnvelle0 proto 99") exitTable = true;
    EXPECT_FALSE(line.starts_with("ip route replace 0.0.0.0/0")) << line;
    EXPECT_EQ(line.find("192.168.50.0/24"), std::string::npos) << line;
  }
  EXPECT_TRUE(exitTable);

  // The toggle off: no peer carries the default route, and the exit table's route goes.
  fs::remove(p_->dir + "/exit.toggle");
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  for (const auto& peer : LastApplied().Peers) {
    EXPECT_EQ(std::count(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), "0.0.0.0/0"), 0);
  }
  EXPECT_EQ(p_->routes.Subnet, "10.99.0.0/24");
}

// The supervisor switches a direct peer off while an apply that saw it on is under way: the
// switch comes after the apply, so the peer ends up carrying nothing, as its record says.
TEST_F(Sync, ASupervisorSwitchDuringAnApplyIsNotUndone) {
  dp_->name = "kernel";  // a new direct peer starts on its direct path
  ASSERT_TRUE(Pass());
  ASSERT_FALSE(directDisabled(*p_, "key-s2"));
  {
    std::lock_guard lock(p_->supMu);
    auto& r = p_->directSup.at("key-s2");
    // A trial that ran out with no answer since it began: the next tick relays.
    r.probing = true;
    r.probeStart = std::time(nullptr) + 3600;
    r.probeUntil = 1;
  }
  std::atomic<bool> ticked{false};
  std::thread tick;
  dp_->onApply = [&] {
    if (tick.joinable()) return;
    tick = std::thread([&] {
      supTick(*p_, base::Context::Background());
      ticked = true;
    });
    // Long enough for a tick that is not kept out to end inside the apply.
    for (int i = 0; i < 50 && !ticked; ++i) std::this_thread::sleep_for(10ms);
  };
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), false));
  ASSERT_TRUE(tick.joinable());
  tick.join();
  EXPECT_TRUE(directDisabled(*p_, "key-s2"));
  std::lock_guard lock(dp_->mu);
  EXPECT_TRUE(dp_->nets["key-s2"].empty()) << "the apply put back what the switch took away";
}

TEST_F(Sync, AfterANetworkChangeTheExitIsHeldEvenWithoutAPoolOwner) {
  auto a = Answer("e1");
  a.mutable_delta()->clear_add();
  *a.mutable_delta()->add_add() = WirePeer("hub", "10.99.0.0/24,0.0.0.0/0", false);
  SetAnswer(a);
  std::ofstream(p_->dir + "/exit.toggle") << "on";
  const auto carriers = [&] {
    int n = 0;
    for (const auto& peer : LastApplied().Peers) {
      n +=
          static_cast<int>(std::count(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), "0.0.0.0/0"));
    }
    return n;
  };
  // The pool is empty, so the hub's placement would stand; while held, nobody carries it.
  p_->exitHoldUntil = time(nullptr) + 600;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(carriers(), 0);
  EXPECT_GT(p_->exitHoldUntil, 0);
  // The hold ran out: the loop's exit supervision applies again, which ends it, and the hub's
  // placement comes back.
  const size_t applies = Applies();
  superviseExitOwner(*p_, base::Context::Background());
  EXPECT_EQ(Applies(), applies) << "still held: nothing to apply";
  p_->exitHoldUntil = time(nullptr) - 1;
  superviseExitOwner(*p_, base::Context::Background());
  EXPECT_EQ(carriers(), 1);
  EXPECT_EQ(p_->exitHoldUntil, 0);
  superviseExitOwner(*p_, base::Context::Background());
  EXPECT_EQ(Applies(), applies + 1);
}

// A handshake, a probe or traffic from before a network change came over the old uplink: only a
// handshake with the owner since the change ends the hold, and until then nobody carries the
// default route.
TEST_F(Sync, AfterANetworkChangeOnlyAHandshakeSinceEndsTheHold) {
  auto a = Answer("e1");
  a.add_exit_candidates("hub");
  SetAnswer(a);
  std::ofstream(p_->dir + "/exit.toggle") << "on";
  const auto carried = [&] {
    std::lock_guard lock(dp_->mu);
    const auto& nets = dp_->nets["key-hub"];
    return std::count(nets.begin(), nets.end(), "0.0.0.0/0") == 1;
  };
  ASSERT_TRUE(Pass());
  ASSERT_EQ(poolActiveKey(), "lab/hub");
  ASSERT_TRUE(carried());
  const auto handshake = [&](int64_t at) {
    std::lock_guard lock(dp_->mu);
    dp_->handshakes["key-hub"] = {.LastHandshake = at};
  };
  networkChanged(*p_, "eth0|192.168.1.1", "wlan0|10.0.0.1");
  const int64_t since = p_->exitHoldSince;
  ASSERT_GT(since, 0);
  const struct {
    const char* why;
    int64_t at;
    bool held;
    size_t applies;  // the hold is applied once, not on every pass
  } steps[] = {
      {"the old uplink's, well within the grace: the owner is live", since - 100, true, 1},
      {"a second before the change", since - 1, true, 0},
      {"made since the change", since, false, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    handshake(s.at);
    const size_t applies = Applies();
    superviseExitOwner(*p_, base::Context::Background());
    EXPECT_EQ(carried(), !s.held);
    EXPECT_EQ(p_->exitHoldUntil > 0, s.held);
    EXPECT_EQ(Applies(), applies + s.applies);
  }
}

TEST_F(Sync, AFailedApplyOnEnablingIsTriedAgain) {
  ASSERT_TRUE(Pass());
  const auto set_enabled = [&](bool on) {
    std::lock_guard lock(ProfilesMu);
    p_->clusterProfileEnabled = on;
  };
  set_enabled(false);
  ensureEnabledState(*p_, base::Context::Background());
  ASSERT_TRUE(p_->appliedDisabled);
  const size_t applies = Applies();
  set_enabled(true);
  dp_->fail = true;
  ensureEnabledState(*p_, base::Context::Background());
  EXPECT_FALSE(p_->appliedDisabled);
  EXPECT_EQ(p_->lastSpec, nullptr);
  // The next pass with the same answer from the hub: the data plane comes back.
  dp_->fail = false;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Applies(), applies) << "the hub sent no peers: the ETag is unchanged";
  ensureEnabledState(*p_, base::Context::Background());
  EXPECT_EQ(Applies(), applies + 1);
  EXPECT_NE(p_->lastSpec, nullptr);
  ensureEnabledState(*p_, base::Context::Background());
  EXPECT_EQ(Applies(), applies + 1);
}

// An exit command that saw the profile enabled applies after the switch-off's teardown: the
// profile stays off.
TEST_F(Sync, AnApplyAfterTheSwitchOffLeavesTheProfileOff) {
  ASSERT_TRUE(Pass());
  {
    std::lock_guard lock(ProfilesMu);
    p_->clusterProfileEnabled = false;
  }
  ensureEnabledState(*p_, base::Context::Background());
  ASSERT_TRUE(p_->appliedDisabled);
  const size_t applies = Applies(), routes = RouteLines().size();
  ASSERT_TRUE(applySpecOpt(*p_, base::Context::Background(), true));
  EXPECT_EQ(Applies(), applies);
  EXPECT_EQ(p_->lastSpec, nullptr);
  EXPECT_EQ(RouteLines().size(), routes);
}

// The interface disappears under a synced profile (deleted, its module reloaded): the hub's
// ETag is unchanged, so only a fetch without one brings the configuration whose apply makes it.
TEST_F(Sync, AnInterfaceThatWentAwayIsMadeAgain) {
  ASSERT_TRUE(Pass());
  dp_->gone = true;
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().hard);
  EXPECT_EQ(st.error().err.text(), "sync[lab]: нет data-plane состояния");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Applies(), 2u);
  EXPECT_FALSE(dp_->gone);
  std::lock_guard lock(hub_.mu);
  ASSERT_EQ(hub_.fetches.size(), 3u);
  EXPECT_EQ(hub_.fetches[1].etag(), "e1");
  EXPECT_EQ(hub_.fetches[2].etag(), "");
  EXPECT_EQ(hub_.reports.size(), 2u);
}

// The hub asks for a rotation while the operator asks for one too: whichever the hub accepts
// is the identity left on disk.
TEST_F(Sync, TwoRotationsAtOnceLeaveTheIdentityTheHubAccepted) {
  const std::string dir = (tmp_.path() / "node").string();
  fs::create_directories(dir);
  ASSERT_TRUE(server::LoadOrGenIdentityPath(dir + "/identity"));
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) {
    both.emplace_back([&] {
      (void)agentRotateIdentity(base::Context::Background().WithTimeout(5s), p_->client, "s1", dir,
                                1, nullptr, nullptr);
    });
  }
  for (auto& t : both) t.join();
  auto now = server::LoadOrGenIdentityPath(dir + "/identity");
  ASSERT_TRUE(now);
  std::lock_guard lock(hub_.mu);
  EXPECT_EQ(hub_.identityVersion, 2u);
  EXPECT_EQ(pki::SPKIFingerprintFromCert(now->Cert), hub_.acceptedPin);
  EXPECT_FALSE(fs::exists(dir + "/identity.cert.next"));
}

// A new pair that cannot be written is reported by the file that failed, before the hub is asked.
TEST_F(Sync, ARotationThatCannotStageNamesTheFileAndAsksNothing) {
  const std::string dir = (tmp_.path() / "node").string();
  fs::create_directories(dir);
  auto before = server::LoadOrGenIdentityPath(dir + "/identity");
  ASSERT_TRUE(before);
  const struct {
    const char* blocked;  // stands as a directory, so nothing is renamed over it
    const char* want;
  } cases[] = {
      {"identity.cert.next", "rotate: записать cert: "},
      {"identity.key.next", "rotate: записать key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    fs::create_directory(dir + "/" + c.blocked);
    auto st = agentRotateIdentity(base::Context::Background().WithTimeout(5s), p_->client, "s1",
                                  dir, 1, nullptr, nullptr);
    fs::remove(dir + "/" + c.blocked);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    auto now = server::LoadOrGenIdentityPath(dir + "/identity");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->DER, before->DER);
    std::lock_guard lock(hub_.mu);
    EXPECT_EQ(hub_.identityVersion, 1u);
  }
}

TEST_F(Sync, WithTheExitOffAnotherClustersOwnerBringsNoApplies) {
  ASSERT_TRUE(Pass());  // no "exit.toggle" file: the exit is off
  auto ops = std::make_shared<SpokeProfile>();
  ops->cluster = "ops";
  ops->dir = (tmp_.path() / "clusters" / "ops").string();
  ops->dataDir = tmp_.path().string();
  ops->exitCandidates = {"hubx"};
  ops->clusterExitUse = "on";
  {
    std::lock_guard lock(ProfilesMu);
    agentProfiles["ops"] = ops;
  }
  poolSeedRttForTesting("ops/hubx", 5, time(nullptr));
  ASSERT_EQ(poolOwner(base::Context::Background()), "ops/hubx");
  const size_t applies = Applies();
  for (int pass = 0; pass < 3; ++pass) superviseExitOwner(*p_, base::Context::Background());
  EXPECT_EQ(Applies(), applies);
}

TEST_F(Sync, ARenameRewritesTheNodeName) {
  ASSERT_TRUE(Pass());
  auto a = Answer("e2");
  a.set_node_id("s1-renamed");
  SetAnswer(a);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(p_->nodeName, "s1-renamed");
  EXPECT_EQ(*pki::ReadFile(p_->dir + "/node.name"), "s1-renamed");
  ASSERT_TRUE(Pass());
  std::lock_guard lock(hub_.mu);
  EXPECT_EQ(hub_.fetches.back().node_id(), "s1-renamed");
}

TEST_F(Sync, ARemovedNodeIsMarkedAfterItsReportEvenWithoutAnInterface) {
  v1::FetchResponse removed;
  removed.set_node_id("s1");
  removed.set_removed(true);
  SetAnswer(removed);
  // Never applied: the data plane has no state, and the node is removed all the same.
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().err.text(), "узел удалён из кластера \"lab\"");
  EXPECT_TRUE(p_->removed);
  EXPECT_EQ(Reports(), 1u);
  EXPECT_EQ(p_->lastEtag, "");
}

TEST_F(Sync, AHigherDataplaneEpochRekeysOnce) {
  const struct {
    uint64_t epoch;
    int rekeys;
  } steps[] = {{5, 0}, {5, 0}, {7, 1}, {7, 1}, {6, 1}};
  for (const auto& s : steps) {
    auto a = Answer("e1");
    a.set_dataplane_epoch(s.epoch);
    SetAnswer(a);
    ASSERT_TRUE(Pass());
    EXPECT_EQ(dp_->rekeys.load(), s.rekeys) << "epoch " << s.epoch;
  }
  EXPECT_EQ(p_->lastDpEpoch, 7u);
}

TEST_F(Sync, StagedValuesAreAcknowledgedInEveryReportWhilePending) {
  auto a = Answer("e1");
  (*a.mutable_cluster_config())["TARNVELLE_P2P_FALLBACK_S"] = "12";
  (*a.mutable_cluster_config_next())["TARNVELLE_BFD_LOSS"] = "5";
  a.set_cluster_config_version(3);
  a.set_obfuscation_next(R"({"Jc":4})");
  SetAnswer(a);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Pass());
  {
    std::lock_guard lock(hub_.mu);
    ASSERT_EQ(hub_.reports.size(), 3u);
    for (const auto& r : hub_.reports) EXPECT_EQ(r.cluster_config_staged(), "TARNVELLE_BFD_LOSS");
    for (const auto& r : hub_.reports) EXPECT_TRUE(r.obfuscation_staged());
  }
  EXPECT_EQ(p_->params()->p2pFallbackS, 12);
  EXPECT_EQ(*pki::ReadFile(p_->dir + "/obfs.next"), R"({"Jc":4})");

  // Committed: the key leaves the pending set, the new parameters are current.
  a.clear_cluster_config_next();
  (*a.mutable_cluster_config())["TARNVELLE_BFD_LOSS"] = "5";
  a.set_cluster_config_version(4);
  a.clear_obfuscation_next();
  a.set_obfuscation(R"({"Jc":4})");
  SetAnswer(a);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(p_->params()->bfdLoss, 5);
  EXPECT_FALSE(fs::exists(p_->dir + "/obfs.next"));
}

}  // namespace
}  // namespace tarnvelle::agent
