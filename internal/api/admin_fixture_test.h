// A cluster profile for the administrative tests: `Admin` over a real state store and topology
// generator, a host that checks callers by certificate pin and token, a stand-in Raft member when
// one is set, and the `AdminTest` fixture with a hub h1, a spoke s1 and an administrator's
// certificate. Shared by the admin_*_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/admin.h"
#include "api/client.h"
#include "api/invite.h"
#include "api/server_chainapp.h"
#include "api/tls.h"
#include "base/text.h"
#include "cluster/ops.h"
#include "dataplane/keys.h"
#include "db/store_fixture.h"
#include "ipnet/ipnet.h"
#include "pki/identity.h"
#include "topo/generator.h"

namespace tarnvelle::api::admin_testing {

using namespace std::chrono_literals;
using db::testing::TempDir;

// Whole seconds since the Unix epoch, the unit in which authorizePAT compares a token's TTL.
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pin in the form that node records and CallInfo hold; the admin.pin setting keeps its PinHex
// form instead, so the two must not be compared directly.
inline std::string PinOf(const pki::Identity& id) { return pki::SPKIFingerprintFromCert(id.Cert); }
inline db::Bytes BytesOf(std::string_view s) { return db::Bytes(s.begin(), s.end()); }
inline std::string View(const db::Bytes& b) { return std::string(b.begin(), b.end()); }

// A Raft member stand-in: leader or follower, applying batches directly when leading.
class FakeRaft : public cluster::Node {
 public:
  FakeRaft(db::DB* store, std::string id, bool leader, std::string leader_name)
      : store_(store), id_(std::move(id)), leader_(leader), leader_name_(std::move(leader_name)) {}
  bool IsLeader() const override { return leader_; }
  std::string ID() const override { return id_; }
  std::string LeaderName() const override { return leader_name_; }
  std::string LeaderAddr() const override { return ""; }
  // A follower refuses before it touches the store. A leader applies the batch on the calling
  // thread, so the timeout has no use here.
  base::Status ApplyOps(const std::vector<cluster::Ops>& ops, std::chrono::milliseconds) override {
    if (!leader_) return base::Fail("cluster: raft apply: node is not the leader");
    return cluster::FSMImpl().ApplyOpsDirect(*store_, ops);
  }

 private:
  // Borrowed: the store must outlive this object.
  db::DB* store_;
  std::string id_;
  bool leader_;
  std::string leader_name_;
};

// The profile around the operations: a real store and topology generator, the caller checks by
// certificate pin and token, a stand-in Raft member when one is set.
class TestHost : public AdminHost {
 public:
  // Both pointers are borrowed; Site keeps their owners alive longer than the host.
  TestHost(db::DB* store, topo::Generator* gen) : db_(store), gen_(gen) {}

  db::DB& store() const override { return *db_; }
  base::Status mutate(const std::vector<cluster::Ops>& ops) override {
    // Recorded before it is applied, so batches also counts a batch that a follower or the store
    // then refuses.
    batches.push_back(ops);
    if (raft_) return raft_->ApplyOps(ops, 5s);
    return cluster::FSMImpl().ApplyOpsDirect(*db_, ops);
  }
  std::shared_ptr<cluster::Node> raft() const override { return raft_; }
  // Without a Raft member the host takes the name of the first enabled hub.
  std::string selfName() const override { return raft_ ? raft_->ID() : masterNode(); }
  base::Result<std::unique_ptr<Client>> dialLeader(const base::Context&) const override {
    if (leader_addr.empty()) return base::Fail("нет лидера");
    // identity is dereferenced here, so a test that sets leader_addr must set identity too.
    // leader_pin is kept unencoded and turned into hex on the way.
    auto c = DialPinned(leader_addr, pki::PinHex(leader_pin), *identity);
    if (c) (*c)->SetCluster("default");
    return c;
  }

  // Any known node or cluster member passes, whatever its role; authorize below is the stricter
  // check.
  base::Status authorizeNode(const CallInfo& call) const override {
    if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
    if (!nodeByPin(call).first.empty()) return base::Ok();
    return base::Fail("spki: пин не найден в БД");
  }
  // The administrator's pin is tried first, then the node records. The first node with the pin
  // decides: a hub passes, any other role is refused at once. Cluster members are not looked at,
  // unlike in nodeByPin.
  base::Status authorize(const CallInfo& call) const override {
    if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
    if (auto admin = db_->MetaGet("admin.pin"); admin && *admin == pki::PinHex(call.pin)) {
      return base::Ok();
    }
    for (const auto& n : Nodes()) {
      auto full = db_->GetNode(n.Name);
      if (!full || !pinMatchesNode(*full, call.pin)) continue;
      if (full->Role == "hub") return base::Ok();
      return base::Failf("spki: узел {} (role={}) не админ (нужен hub или PAT)",
                         base::Quote(full->Name), full->Role);
    }
    return base::Fail("spki: пин не найден в БД");
  }
  base::Status authorizePAT(std::string_view token) const override {
    if (token.empty()) return base::Fail("auth: пустой PAT");
    // Tokens are looked up by hash, so the store is never asked for the token itself.
    auto p = db_->GetPATByHash(TokenHash("pat", token));
    if (!p) return base::Fail("auth: PAT недействителен");
    if (p->Revoked) return base::Fail("auth: PAT отозван");
    // TTL is a point in time, not a duration, and a value below 1 means no expiry. A TTL of 1000
    // still passes at second 1000 and fails at 1001.
    if (p->TTL >= 1 && Now() > p->TTL) return base::Fail("auth: PAT истёк");
    return base::Ok();
  }
  // Node records win over cluster members with the same pin. No match gives a pair of empty
  // strings, which authorizeNode takes as unknown; for a member the second part is its Roles text.
  std::pair<std::string, std::string> nodeByPin(const CallInfo& call) const override {
    if (!call.has_cert) return {};
    for (const auto& n : Nodes()) {
      auto full = db_->GetNode(n.Name);
      if (full && pinMatchesNode(*full, call.pin)) return {full->Name, full->Role};
    }
    for (const auto& m : db_->ListClusterMembers().value_or(std::vector<db::ClusterMember>{})) {
      if (View(m.IdentityPub) == call.pin) return {m.Name, m.Roles};
    }
    return {};
  }
  bool pinMatchesNode(const db::Node& n, std::string_view pin) const override {
    // Without the check for empty, a caller with an empty pin would match every node that has no
    // certificate, exported clients among them.
    return !n.IdentityPub.empty() && View(n.IdentityPub) == pin;
  }
  bool runClusterRemovedNotify() override {
    ++removed_notices;
    return true;
  }

  // The first enabled hub in the order ListNodes gives; findHub, hubWGAddr and selfName depend on
  // this choice.
  std::string masterNode() const override {
    for (const auto& n : Nodes()) {
      if (n.Role == "hub" && n.Enabled) return n.Name;
    }
    return "";
  }
  base::Result<db::Node> findHub() const override {
    std::string m = masterNode();
    if (m.empty()) return base::Fail("нет хаба");
    return db_->GetNode(m);
  }
  // As the daemon's: a record without a public address names this hub's, here loopback.
  std::string nodeControlEp(const db::Node& n) const override {
    if (during_pass) during_pass();
    return (n.PublicIP.empty() ? "127.0.0.1" : n.PublicIP) + ":" + std::to_string(control_port);
  }
  std::string hubAddr() const override { return "127.0.0.1:" + std::to_string(control_port); }
  std::string hubWGAddr(const std::string&) const override {
    auto h = findHub();
    return h ? h->WGAddr.substr(0, h->WGAddr.find('/')) : "";
  }
  std::string nextSpokeAddr() const override {
    if (!ipnet::Parse(gen_->WGSubnet())) return "";  // no subnet, no address, as the hub's
    std::set<std::string> used;
    // The prefix length is cut so that an address compares equal with or without it.
    for (const auto& n : Nodes()) used.insert(n.WGAddr.substr(0, n.WGAddr.find('/')));
    for (int i = 10; i < 250; ++i) {
      std::string a = "10.77.0." + std::to_string(i);
      if (!used.contains(a)) return a + "/16";
    }
    return "";
  }
  std::mutex& enrollMu() override { return enroll_mu_; }
  std::mutex& nodeRowMu() override { return node_row_mu_; }
  std::string nodeObfuscation(const std::string& name) const override {
    auto ifs = db_->ListInterfaces(name);
    // Only the first interface row counts; a failed read and a node without rows both give an
    // empty string.
    return ifs && !ifs->empty() ? ifs->front().Obfuscation : "";
  }
  std::optional<dataplane::ObfuscationParams> hubObfuscation(
      const std::string& name) const override {
    auto p = dataplane::ObfuscationFromJSON(nodeObfuscation(name));
    // Text that does not parse becomes an absent value and not an error.
    if (!p) return std::nullopt;
    return *p;
  }

  std::string WGSubnet() const override { return gen_->WGSubnet(); }
  void SetClusterName(const std::string& name) override { gen_->SetClusterName(name); }
  std::string Zone() override { return gen_->Zone(); }
  std::string ZoneDomain() override { return gen_->DNSName(); }
  std::string HubEndpoint(const std::string& name, const std::string& mode) override {
    return gen_->HubEndpoint(name, mode);
  }
  std::string p2pEndpoint(const db::Node& n) override { return gen_->P2PEndpoint(n.Name); }
  std::vector<std::string> ExitOrderFor(const std::string& spoke,
                                        const std::vector<std::string>& exits) override {
    return gen_->ExitOrderFor(spoke, exits);
  }
  std::map<std::string, v1::ChainApplied> chainAppSnapshot() const override {
    return chain_app.snapshot();
  }
  // Removes nothing; it notes the name so that a test can see the request arrived.
  base::Status AdminClusterRemove(const v1::ClusterRemoveRequest& r) override {
    cluster_removed.push_back(r.name());
    return base::Ok();
  }

  // A failed read looks like an empty cluster: masterNode then finds no hub and no node pin
  // matches.
  std::vector<db::Node> Nodes() const { return db_->ListNodes().value_or(std::vector<db::Node>{}); }
  void SetRaft(std::shared_ptr<cluster::Node> r) { raft_ = std::move(r); }

  // One entry for each mutate call, with its full list of operations. Writes made straight to the
  // store do not appear.
  std::vector<std::vector<cluster::Ops>> batches;
  int removed_notices = 0;
  std::vector<std::string> cluster_removed;
  int control_port = 7443;
  // Run whenever a node's control endpoint is asked, as a chain pass does for every node after
  // it has read the records: another operation's change made while the pass works.
  std::function<void()> during_pass;
  // Left empty, dialLeader reports that there is no leader; once set, leader_pin and identity are
  // needed as well. identity is borrowed from the test.
  std::string leader_addr;
  std::string leader_pin;
  const pki::Identity* identity = nullptr;
  ChainAppState chain_app;

 private:
  db::DB* db_;
  topo::Generator* gen_;
  std::shared_ptr<cluster::Node> raft_;
  std::mutex enroll_mu_;
  std::mutex node_row_mu_;
};

// One cluster profile: store, generator, host and operations.
struct Site {
  explicit Site(const TempDir& dir, const std::string& file) {
    store = std::move(*db::DB::Open(dir.File(file)));
    gen = std::make_unique<topo::Generator>(store.get());
    // Matches the fixed 10.77.0.x range and /16 of nextSpokeAddr.
    gen->SetWGSubnet("10.77.0.0/16");
    // Every lookup fails at once, so no host name in a test reaches the network.
    gen->SetResolver([](const std::string& h, std::chrono::milliseconds) {
      return base::Result<std::vector<std::string>>(base::Fail("no lookups in tests: " + h));
    });
    host = std::make_unique<TestHost>(store.get(), gen.get());
    admin = std::make_unique<Admin>(*host);
  }
  // Members are destroyed in reverse order: admin, host, gen, then store. Each borrows from those
  // declared before it, so this order must stay.
  std::unique_ptr<db::DB> store;
  std::unique_ptr<topo::Generator> gen;
  std::unique_ptr<TestHost> host;
  std::unique_ptr<Admin> admin;
};

// Builds an enabled record with a fresh key pair, of which only the public half is kept, and does
// not store it. Iface is tarnvelle0 whatever the role.
inline db::Node NodeRec(std::string name, std::string role, std::string addr) {
  db::Node n;
  n.Name = std::move(name);
  n.Role = std::move(role);
  n.Enabled = true;
  n.Iface = "tarnvelle0";
  n.WGAddr = std::move(addr);
  auto kp = dataplane::GenerateWGKeypair();
  n.WGPub = kp->PubBase64();
  return n;
}

// A failed ASSERT here ends only Put: the test is marked as failed, but the caller carries on.
inline void Put(db::DB& store, db::Node n) { ASSERT_TRUE(store.PutNode(n)) << n.Name; }

// What the server would learn from a client certificate, without a TLS connection.
inline CallInfo CallerOf(const pki::Identity& id) {
  CallInfo c;
  c.has_cert = true;
  c.pin = PinOf(id);
  return c;
}

// Accepts a Status or any Result. Success reads "ok", so a comparison with an expected message
// fails visibly when the call was not refused.
inline std::string ErrText(const auto& r) { return r ? std::string("ok") : r.error().text(); }

class AdminTest : public ::testing::Test {
 protected:
  // Gives each identity its own standing. The pin of h1 passes authorize as a hub, that of s1 is
  // known but refused there, and the administrator has no node record and is known by the
  // admin.pin setting alone.
  void SetUp() override {
    InitTLS();
    hub_id_ = *pki::Generate("h1");
    spoke_id_ = *pki::Generate("s1");
    admin_id_ = *pki::Generate("admin");
    p_ = std::make_unique<Site>(dir_, "state.db");
    db::Node h1 = NodeRec("h1", "hub", "10.77.0.1/16");
    // Only h1 has a public address; nodeControlEp falls back to loopback for s1.
    h1.PublicIP = "203.0.113.5";
    h1.IdentityPub = BytesOf(PinOf(hub_id_));
    Put(store(), h1);
    db::Node s1 = NodeRec("s1", "spoke", "10.77.0.5/16");
    s1.IdentityPub = BytesOf(PinOf(spoke_id_));
    Put(store(), s1);
    ASSERT_TRUE(store().MetaSet("admin.pin", pki::PinHex(PinOf(admin_id_))));
  }

  db::DB& store() { return *p_->store; }
  Admin& admin() { return *p_->admin; }
  TestHost& host() { return *p_->host; }

  // Declared before p_, so the store is closed before the directory that holds its file goes away.
  TempDir dir_;
  pki::Identity hub_id_, spoke_id_, admin_id_;
  std::unique_ptr<Site> p_;
};

}  // namespace tarnvelle::api::admin_testing
