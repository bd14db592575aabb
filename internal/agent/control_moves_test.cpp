// The spoke's control-plane moves between hubs that answer over real TLS on 127.0.0.1: failover,
// the return to the active hub, disabled hubs, BFD switches and the outage warning.
#include <arpa/inet.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/hubsup_fixture_test.h"
#include "api/tls.h"
#include "dataplane/host_testing.h"
#include "dataplane/routes.h"
#include "pki/files.h"
#include "pki/identity.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

// A hub's control plane over real TLS on 127.0.0.1 that answers every probe, fetch and report.
class ControlHub : public v1::Node::Service {
 public:
  ControlHub() : id_(*pki::Generate("hub")) { Start(); }
  ~ControlHub() override { Stop(); }
  // Serves on the port of the last start, or on a new one the first time.
  void Start() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port_), api::ServerCredentials(id_), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  grpc::Status Ping(grpc::ServerContext*, const v1::PingRequest*, v1::PingResponse* r) override {
    r->set_cluster("lab");
    return grpc::Status::OK;
  }
  grpc::Status FetchConfig(grpc::ServerContext*, const v1::FetchRequest*,
                           v1::FetchResponse* r) override {
    ++fetches;
    r->set_profile_enabled(true);
    return grpc::Status::OK;
  }
  grpc::Status ReportStatus(grpc::ServerContext*, const v1::ReportStatusRequest*,
                            v1::ReportStatusResponse*) override {
    ++reports;
    return grpc::Status::OK;
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string pin() const { return pki::PinHex(pki::SPKIFingerprintFromCert(id_.Cert)); }

  std::atomic<int> fetches{0};
  std::atomic<int> reports{0};

 private:
  pki::Identity id_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Takes every connection to a port of 127.0.0.1 and closes it at once, counting them: to a client
// each is a failed connection attempt, after which it waits longer before the next.
class Refuser {
 public:
  explicit Refuser(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{.sin_family = AF_INET,
                  .sin_port = htons(static_cast<uint16_t>(port)),
                  .sin_addr = {htonl(INADDR_LOOPBACK)}};
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    accepting_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          ::close(c);
          ++accepted_;
        }
      }
    });
  }
  ~Refuser() {
    accepting_ = {};
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  bool bound_ = false;
  std::atomic<int> accepted_{0};
  std::jthread accepting_;
};

class ControlMoves : public HubSup {
 protected:
  static void SetUpTestSuite() { api::InitTLS(); }
  void SetUp() override {
    HubSup::SetUp();
    p_->id = std::make_shared<const pki::Identity>(*pki::Generate("node"));
    // The connection in use is hub1's, which no longer answers.
    p_->lastAddr = "127.0.0.1:1";
    p_->knownHubs = {{"hub1", "hub", "127.0.0.1:1", "", "", true},
                     {"obs", "observer", hub_.addr(), "", hub_.pin(), true},
                     {"hub2", "hub", hub_.addr(), "", hub_.pin(), true}};
  }
  ControlHub hub_;
  ControlHub hub3_;
};

TEST_F(ControlMoves, FailoverAdoptsAnotherHubAndTheReturnWaitsForItToSettle) {
  ASSERT_TRUE(tryFailover(*p_, base::Context::Background(), nullptr));
  EXPECT_EQ(p_->lastAddr, hub_.addr());
  ASSERT_TRUE(p_->client);
  EXPECT_NEAR(p_->lastFailoverAt, Now(), 2);
  EXPECT_EQ(config::testing::TempDir::Read(p_->dir + "/server.last"), hub_.addr());

  // The primary is now hub3; within 30 s of the failover the connection stays, later it follows
  // the primary.
  p_->knownHubs.push_back({"hub3", "hub", hub3_.addr(), "", hub3_.pin(), true});
  p_->hubActive = "hub3";
  const api::ClientPtr before = p_->client;
  EXPECT_FALSE(alignControlToHubActive(*p_, base::Context::Background(), nullptr));
  EXPECT_EQ(p_->client, before);
  EXPECT_EQ(hub3_.fetches, 0);
  p_->lastFailoverAt = Now() - 31;
  ASSERT_TRUE(alignControlToHubActive(*p_, base::Context::Background(), nullptr));
  EXPECT_EQ(p_->lastAddr, p_->knownHubs.back().ControlEp);
  EXPECT_NE(p_->client, before);
  EXPECT_EQ(hub3_.fetches, 1);
  // The replaced client is let go, not closed: a request still holding it can finish.
  EXPECT_TRUE(before->Call(base::Context::Background().WithTimeout(2s), &v1::Node::Stub::Ping,
                           v1::PingRequest()));
}

TEST_F(ControlMoves, AForcedMoveNeverPicksADisabledHub) {
  // hub1 is not live (no ping address, no handshake); hubD answers on both planes but is
  // disabled, hub2 answers after it.
  p_->iface = "tv0";
  auto spec = std::make_shared<dataplane::InterfaceSpec>(*p_->lastSpec);
  spec->Peers.push_back(Peer("hubD", {"10.99.0.4/32"}, false));
  spec->Peers.push_back(Peer("hub2", {"10.99.0.2/32"}, false));
  p_->lastSpec = spec;
  p_->knownHubs = {{"hub1", "hub", "127.0.0.1:1", "", "", true},
                   {"hubD", "hub", hub3_.addr(), "", hub3_.pin(), false},
                   {"hub2", "hub", hub_.addr(), "", hub_.pin(), true}};
  struct Case {
    const char* name;
    double hubDMs, hub2Ms;
  } cases[] = {{"by round-trip time", 5, 20}, {"by the control plane", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p_->hubActive = "hub1";
    p_->hubEvaluated = true;
    p_->hubSwitchAt = p_->hubBfdSwitchAt = 0;
    p_->hubPingFn = [&](const std::string& addr) {
      return addr == "10.99.0.4" ? c.hubDMs : addr == "10.99.0.2" ? c.hub2Ms : 0;
    };
    for (int i = 0; i < hubParams(*p_).LiveK; ++i) {
      hubAutonomyTick(*p_, base::Context::Background());
    }
    EXPECT_EQ(p_->hubActive, "hub2");
    EXPECT_EQ(p_->hubSwitchReason, "liveness");
  }
}

TEST_F(ControlMoves, ABfdSwitchWaitsForTheNewHubsConfiguration) {
  Bfd(true);
  p_->hubEvaluated = true;
  p_->hubReachFn = [](const base::Context&, const KnownHub&) { return true; };
  p_->knownHubs = {{"hub1", "hub", "127.0.0.1:1", "", "", true},
                   {"hub2", "hub", hub_.addr(), "", hub_.pin(), true},
                   {"hub3", "hub", hub3_.addr(), "", hub3_.pin(), true}};
  const int64_t staleNs = (Now() - 60) * 1'000'000'000;
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-hub1"] = {.LastOKTs = staleNs};
    dp_->bfd["key-hub2"] = {.LastOKTs = staleNs};
  }
  hubAutonomyTick(*p_, base::Context::Background());
  ASSERT_EQ(p_->hubActive, "hub2");
  EXPECT_EQ(p_->hubSwitchReason, "bfd");
  // Past the gap after a switch, hub1's configuration is still the applied one.
  p_->hubBfdSwitchAt = Now() - 1;
  hubAutonomyTick(*p_, base::Context::Background());
  EXPECT_EQ(p_->hubActive, "hub2");
  // Applied on hub2, which is dead too: the move goes on.
  auto spec = std::make_shared<dataplane::InterfaceSpec>(*p_->lastSpec);
  spec->Peers[0] = Peer("hub2", {"10.99.0.0/24"}, false);
  p_->lastSpec = spec;
  hubAutonomyTick(*p_, base::Context::Background());
  EXPECT_EQ(p_->hubActive, "hub3");
  while (p_->deadHubProbe && !p_->deadHubProbe->done.load()) std::this_thread::sleep_for(1ms);
}

TEST_F(ControlMoves, AnOutageIsWarnedOnceEveryThirtySeconds) {
  p_->knownHubs = {{"hub1", "hub", "127.0.0.1:1", "", "", true},
                   {"hub2", "hub", "127.0.0.1:2", "", "", true}};
  p_->lastAddr = "127.0.0.1:1";
  EXPECT_FALSE(tryFailover(*p_, base::Context::Background(), nullptr));
  const int64_t warned = p_->lastOutageLog;
  EXPECT_NEAR(warned, Now(), 2);
  p_->lastOutageLog = warned - 10;
  EXPECT_FALSE(tryFailover(*p_, base::Context::Background(), nullptr));
  EXPECT_EQ(p_->lastOutageLog, warned - 10) << "warned again within 30 s";
  p_->lastOutageLog = warned - 30;
  EXPECT_FALSE(tryFailover(*p_, base::Context::Background(), nullptr));
  EXPECT_NEAR(p_->lastOutageLog, Now(), 2);
  EXPECT_EQ(p_->lastAddr, "127.0.0.1:1");
}

TEST_F(ControlMoves, AConnectionMovedOffABfdDeadHubStaysPut) {
  Bfd(true);
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-hub1"] = {.LastOKTs = (Now() - 60) * 1'000'000'000};
  }
  struct Case {
    const char* name;
    std::vector<KnownHub> hubs;
  } cases[] = {
      {"three hubs",
       {{"hub1", "hub", "127.0.0.1:1", "", "", true},
        {"hub2", "hub", hub_.addr(), "", hub_.pin(), true},
        {"hub3", "hub", hub3_.addr(), "", hub3_.pin(), true}}},
      {"two hubs",
       {{"hub1", "hub", "127.0.0.1:1", "", "", true},
        {"hub2", "hub", hub_.addr(), "", hub_.pin(), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p_->knownHubs = c.hubs;
    p_->lastAddr = "127.0.0.1:1";
    p_->client.reset();
    p_->lastOutageLog = 0;
    p_->etag = "e1";
    EXPECT_FALSE(leaveBfdDeadHub(*p_, base::Context::Background(), nullptr));
    ASSERT_NE(p_->lastAddr, "127.0.0.1:1");
    ASSERT_TRUE(p_->client);
    EXPECT_TRUE(p_->etag.empty()) << "the new hub's configuration is fetched whole";
    // The next pass, hub1 still dead: the connection, its cached configuration and the log stay.
    const api::ClientPtr moved = p_->client;
    const std::string addr = p_->lastAddr;
    p_->etag = "e2";
    EXPECT_FALSE(leaveBfdDeadHub(*p_, base::Context::Background(), nullptr));
    EXPECT_EQ(p_->client, moved);
    EXPECT_EQ(p_->lastAddr, addr);
    EXPECT_EQ(p_->etag, "e2");
    EXPECT_EQ(p_->lastOutageLog, 0) << "no outage while a hub carries the connection";
  }
}

// The one hub's data plane is dead by BFD while its control plane answers (UDP filtered, TCP let
// through): with no hub to move to, the loop still fetches and reports, since only a new
// configuration (new obfuscation parameters, say) may bring the data plane back.
TEST_F(ControlMoves, ALoneHubDeadByBfdStillGetsTheSyncAndTheReport) {
  Bfd(true);
  dataplane::testing::RecordingRunner runner;
  dataplane::LinuxRouteOps routes{runner};
  dataplane::SetRouteOps(&routes);
  p_->hubReachFn = [](const base::Context&, const KnownHub&) { return true; };
  p_->knownHubs = {{"hub1", "hub", hub_.addr(), "", hub_.pin(), true}};
  p_->lastAddr = hub_.addr();
  {
    std::lock_guard lock(dp_->mu);
    dp_->bfd["key-hub1"] = {.LastOKTs = (Now() - 60) * 1'000'000'000};
  }
  ASSERT_TRUE(leaveBfdDeadHub(*p_, base::Context::Background(), nullptr)) << "nowhere to move";
  std::jthread loop([this] { runSpokeLoop(p_, nullptr, 50ms); });
  // A few passes, each ending with its view published, or the first report.
  auto views = [this] {
    std::lock_guard lock(ProfilesMu);
    return p_->diagView;
  };
  std::shared_ptr<const nlohmann::json> seen;
  for (int passes = 0; passes < 8 && hub_.reports == 0; std::this_thread::sleep_for(5ms)) {
    if (auto v = views(); v != seen) {
      seen = v;
      ++passes;
    }
  }
  p_->ctx.Cancel();
  loop.join();
  dataplane::SetRouteOps(nullptr);
  while (p_->deadHubProbe && !p_->deadHubProbe->done.load()) std::this_thread::sleep_for(1ms);
  EXPECT_GT(hub_.fetches, 0);
  EXPECT_GT(hub_.reports, 0);
}

// The only hub is back after an outage long enough for the connection's own retries to have
// spread out to seconds apart: the next failover, finding no hub to move to, has the connection
// try again at once, so the hub is reached well before the connection would have tried.
TEST_F(ControlMoves, ALoneHubBackFromAnOutageIsReachedAtOnce) {
  p_->knownHubs = {{"hub1", "hub", hub_.addr(), "", hub_.pin(), true}};
  auto cl = dialTarget(*p_, {"hub1", hub_.addr(), hub_.pin()});
  ASSERT_TRUE(cl) << cl.error().text();
  adoptControl(*p_, *cl, hub_.addr(), nullptr);
  auto answers = [this](std::chrono::milliseconds limit) {
    return p_->client
        ->Call(base::Context::Background().WithTimeout(limit), &v1::Node::Stub::Ping,
               v1::PingRequest())
        .has_value();
  };
  ASSERT_TRUE(answers(2000ms));
  hub_.Stop();
  {
    // Calls made meanwhile, as the passes of the profile loop make them, keep the connection
    // trying; after four failed attempts its next one is at least 3.2 s away.
    Refuser down(hub_.port());
    ASSERT_TRUE(down.bound());
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (down.accepted() < 4 && std::chrono::steady_clock::now() < giveUp) {
      EXPECT_FALSE(answers(100ms));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(down.accepted(), 4);
  }
  hub_.Start();
  EXPECT_FALSE(tryFailover(*p_, base::Context::Background(), nullptr)) << "nowhere to move";
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    back = answers(500ms);
    if (!back) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(back) << "the hub is not reached within 2 s of its return";
}

}  // namespace
}  // namespace tarnvelle::agent
