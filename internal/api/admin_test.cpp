// Administrative operations over a real state store, and `ForwardAdmin` over real TLS on
// 127.0.0.1 through the gRPC front.
#include "api/admin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/client.h"
#include "api/front.h"
#include "api/invite.h"
#include "api/server_chainapp.h"
#include "api/tls.h"
#include "base/base64.h"
#include "base/exec.h"
#include "base/testing.h"
#include "base/text.h"
#include "chain/chain.h"
#include "cluster/ops.h"
#include "dataplane/keys.h"
#include "db/node_settings.h"
#include "db/store_fixture.h"
#include "ipnet/ipnet.h"
#include "pki/identity.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;
using db::testing::TempDir;
using nlohmann::json;

// Whole seconds since the Unix epoch. Token and invite records hold their expiry as an absolute
// time in this unit, so tests compare stored values with `Now()` plus a lifetime, for instance
// `Now() + 3600` for a one-hour token.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pin in its raw form. Node records store these bytes as they are in `IdentityPub`, while
// `admin.pin` and `DialPinned` take the text from `pki::PinHex`; mixing the two forms makes a
// comparison fail without any error.
std::string PinOf(const pki::Identity& id) { return pki::SPKIFingerprintFromCert(id.Cert); }
// Inverse of `View`: the two convert between text and the byte vector that the store keeps,
// without changing a byte.
db::Bytes BytesOf(std::string_view s) { return db::Bytes(s.begin(), s.end()); }
std::string View(const db::Bytes& b) { return std::string(b.begin(), b.end()); }

// A Raft member stand-in: leader or follower, applying batches directly when leading.
class FakeRaft : public cluster::Node {
 public:
  // The store is borrowed and has to outlive the object. Role and leader name are fixed here, so a
  // test changes the role by installing another instance through `TestHost::SetRaft`.
  FakeRaft(db::DB* store, std::string id, bool leader, std::string leader_name)
      : store_(store), id_(std::move(id)), leader_(leader), leader_name_(std::move(leader_name)) {}
  bool IsLeader() const override { return leader_; }
  std::string ID() const override { return id_; }
  std::string LeaderName() const override { return leader_name_; }
  std::string LeaderAddr() const override { return ""; }
  // A follower refuses before it touches the store. A leader applies the batch at once, with no
  // log and no replication, and ignores the timeout; a second store therefore sees nothing of the
  // change unless the test copies it over.
  base::Status ApplyOps(const std::vector<cluster::Ops>& ops, std::chrono::milliseconds) override {
    if (!leader_) return base::Fail("cluster: raft apply: node is not the leader");
    return cluster::FSMImpl().ApplyOpsDirect(*store_, ops);
  }

 private:
  db::DB* store_;
  std::string id_;
  bool leader_;
  std::string leader_name_;
};

// The profile around the operations: a real store and topology generator, the caller checks by
// certificate pin and token, a stand-in Raft member when one is set.
class TestHost : public AdminHost {
 public:
  // Both pointers are borrowed from the enclosing `Site`, which declares them before the host and
  // so destroys them after it.
  TestHost(db::DB* store, topo::Generator* gen) : db_(store), gen_(gen) {}

  db::DB& store() const override { return *db_; }
  base::Status mutate(const std::vector<cluster::Ops>& ops) override {
    batches.push_back(ops);
    if (raft_) return raft_->ApplyOps(ops, 5s);
    return cluster::FSMImpl().ApplyOpsDirect(*db_, ops);
  }
  std::shared_ptr<cluster::Node> raft() const override { return raft_; }
  // With a Raft member set this is the member's ID; without one the first enabled hub stands for
  // the local node, which is `h1` in the fixture.
  std::string selfName() const override { return raft_ ? raft_->ID() : masterNode(); }
  // An empty `leader_addr` plays the cluster that has no leader. `identity` is dereferenced only
  // after that check, so a test needs to set it only when it also sets an address. The cluster
  // name has to be set on the new client because the front can serve several profiles.
  base::Result<std::unique_ptr<Client>> dialLeader(const base::Context&) const override {
    if (leader_addr.empty()) return base::Fail("нет лидера");
    auto c = DialPinned(leader_addr, pki::PinHex(leader_pin), *identity);
    if (c) (*c)->SetCluster("default");
    return c;
  }

  // Accepts a certificate whose pin belongs to a node or a cluster member. The administrator's pin
  // is not looked at here, which is why the administrator's certificate is refused for `ListNodes`
  // through `ForwardAdmin`.
  base::Status authorizeNode(const CallInfo& call) const override {
    if (!call.has_cert) return base::Fail("spki: нет клиентского сертификата");
    if (!nodeByPin(call).first.empty()) return base::Ok();
    return base::Fail("spki: пин не найден в БД");
  }
  // The administrator's pin is tried first, then the nodes. The first node with the caller's pin
  // decides: a hub passes, another role gets a message with its name and role. Cluster members are
  // not consulted, unlike in `nodeByPin`, so a member without a node record ends at the last
  // error.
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
  // The token is looked up by its hash, since the store does not hold the token itself. `TTL` is
  // an absolute expiry in seconds and a value below 1 means no expiry. The comparison is strict,
  // so a token is still accepted in the very second its `TTL` names.
  base::Status authorizePAT(std::string_view token) const override {
    if (token.empty()) return base::Fail("auth: пустой PAT");
    auto p = db_->GetPATByHash(TokenHash("pat", token));
    if (!p) return base::Fail("auth: PAT недействителен");
    if (p->Revoked) return base::Fail("auth: PAT отозван");
    if (p->TTL >= 1 && Now() > p->TTL) return base::Fail("auth: PAT истёк");
    return base::Ok();
  }
  // Nodes come before cluster members, so a pin present in both yields the node's name and role.
  // An unknown pin or a call without a certificate gives a pair of empty strings, and callers test
  // the first one.
  std::pair<std::string, std::string> nodeByPin(const CallInfo& call) const override {
    if (!call.has_cert) return {};
    for (const auto& n : Nodes()) {
      auto full = db_->GetNode(n.Name);
      if (full && pinMatchesNode(*full, call.pin)) return {full->Name, full->Role};
    }
    // A listing that fails is read as an empty one, so a store error makes the pin unknown rather
    // than known.
    for (const auto& m : db_->ListClusterMembers().value_or(std::vector<db::ClusterMember>{})) {
      if (View(m.IdentityPub) == call.pin) return {m.Name, m.Roles};
    }
    return {};
  }
  // A record without an identity must match nobody. Without the emptiness check an empty pin would
  // equal the empty `IdentityPub` that `NodeRec` leaves behind.
  bool pinMatchesNode(const db::Node& n, std::string_view pin) const override {
    return !n.IdentityPub.empty() && View(n.IdentityPub) == pin;
  }
  // Counts the notices instead of acting on them, so a test can tell that a refused notice did not
  // get here.
  bool runClusterRemovedNotify() override {
    ++removed_notices;
    return true;
  }

  // The first enabled hub in the order of the store's listing, or an empty string when there is
  // none. `selfName` and `findHub` build on this choice.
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
  std::string nodeControlEp(const db::Node& n) const override {
    if (n.PublicIP.empty()) return "";
    return n.PublicIP + ":" + std::to_string(control_port);
  }
  std::string hubAddr() const override { return "127.0.0.1:" + std::to_string(control_port); }
  std::string hubWGAddr(const std::string&) const override {
    auto h = findHub();
    return h ? h->WGAddr.substr(0, h->WGAddr.find('/')) : "";
  }
  std::string nextSpokeAddr() const override {
    if (!ipnet::Parse(gen_->WGSubnet())) return "";  // no subnet, no address, as the hub's
    std::set<std::string> used;
    for (const auto& n : Nodes()) used.insert(n.WGAddr.substr(0, n.WGAddr.find('/')));
    for (int i = 10; i < 250; ++i) {
      std::string a = "10.77.0." + std::to_string(i);
      if (!used.contains(a)) return a + "/16";
    }
    return "";
  }
  std::mutex& enrollMu() override { return enroll_mu_; }
  // Takes the first listed interface of the node; no interface and a failed listing both give an
  // empty string.
  std::string nodeObfuscation(const std::string& name) const override {
    auto ifs = db_->ListInterfaces(name);
    return ifs && !ifs->empty() ? ifs->front().Obfuscation : "";
  }
  std::optional<dataplane::ObfuscationParams> hubObfuscation(
      const std::string& name) const override {
    auto p = dataplane::ObfuscationFromJSON(nodeObfuscation(name));
    if (!p) return std::nullopt;
    return *p;
  }

  // Read from the generator on each call and not kept here, so a test that calls `SetWGSubnet` on
  // the generator midway changes what the operations see from then on.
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
  // Records the name and leaves the store alone. In the access matrix `s1` therefore still has its
  // node record after removing itself, and the later cases can go on calling with its certificate.
  base::Status AdminClusterRemove(const v1::ClusterRemoveRequest& r) override {
    cluster_removed.push_back(r.name());
    return base::Ok();
  }

  // Reads the store afresh each time; a failed listing looks like a cluster without nodes.
  std::vector<db::Node> Nodes() const { return db_->ListNodes().value_or(std::vector<db::Node>{}); }
  // A null pointer takes the host back to the mode without Raft, where `mutate` applies batches
  // directly.
  void SetRaft(std::shared_ptr<cluster::Node> r) { raft_ = std::move(r); }

  // One entry for each call of `mutate`, in call order. An operation may put several ops into one
  // batch, and tests check both levels.
  std::vector<std::vector<cluster::Ops>> batches;
  int removed_notices = 0;
  std::vector<std::string> cluster_removed;
  int control_port = 7443;
  std::string leader_addr;
  std::string leader_pin;
  // Not owned; the identity presented to the leader must outlive the host's use of it.
  const pki::Identity* identity = nullptr;
  ChainAppState chain_app;

 private:
  db::DB* db_;
  topo::Generator* gen_;
  std::shared_ptr<cluster::Node> raft_;
  std::mutex enroll_mu_;
};

// One cluster profile: store, generator, host and operations.
struct Site {
  // Built from the bottom up, because the generator reads the store, the host borrows both, and
  // the operations keep using the host. A second `Site` on the same directory and file opens the
  // same state through its own store object.
  explicit Site(const TempDir& dir, const std::string& file) {
    store = std::move(*db::DB::Open(dir.File(file)));
    gen = std::make_unique<topo::Generator>(store.get());
    gen->SetWGSubnet("10.77.0.0/16");
    // Every lookup fails at once, so no test depends on a name server or waits for one.
    gen->SetResolver([](const std::string& h, std::chrono::milliseconds) {
      return base::Result<std::vector<std::string>>(base::Fail("no lookups in tests: " + h));
    });
    host = std::make_unique<TestHost>(store.get(), gen.get());
    admin = std::make_unique<Admin>(*host);
  }
  // The declaration order matters: members are destroyed in reverse, so `admin` goes first and the
  // store, which the others point into, goes last.
  std::unique_ptr<db::DB> store;
  std::unique_ptr<topo::Generator> gen;
  std::unique_ptr<TestHost> host;
  std::unique_ptr<Admin> admin;
};

// An enabled node with a newly generated WireGuard key. It has no identity pin and no public
// address, so until a test fills these in nobody can call as this node and it has no control
// endpoint. The address may be empty.
db::Node NodeRec(std::string name, std::string role, std::string addr) {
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

// An `ASSERT_` macro can be used only in a function returning void, and on failure it leaves this
// helper, not the test that called it.
void Put(db::DB& store, db::Node n) { ASSERT_TRUE(store.PutNode(n)) << n.Name; }

// Builds the caller that a TLS connection with this certificate would present, so the access
// checks can be exercised by calling the operations directly.
CallInfo CallerOf(const pki::Identity& id) {
  CallInfo c;
  c.has_cert = true;
  c.pin = PinOf(id);
  return c;
}

// Success becomes the text `ok`, which lets a table of cases hold accepted and refused inputs in
// the same column.
std::string ErrText(const auto& r) { return r ? std::string("ok") : r.error().text(); }

// The front's view of a profile: routing questions and the operations the tests reach.
class FrontProfile : public Profile {
 public:
  explicit FrontProfile(Site& p) : p_(p) {}
  base::Result<std::string> ClusterName() override { return std::string("default"); }
  // Wider than `authorizeNode`: the administrator's pin counts as known here although it belongs
  // to no node. The incoming pin is raw and `admin.pin` is hex, hence the conversion.
  bool PinKnown(std::string_view pin) override {
    CallInfo c;
    c.has_cert = true;
    c.pin = std::string(pin);
    auto admin = p_.store->MetaGet("admin.pin");
    return !p_.host->nodeByPin(c).first.empty() || (admin && *admin == pki::PinHex(pin));
  }
  bool IsMember(std::string_view) override { return false; }
  std::optional<InviteView> FindInvite(std::string_view) override { return std::nullopt; }
  base::Result<v1::AdminForwardResponse> ForwardAdmin(const CallInfo& call,
                                                      const v1::AdminForwardRequest& req) override {
    return p_.admin->ForwardAdmin(call, req);
  }
  base::Result<v1::ListNodesResponse> ListNodes(const CallInfo& call,
                                                const v1::ListNodesRequest& req) override {
    return p_.admin->ListNodes(call, req);
  }
  base::Result<v1::NetworkStatusResponse> NetworkStatus(
      const CallInfo& call, const v1::NetworkStatusRequest& req) override {
    return p_.admin->NetworkStatus(call, req);
  }
  base::Result<v1::SetSettingsResponse> SetSelfSettings(
      const CallInfo& call, const v1::SetSelfSettingsRequest& req) override {
    return p_.admin->SetSelfSettings(call, req);
  }

 private:
  Site& p_;
};

// A served front on 127.0.0.1 with one profile.
class Served {
 public:
  Served(Site& p, const pki::Identity& server_id) : server_id_(server_id) {
    front_.AddProfile(std::make_shared<FrontProfile>(p));
    // `Serve` blocks until the front is stopped, so it needs its own thread. Port 0 lets the
    // system pick a free port, and the real address is known only once `WaitAddr` returns; `Dial`
    // relies on it.
    serving_ = std::async(std::launch::async, [this] {
      return front_.Serve("127.0.0.1:0", ServerCredentials(server_id_));
    });
    addr = front_.WaitAddr(10s);
  }
  // `Stop` has to come before the wait, since the future becomes ready only when `Serve` returns;
  // the other way round the destructor would hang.
  ~Served() {
    front_.Stop();
    serving_.wait();
  }
  // The client presents `id` and accepts only the server whose pin it was given. The cluster name
  // equals the one `FrontProfile::ClusterName` reports.
  std::unique_ptr<Client> Dial(const pki::Identity& id) {
    auto c = DialPinned(addr, pki::PinHex(PinOf(server_id_)), id);
    EXPECT_TRUE(c) << c.error().text();
    (*c)->SetCluster("default");
    return std::move(*c);
  }
  std::string addr;

 private:
  // Held by reference and used from the serving thread, so the server's identity has to be
  // declared before the `Served` object in a test.
  const pki::Identity& server_id_;
  MultiServer front_;
  std::future<base::Status> serving_;
};

// Each test starts from one hub `h1`, one spoke `s1` and an administrator who is no node, and from
// an empty batch list, because `SetUp` writes to the store directly and not through `mutate`.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTLS();
    hub_id_ = *pki::Generate("h1");
    spoke_id_ = *pki::Generate("s1");
    admin_id_ = *pki::Generate("admin");
    p_ = std::make_unique<Site>(dir_, "state.db");
    db::Node h1 = NodeRec("h1", "hub", "10.77.0.1/16");
    h1.PublicIP = "203.0.113.5";
    h1.IdentityPub = BytesOf(PinOf(hub_id_));
    Put(store(), h1);
    db::Node s1 = NodeRec("s1", "spoke", "10.77.0.5/16");
    s1.IdentityPub = BytesOf(PinOf(spoke_id_));
    Put(store(), s1);
    // Stored in hex, unlike the raw pins in the node records above, because `TestHost::authorize`
    // compares it with `pki::PinHex`.
    ASSERT_TRUE(store().MetaSet("admin.pin", pki::PinHex(PinOf(admin_id_))));
  }

  db::DB& store() { return *p_->store; }
  Admin& admin() { return *p_->admin; }
  TestHost& host() { return *p_->host; }

  // Declared before `p_` so that the store inside the site is closed before the directory object
  // is destroyed.
  TempDir dir_;
  pki::Identity hub_id_, spoke_id_, admin_id_;
  std::unique_ptr<Site> p_;
};

// --- Argument and result forms -------------------------------------------------------------------

TEST(AdminForms, ArgumentsReadLenientlyAndRequireTheirKeys) {
  auto args = [](const char* text) { return json::parse(text); };
  // Required keys: a key of another type counts as missing.
  EXPECT_EQ(ErrText(removeNodeFromJSON(args(R"({"name": 5})"))), "remove_node: нужен name");
  EXPECT_EQ(ErrText(renameNodeFromJSON(args(R"({"name": "a"})"))),
            "rename_node: нужны name и new_name");
  EXPECT_EQ(ErrText(configExportFromJSON(args("{}"))), "config_export: нужен name");
  EXPECT_EQ(ErrText(clusterAcceptDenyFromJSON(args("{}"))), "cluster: нужен id");

  EXPECT_EQ(addJoinKeyFromJSON(args(R"({"name":"a","mode":"PLAIN"})"))->mode(), v1::PLAIN);
  EXPECT_EQ(addJoinKeyFromJSON(args(R"({"name":"a","mode":true})"))->mode(), v1::OBFUSCATED);
  EXPECT_EQ(addJoinKeyFromJSON(args(R"({"name":"a"})"))->mode(), v1::OBFUSCATED);
  // A fraction is cut off, not rounded: 3600.9 becomes 3600. A number written as a string is
  // treated as absent and gives 0, which stands for a token without expiry.
  EXPECT_EQ(authIssueFromJSON(args(R"({"name":"a","ttl":3600.9})"))->ttl(), 3600);
  EXPECT_EQ(authIssueFromJSON(args(R"({"name":"a","ttl":"3600"})"))->ttl(), 0);
  // A number that does not fit is refused, never clamped into a lifetime.
  EXPECT_EQ(ErrText(authIssueFromJSON(args(R"({"name":"a","ttl":1e19})"))),
            "auth issue: ttl: число 1e+19 вне допустимого диапазона");
  // Both values miss their field's range: 4294967296 is 2 to the power of 32, one more than an
  // unsigned 32-bit port field holds, and -3e9 lies below the 32-bit minimum of -2147483648.
  EXPECT_FALSE(nodeEndpointsFromJSON(args(R"({"endpoints":[{"port":4294967296}]})")));
  EXPECT_FALSE(nodeEndpointsFromJSON(args(R"({"endpoints":[{"priority":-3e9}]})")));

  // The route is matched without regard to case, and the number 7 is dropped from the list of
  // networks, which leaves one entry. An unknown route falls back to `vpn`, the one that sends
  // only the cluster's subnet through the tunnel.
  auto ex = configExportFromJSON(
      args(R"({"name":"c","route":"Full-Tunnel","allowed_ips":["10.1.0.0/16",7]})"));
  EXPECT_EQ(ex->route(), v1::ROUTE_FULL_TUNNEL);
  ASSERT_EQ(ex->allowed_ips_size(), 1);
  EXPECT_EQ(configExportFromJSON(args(R"({"name":"c","route":"vpn"})"))->route(), v1::ROUTE_VPN);
  EXPECT_EQ(configExportFromJSON(args(R"({"name":"c","route":"moon"})"))->route(), v1::ROUTE_VPN);

  // Unlike a list of networks, a list of endpoints keeps an element of the wrong type as an empty
  // endpoint. It thus stays in the request, where `AdminNodeSetEndpoints` refuses an empty
  // address.
  auto eps =
      nodeEndpointsFromJSON(args(R"({"name":"n","endpoints":[{"address":"a","port":51820},"x"]})"));
  ASSERT_EQ(eps->endpoints_size(), 2);
  EXPECT_EQ(eps->endpoints(0).port(), 51820u);
  EXPECT_EQ(eps->endpoints(0).transport(), "");
  EXPECT_EQ(eps->endpoints(1).address(), "");

  // Presence carries meaning here. A boolean `false` is a value, the string "false" has the wrong
  // type and counts as not sent, and an empty string is sent and means a reset to the default.
  auto set = setNodeSettingsFromJSON(
      args(R"({"node":"n","profile_dns":false,"profile_lan":"false","exit_use":""})"));
  EXPECT_TRUE(set->has_profile_dns());
  EXPECT_FALSE(set->profile_dns());
  EXPECT_FALSE(set->has_profile_lan());
  EXPECT_TRUE(set->has_exit_use());
  EXPECT_FALSE(set->has_exit_preferred());

  // Text that is not base64 leaves the key empty while the request as a whole still parses.
  auto join = clusterJoinFromJSON(args(R"({"token":"t","identity_pub":"%%%"})"));
  ASSERT_TRUE(join);
  EXPECT_TRUE(join->identity_pub().empty());
}

TEST(AdminForms, NodeListingKeys) {
  v1::ListNodesResponse r;
  r.add_nodes()->set_name("bare");
  v1::NodeInfo* rich = r.add_nodes();
  rich->set_name("rich");
  rich->set_profile_lan(true);
  rich->set_chains_capable(true);
  auto* ep = rich->add_endpoints();
  ep->set_address("198.51.100.1");
  ep->set_port(51820);
  json out = nodesToJSON(r);
  const json& bare = out["nodes"][0];
  // The count guards against a key written without need, which the loop over names below would not
  // notice.
  EXPECT_EQ(bare.size(), 19u) << bare.dump();
  for (const char* k : {"name", "role", "iface", "endpoint", "wg_addr", "enabled", "exit",
                        "exit_active", "exit_policy", "primary_hub", "hub_rtt", "version", "leader",
                        "last_seen", "offline", "local", "service", "platform", "dataplane"}) {
    EXPECT_TRUE(bare.contains(k)) << k;
  }
  const json& full = out["nodes"][1];
  // Profile switches are written as the words "true" and "false" and left out when unset, whereas
  // `chains_capable` is a JSON boolean. Readers of the listing depend on this difference.
  EXPECT_EQ(full["profile_lan"], "true");
  EXPECT_FALSE(full.contains("profile_dns"));
  EXPECT_EQ(full["chains_capable"], true);
  // Zero priority is written but an empty transport is not. The comparison of the whole text pins
  // both.
  EXPECT_EQ(full["endpoints"][0].dump(), R"({"address":"198.51.100.1","port":51820,"priority":0})");
  // An empty list has to be an empty array and not null, so that a reader can iterate over it
  // without a special case.
  EXPECT_EQ(nodesToJSON(v1::ListNodesResponse()).dump(), R"({"nodes":[]})");
  EXPECT_EQ(obfsStatusToJSON(v1::ObfuscationStatusResponse())["pending_nodes"], json::array());
}

// --- ForwardAdmin over TLS ----------------------------------------------------------------------

// Forwards one operation as `id` and answers the result text or the error text.
std::string Forward(Client& c, const std::string& method, const std::string& args = "",
                    const std::string& pat = "") {
  v1::AdminForwardRequest req;
  req.set_method(method);
  req.set_args_json(args);
  req.set_pat(pat);
  // The deadline keeps a call that gets no answer from hanging the test run.
  auto r = c.Call(base::Context::Background().WithTimeout(10s), &v1::Node::Stub::ForwardAdmin, req);
  // The prefix marks failures, so a case table can describe a result and a refusal with one
  // expected string.
  return r ? r->result_json() : "error: " + r.error().text();
}

// Three callers with three kinds of certificate meet the same operations over one connection each.
// The checks differ by operation: some need only a known node, others a hub, the administrator or
// a token, and token management does not take a token at all.
TEST_F(AdminTest, ForwardAdminAccessMatrixOverTLS) {
  auto server_id = *pki::Generate("front");
  Served front(*p_, server_id);
  ASSERT_FALSE(front.addr.empty());
  auto spoke = front.Dial(spoke_id_);
  auto hub = front.Dial(hub_id_);
  auto adm = front.Dial(admin_id_);

  // Tokens: a valid one and one that expired.
  auto valid = admin().AdminAuthIssue([] {
    v1::AuthIssueRequest r;
    r.set_name("ops");
    return r;
  }());
  ASSERT_TRUE(valid);
  // Stored by hand because an expired token cannot be issued. `TTL` in the record is the moment of
  // expiry, so ten seconds before now makes it expired, while the lifetime passed to
  // `AdminAuthIssue` is a duration.
  db::PAT old;
  old.Name = "old";
  old.TokenHash = TokenHash("pat", "expired-token");
  old.TTL = Now() - 10;
  ASSERT_TRUE(store().PutPAT(old));

  const std::string block_s1 = R"({"name":"s1"})";
  const std::string spoke_not_admin =
      R"(spki: узел "s1" (role=spoke) не админ (нужен hub или PAT))";
  // The cases share one store and run in order. The sixth blocks `s1`, and the later calls from
  // `s1` are still recognised because `nodeByPin` does not look at `Enabled`. Moving a block or
  // unblock case changes the final state checked after the loop.
  struct Case {
    const char* why;
    Client* who;
    std::string method, args, pat;
    std::string want;  // "error: ..." or a prefix of the result
  } cases[] = {
      {"read-only needs only the node check", spoke.get(), "ListNodes", "", "", "{\"nodes\":["},
      {"a token with a read-only operation is not examined", spoke.get(), "ListNodes", "",
       "expired-token", "{\"nodes\":["},
      {"other operations need a token or the administrator", spoke.get(), "PeerBlock", block_s1, "",
       "error: " + spoke_not_admin},
      {"an expired token is refused", spoke.get(), "PeerBlock", block_s1, "expired-token",
       "error: auth: PAT истёк"},
      {"a valid token lets a spoke through", spoke.get(), "PeerUnblock", block_s1, valid->token(),
       R"({"ok":true})"},
      {"a hub needs no token", hub.get(), "PeerBlock", block_s1, "", R"({"ok":true})"},
      {"AuthIssue refuses any token", hub.get(), "AuthIssue", R"({"name":"x"})", valid->token(),
       "error: auth AuthIssue: только на сервере (hub), PAT не принимается"},
      {"AuthRevoke from a spoke", spoke.get(), "AuthRevoke", R"({"name":"ops"})", "",
       "error: auth AuthRevoke: только на сервере (hub): " + spoke_not_admin},
      {"AuthIssue from a hub", hub.get(), "AuthIssue", R"({"name":"ci","ttl":60})", "",
       "{\"token\":"},
      {"the administrator's certificate is no node", adm.get(), "ListNodes", "", "",
       "error: spki: пин не найден в БД"},
      {"unknown names fail in the table", hub.get(), "listnodes", "", "",
       "error: forward_admin: неизвестный метод \"listnodes\""},
      {"unknown names from a spoke fail the check first", spoke.get(), "listnodes", "", "",
       "error: " + spoke_not_admin},
      {"arguments must be an object", hub.get(), "PeerBlock", "[]", "",
       "error: forward: args_json: "},
      {"a spoke removing itself needs no token", spoke.get(), "ClusterRemove", R"({"name":"s1"})",
       "", "{}"},
      {"a broken self-removal is no self-removal", spoke.get(), "ClusterRemove", "{name:s1}", "",
       "error: " + spoke_not_admin},
      {"removing another node is no self-removal", spoke.get(), "ClusterRemove", R"({"name":"h1"})",
       "", "error: " + spoke_not_admin},
      {"the removal notice is refused from a spoke", spoke.get(), "ClusterRemovedNotify", "", "",
       "error: spki: пин не найден в БД"},
      {"the removal notice from a hub answers empty", hub.get(), "ClusterRemovedNotify", "", "",
       ""},
  };
  for (const auto& c : cases) {
    std::string got = Forward(*c.who, c.method, c.args, c.pat);
    // An empty expectation needs an exact comparison, because `starts_with` with an empty prefix
    // is true for any answer, errors included.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.why;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.why << "\n got: " << got;
    }
  }
  // Two callers sent the notice, but only the hub's reached the host.
  EXPECT_EQ(host().removed_notices, 1);
  EXPECT_EQ(host().cluster_removed, std::vector<std::string>{"s1"});
  EXPECT_FALSE(store().GetNode("s1")->Enabled) << "the hub's block is the last change";
  EXPECT_TRUE(store().GetPATByName("ci")) << "AuthIssue from a hub stored its token";

  // The administrator's certificate passes the Admin RPC's own administrator check.
  auto st = adm->Call(base::Context::Background().WithTimeout(10s), &v1::Admin::Stub::NetworkStatus,
                      v1::NetworkStatusRequest());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->nodes_size(), 2);
  // The same spoke that may list nodes through `ForwardAdmin` is refused by the administrator's
  // service, which applies the stricter check whatever the operation reads.
  auto refused = spoke->Call(base::Context::Background().WithTimeout(10s),
                             &v1::Admin::Stub::NetworkStatus, v1::NetworkStatusRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), spoke_not_admin);
}

TEST_F(AdminTest, ListingAndStatusFormsOverTLS) {
  auto server_id = *pki::Generate("front");
  Served front(*p_, server_id);
  auto spoke = front.Dial(spoke_id_);
  db::Status self;
  // A node's own report is stored under `node:` and its name. A hub's observation of a peer uses
  // the peer's WireGuard key instead, as in the liveness test below.
  self.Peer = "node:s1";
  self.Version = "1.0";
  self.HubRtt = 1.5;
  self.ExitActive = "h1";
  ASSERT_TRUE(store().PutStatus(self));
  json list = json::parse(Forward(*spoke, "ListNodes"));
  ASSERT_EQ(list["nodes"].size(), 2u);
  const json& h1 = list["nodes"][0];
  const json& s1 = list["nodes"][1];
  // The address comes from `nodeControlEp`: the hub's public address and the host's port 7443.
  EXPECT_EQ(h1["endpoint"], "203.0.113.5:7443");
  EXPECT_EQ(h1["leader"], true);
  EXPECT_EQ(h1["offline"], true) << "never reported";
  EXPECT_EQ(s1["wg_addr"], "10.77.0.5");
  EXPECT_EQ(s1["local"], true) << "the caller's own node";
  EXPECT_EQ(h1["local"], false);
  EXPECT_EQ(s1["offline"], false);
  EXPECT_EQ(s1["version"], "1.0");
  EXPECT_EQ(s1["hub_rtt"], 1.5);
  EXPECT_EQ(s1["profile_enabled"], "true");
  json status = json::parse(Forward(*spoke, "NetworkStatus"));
  const json& ss1 = status["nodes"][1];
  // As with the listing, the number of keys is pinned so that an extra key is noticed.
  EXPECT_EQ(ss1.size(), 17u) << ss1.dump();
  EXPECT_EQ(ss1["wg_addr"], "10.77.0.5/16");
  EXPECT_EQ(ss1["exit_active"], "h1");
  EXPECT_EQ(ss1["endpoint_candidates"], json::array());
}

TEST_F(AdminTest, FollowerPassesChangesToTheLeader) {
  // The leader: this fixture's profile, serving on 127.0.0.1 with a leading Raft stand-in.
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", true, "h1"));
  auto leader_id = *pki::Generate("h1-front");
  Served leader(*p_, leader_id);

  // The follower: its own store with the same nodes, a Raft stand-in following h1.
  TempDir fdir;
  Site follower(fdir, "state.db");
  auto h2_id = *pki::Generate("h2");
  // The full records carry the identity pins, so the follower recognises the same spoke
  // certificate as the leader does.
  for (const auto& n : host().Nodes()) {
    auto full = store().GetNode(n.Name);
    Put(*follower.store, *full);
  }
  db::Node h2 = NodeRec("h2", "hub", "10.77.0.2/16");
  h2.IdentityPub = BytesOf(PinOf(h2_id));
  Put(*follower.store, h2);
  // The leader needs this record too: the follower dials it with the certificate of `h2`, and the
  // leader's access check finds the caller by that pin.
  Put(store(), h2);
  // Not leading but with a leader name, which is what separates a follower that can pass a change
  // on from a cluster that has lost its quorum and has an empty leader name.
  follower.host->SetRaft(std::make_shared<FakeRaft>(follower.store.get(), "h2", false, "h1"));
  follower.host->identity = &h2_id;
  follower.host->leader_addr = leader.addr;
  // The pin of the certificate the leader's front serves with, not the pin in the node record of
  // `h1`; the two identities are generated separately.
  follower.host->leader_pin = PinOf(leader_id);
  auto follower_id = *pki::Generate("h2-front");
  Served served(follower, follower_id);
  auto spoke = served.Dial(spoke_id_);

  std::string got = Forward(*spoke, "PeerInvite", R"({"name":"newbie"})", "");
  EXPECT_EQ(got.rfind("error", 0), 0u) << "a spoke without token is refused on the follower";
  auto pat = admin().AdminAuthIssue([] {
    v1::AuthIssueRequest r;
    r.set_name("ops");
    return r;
  }());
  // The token lives in the leader's store; the follower's check needs its own copy, which
  // replication would have brought.
  ASSERT_TRUE(follower.store->PutPAT(*store().GetPATByName("ops")));
  got = Forward(*spoke, "PeerInvite", R"({"name":"newbie"})", pat->token());
  ASSERT_TRUE(got.starts_with("{\"token\":\"tarnvelled:peer:v1:")) << got;
  auto invites = store().ListInvites();
  // Exactly one invite shows that the earlier refused call left nothing behind on the leader.
  ASSERT_EQ(invites->size(), 1u);
  EXPECT_EQ((*invites)[0].Name, "newbie");
  EXPECT_TRUE(follower.store->ListInvites()->empty()) << "the follower wrote nothing itself";

  // Read-only operations stay on the follower.
  EXPECT_TRUE(Forward(*spoke, "Dns").starts_with("{\"internal_domain\":"));

  // Without a known leader the call fails before anything is written.
  follower.host->leader_addr.clear();
  got = Forward(*spoke, "PeerInvite", R"({"name":"other"})", pat->token());
  EXPECT_EQ(got, "error: forward to leader: нет лидера");
  EXPECT_EQ(store().ListInvites()->size(), 1u);

  // The node settings a node changes itself go to the leader too.
  follower.host->leader_addr = leader.addr;
  // This calls the follower's operation directly as `s1`. The connection to the leader is made as
  // `h2`, yet the setting must land on the record of `s1`, which is what the final check reads.
  CallInfo as_spoke = CallerOf(spoke_id_);
  v1::SetSelfSettingsRequest self;
  self.set_exit_use("off");
  auto set = follower.admin->SetSelfSettings(as_spoke, self);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->exit_use(), "off");
  EXPECT_EQ(db::ParseNodeSettings(store().GetNode("s1")->NodeSettings)->Get("exit_use")->Value,
            "off");
}

// Liveness comes from the newest information available: a node's own report or a hub's observation
// of its key. The four nodes cover an unreadable time, an old observation, no report at all and a
// removed node.
TEST_F(AdminTest, ListingLivenessAndRemovedNodes) {
  db::Node s2 = NodeRec("s2", "spoke", "10.77.0.6/16");
  Put(store(), s2);
  db::Node gone = NodeRec("gone", "spoke", "10.77.0.7/16");
  Put(store(), gone);
  ASSERT_TRUE(store().MarkRemoved("gone"));
  db::Status observed;  // a hub's view of s2's key; s2 itself never reported
  observed.Peer = s2.WGPub;
  // A report 100 seconds old lies between the two thresholds used here: offline under the default
  // of 60 seconds, online once the limit is raised to 120.
  ASSERT_TRUE(store().PutStatusAt(
      observed, base::FormatRFC3339(base::Time(base::Clock::now()) - std::chrono::seconds(100))));
  db::Status bad;
  bad.Peer = "node:s1";
  ASSERT_TRUE(store().PutStatusAt(bad, "not a time"));

  // The variable is cleared first so that a value set in the environment of the test run cannot
  // change the default under test.
  unsetenv("TARNVELLE_OFFLINE_S");
  auto r = admin().AdminListNodes("");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->nodes_size(), 3) << "the removed node is not listed";
  const auto& s1 = r->nodes(1);
  const auto& s2info = r->nodes(2);
  EXPECT_FALSE(s1.offline()) << "an unreadable report time counts as now";
  // The tolerance of two seconds covers the clock moving on between storing the report and reading
  // it.
  EXPECT_NEAR(s2info.last_seen(), Now() - 100, 2);
  EXPECT_TRUE(s2info.offline());
  // An empty caller name matches no node, so none is marked as the caller's own.
  for (const auto& n : r->nodes()) EXPECT_FALSE(n.local());

  setenv("TARNVELLE_OFFLINE_S", "120", 1);
  EXPECT_FALSE(admin().AdminListNodes("")->nodes(2).offline());
  // Zero, a negative number and text that is no number all lead back to the default of 60 seconds.
  for (const char* bad_value : {"0", "-5", "abc"}) {
    setenv("TARNVELLE_OFFLINE_S", bad_value, 1);
    EXPECT_EQ(nodeOfflineAfterS(), 60) << bad_value;
  }
  // The environment belongs to the whole process, so it is put back for the tests that run
  // afterwards.
  unsetenv("TARNVELLE_OFFLINE_S");

  auto status = admin().AdminNetworkStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->nodes_size(), 4) << "the removed node is in the status";
}

// The operations may answer from a copy in memory, so after each kind of write the answers are
// compared with those of a second site that has just opened the same file. A difference means the
// copy has gone stale or has taken in something that was not committed.
TEST_F(AdminTest, ListingsFollowEveryWriteLikeAFreshRead) {
  using Write = std::function<void()>;
  // The steps build on each other: `s2` is added first, renamed to `s3` in the fourth and deleted
  // under that name in the last, so they cannot be reordered freely.
  const std::pair<const char*, Write> writes[] = {
      {"node added", [&] { Put(store(), NodeRec("s2", "spoke", "10.77.0.6/16")); }},
      {"node changed", [&] { ASSERT_TRUE(store().SetNodeEndpoint("s1", "198.51.100.9:1")); }},
      {"own report", [&] { ASSERT_TRUE(store().PutStatus({.Peer = "node:s1", .Version = "2"})); }},
      {"node renamed", [&] { ASSERT_TRUE(store().RenameNode("s2", "s3")); }},
      {"another process",
       [&] {
         // Writes to the file past this store object, as another process would. The store gets no
         // call it could react to, so it has to notice the change in the database itself.
         db::testing::RawExec(dir_.File("state.db"),
                              "UPDATE nodes SET exit_node = 1 WHERE name = 'h1'; "
                              "UPDATE status SET rx = 77 WHERE peer = 'node:s1'");
       }},
      {"rolled back",
       [&] {
         // The node is disabled inside the transaction and the transaction then fails. The listing
         // must still show `s1` as enabled, so nothing read or cached during the transaction may
         // survive the rollback.
         ASSERT_FALSE(store().InTx([](db::DB& d) -> base::Status {
           if (auto st = d.SetNodeEnabled("s1", false); !st) return st;
           return base::Fail("abandoned");
         }));
       }},
      {"node deleted", [&] { ASSERT_TRUE(store().DeleteNode("s3")); }},
  };
  ASSERT_TRUE(admin().AdminListNodes(""));  // the copy in memory is taken before the writes
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    write();
    Site fresh(dir_, "state.db");  // reads every row from the file
    auto nodes = admin().AdminListNodes(""), want_nodes = fresh.admin->AdminListNodes("");
    auto status = admin().AdminNetworkStatus(), want_status = fresh.admin->AdminNetworkStatus();
    ASSERT_TRUE(nodes && want_nodes && status && want_status);
    // The debug text covers all set fields and their order, so a field added later is compared
    // without changing the test.
    EXPECT_EQ(nodes->DebugString(), want_nodes->DebugString());
    EXPECT_EQ(status->DebugString(), want_status->DebugString());
  }
}

// --- Invites, join keys, tokens, DNS
// ---------------------------------------------------------------

TEST_F(AdminTest, InvitesAndJoinKeys) {
  v1::PeerInviteRequest peer;
  peer.set_mode(v1::OBFUSCATED);
  // Taken before the call so that the expiry can be bracketed: the invite lives 900 seconds, so
  // its `TTL` lies between this time plus 900 and the time after the call plus 900, however slowly
  // the call ran.
  int64_t before = Now();
  auto tok = admin().AdminPeerInvite(peer);
  ASSERT_TRUE(tok) << tok.error().text();
  auto parsed = ParseToken(tok->token());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Cluster, "default");
  EXPECT_EQ(parsed->Addr, "127.0.0.1:7443");
  // The record is keyed by the hash of the secret, and the secret exists only inside the token.
  // Parsing the token is therefore the only way to find the invite again. The kind, `peer` or
  // `cluster`, goes into the hash as well.
  auto inv = store().GetInvite(TokenHash("peer", parsed->Secret));
  ASSERT_TRUE(inv);
  // No name was given, so one is generated: the six characters of `spoke-` and eight more make 14.
  EXPECT_TRUE(inv->Name.starts_with("spoke-") && inv->Name.size() == 14) << inv->Name;
  EXPECT_EQ(inv->Role, "spoke");
  EXPECT_EQ(inv->Mode, "obfuscated");
  EXPECT_GE(inv->TTL, before + 900);
  EXPECT_LE(inv->TTL, Now() + 900);
  peer.set_mode(v1::PLAIN);
  auto plain = admin().AdminPeerInvite(peer);
  EXPECT_EQ(store().GetInvite(TokenHash("peer", ParseToken(plain->token())->Secret))->Mode,
            "plain");
  // A server's name is refused: enrolment would turn its record into a spoke. A spoke's name
  // can be invited again.
  size_t batches = host().batches.size();
  peer.set_name("h1");
  EXPECT_EQ(ErrText(admin().AdminPeerInvite(peer)),
            R"(invite: имя "h1" занято узлом кластера (role=hub) — выберите другое имя)");
  EXPECT_EQ(host().batches.size(), batches);
  peer.set_name("s1");
  EXPECT_TRUE(admin().AdminPeerInvite(peer));

  // A cluster invite needs Raft: without it no join could ever use the invite.
  v1::ClusterInviteRequest cl;
  batches = host().batches.size();
  auto refused = admin().AdminClusterInvite(cl);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("cluster add: хаб работает без Raft"))
      << refused.error().text();
  EXPECT_EQ(host().batches.size(), batches);
  // From here on the host leads a Raft cluster, and the same request that was just refused is
  // accepted.
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", true, "h1"));
  auto ctok = admin().AdminClusterInvite(cl);
  ASSERT_TRUE(ctok) << ctok.error().text();
  auto cinv = store().GetInvite(TokenHash("cluster", ParseToken(ctok->token())->Secret));
  ASSERT_TRUE(cinv);
  EXPECT_EQ(cinv->Role, "hub");
  EXPECT_EQ(host().batches.back().at(0).Invite->Mode, "") << "the store reads it as obfuscated";
  EXPECT_EQ(cinv->Name, "");

  v1::AddJoinKeyRequest jk;
  jk.set_name("alpha");
  jk.set_role("spoke");
  auto key = admin().AdminAddJoinKey(jk);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key().size(), 32u);
  // The store's key contains the hash of the join key, and its value begins with the name and role
  // separated by bars. The key itself is handed out once and cannot be read back from the store.
  auto entry = store().MetaGet("joinkey:" + hashHex(key->key()));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->starts_with("alpha|spoke|")) << *entry;
  EXPECT_TRUE(store().MetaGet("joinkey:" + key->key())->empty()) << "never under the key itself";
}

TEST_F(AdminTest, TokensIssuedListedValidatedRevoked) {
  auto issue = [&](const std::string& name, int64_t ttl) {
    v1::AuthIssueRequest r;
    r.set_name(name);
    r.set_ttl(ttl);
    return admin().AdminAuthIssue(r);
  };
  EXPECT_EQ(ErrText(issue("", 0)), "auth issue: нужен name");
  EXPECT_EQ(ErrText(issue("neg", -5)), "auth issue: ttl не может быть отрицательным");
  // A lifetime is added to the current time to get the expiry. The largest 64-bit value would
  // overflow in that sum, so it is refused before anything is stored.
  EXPECT_EQ(ErrText(issue("huge", INT64_MAX)), "auth issue: ttl 9223372036854775807 слишком велик");
  EXPECT_FALSE(store().GetPATByName("huge"));
  EXPECT_FALSE(store().GetPATByName("neg")) << "a refused token stores nothing";
  auto forever = issue("forever", 0);
  auto hour = issue("hour", 3600);
  ASSERT_TRUE(forever && hour);
  EXPECT_EQ(forever->token().size(), 43u);

  auto list = admin().AdminAuthList();
  ASSERT_EQ(list->pats_size(), 2);
  EXPECT_EQ(list->pats(0).name(), "forever");
  EXPECT_EQ(list->pats(0).ttl(), 0);
  EXPECT_FALSE(list->pats(0).expired());
  // The list shows the moment of expiry, not the lifetime that was asked for; a token without
  // expiry shows 0.
  EXPECT_NEAR(list->pats(1).ttl(), Now() + 3600, 2);

  CallInfo spoke = CallerOf(spoke_id_);
  v1::AuthValidateRequest v;
  v.set_token(hour->token());
  auto ok = admin().AuthValidate(spoke, v);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->valid());
  EXPECT_EQ(ok->name(), "hour");
  v.set_token("unknown");
  // An unknown token is a normal answer with `valid` false. Only a caller without a certificate
  // gets an error, so clients can tell a bad token from a refused call.
  EXPECT_FALSE(admin().AuthValidate(spoke, v)->valid());
  EXPECT_EQ(ErrText(admin().AuthValidate(CallInfo{}, v)), "spki: нет клиентского сертификата");

  auto again = issue("hour", 60);  // replaces the earlier token of that name
  v.set_token(hour->token());
  EXPECT_FALSE(admin().AuthValidate(spoke, v)->valid());
  // Issuing under an existing name replaced the record, so the count stays at two and the earlier
  // token no longer has a matching hash.
  EXPECT_EQ(admin().AdminAuthList()->pats_size(), 2);

  v1::AuthRevokeRequest rv;
  rv.set_name("nobody");
  EXPECT_EQ(ErrText(admin().AdminAuthRevoke(rv)), "auth revoke: PAT \"nobody\" не найден");
  rv.set_name("forever");
  ASSERT_TRUE(admin().AdminAuthRevoke(rv));
  // The record is gone after the revocation, so the answer is that the token is invalid, not that
  // it was revoked.
  EXPECT_EQ(host().authorizePAT(forever->token()).error().text(), "auth: PAT недействителен");
  EXPECT_EQ(admin().AdminAuthList()->pats_size(), 1);
}

// The cluster name becomes a label in front of the internal domain, so `lab` gives
// `lab.tarnvelle`. No name and the name `default` both leave the domain without a label.
TEST_F(AdminTest, DnsViewTakesTheClusterName) {
  EXPECT_EQ(admin().AdminDns().internal_domain(), "tarnvelle");
  ASSERT_TRUE(store().MetaSet("cluster.name", "lab"));
  v1::DnsResponse r = admin().AdminDns();
  EXPECT_EQ(r.internal_domain(), "lab.tarnvelle");
  EXPECT_NE(r.zone().find("s1"), std::string::npos) << r.zone();
  ASSERT_TRUE(store().MetaSet("cluster.name", "default"));
  EXPECT_EQ(admin().AdminDns().internal_domain(), "tarnvelle");
}

// --- Node administration ---------------------------------------------------------------------

TEST_F(AdminTest, RemoveRenameBlock) {
  v1::RemoveNodeRequest rm;
  rm.set_name("h1");
  EXPECT_EQ(ErrText(admin().AdminRemoveNode(rm)),
            "peers remove: \"h1\" — hub, серверный узел; удаляйте через cluster remove (или "
            "cluster leave на самом узле)");
  EXPECT_TRUE(host().batches.empty());
  // Removing a node that has no record still succeeds and still writes. The batch marks the name
  // as removed first and then drops the peer row, in that order and in one unit.
  rm.set_name("ghost");
  ASSERT_TRUE(admin().AdminRemoveNode(rm));
  ASSERT_EQ(host().batches.size(), 1u);
  EXPECT_EQ(host().batches[0].at(0).Op, "node_mark_removed");
  EXPECT_EQ(host().batches[0].at(1).Op, "peer_remove");
  EXPECT_EQ(host().batches[0].at(1).PeerIface, "tarnvelle0");

  // Only the last row changes anything, and the checks after the loop use the new name. That name
  // also shows that a trailing hyphen is allowed: the pattern restricts the first character but
  // not the last.
  struct {
    const char* from;
    const char* to;
    std::string want;
  } renames[] = {
      {"s1", "s1", "node rename: нужны name и new_name (разные)"},
      {"s1", "Spoke-1",
       R"(node rename: невалидное имя "Spoke-1" (DNS-label [a-z0-9][a-z0-9-]* ≤63))"},
      {"s1", "-x", R"(node rename: невалидное имя "-x" (DNS-label [a-z0-9][a-z0-9-]* ≤63))"},
      {"nobody", "x1", R"(node rename: узел "nobody" не найден)"},
      {"h1", "x1",
       R"(node rename: "h1" — hub, серверный узел; переименовывать можно только спицу)"},
      {"s1", "h1", R"(node rename: имя "h1" занято)"},
      {"s1", "spoke-", "ok"},
  };
  for (const auto& c : renames) {
    v1::RenameNodeRequest r;
    r.set_name(c.from);
    r.set_new_name(c.to);
    EXPECT_EQ(ErrText(admin().AdminRenameNode(r)), c.want) << c.from << " -> " << c.to;
  }
  v1::RenameNodeRequest long_name;
  long_name.set_name("spoke-");
  // One character over the limit of 63 for a DNS label.
  long_name.set_new_name(std::string(64, 'a'));
  EXPECT_TRUE(ErrText(admin().AdminRenameNode(long_name)).starts_with("node rename: невалидное"));
  EXPECT_TRUE(store().GetNode("spoke-")) << "the rename was replicated";

  // Blocking an unknown name must fail as not found and before any batch is handed on, so a typo
  // is not replicated.
  size_t batches = host().batches.size();
  v1::PeerRef ref;
  ref.set_name("missing");
  EXPECT_TRUE(admin().AdminPeerBlock(ref).error().IsNotFound());
  EXPECT_EQ(host().batches.size(), batches);
  ref.set_name("spoke-");
  ASSERT_TRUE(admin().AdminPeerBlock(ref));
  EXPECT_FALSE(store().GetNode("spoke-")->Enabled);
  ASSERT_TRUE(admin().AdminPeerUnblock(ref));
  EXPECT_TRUE(store().GetNode("spoke-")->Enabled);
  v1::ExitNodeRequest ex;
  ex.set_name("spoke-");
  ex.set_enable(true);
  ASSERT_TRUE(admin().AdminNodeSetExitNode(ex));
  EXPECT_TRUE(store().GetNode("spoke-")->ExitNode);
}

// A spoke stores its preferred exit as text inside its settings, so removing the exit would leave
// a dangling reference. The removal therefore writes a further record for each spoke that names
// the exit.
TEST_F(AdminTest, RemovingAPreferredExitClearsTheReferencesThroughReplication) {
  for (const char* name : {"s2", "s3"}) {
    db::Node s = NodeRec(name, "spoke", "");
    db::NodeSettings st;
    st.ApplySelf("exit_preferred", "c1/x");
    s.NodeSettings = *st.Marshal();
    Put(store(), s);
  }
  Put(store(), NodeRec("x", "spoke", ""));
  v1::RemoveNodeRequest rm;
  rm.set_name("x");
  ASSERT_TRUE(admin().AdminRemoveNode(rm));
  // The first batch is the removal and the next two are one full node record each, for `s2` and
  // `s3`, which is why the loop starts at 1.
  ASSERT_EQ(host().batches.size(), 3u) << "the removal and one record per referring spoke";
  for (size_t i = 1; i < 3; ++i) {
    const auto& op = host().batches[i].at(0);
    EXPECT_EQ(op.Op, "node_upsert");
    auto st = db::ParseNodeSettings(op.Node->NodeSettings);
    EXPECT_EQ(st->Get("exit_preferred")->Value, "") << op.Node->Name;
  }
  // An emptied value counts as not set, so the spoke returns to the ordinary choice of exit.
  EXPECT_FALSE(
      db::ParseNodeSettings(store().GetNode("s3")->NodeSettings)->AppliedValues().ExitPreferredSet);
}

TEST_F(AdminTest, EndpointsPolicyAndFilteredNetworks) {
  v1::NodeEndpointsRequest eps;
  eps.set_name("s1");
  // An endpoint without an address is refused, and the empty name in the message is that missing
  // address. The same entry is then filled in and accepted.
  eps.add_endpoints();  // empty address
  auto bad = admin().AdminNodeSetEndpoints(eps);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("endpoint : ")) << bad.error().text();
  EXPECT_TRUE(host().batches.empty());
  eps.mutable_endpoints(0)->set_address("198.51.100.7");
  eps.mutable_endpoints(0)->set_port(51820);
  ASSERT_TRUE(admin().AdminNodeSetEndpoints(eps));
  auto listed = admin().AdminListNodes("");
  EXPECT_EQ(listed->nodes(1).endpoints(0).address(), "198.51.100.7");
  eps.clear_endpoints();
  ASSERT_TRUE(admin().AdminNodeSetEndpoints(eps));
  // Clearing the list is stored as an empty array.
  EXPECT_EQ(store().GetNode("s1")->Endpoints, "[]");

  // The keywords are matched exactly, so `Auto` is neither a keyword nor a known node's name. A
  // node's name such as `h1` is accepted as a policy, and an empty string resets it.
  EXPECT_EQ(ErrText(admin().AdminPeerSetExitPolicy("s1", "Auto")),
            R"(exit-политика "Auto": нужен auto|none|allow или имя узла)");
  EXPECT_TRUE(admin().AdminPeerSetExitPolicy("s1", "h1"));
  EXPECT_EQ(store().GetNode("s1")->ExitPolicy, "h1");
  EXPECT_TRUE(admin().AdminPeerSetExitPolicy("s1", ""));
  EXPECT_EQ(store().GetNode("s1")->ExitPolicy, "");
  EXPECT_TRUE(ErrText(admin().AdminPeerSetExitPolicy("nobody", "auto"))
                  .starts_with("exit-политика: узел \"nobody\" не найден: "));

  struct {
    std::vector<std::string> in;
    std::string want;  // stored text or the error
  } nets[] = {
      {{"172.17.2.3/12", "172.16.0.0/12", "192.168.1.0/24"},
       R"(["172.16.0.0/12","192.168.1.0/24"])"},
      {{"192.168.1.0/24", "9.0.0.0/8"}, R"(["192.168.1.0/24","9.0.0.0/8"])"},
      {{"1.2.3.4/0"}, "filtered-networks: 0.0.0.0/0 запрещён (перекрывается с exit-default)"},
      {{"::/0", "2001:db8::1/32"}, R"(["2001:db8::/32","::/0"])"},
      {{"10.0.0.0/8", "10.77.0.0/16"},
       "filtered-networks: 10.0.0.0/8 перекрывается с WG_SUBNET 10.77.0.0/16"},
      {{"  ", ""}, "null"},
      {{}, "[]"},
      {{"10.1.0.0"}, R"(filtered-networks: некорректный CIDR "10.1.0.0")"},
  };
  for (const auto& c : nets) {
    auto st = admin().AdminPeerSetFilteredNetworks("s1", c.in);
    // A refused list is reported through its error text; an accepted one is read back from the
    // store, so the table checks what was really written.
    std::string got = st ? store().GetNode("s1")->FilteredNetworks : st.error().text();
    EXPECT_EQ(got, c.want);
  }
}

// --- Node settings
// ---------------------------------------------------------------------------------

TEST_F(AdminTest, SettingsWithHardLocks) {
  Put(store(), NodeRec("s2", "spoke", ""));
  CallInfo spoke = CallerOf(spoke_id_);
  CallInfo hub = CallerOf(hub_id_);
  // The same request is sent by two callers. A spoke can change only its own record whatever name
  // the request carries, while a hub acts on the node it names.
  v1::SetSelfSettingsRequest self;
  self.set_node_id("s2");  // ignored for a spoke
  self.set_profile_dns(false);
  ASSERT_TRUE(admin().SetSelfSettings(spoke, self));
  EXPECT_FALSE(
      db::ParseNodeSettings(store().GetNode("s1")->NodeSettings)->AppliedValues().ProfileDns);
  EXPECT_TRUE(
      db::ParseNodeSettings(store().GetNode("s2")->NodeSettings)->AppliedValues().ProfileDns);
  ASSERT_TRUE(admin().SetSelfSettings(hub, self)) << "a hub acts on the named node";
  EXPECT_FALSE(
      db::ParseNodeSettings(store().GetNode("s2")->NodeSettings)->AppliedValues().ProfileDns);

  // An absent optional means the field is not sent at all, while an empty string is sent and
  // resets the setting. A preferred exit needs text on both sides of its first slash, so `c1/x/y`
  // is accepted and `c1/` and `/x` are not.
  struct {
    std::optional<std::string> exit_use, exit_preferred;
    std::string want;
  } values[] = {
      {"ON", {}, "set: exit_use: ожидалось on|off (пусто = сброс)"},
      {"yes", {}, "set: exit_use: ожидалось on|off (пусто = сброс)"},
      {"", {}, "ok"},
      {{}, "c1/x", "ok"},
      {{}, "c1/x/y", "ok"},
      {{}, "c1/", "set: exit_preferred: ожидалось <cluster>/<name> или пусто (сброс)"},
      {{}, "/x", "set: exit_preferred: ожидалось <cluster>/<name> или пусто (сброс)"},
      {{}, "x", "set: exit_preferred: ожидалось <cluster>/<name> или пусто (сброс)"},
  };
  for (const auto& v : values) {
    v1::SetSelfSettingsRequest r;
    if (v.exit_use) r.set_exit_use(*v.exit_use);
    if (v.exit_preferred) r.set_exit_preferred(*v.exit_preferred);
    EXPECT_EQ(ErrText(admin().SetSelfSettings(spoke, r)), v.want)
        << v.exit_use.value_or("-") << " " << v.exit_preferred.value_or("-");
  }
  // The split is made at the first slash only, so further slashes stay in the name.
  EXPECT_EQ(splitPoolKey("c1/x/y").second, "x/y");

  // The administrator locks exit_use; the node's own change fails whole.
  v1::SetNodeSettingsRequest adm;
  adm.set_node("s1");
  adm.set_exit_use("off");
  adm.set_hard(true);
  auto locked = admin().AdminSetNodeSettingsLocal(adm);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->hard());
  EXPECT_EQ(locked->exit_use(), "off");
  // One locked and one free setting in the same request. The lock on `exit_use` must also stop the
  // change of `profile_lan`, otherwise half of a refused request would be stored.
  v1::SetSelfSettingsRequest mine;
  mine.set_exit_use("on");
  mine.set_profile_lan(false);
  EXPECT_EQ(ErrText(admin().SetSelfSettings(spoke, mine)),
            "exit_use: параметр задан админом (hard) — локальный set отклонён; снять может "
            "только админ");
  EXPECT_TRUE(
      db::ParseNodeSettings(store().GetNode("s1")->NodeSettings)->AppliedValues().ProfileLan);

  // Names no settings, only the removal of the lock, so it shows that values and lock are kept
  // apart.
  v1::SetNodeSettingsRequest clear;
  clear.set_node("s1");
  clear.set_clear_hard(true);
  auto cleared = admin().AdminSetNodeSettingsLocal(clear);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->hard());
  EXPECT_EQ(cleared->exit_use(), "off") << "clearing keeps the values";
  EXPECT_TRUE(admin().SetSelfSettings(spoke, mine));

  // The administrator RPC checks its caller; the local worker needs a node and a quorum.
  EXPECT_EQ(ErrText(admin().SetNodeSettings(spoke, adm)),
            R"(spki: узел "s1" (role=spoke) не админ (нужен hub или PAT))");
  EXPECT_EQ(ErrText(admin().AdminSetNodeSettingsLocal(v1::SetNodeSettingsRequest())),
            "set: нужен node");
  // Neither leading nor aware of a leader: there is nobody to pass the change to, so both ways of
  // changing settings report the lost quorum.
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", false, ""));
  EXPECT_EQ(ErrText(admin().AdminSetNodeSettingsLocal(adm)),
            "set: нет лидера кластера (кворум потерян)");
  EXPECT_EQ(ErrText(admin().SetSelfSettings(spoke, mine)),
            "set: нет лидера кластера (кворум потерян)");
}

// --- Client configuration export ----------------------------------------------------------------

class ExportTest : public AdminTest {
 protected:
  // Defaults describe the simplest export: plain mode, no exit, no extra networks and a key pair
  // made by the server, because the public key is empty.
  base::Result<v1::ConfigExportResponse> Export(const std::string& name, v1::ClientRoute route,
                                                v1::ClientMode mode = v1::PLAIN,
                                                const std::string& exit = "",
                                                std::vector<std::string> nets = {},
                                                const std::string& pubkey = "") {
    v1::ConfigExportRequest r;
    r.set_name(name);
    r.set_route(route);
    r.set_mode(mode);
    r.set_exit(exit);
    r.set_pubkey(pubkey);
    for (auto& n : nets) r.add_allowed_ips(n);
    return admin().AdminConfigExport(r);
  }
  // A hub that can serve as an exit: it has a public address for the client's endpoint and the
  // exit flag set. It gets no address inside the WireGuard subnet.
  void AddExitHub(const std::string& name, const std::string& ip) {
    db::Node x = NodeRec(name, "hub", "");
    x.PublicIP = ip;
    x.ExitNode = true;
    Put(store(), x);
  }
};

TEST_F(ExportTest, VpnSplitAndFullTunnelRoutes) {
  EXPECT_EQ(ErrText(Export("", v1::ROUTE_VPN)), "config export: пустое имя клиента");
  // Names of enrolled nodes are taken. A client exported earlier is also stored as a spoke but
  // without an identity pin, and its name can be exported again, as `laptop` is below.
  for (const char* taken : {"h1", "s1"}) {
    EXPECT_EQ(ErrText(Export(taken, v1::ROUTE_VPN)).rfind("config export: имя \"", 0), 0u) << taken;
  }
  EXPECT_TRUE(host().batches.empty()) << "refused exports write nothing";

  auto vpn = Export("laptop", v1::ROUTE_VPN);
  ASSERT_TRUE(vpn) << vpn.error().text();
  ASSERT_EQ(vpn->configs_size(), 1);
  const auto& c = vpn->configs(0);
  EXPECT_EQ(c.filename(), "laptop.conf");
  EXPECT_EQ(vpn->config(), c.config());
  const std::string& text = c.config();
  // The first address `nextSpokeAddr` finds free, with the prefix length of the subnet.
  EXPECT_NE(text.find("Address = 10.77.0.10/16\nPrivateKey = "), std::string::npos) << text;
  EXPECT_NE(
      text.find("ListenPort = 0\nDNS = 10.77.0.1\n\n[Peer]\n# laptop -> h1 (plain, route=vpn)\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("PublicKey = " + store().GetNode("h1")->WGPub + "\n"), std::string::npos);
  EXPECT_NE(text.find("AllowedIPs = 10.77.0.0/16\nPersistentKeepalive = 25\n"), std::string::npos);
  EXPECT_EQ(text.find("Jc = "), std::string::npos);
  EXPECT_FALSE(c.rotated());

  auto rec = store().GetNode("laptop");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Role, "spoke");
  EXPECT_EQ(rec->Iface, "tarnvelle1");
  EXPECT_TRUE(rec->IdentityPub.empty());

  auto again = Export("laptop", v1::ROUTE_FULL_TUNNEL);
  EXPECT_EQ(ErrText(again),
            "config export: exit запрещён политикой кластера (TARNVELLE_EXIT_DEFAULT=\"\") — "
            "включите: cluster config set TARNVELLE_EXIT_DEFAULT allow");
  // Each export without a public key makes a new key pair, which cuts off the configuration the
  // client already has. The networks therefore have to be checked before anything is written, and
  // the unchanged batch count shows it.
  size_t batches = host().batches.size();
  EXPECT_EQ(ErrText(Export("laptop", v1::ROUTE_SPLIT)),
            "config export: --route split требует --allowed-ips");
  EXPECT_EQ(ErrText(Export("laptop", v1::ROUTE_SPLIT, v1::PLAIN, "", {"10.1.0.0/33"})),
            "config export: некорректная подсеть \"10.1.0.0/33\" в --allowed-ips");
  EXPECT_EQ(host().batches.size(), batches) << "a refused network list keeps the client's key";
  auto split =
      Export("laptop", v1::ROUTE_SPLIT, v1::PLAIN, "", {" 10.1.0.0/16", "10.1.5.0/24", ""});
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ(std::vector<std::string>(split->configs(0).allowed_ips().begin(),
                                     split->configs(0).allowed_ips().end()),
            (std::vector<std::string>{"10.1.0.0/16", "10.77.0.0/16"}));
  EXPECT_TRUE(split->configs(0).rotated()) << "a second export without a key replaces it";
  EXPECT_EQ(store().GetNode("laptop")->WGAddr, rec->WGAddr) << "re-export keeps the address";

  // Two clients keep one peer row each on the hub, removable with the client.
  ASSERT_TRUE(Export("phone", v1::ROUTE_VPN));
  auto peers = store().ListAllPeers();
  ASSERT_EQ(peers->size(), 2u);
  std::set<std::string> names;
  for (const auto& p : *peers) names.insert(p.Name + "=" + p.AllowedIPs);
  // On the hub each client is held to its single address, a /32, although the client's own
  // configuration uses the /16 of the whole subnet.
  EXPECT_EQ(names, (std::set<std::string>{"laptop=10.77.0.10/32", "phone=10.77.0.11/32"}));
  v1::RemoveNodeRequest rm;
  rm.set_name("phone");
  ASSERT_TRUE(admin().AdminRemoveNode(rm));
  EXPECT_EQ(store().ListAllPeers()->size(), 1u);

  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow"));
  AddExitHub("x1", "198.51.100.9");
  auto full = Export("laptop", v1::ROUTE_FULL_TUNNEL, v1::PLAIN, "x1");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->configs(0).allowed_ips(0), "0.0.0.0/0");
  // The hub's resolver is named in the `vpn` text but not when all traffic leaves through a
  // separate exit.
  EXPECT_EQ(full->configs(0).config().find("DNS = "), std::string::npos);
}

TEST_F(ExportTest, ExitRoutesAndKeys) {
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow"));
  EXPECT_EQ(ErrText(Export("c", v1::ROUTE_EXIT, v1::PLAIN, "all")),
            "config export: в кластере нет активных exit-нод (nodes set <имя> --exit-node on)");
  // Added in reverse order on purpose of the check: the message and the configurations below list
  // `x1` before `x2`.
  AddExitHub("x2", "198.51.100.8");
  AddExitHub("x1", "198.51.100.9");
  EXPECT_EQ(ErrText(Export("c", v1::ROUTE_EXIT, v1::PLAIN, "")),
            "config export: --route exit|full-tunnel требует --exit <имя>: активные exit-ноды — "
            "x1, x2 (--exit all — конфиг на каждую, один узел-клиент)");
  EXPECT_TRUE(ErrText(Export("c", v1::ROUTE_EXIT, v1::PLAIN, "s1"))
                  .starts_with("config export: узел \"s1\" не является активной exit-нодой"));

  // One client record with one configuration per exit; the exit's name goes into the file name to
  // keep them apart.
  auto r = Export("c", v1::ROUTE_EXIT, v1::PLAIN, "all");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->configs_size(), 2);
  EXPECT_EQ(r->configs(0).filename(), "c-x1.conf");
  EXPECT_EQ(r->configs(1).filename(), "c-x2.conf");
  for (const auto& c : r->configs()) {
    // The address of the exit itself must stay outside the tunnel. If it were covered, the
    // encrypted packets to the exit would be routed back into the tunnel that carries them.
    std::string own = endpointHost(c.endpoint()) + "/32";
    std::vector<std::string> allowed(c.allowed_ips().begin(), c.allowed_ips().end());
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), "10.77.0.0/16"), allowed.end());
    for (const auto& a : allowed) {
      for (const char* local :
           {"192.168.0.0/16", "172.16.0.0/12", "169.254.0.0/16", "100.64.0.0/10"}) {
        EXPECT_FALSE(subnetOverlap(a, local)) << a;
      }
      EXPECT_FALSE(subnetOverlap(a, own)) << a << " covers the exit's own address";
      EXPECT_FALSE(subnetOverlap(a, "10.1.0.0/16")) << a;
    }
    // Guards against the exclusions going too far: an ordinary public address still has to go
    // through the exit.
    EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                            [](const std::string& a) { return subnetOverlap(a, "8.8.8.8/32"); }));
    EXPECT_EQ(c.config().find("DNS = "), std::string::npos);
  }

  // A spoke exit whose interface is plain cannot serve an obfuscated client.
  db::Node xs = NodeRec("xs", "spoke", "10.77.0.9/16");
  xs.ExitNode = true;
  xs.PublicIP = "198.51.100.10";
  Put(store(), xs);
  db::Interface plain_if;
  plain_if.Node = "xs";
  plain_if.Iface = "tarnvelle1";
  plain_if.Mode = "plain";
  ASSERT_TRUE(store().UpsertInterface(plain_if));
  EXPECT_EQ(ErrText(Export("c", v1::ROUTE_EXIT, v1::OBFUSCATED, "xs")),
            "config export: exit-нода xs в режиме plain, клиент — obfuscated: P2P между "
            "интерфейсами разных режимов не работает (смените режим одного из них)");

  // A given public key: no private key in the text; a short key is refused.
  auto kp = dataplane::GenerateWGKeypair();
  auto given = Export("k", v1::ROUTE_VPN, v1::PLAIN, "", {}, kp->PubBase64());
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_NE(given->config().find("# PrivateKey: сервер не выдаёт его при --pubkey. Впишите сюда\n"
                                 "# приватный ключ клиента (32 байта, base64), соответствующий "
                                 "публичному:\n#   PrivateKey = <ваш приватный ключ>\nListenPort"),
            std::string::npos);
  EXPECT_EQ(store().GetNode("k")->WGPub, kp->PubBase64());
  // Well-formed base64 of 31 bytes, so it is the length check that refuses it and not the
  // decoding.
  std::string short_key = base::Base64Encode(std::string(31, 'a'));
  EXPECT_EQ(ErrText(Export("k2", v1::ROUTE_VPN, v1::PLAIN, "", {}, short_key)),
            "config export: неверный pubkey (нужен 32-байтовый base64)");
}

TEST_F(ExportTest, ObfuscatedTextAndUnparsableSubnet) {
  // Only five of the parameters are set. The text has to list the others too, with zero or empty
  // values, because both ends need the same complete set.
  dataplane::ObfuscationParams o;
  o.Jc = 4;
  o.Jmin = 8;
  o.Jmax = 80;
  o.S1 = 15;
  o.H1 = 5;
  db::Interface hub_if;
  hub_if.Node = "h1";
  hub_if.Iface = "tarnvelle0";
  hub_if.Mode = "obfuscated";
  // The parameters belong to the hub's interface record; the client's text is expected to repeat
  // them.
  hub_if.Obfuscation = dataplane::ObfuscationToJSON(o);
  ASSERT_TRUE(store().UpsertInterface(hub_if));
  auto r = Export("o", v1::ROUTE_VPN, v1::OBFUSCATED);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->config().find("Jc = 4\nJmin = 8\nJmax = 80\nS1 = 15\nS2 = 0\nS3 = 0\nS4 = 0\nH1 = "
                             "5\nH2 = 0\nH3 = 0\nH4 = 0\nHeaderProtectionKey = \n\n[Peer]\n"),
            std::string::npos)
      << r->config();
  EXPECT_EQ(store().GetNode("o")->Iface, "tarnvelle0");

  // The generator now holds text that is no subnet. An existing client keeps its address, written
  // without a prefix length since none can be derived, while `nextSpokeAddr` returns nothing for a
  // new one.
  p_->gen->SetWGSubnet("not a subnet");
  auto bare = Export("o", v1::ROUTE_VPN, v1::PLAIN);
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->config().find("Address = 10.77.0.10\n"), std::string::npos) << bare->config();
  // A new client gets no address: refused as enrolment is, not registered without one.
  EXPECT_EQ(ErrText(Export("fresh", v1::ROUTE_VPN, v1::PLAIN)),
            "config export: нет свободного адреса в подсети not a subnet");
  EXPECT_FALSE(store().GetNode("fresh"));
}

// The plain text as Debian's wireguard-tools read it: `wg-quick strip`, then `wg setconf` on a
// wireguard-go interface inside a namespace of this test.
TEST_F(ExportTest, PlainTextIsAcceptedByWireGuardTools) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* tool : {"/usr/bin/wg", "/usr/bin/wg-quick", "/usr/bin/wireguard-go"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow"));
  AddExitHub("x1", "198.51.100.9");
  auto run = [](std::vector<std::string> argv) {
    // A command that cannot be started is turned into an empty result, so callers look at a single
    // result type.
    auto r = base::HostRunner().Run(base::Command{std::move(argv)});
    return r ? *r : base::CommandResult{};
  };
  // The process number in the names keeps runs at the same time apart. It also has to stay short,
  // as Linux limits an interface name to 15 characters.
  const std::string id = std::to_string(getpid());
  const std::string ns = "tvIexp" + id;
  const std::string dev = "tvIe" + id;
  ASSERT_TRUE(run({"ip", "netns", "add", ns}).ok());
  // The `-f` option keeps wireguard-go in the foreground, so the returned process number is the
  // one to signal and wait for at the end.
  const pid_t wg =
      base::testing::SpawnQuiet({"ip", "netns", "exec", ns, "wireguard-go", "-f", dev});
  ASSERT_GT(wg, 0) << "cannot start wireguard-go";
  const std::string sock = "/var/run/wireguard/" + dev + ".sock";
  // Waits at most 100 times 50 milliseconds, five seconds, for the control socket; `wg` cannot
  // configure the interface before it exists.
  for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(50ms);

  for (auto route : {v1::ROUTE_VPN, v1::ROUTE_SPLIT, v1::ROUTE_EXIT, v1::ROUTE_FULL_TUNNEL}) {
    // One client is exported with each route in turn. The exit and the network are passed every
    // time, though only some routes need them.
    auto r = Export("wgc", route, v1::PLAIN, "x1", {"10.1.0.0/16"});
    ASSERT_TRUE(r) << r.error().text();
    // `wg-quick` takes the interface name from the file name, so it has to be a short valid name
    // ending in `.conf`.
    std::string file = dir_.File("tvexp.conf");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(file) << r->config();
    // Removes the keys that only `wg-quick` understands, such as `Address` and `DNS`; `wg setconf`
    // would reject them.
    auto strip = run({"wg-quick", "strip", file});
    EXPECT_TRUE(strip.ok()) << RouteText(route) << ": " << strip.err;
    std::string stripped = dir_.File("stripped.conf");
    std::ofstream(stripped) << strip.out;
    auto set = run({"ip", "netns", "exec", ns, "wg", "setconf", dev, stripped});
    EXPECT_TRUE(set.ok()) << RouteText(route) << ": " << set.err;
    // Reads the networks back from the running interface, which shows that the text was applied
    // and not merely parsed.
    auto shown = run({"ip", "netns", "exec", ns, "wg", "show", dev, "allowed-ips"});
    EXPECT_NE(shown.out.find(r->configs(0).allowed_ips(0)), std::string::npos) << shown.out;
  }
  if (wg > 0) {
    // The process is stopped and reaped before the namespace is deleted, so neither a zombie nor a
    // process still using the namespace is left.
    kill(wg, SIGTERM);
    int status = 0;
    waitpid(wg, &status, 0);
  }
  run({"ip", "netns", "del", ns});
}

// --- Exit chains -------------------------------------------------------------------------------

class ChainTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // Every hop's control endpoint is on loopback, where nothing answers: a hop without a fresh
    // report is dead.
    host().control_port = base::testing::FreeLoopbackPort();
    // Four hubs are set up, two as entries and two as exits, the latter marked by the first letter
    // of their names. `h1` starts from its stored record so that it keeps the identity pin that
    // lets it call as an administrator; the others are new.
    for (const char* name : {"h1", "h2", "x1", "x2"}) {
      db::Node n =
          name[0] == 'h' && name[1] == '1' ? *store().GetNode("h1") : NodeRec(name, "hub", "");
      n.PublicIP = "127.0.0.1";
      n.ChainsCapable = true;
      n.ExitNode = name[0] == 'x';
      Put(store(), n);
      Seen(name);
    }
  }
  // A report stamped with the current time makes a node count as alive without any connection.
  // Deleting the report has the opposite effect, because the probe of the loopback port then
  // fails.
  void Seen(const std::string& name) {
    db::Status s;
    s.Peer = "node:" + name;
    ASSERT_TRUE(store().PutStatus(s));
  }
  // A path that is absent or does not decode gives an empty record, so tests can look at its
  // fields without a check.
  chain::PathRecord Path() {
    auto p = chain::DecodePath(store().GetNode("s1")->ChainPath);
    return p ? *p : chain::PathRecord{};
  }
};

TEST_F(ChainTest, DeclarationsAreValidatedAndStored) {
  EXPECT_EQ(ErrText(admin().AdminPeerSetChain("h1", "h1::x1")),
            "chain: \"h1\" — не спица (role=hub)");
  EXPECT_TRUE(ErrText(admin().AdminPeerSetChain("s1", "h1:x1")).starts_with("декларация chain:"));
  EXPECT_TRUE(ErrText(admin().AdminPeerSetChain("s1", "h1::s1")).starts_with("chain: "));
  // Spaces around names and separators are dropped. The part between the two colons is empty, and
  // an empty stage is stored as null.
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", " h1 , h2 :: x1,x2"));
  EXPECT_EQ(store().GetNode("s1")->ExitChain,
            R"({"entry":["h1","h2"],"middle":null,"exit":["x1","x2"]})");
  // Blank text and empty text differ: blank text is stored as a declaration with three empty
  // stages, while an empty string removes the declaration altogether.
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", "   "));
  EXPECT_EQ(store().GetNode("s1")->ExitChain, R"({"entry":null,"middle":null,"exit":null})");
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", ""));
  EXPECT_EQ(store().GetNode("s1")->ExitChain, "");

  CallInfo spoke = CallerOf(spoke_id_);
  v1::PeerSetChainRequest req;
  req.set_name("h1");
  req.set_exit_chain("h1::x1");
  EXPECT_FALSE(admin().PeerSetChain(spoke, req)) << "administrators only";
  // A refused caller gets an error, but an administrator whose declaration is invalid gets a
  // normal answer with `ok` false and the reason in the message.
  auto answer = admin().PeerSetChain(CallerOf(hub_id_), req);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(answer->message(), "chain: \"h1\" — не спица (role=hub)");
}

// The passes build on one store, each changing one condition: first a choice, then no change, a
// lost exit, lost entries, an entry without the capability, and at last a spoke that no longer
// uses an exit.
TEST_F(ChainTest, ReconciliationChoosesAndKeepsThePath) {
  ASSERT_TRUE(admin().AdminPeerSetChain("s1", "h1,h2::x1,x2"));

  // A follower writes nothing.
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", false, "h2"));
  size_t batches = host().batches.size();
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(host().batches.size(), batches);
  host().SetRaft(nullptr);

  ASSERT_TRUE(admin().ChainReconcileTick());
  chain::PathRecord first = Path();
  ASSERT_EQ(first.Path.size(), 2u) << store().GetNode("s1")->ChainPath;
  EXPECT_EQ(first.Path[0], "h1");
  EXPECT_EQ(first.Reason, "canonical");
  EXPECT_NEAR(first.TS, Now(), 2);

  batches = host().batches.size();
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(host().batches.size(), batches) << "an unchanged path is not rewritten";

  // The exit in use stops reporting: the path moves to the other exit in the same pass.
  std::string used = first.Path[1];
  // Which exit is picked first is left open; the test works out the remaining one from the result.
  std::string other = used == "x1" ? "x2" : "x1";
  ASSERT_TRUE(store().DeleteStatus("node:" + used));
  ASSERT_TRUE(admin().ChainReconcileTick());
  // The entry stays `h1` although `h2` is alive as well: only the failed part of the path is
  // replaced.
  EXPECT_EQ(Path().Path, (std::vector<std::string>{"h1", other}));

  // No live entry: the fallback, written at once.
  ASSERT_TRUE(store().DeleteStatus("node:h1"));
  ASSERT_TRUE(store().DeleteStatus("node:h2"));
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_TRUE(Path().Path.empty());
  EXPECT_EQ(Path().Reason, "fallback:direct");
  // The path is empty before and after, so the changed reason alone has to be enough for the
  // record to be rewritten.
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_CHAIN_FALLBACK", "deny"));
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(Path().Reason, "fallback:deny");

  // Alive but not capable: the fallback says why.
  Seen("h1");
  db::Node h1 = *store().GetNode("h1");
  h1.ChainsCapable = false;
  Put(store(), h1);
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(Path().Reason, "fallback:unsupported");

  // Turning the exit use off clears the path once.
  v1::SetNodeSettingsRequest off;
  off.set_node("s1");
  off.set_exit_use("off");
  ASSERT_TRUE(admin().AdminSetNodeSettingsLocal(off));
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(store().GetNode("s1")->ChainPath, "");
  // The path is already empty, so a further pass has nothing to clear and must not write again.
  batches = host().batches.size();
  ASSERT_TRUE(admin().ChainReconcileTick());
  EXPECT_EQ(host().batches.size(), batches);
}

TEST(ChainHelpers, ProbeCountsAndSettings) {
  TempDir dir;
  Site site(dir, "state.db");
  Admin& a = *site.admin;
  int64_t now = Now();
  // With interval 15 and count 3 a fresh failing probe excludes the exit in the third pass.
  EXPECT_FALSE(a.probeDead("s", false, now - 10, now, 15, 3));
  EXPECT_FALSE(a.probeDead("s", false, now - 10, now, 15, 3));
  EXPECT_TRUE(a.probeDead("s", false, now - 10, now, 15, 3));
  EXPECT_FALSE(a.probeDead("s", true, now - 10, now, 15, 3)) << "a success resets";
  EXPECT_FALSE(a.probeDead("s", false, now - 10, now, 15, 3));
  // A result 50 seconds old says nothing about the present. It clears the count, so an exit is not
  // excluded because of old probes.
  EXPECT_FALSE(a.probeDead("s", false, now - 50, now, 15, 3)) << "a stale result resets";

  // Too large a number is lowered to 8, 3 is taken as it is, and 0 or text with trailing letters
  // such as `6a` gives the default of 4. The null row is stored as an empty string, which reads
  // like a setting that was never made.
  struct {
    const char* stored;
    int want;
  } hops[] = {{nullptr, 4}, {"12", 8}, {"0", 4}, {"6a", 4}, {"3", 3}};
  for (const auto& h : hops) {
    ASSERT_TRUE(
        site.store->MetaSet("cluster_config.TARNVELLE_CHAIN_MAX_HOPS", h.stored ? h.stored : ""));
    EXPECT_EQ(chainMaxHops(*site.store), h.want) << (h.stored ? h.stored : "unset");
  }
  EXPECT_EQ(chainCooldownS(*site.store), 15);
  // Ages are listed in name order and without the `node:` prefix, so the text is the same whatever
  // order the reports came in.
  EXPECT_EQ(agesStr({{"node:b", now - 10}, {"node:a", now - 3}}, now), "[a=3s b=10s]");
  // Nothing listens on a port that was just found free, so the connection is refused; an empty
  // endpoint counts as dead too.
  EXPECT_FALSE(hubProbeAlive("127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort())));
  EXPECT_FALSE(hubProbeAlive(""));
}

}  // namespace
}  // namespace tarnvelle::api
