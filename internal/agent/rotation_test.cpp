// Identity rotation over a hub whose answers can be lost: the key the spoke keeps is always the
// one the hub holds.
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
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

// A hub whose rotation answers can be lost on the way back: its own handler runs (and commits),
// and the caller then gets `lost` in place of a successful answer. With `commitAfter` set, the
// caller gets `lost` at once and the handler commits that much later. Its pings go to its handler
// unless it is `silent`.
class LossyHub final : public v1::Node::Service {
 public:
  explicit LossyHub(api::Server* srv) : srv_(srv), node_(srv) {}
  grpc::Status Enroll(grpc::ServerContext* c, const v1::EnrollRequest* q,
                      v1::EnrollResponse* r) override {
    return node_.Enroll(c, q, r);
  }
  grpc::Status Ping(grpc::ServerContext* c, const v1::PingRequest* q,
                    v1::PingResponse* r) override {
    if (silent) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed");
    return node_.Ping(c, q, r);
  }
  grpc::Status RotateIdentity(grpc::ServerContext* c, const v1::RotateIdentityRequest* q,
                              v1::RotateIdentityResponse* r) override {
    if (const auto after = commitAfter.load(); after > 0ms) {
      // The caller is answered while the hub is still committing: its handler goes on alone.
      api::CallInfo call;
      call.pin = api::CallerPin(*c->auth_context());
      call.has_cert = true;
      committing_ = std::thread([this, call, req = *q, after] {
        std::this_thread::sleep_for(after);
        (void)srv_->RotateIdentity(call, req);
      });
    } else if (auto st = node_.RotateIdentity(c, q, r); !st.ok()) {
      return st;
    }
    std::lock_guard lock(mu);
    return lost;
  }
  // Waits for a commit the connection did not wait for.
  void Committed() {
    if (committing_.joinable()) committing_.join();
  }
  ~LossyHub() override { Committed(); }

  std::mutex mu;  // guards lost
  grpc::Status lost;
  std::atomic<bool> silent{false};
  std::atomic<std::chrono::milliseconds> commitAfter{0ms};

 private:
  api::Server* srv_;
  api::node_testing::NodeOnly node_;
  std::thread committing_;
};

// Spoke profiles enrolled at one real hub through a `LossyHub` front on 127.0.0.1, the hub's
// writes going through a stand-in Raft member.
class Rotation : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", api::ServerCredentials(hub_.id()), &port_);
    b.RegisterService(&front_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ && port_ > 0);
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now());
    Agent::TearDown();
  }

  // The profile of spoke `node`, enrolled just now: its identity and the hub's pin in its
  // directory, a client to the front presenting that identity.
  ProfilePtr Enrolled(const std::string& node) {
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = "lab-" + node;
    p->dataDir = data();
    p->dir = cluster(p->cluster).string();
    p->nodeName = node;
    p->addr = "127.0.0.1:" + std::to_string(port_);
    fs::create_directories(p->dir);
    auto id = server::LoadOrGenIdentityPath(p->dir + "/identity");
    EXPECT_TRUE(id);
    auto enrolled = doJoinEnroll(root_, p->addr, api::ParseToken(hub_.Invite(node))->Secret, p->dir,
                                 *id, "tarnvelle9");
    EXPECT_TRUE(enrolled) << enrolled.error().text();
    p->id = std::make_shared<const pki::Identity>(*id);
    auto cl = dialWithProfilePin(p->dir, p->addr, *id);
    EXPECT_TRUE(cl);
    p->client = *cl;
    return p;
  }
  // The pin of the identity the profile's directory holds (staged: the pair waiting beside it).
  static std::string PinOnDisk(const SpokeProfile& p, bool staged = false) {
    const std::string prefix = p.dir + "/identity";
    if (staged) {
      auto id = server::StagedIdentity(prefix);
      return id ? pki::SPKIFingerprintFromCert(id->Cert) : "";
    }
    auto pem = pki::ReadFile(prefix + ".cert");
    if (!pem) return "";
    auto id = pki::Parse(*pem, prefix + ".key");
    return id ? pki::SPKIFingerprintFromCert(id->Cert) : "";
  }
  std::string PinAtHub(const std::string& node, bool previous = false) {
    auto rec = hub_.store().GetNode(node);
    if (!rec) return "";
    const db::Bytes& pin = previous ? rec->PrevIdentityPub : rec->IdentityPub;
    return std::string(pin.begin(), pin.end());
  }

  api::node_testing::Hub hub_{"hub1"};
  std::shared_ptr<api::node_testing::FakeRaft> raft_ =
      std::make_shared<api::node_testing::FakeRaft>(&hub_.store(), "hub1");
  LossyHub front_{&hub_.server()};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// However the exchange ends, the identity on disk, and the one the profile presents, is the one
// the hub holds: a key the hub took is never thrown away, and one it did not take never stays.
TEST_F(Rotation, ARotationWhoseAnswerGoesAstrayLeavesTheIdentityTheHubHolds) {
  const struct {
    const char* why;
    grpc::Status lost;  // the spoke's answer when the hub's handler succeeded
    bool leader;
    std::chrono::milliseconds commit;
    const char* node;  // the record the request names
    bool rotated;
  } cases[] = {
      {"the connection drops before the answer",
       {grpc::StatusCode::UNAVAILABLE, "Socket closed"},
       true,
       0ms,
       "sp1",
       true},
      {"the leader steps down after appending, and the next one commits the entry",
       {grpc::StatusCode::UNKNOWN, "cluster: raft apply: leadership lost"},
       true,
       0ms,
       "sp2",
       true},
      {"the commit takes longer than the sync pass had left", grpc::Status::OK, true, 1500ms, "sp3",
       true},
      {"a follower never appends it", grpc::Status::OK, false, 0ms, "sp4", false},
      {"the hub refuses it", grpc::Status::OK, true, 0ms, "nobody", false},
  };
  std::vector<ProfilePtr> spokes;
  for (const char* node : {"sp1", "sp2", "sp3", "sp4", "sp5"}) spokes.push_back(Enrolled(node));
  hub_.server().SetCluster(raft_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.why);
    const auto& p = spokes[i];
    const std::string before = PinAtHub(p->nodeName);
    {
      std::lock_guard lock(front_.mu);
      front_.lost = c.lost;
    }
    raft_->Set(c.leader, c.leader ? "hub1" : "hub2");
    raft_->commitTime = c.commit;
    // A sync pass's budget, which the slow commit outlasts.
    auto st =
        agentRotateIdentity(root_.WithTimeout(1s), p->client, c.node, p->dir, 1, p.get(), nullptr);
    EXPECT_EQ(static_cast<bool>(st), c.rotated) << (st ? "" : st.error().text());
    const std::string held = PinAtHub(p->nodeName);
    EXPECT_EQ(held != before, c.rotated);
    EXPECT_EQ(PinOnDisk(*p), held);
    EXPECT_EQ(pki::SPKIFingerprintFromCert(p->id->Cert), held);
    EXPECT_FALSE(fs::exists(p->dir + "/identity.cert.next"));
    EXPECT_FALSE(fs::exists(p->dir + "/identity.key.next"));
  }
}

// A hub that cannot be asked whether it took the new identity leaves both pairs on disk, the old
// one in force (the hub lets it in for the grace), through a restart and a further request, until
// a later pass hears from the hub.
TEST_F(Rotation, ARotationTheHubCannotBeAskedAboutIsSettledLater) {
  auto p = Enrolled("sp1");
  hub_.server().SetCluster(raft_);
  {
    std::lock_guard lock(front_.mu);
    front_.lost = grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed");
  }
  front_.silent = true;
  const std::string old_pin = PinOnDisk(*p);
  ASSERT_FALSE(
      agentRotateIdentity(root_.WithTimeout(1s), p->client, "sp1", p->dir, 1, p.get(), nullptr));
  const std::string new_pin = PinAtHub("sp1");
  ASSERT_NE(new_pin, old_pin);
  EXPECT_EQ(PinAtHub("sp1", true), old_pin);
  EXPECT_EQ(PinOnDisk(*p), old_pin);
  EXPECT_EQ(PinOnDisk(*p, true), new_pin);

  auto loaded = server::LoadOrGenIdentityPath(p->dir + "/identity");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(pki::SPKIFingerprintFromCert(loaded->Cert), old_pin);
  EXPECT_EQ(PinOnDisk(*p, true), new_pin);

  // Asked again meanwhile, the spoke stages no pair over the one the hub may hold.
  EXPECT_FALSE(
      agentRotateIdentity(root_.WithTimeout(1s), p->client, "sp1", p->dir, 2, p.get(), nullptr));
  EXPECT_EQ(PinAtHub("sp1"), new_pin);
  EXPECT_EQ(PinOnDisk(*p, true), new_pin);

  front_.silent = false;
  ASSERT_TRUE(settleStagedIdentity(root_.WithTimeout(5s), p->client, p->dir, p.get(), nullptr));
  EXPECT_EQ(PinOnDisk(*p), new_pin);
  EXPECT_EQ(pki::SPKIFingerprintFromCert(p->id->Cert), new_pin);
  EXPECT_FALSE(fs::exists(p->dir + "/identity.cert.next"));
}

// An answer that leaves the commit open, while the hub is still committing the new identity: a
// ping right after finds the new pin unknown yet, and the new key is kept for a later pass to
// settle rather than thrown away while the hub goes on to hold it.
TEST_F(Rotation, ARotationTheHubIsStillCommittingKeepsTheNewKey) {
  const struct {
    const char* why;
    grpc::Status answer;
    const char* node;
  } cases[] = {
      {"the connection drops", {grpc::StatusCode::UNAVAILABLE, "Socket closed"}, "sp1"},
      {"the leader steps down after appending",
       {grpc::StatusCode::UNKNOWN, "cluster: raft apply: server has lost leadership"},
       "sp2"},
      {"the hub shuts down after appending",
       {grpc::StatusCode::UNKNOWN, "cluster: raft apply: raft is shut down"},
       "sp3"},
  };
  hub_.server().SetCluster(raft_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto p = Enrolled(c.node);
    const std::string old_pin = PinOnDisk(*p);
    {
      std::lock_guard lock(front_.mu);
      front_.lost = c.answer;
    }
    front_.commitAfter = 500ms;
    EXPECT_FALSE(agentRotateIdentity(root_.WithTimeout(1s), p->client, p->nodeName, p->dir, 1,
                                     p.get(), nullptr));
    front_.Committed();
    front_.commitAfter = 0ms;
    const std::string held = PinAtHub(p->nodeName);
    ASSERT_NE(held, old_pin);
    EXPECT_EQ(PinOnDisk(*p), old_pin);  // in force for the grace
    EXPECT_EQ(PinOnDisk(*p, true), held);

    ASSERT_TRUE(settleStagedIdentity(root_.WithTimeout(5s), p->client, p->dir, p.get(), nullptr));
    EXPECT_EQ(PinOnDisk(*p), held);
    EXPECT_EQ(pki::SPKIFingerprintFromCert(p->id->Cert), held);
  }
}

}  // namespace
}  // namespace tarnvelle::agent
