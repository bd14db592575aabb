// The in-tunnel probe monitor against the model of the korvalink module, and the uplink probe of
// an exit hub against TCP listeners on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "api/server.h"
#include "config/cluster_keys.h"
#include "dataplane/keys.h"
#include "dataplane/netlink/fake_module.h"
#include "dataplane/netlink/kernel.h"
#include "hubagent/fakes_test.h"
#include "hubagent/hubagent.h"
#include "topo/topo_fixture.h"

namespace tarnvelle::hubagent {
namespace {

using dataplane::netlink::testing::FakeModule;
using dataplane::netlink::testing::FakePeer;
using dataplane::netlink::testing::RecordingRunner;
using std::chrono::milliseconds;
using testing::Listener;
using testing::LogCapture;

constexpr int64_t kSec = 1'000'000'000;

class BFDTest : public topo::testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    module_.bfd = true;
    for (auto* name : {"tarnvelle0", "tarnvelle1"}) {
      module_.devices[name] = {};
      auto dp = std::make_shared<dataplane::netlink::KernelDP>(name, "korvalink", true,
                                                               module_.Conns(), &runner_);
      state_.SetDP(name, dp);
    }
    a_ = dataplane::GenerateWGKeypair()->PubBase64();
    b_ = dataplane::GenerateWGKeypair()->PubBase64();
    module_.devices["tarnvelle0"].peers = {FakePeer{.pub = a_}, FakePeer{.pub = b_}};
    Setting("TARNVELLE_BFD_ENABLED", "1");
  }
  void Setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db_->MetaSet(config::ClusterConfigMetaKey(key), value));
  }
  FakePeer& Peer(const std::string& pub) {
    for (auto& p : module_.devices["tarnvelle0"].peers)
      if (p.pub == pub) return p;
    throw std::runtime_error("no peer");
  }
  milliseconds Tick(int64_t nowNs, std::string_view kind = "korvalink") {
    return state_.Bfd().Tick(base::Context::Background(), *db_, state_, kind, nowNs);
  }
  BFDPeer Row(const std::string& pub) {
    for (const auto& r : state_.Bfd().Snapshot())
      if (r.iface == "tarnvelle0" && r.pub == pub) return r.peer;
    ADD_FAILURE() << "no row for " << pub;
    return {};
  }

  FakeModule module_{"korvalink"};
  RecordingRunner runner_;
  State state_;
  std::string a_, b_;
};

TEST_F(BFDTest, OnlyKorvalinkIsMonitoredAndOnlyWhileSwitchedOn) {
  const int64_t now = 1'800'000'000 * kSec;
  for (const char* kind : {"userspace", "amneziawg"}) {
    EXPECT_EQ(Tick(now, kind), milliseconds(60000)) << kind;
  }
  EXPECT_TRUE(state_.Bfd().Snapshot().empty());
  EXPECT_EQ(Peer(a_).bfd_seq, 0u) << "no probe sent";

  Setting("TARNVELLE_BFD_ENABLED", "true");  // no integer: off
  EXPECT_EQ(Tick(now), milliseconds(1000));
  EXPECT_TRUE(state_.Bfd().Snapshot().empty());
  Setting("TARNVELLE_BFD_ENABLED", "1");
  EXPECT_EQ(Tick(now), milliseconds(500)) << "the default interval";
  EXPECT_EQ(Peer(a_).bfd_seq, 1u) << "one probe per peer and pass";
  EXPECT_EQ(Peer(b_).bfd_seq, 1u);
  EXPECT_EQ(Tick(now), milliseconds(500));
  EXPECT_EQ(Peer(a_).bfd_seq, 2u);
}

TEST_F(BFDTest, APeerIsAliveWhileItsLastAnswerIsWithinTheWindow) {
  Setting("TARNVELLE_BFD_INTERVAL_MS", "200");
  Setting("TARNVELLE_BFD_LOSS", "0");  // falls back to 3: a window of 600 ms
  const int64_t answered = 1'800'000'000 * kSec;
  Peer(a_).bfd_last_ok_ns = answered;
  Peer(a_).bfd_rtt_ns = 4'000'000;
  Peer(a_).bfd_loss = 2;
  LogCapture log;
  EXPECT_EQ(Tick(answered + 600'000'000), milliseconds(200));
  BFDPeer p = Row(a_);
  EXPECT_TRUE(p.alive) << "exactly one window old";
  EXPECT_TRUE(p.sawReply);
  EXPECT_EQ(p.lastOK, 1'800'000'000);
  EXPECT_EQ(p.rttNs, 4'000'000);
  EXPECT_EQ(p.loss, 2u);
  EXPECT_EQ(log.Count("link up (rtt=4ms)"), 1) << log.Text();
  EXPECT_FALSE(Row(b_).alive) << "never answered";

  Tick(answered + 600'000'001);
  EXPECT_FALSE(Row(a_).alive) << "one nanosecond older";
  Tick(answered + 700'000'000);
  EXPECT_EQ(log.Count("link down (нет reply окно 600ms)"), 1) << "logged once" << log.Text();
  EXPECT_EQ(log.Count("peer=" + b_.substr(0, 12) + " link down"), 0) << "a peer that never "
                                                                        "answered goes silently";
}

// The longest interval times a huge loss count is a window of centuries, not a wrapped number.
TEST_F(BFDTest, AWindowTooLongForTheClockSaturates) {
  Setting("TARNVELLE_BFD_INTERVAL_MS", "86400000");
  Setting("TARNVELLE_BFD_LOSS", "200000");
  const int64_t now = 1'800'000'000 * kSec;
  Peer(a_).bfd_last_ok_ns = now;
  Tick(now);
  EXPECT_TRUE(Row(a_).alive) << "answered just now";
}

// One warning for the profile's streak of failed reads, then debug lines until a read succeeds.
TEST_F(BFDTest, AStatisticsErrorIsWarnedOncePerStreak) {
  auto saved = module_.devices;
  module_.devices.clear();  // the module lost both interfaces
  LogCapture log;
  const int64_t now = 1'800'000'000 * kSec;
  Tick(now);
  Tick(now);
  EXPECT_EQ(log.Count("\"level\":\"warn\",\"message\":\"hub-bfd: "), 1) << log.Text();
  EXPECT_EQ(log.Count("\"level\":\"debug\",\"message\":\"hub-bfd: tarnvelle"), 3);

  module_.devices = saved;
  Tick(now);
  EXPECT_EQ(Peer(a_).bfd_seq, 1u) << "probed again once the interface reports";
  module_.devices.clear();
  Tick(now);
  EXPECT_EQ(log.Count("\"level\":\"warn\",\"message\":\"hub-bfd: tarnvelle0 bfd stats:"), 2)
      << "a new streak is warned again";
}

// The agent starts its monitor on korvalink alone; it then probes every interval on its own.
TEST_F(BFDTest, TheAgentRunsTheMonitorOnlyOnKorvalink) {
  Setting("TARNVELLE_BFD_INTERVAL_MS", "20");
  for (const char* kind : {"userspace", "korvalink"}) {
    LogCapture log("info");
    Agent agent;
    for (const auto& [iface, dp] : state_.All()) agent.state().SetDP(iface, dp);
    Params p;
    p.ctx = base::Context::Background().WithCancel();
    p.wg = std::make_shared<base::WaitGroup>();
    p.db = std::shared_ptr<db::DB>(db_.get(), [](db::DB*) {});
    p.g = std::shared_ptr<topo::Generator>(gen_.get(), [](topo::Generator*) {});
    p.hubName = "nobody";  // no desired interface: the passes apply nothing
    p.dir = dir_.path();
    p.kind = kind;
    const uint64_t before = Peer(a_).bfd_seq;
    agent.Start(p);
    std::this_thread::sleep_for(milliseconds(300));
    p.ctx.Cancel();
    p.wg->Wait();
    const bool korvalink = std::string_view(kind) == "korvalink";
    EXPECT_EQ(log.Count("hub-bfd: движок запущен (dataplane=korvalink)"), korvalink ? 1 : 0);
    if (korvalink) {
      EXPECT_GE(Peer(a_).bfd_seq, before + 5) << "about one probe per 20 ms";
    } else {
      EXPECT_EQ(Peer(a_).bfd_seq, before) << kind;
    }
  }
}

class UplinkTest : public topo::testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    srv_ = std::make_unique<api::Server>(db_.get(), gen_.get());
    auto hub = Hub("h1", "10.99.0.1", "192.0.2.1");
    hub.ExitNode = true;
    Put(hub);
    Setting("TARNVELLE_EXIT_PROBE_ADDR", internet_.Addr());
    Setting("TARNVELLE_EXIT_PROBE_INTERVAL_S", "1");
  }
  void TearDown() override {
    srv_.reset();
    TopoTest::TearDown();
  }
  void Setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db_->MetaSet(config::ClusterConfigMetaKey(key), value));
  }
  bool Verdict() { return srv_->Uplink().first; }
  std::chrono::seconds Tick() { return UplinkTick(*db_, *srv_, "h1", st_); }

  Listener internet_;
  std::unique_ptr<api::Server> srv_;
  UplinkState st_;
};

TEST_F(UplinkTest, TheVerdictFlipsOnlyAfterKResultsInARow) {
  LogCapture log;
  EXPECT_EQ(Tick(), std::chrono::seconds(1));
  EXPECT_TRUE(Verdict());
  EXPECT_GT(srv_->Uplink().second, 0) << "published after every probe";
  EXPECT_EQ(internet_.Accepted(), 1);

  const int port = internet_.port();
  internet_.Close();
  Tick();
  Tick();
  EXPECT_TRUE(Verdict()) << "two failures are not enough";
  Tick();
  EXPECT_FALSE(Verdict());
  Tick();
  EXPECT_EQ(log.Count("hub-uplink: интернета НЕТ (3 провалов пробы " + internet_.Addr() +
                      ") — выход h1 снят с публикации"),
            1)
      << log.Text();

  internet_.Open(port);
  Tick();
  Tick();
  EXPECT_FALSE(Verdict()) << "two successes are not enough";
  Tick();
  EXPECT_TRUE(Verdict());
  EXPECT_EQ(log.Count("hub-uplink: интернет доступен (tcp) — выход h1 снова кандидат"), 1);
}

TEST_F(UplinkTest, OnlyAnExitProbes) {
  Update("h1", [](db::Node& n) { n.ExitNode = false; });
  Setting("TARNVELLE_EXIT_PROBE_INTERVAL_S", "0");
  EXPECT_EQ(Tick(), std::chrono::seconds(15)) << "less than 1 means 15";
  EXPECT_EQ(internet_.Accepted(), 0);
  EXPECT_EQ(srv_->Uplink().second, 0) << "nothing published";

  Update("h1", [](db::Node& n) { n.ExitNode = true; });
  Setting("TARNVELLE_EXIT_PROBE_K", "1");
  internet_.Close();
  Tick();
  EXPECT_FALSE(Verdict()) << "k = 1 flips at once";
}

}  // namespace
}  // namespace tarnvelle::hubagent
