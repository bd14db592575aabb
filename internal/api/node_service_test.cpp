// The Node service of a hub profile over real gRPC and TLS on 127.0.0.1, with real identities and
// a real state.db: enrolment, configuration fetch, status, rotation and forwarding to a leader.
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/client.h"
#include "api/invite.h"
#include "api/rpcstatus.h"
#include "api/server.h"
#include "api/tls.h"
#include "base/base64.h"
#include "base/text.h"
#include "cluster/ops.h"
#include "db/db.h"
#include "pki/files.h"
#include "pki/identity.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

db::Bytes ToBytes(std::string_view s) { return db::Bytes(s.begin(), s.end()); }

std::string PinOf(const pki::Identity& id) { return pki::SPKIFingerprintFromCert(id.Cert); }

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = fs::temp_directory_path() /
            ("tv-node-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// A small gRPC server that registers one profile's `Server` for the Node service: each call's
// caller is taken from its TLS state, as the routing front does.
class NodeOnly final : public v1::Node::Service {
 public:
  explicit NodeOnly(Server* srv) : srv_(srv) {}

  grpc::Status Enroll(grpc::ServerContext* c, const v1::EnrollRequest* q,
                      v1::EnrollResponse* r) override {
    return Run(c, q, r, &Server::Enroll);
  }
  // The reply the front sends: the kept one when it still holds.
  grpc::Status FetchConfig(grpc::ServerContext* c, const v1::FetchRequest* q,
                           v1::FetchResponse* r) override {
    WireReply reply;
    auto st = Run(c, q, &reply, &Server::FetchConfigReply);
    if (st.ok() && !r->ParseFromString(reply.Joined())) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "reply does not parse");
    }
    return st;
  }
  grpc::Status Ping(grpc::ServerContext* c, const v1::PingRequest* q,
                    v1::PingResponse* r) override {
    return Run(c, q, r, &Server::Ping);
  }
  grpc::Status ReportStatus(grpc::ServerContext* c, const v1::ReportStatusRequest* q,
                            v1::ReportStatusResponse* r) override {
    return Run(c, q, r, &Server::ReportStatus);
  }
  grpc::Status PullStatus(grpc::ServerContext* c, const v1::PullStatusRequest* q,
                          v1::PullStatusResponse* r) override {
    return Run(c, q, r, &Server::PullStatus);
  }
  grpc::Status RotateIdentity(grpc::ServerContext* c, const v1::RotateIdentityRequest* q,
                              v1::RotateIdentityResponse* r) override {
    return Run(c, q, r, &Server::RotateIdentity);
  }

 private:
  template <typename Req, typename Resp>
  grpc::Status Run(grpc::ServerContext* c, const Req* q, Resp* r,
                   base::Result<Resp> (Server::*op)(const CallInfo&, const Req&)) {
    CallInfo call;
    auto auth = c->auth_context();
    call.pin = auth ? CallerPin(*auth) : "";
    call.has_cert = !call.pin.empty();
    if (auth) {
      for (const auto& pem : auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME)) {
        if (auto cert = pki::ParseCertPEM(std::string(pem.data(), pem.size()))) {
          if (auto raw = pki::SPKIKeyBytes(pki::SPKIOf(cert->get()))) call.raw_pub = *raw;
        }
        break;
      }
    }
    auto out = (srv_->*op)(call, *q);
    if (!out) return ToGrpcStatus(out.error());
    *r = std::move(*out);
    return grpc::Status::OK;
  }

  Server* srv_;
};

// Stands in for a profile's Raft member: a leader applies batches to its own store, a follower
// refuses them as the library would.
class FakeRaft : public cluster::Node {
 public:
  FakeRaft(db::DB* store, std::string id) : db_(store), id_(std::move(id)) {}
  void Set(bool leader, std::string leaderName) {
    std::lock_guard lock(mu_);
    leader_ = leader;
    leaderName_ = std::move(leaderName);
  }
  bool IsLeader() const override {
    std::lock_guard lock(mu_);
    return leader_;
  }
  std::string ID() const override { return id_; }
  std::string LeaderName() const override {
    std::lock_guard lock(mu_);
    return leaderName_;
  }
  std::string LeaderAddr() const override { return LeaderName(); }
  base::Status ApplyOps(const std::vector<cluster::Ops>& ops, std::chrono::milliseconds) override {
    if (!IsLeader()) return base::Fail("raft apply: node is not the leader");
    return cluster::FSMImpl{}.ApplyOpsDirect(*db_, ops);
  }

 private:
  db::DB* db_;
  std::string id_;
  mutable std::mutex mu_;
  bool leader_ = true;
  std::string leaderName_;
};

// One hub profile: its own directory, state.db, generator, identity and front on a free port.
class Hub {
 public:
  explicit Hub(std::string name) : name_(std::move(name)) {
    InitTLS();
    auto store = db::DB::Open(dir_.str() + "/state.db");
    if (!store) throw std::runtime_error(store.error().text());
    db_ = std::move(*store);
    auto id = pki::Generate(name_);
    if (!id) throw std::runtime_error(id.error().text());
    id_ = std::make_shared<pki::Identity>(std::move(*id));
    gen_ = MakeGenerator();
    srv_ = std::make_shared<Server>(db_.get(), gen_.get());
    srv_->SetNode(id_, dir_.str(), name_);
    AddHubRecord(name_, PinOf(*id_), "10.9.0.1/24");
    service_ = std::make_unique<NodeOnly>(srv_.get());
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ServerCredentials(*id_), &port_);
    builder.RegisterService(service_.get());
    grpc_ = builder.BuildAndStart();
    if (!grpc_ || port_ == 0) throw std::runtime_error("gRPC server did not start");
    addr_ = "127.0.0.1:" + std::to_string(port_);
    srv_->SetControlPort(port_);
  }
  ~Hub() { grpc_->Shutdown(std::chrono::system_clock::now() + 2s); }

  std::unique_ptr<topo::Generator> MakeGenerator() {
    auto g = std::make_unique<topo::Generator>(db_.get());
    g->SetWGSubnet("10.9.0.0/24");
    g->SetHubPublicIP("127.0.0.1");
    return g;
  }

  void AddHubRecord(const std::string& name, const std::string& pin, const std::string& wgaddr) {
    db::Node n;
    n.Name = name;
    n.Role = "hub";
    n.Iface = "tarnvelle0";
    n.PublicIP = "127.0.0.1";
    n.Enabled = true;
    n.IdentityPub = ToBytes(pin);
    n.IdentityVersion = 1;
    n.WGPub = base::Base64Encode(std::string(32, char(name.size())));
    n.WGAddr = wgaddr;
    ASSERT_TRUE(db_->PutNode(n));
    db::Interface i;
    i.Node = name;
    i.Iface = "tarnvelle0";
    i.Mode = "obfuscated";
    i.ListenPort = 51831;
    i.Obfuscation = R"({"jc":4})";
    ASSERT_TRUE(db_->UpsertInterface(i));
  }

  // A fresh peer invite for `node`; returns the token text.
  std::string Invite(const std::string& node, int64_t ttl = 900, bool revoked = false) {
    auto secret = randomSecret(32);
    db::Invite inv;
    inv.TokenHash = TokenHash("peer", *secret);
    inv.Kind = "peer";
    inv.Name = node;
    inv.Role = "spoke";
    inv.TTL = UnixSeconds() + ttl;
    inv.CreatedAt = base::FormatRFC3339(base::Clock::now());
    inv.Revoked = revoked;
    EXPECT_TRUE(db_->PutInvite(inv));
    return ComposeToken("peer", srv_->hubAddr(), srv_->clusterNameOrDefault(), *secret);
  }

  const std::string& name() const { return name_; }
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  db::DB& store() { return *db_; }
  Server& server() { return *srv_; }
  const pki::Identity& id() const { return *id_; }

 private:
  std::string name_;
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<pki::Identity> id_;
  std::unique_ptr<topo::Generator> gen_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<NodeOnly> service_;
  std::unique_ptr<grpc::Server> grpc_;
  std::string addr_;
  int port_ = 0;
};

// A spoke with its own identity and a trust-on-first-use client to one hub.
struct Spoke {
  TempDir dir;
  pki::Identity id;
  std::unique_ptr<Client> client;

  explicit Spoke(const std::string& addr) : id(*pki::Generate("node")) { Connect(addr); }
  void Connect(const std::string& addr) {
    auto c = Dial(addr, dir.str() + "/server.pin", id);
    if (!c) throw std::runtime_error(c.error().text());
    client = std::move(*c);
  }
  base::Result<v1::EnrollResponse> Enroll(const std::string& tokenText) {
    auto tok = ParseToken(tokenText);
    if (!tok) return base::Fail(tok.error());
    v1::EnrollRequest req;
    req.set_token(tok->Secret);
    req.set_identity_pub(PinOf(id));
    req.set_wg_pub(base::Base64Encode(std::string(32, 's')));
    req.set_name("ignored");
    req.set_role("hub");
    return client->Call(Ctx(), &v1::Node::Stub::Enroll, req);
  }
  base::Result<v1::FetchResponse> Fetch(const std::string& etag) {
    v1::FetchRequest req;
    req.set_etag(etag);
    return client->Call(Ctx(), &v1::Node::Stub::FetchConfig, req);
  }
  static base::Context Ctx() { return base::Context::Background().WithTimeout(10s); }
};

// The call of `sp` as the hub's service sees it.
CallInfo CallOf(const Spoke& sp) {
  CallInfo call;
  call.has_cert = true;
  call.pin = PinOf(sp.id);
  return call;
}

std::vector<std::string> PeerNames(const v1::FetchResponse& r) {
  std::vector<std::string> out;
  for (const auto& p : r.delta().add()) out.push_back(p.name());
  return out;
}

TEST(NodeService, SpokeEnrolsWithInviteAndFetchesItsConfiguration) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  const std::string token = hub.Invite("sp1");
  auto tok = ParseToken(token);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Addr, hub.addr());

  auto en = sp.Enroll(token);
  ASSERT_TRUE(en) << en.error().text();
  EXPECT_EQ(en->node_id(), "sp1");
  EXPECT_EQ(en->etag(), "");
  // Trust on first use wrote the hub's pin.
  EXPECT_EQ(*pki::ReadFile(sp.dir.str() + "/server.pin"), pki::PinHex(PinOf(hub.id())));

  auto rec = hub.store().GetNode("sp1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Role, "spoke");  // the invite decides, not the request
  EXPECT_EQ(rec->WGAddr, "10.9.0.2");
  EXPECT_EQ(rec->IdentityRaw, ToBytes(*pki::SPKIKeyBytes(sp.id.PubSPKI())));

  auto first = sp.Fetch("");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->node_id(), "sp1");
  EXPECT_EQ(first->address().rfind("10.9.0.2", 0), 0u) << first->address();
  EXPECT_EQ(PeerNames(*first), std::vector<std::string>{"hub1"});
  ASSERT_EQ(first->hub_endpoints_size(), 1);
  EXPECT_TRUE(first->hub_endpoints(0).master());
  EXPECT_EQ(first->hub_endpoints(0).pin(), pki::PinHex(PinOf(hub.id())));
  EXPECT_EQ(first->dns_server(), "10.9.0.1");
  EXPECT_EQ(first->obfuscation(), R"({"jc":4})");
  EXPECT_FALSE(first->etag().empty());

  auto same = sp.Fetch(first->etag());
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_delta());
  EXPECT_EQ(same->etag(), first->etag());
  EXPECT_EQ(same->address(), first->address());

  // The hub's tunnel key changes: a new ETag and the peer list again.
  auto hubRec = hub.store().GetNode("hub1");
  hubRec->WGPub = base::Base64Encode(std::string(32, 'k'));
  ASSERT_TRUE(hub.store().PutNode(*hubRec));
  auto changed = sp.Fetch(first->etag());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->etag(), first->etag());
  EXPECT_EQ(PeerNames(*changed), std::vector<std::string>{"hub1"});

  // Every node's reported network epoch that is set travels with the answer, and only those.
  ASSERT_TRUE(hub.store().PutStatus({.Peer = "node:hub1", .NetEpoch = 7}));
  ASSERT_TRUE(hub.store().PutStatus({.Peer = "node:sp1"}));
  ASSERT_TRUE(hub.store().PutStatus({.Peer = "some-key", .NetEpoch = 9}));
  auto epochs = sp.Fetch(changed->etag());
  ASSERT_TRUE(epochs);
  ASSERT_EQ(epochs->peer_net_epochs_size(), 1);
  EXPECT_EQ(epochs->peer_net_epochs().at("hub1"), 7u);
}

// The fetched domain is the one the zone and the DNS view carry, also for a cluster name that is
// no DNS label.
TEST(NodeService, FetchedInternalDomainIsTheZonesName) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  struct {
    const char* cluster;
    const char* domain;
    const char* want;
  } cases[] = {{"", "", "tarnvelle"},
               {"default", "corp.example", "corp.example"},
               {"lab", "", "lab.tarnvelle"},
               {"Lab_1", "", "tarnvelle"},
               {"lab", "bad_domain", "lab.tarnvelle"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(hub.store().MetaSet("cluster.name", c.cluster));
    hub.server().generator().SetInternalDomain(c.domain);
    auto got = sp.Fetch("");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->internal_domain(), c.want) << c.cluster << " " << c.domain;
    EXPECT_TRUE(hub.server().Zone().starts_with("$ORIGIN " + std::string(c.want) + ".\n"))
        << hub.server().Zone();
  }
}

TEST(NodeService, InvitesAreSingleUseAndExpire) {
  Hub hub("hub1");
  Spoke a(hub.addr()), b(hub.addr());
  const std::string token = hub.Invite("sp1");
  ASSERT_TRUE(a.Enroll(token));
  auto again = b.Enroll(token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().rfind("enroll:", 0), 0u) << again.error().text();
  EXPECT_FALSE(hub.store().GetNode("sp1")->IdentityPub != ToBytes(PinOf(a.id)));

  // The Part's own refusals, seen by the profile itself.
  CallInfo call;
  call.has_cert = true;
  call.pin = PinOf(b.id);
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {token, "enroll: токен уже использован"},
      {hub.Invite("sp2", -10), "enroll: токен истёк"},
      {hub.Invite("sp3", 900, true), "enroll: токен отозван"},
      {ComposeToken("peer", hub.addr(), "default", "nope"), "enroll: недействительный токен"},
  };
  for (const auto& c : cases) {
    v1::EnrollRequest req;
    req.set_token(ParseToken(c.token)->Secret);
    req.set_identity_pub(call.pin);
    auto r = hub.server().Enroll(call, req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The expired invite is gone from the answering hub.
  EXPECT_FALSE(hub.store().GetInvite(TokenHash("peer", ParseToken(cases[1].token)->Secret)));
}

TEST(NodeService, EnrolmentRefusesForeignPinsAndFullSubnets) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  const CallInfo call = CallOf(sp);

  v1::EnrollRequest req;
  req.set_token(ParseToken(hub.Invite("sp1"))->Secret);
  req.set_identity_pub(std::string(32, 'x'));  // another node's pin
  auto foreign = hub.server().Enroll(call, req);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text().rfind("spki:", 0), 0u);

  // A /30 has two hosts: the first is never given out, the second goes to sp2.
  hub.server().generator().SetWGSubnet("10.8.0.0/30");
  for (const char* name : {"sp2", "sp3"}) {
    v1::EnrollRequest r;
    r.set_token(ParseToken(hub.Invite(name))->Secret);
    r.set_identity_pub(call.pin);
    auto got = hub.server().Enroll(call, r);
    if (std::string(name) == "sp2") {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(hub.store().GetNode("sp2")->WGAddr, "10.8.0.2");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "enroll: нет свободного адреса в подсети 10.8.0.0/30");
      EXPECT_FALSE(hub.store().GetNode("sp3"));
    }
  }
}

// A WireGuard key that is not 32 bytes of standard Base64 becomes no peer: enrolment refuses it
// before spending the invite, and a heartbeat's leg key of that kind is not stored.
TEST(NodeService, KeysThatAreNoKeysAreNeverStored) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  const CallInfo call = CallOf(sp);
  const std::string good = base::Base64Encode(std::string(32, 'g'));
  const std::string bad[] = {
      "not a key",
      base::Base64Encode(std::string(31, 'g')),
      base::Base64Encode(std::string(33, 'g')),
      good.substr(0, 43),                           // padding missing
      "-_" + good.substr(2),                        // URL-safe alphabet
      good.substr(0, 20) + "\n" + good.substr(20),  // a line break inside
  };
  const std::string token = hub.Invite("sp1");
  for (const auto& key : bad) {
    v1::EnrollRequest req;
    req.set_token(ParseToken(token)->Secret);
    req.set_identity_pub(call.pin);
    req.set_wg_pub(key);
    auto r = hub.server().Enroll(call, req);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text(),
              "enroll: wg_pub: wg: публичный ключ должен быть 32 байтами в стандартном base64 "
              "(44 символа)")
        << key;
    EXPECT_FALSE(hub.store().GetNode("sp1")) << key;
  }
  // The invite is still good for a request with a key.
  v1::EnrollRequest req;
  req.set_token(ParseToken(token)->Secret);
  req.set_identity_pub(call.pin);
  req.set_wg_pub(good);
  ASSERT_TRUE(hub.server().Enroll(call, req));
  EXPECT_EQ(hub.store().GetNode("sp1")->WGPub, good);

  auto leg = [&](const std::string& key) {
    v1::ReportStatusRequest rep;
    rep.set_node_id("sp1");
    rep.set_leg_pub(key);
    return hub.server().ReportStatus(call, rep);
  };
  for (const auto& key : bad) {
    ASSERT_TRUE(leg(key)) << key;
    EXPECT_EQ(hub.store().GetNode("sp1")->LegPub, "") << key;
  }
  ASSERT_TRUE(leg(good));
  EXPECT_EQ(hub.store().GetNode("sp1")->LegPub, good);
}

TEST(NodeService, StatusReportIsPulledAndCandidatesMergeTheObservedEndpoint) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  hub.server().SetObserved("sp1", "203.0.113.9:4444");

  v1::ReportStatusRequest rep;
  rep.set_node_id("hub1");  // a spoke cannot report for another node
  rep.add_peers()->set_peer("node:sp1");
  rep.set_version("1.0.1~dev-52");
  rep.set_hub_active("hub1");
  rep.add_local_candidates("198.51.100.7:51820");
  rep.add_local_candidates("127.0.0.1:51820");  // loopback never counts
  rep.add_local_candidates("198.51.100.7:51820");
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));

  auto pulled = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::PullStatus, v1::PullStatusRequest());
  ASSERT_TRUE(pulled) << pulled.error().text();
  const v1::StatusRow* own = nullptr;
  for (const auto& r : pulled->rows()) {
    if (r.peer() == "node:sp1") own = &r;
    EXPECT_NE(r.peer(), "node:hub1");
  }
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->version(), "1.0.1~dev-52");
  EXPECT_EQ(own->hub_active(), "hub1");

  auto rec = hub.store().GetNode("sp1");
  EXPECT_EQ(rec->PrimaryHub, "hub1");
  EXPECT_EQ(nlohmann::json::parse(rec->EndpointCands),
            nlohmann::json({"198.51.100.7:51820", "203.0.113.9:4444"}));
  EXPECT_EQ(*hub.store().MetaGet("p2p.obs.sp1"), "203.0.113.9:4444");

  // The same report again writes no replicated change; other candidates do.
  const auto tokens = hub.store().GetChangeTokens();
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_EQ(hub.store().GetChangeTokens()->replicated, tokens->replicated);
  rep.add_local_candidates("198.51.100.8:51820");
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_NE(hub.store().GetChangeTokens()->replicated, tokens->replicated);
  EXPECT_EQ(nlohmann::json::parse(hub.store().GetNode("sp1")->EndpointCands),
            nlohmann::json({"198.51.100.7:51820", "198.51.100.8:51820", "203.0.113.9:4444"}));
}

TEST(NodeService, RotationKeepsTheOldCertificateInGraceAndNeedsAProof) {
  Hub hub("hub1");
  Spoke sp(hub.addr()), other(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  ASSERT_TRUE(other.Enroll(hub.Invite("sp2")));

  auto fresh = pki::Generate("sp1");
  ASSERT_TRUE(fresh);
  auto request = [&](const pki::Identity& signer) {
    v1::RotateIdentityRequest req;
    req.set_node_id("sp1");
    req.set_new_identity_pub(PinOf(*fresh));
    req.set_new_cert(fresh->DER);
    req.set_identity_version(2);
    req.set_signature(signer.SignRotation(fresh->PubSPKI(), 2));
    return req;
  };

  // A proof signed with any key but the recorded one is refused.
  auto forged = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::RotateIdentity, request(*fresh));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text(), "rotate: неверная подпись (proof-of-possession)");
  // Another node cannot rotate sp1, even with sp1's valid proof.
  auto foreign = other.client->Call(Spoke::Ctx(), &v1::Node::Stub::RotateIdentity, request(sp.id));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text().rfind("spki:", 0), 0u) << foreign.error().text();

  auto ok = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::RotateIdentity, request(sp.id));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->identity_grace(), 86400u);

  // Both certificates pass now: the old one in grace, the new one at once.
  auto oldPing = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_TRUE(oldPing) << oldPing.error().text();
  EXPECT_TRUE(oldPing->leader());
  EXPECT_EQ(oldPing->leader_name(), "hub1");
  auto rotated = Dial(hub.addr(), sp.dir.str() + "/server.pin", *fresh);
  ASSERT_TRUE(rotated);
  auto newPing = (*rotated)->Call(Spoke::Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_TRUE(newPing) << newPing.error().text();

  auto rec = hub.store().GetNode("sp1");
  EXPECT_EQ(rec->IdentityVersion, 2);
  EXPECT_EQ(rec->PrevIdentityPub, ToBytes(PinOf(sp.id)));
  EXPECT_GT(rec->IdentityGraceUntil, UnixSeconds() + 86000);
  auto fetched = (*rotated)->Call(Spoke::Ctx(), &v1::Node::Stub::FetchConfig, v1::FetchRequest());
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->rotate_identity());  // 24 h of grace left
  EXPECT_GT(fetched->identity_grace(), 86000u);
}

// A leader hub1 and a follower hub2 that know each other, and the spoke sp1 enrolled on the
// leader, its record on both sides as replication would have left it; `viaFollower` is the
// spoke's connection to the follower, which reaches the leader on the leader's control port.
class TwoHubs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sp.Enroll(leader.Invite("sp1")));
    leader.AddHubRecord("hub2", PinOf(follower.id()), "10.9.0.3/24");
    follower.AddHubRecord("hub1", PinOf(leader.id()), "10.9.0.1/24");
    auto rec = leader.store().GetNode("sp1");
    ASSERT_TRUE(follower.store().PutNode(*rec));
    follower.server().SetControlPort(leader.port());
    raft->Set(false, "hub1");
    follower.server().SetCluster(raft);
    viaFollower.id = sp.id;
    viaFollower.Connect(follower.addr());
  }

  Hub leader{"hub1"};
  Hub follower{"hub2"};
  Spoke sp{leader.addr()};
  std::shared_ptr<FakeRaft> raft = std::make_shared<FakeRaft>(&follower.store(), "hub2");
  Spoke viaFollower{follower.addr()};
};

TEST_F(TwoHubs, FollowerPassesStatusOnToTheLeader) {
  v1::ReportStatusRequest rep;
  rep.add_peers()->set_peer("node:sp1");
  rep.add_peers()->set_peer("node:hub2");  // forwarded, it still names only the spoke's row
  rep.set_version("v-forwarded");
  auto sent = viaFollower.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  ASSERT_TRUE(sent) << sent.error().text();
  auto row = leader.store().GetStatus("node:sp1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Version, "v-forwarded");
  EXPECT_FALSE(leader.store().GetStatus("node:hub2"));
  EXPECT_FALSE(follower.store().GetStatus("node:sp1"));

  auto pullOnFollower =
      viaFollower.client->Call(Spoke::Ctx(), &v1::Node::Stub::PullStatus, v1::PullStatusRequest());
  ASSERT_FALSE(pullOnFollower);
  EXPECT_EQ(pullOnFollower.error().text(), "pull status: не лидер — звоните на лидера");

  // The follower's heartbeat mirrors the leader's rows with the leader hub's uplink verdict, so
  // that the follower stops offering an exit that lost its internet; its own verdict stays.
  db::Status verdict;
  verdict.Peer = "node:hub1";
  verdict.InternetAt = 1700000100;
  ASSERT_TRUE(leader.store().PutStatus(verdict));
  verdict.InternetOk = true;
  verdict.InternetAt = 1700000000;
  ASSERT_TRUE(follower.store().PutStatus(verdict));
  verdict.Peer = "node:hub2";
  verdict.InternetAt = 1700000200;
  ASSERT_TRUE(follower.store().PutStatus(verdict));
  auto beat = follower.server().Heartbeat(Spoke::Ctx());
  ASSERT_TRUE(beat) << beat.error().text();
  auto mirrored = follower.store().GetStatus("node:hub1");
  ASSERT_TRUE(mirrored);
  EXPECT_FALSE(mirrored->InternetOk);
  EXPECT_EQ(mirrored->InternetAt, 1700000100);
  auto own = follower.store().GetStatus("node:hub2");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->InternetOk);
  EXPECT_EQ(own->InternetAt, 1700000200);

  raft->Set(false, "");
  auto lost = viaFollower.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "status: нет лидера кластера (кворум потерян)");

  // Writes on a follower fail with the replication error and change nothing.
  auto epoch = follower.server().BumpDataplaneEpoch();
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().text().rfind("cluster: raft apply: ", 0), 0u) << epoch.error().text();
  EXPECT_EQ(follower.server().DataplaneEpoch(), 0u);
}

// A spoke that moved to a follower hub is carried by it from its next fetch on, whether or not a
// leader took the report; the leader's older copy of the spoke's row does not undo the move.
TEST_F(TwoHubs, AFollowerCarriesASpokeThatNamesItAtOnce) {
  // Replication and the status mirror left the spoke on hub1 on both sides.
  auto spRec = leader.store().GetNode("sp1");
  spRec->PrimaryHub = "hub1";
  ASSERT_TRUE(leader.store().PutNode(*spRec));
  ASSERT_TRUE(follower.store().PutNode(*spRec));
  db::Status before;
  before.Peer = "node:sp1";
  before.HubActive = "hub1";
  ASSERT_TRUE(leader.store().PutStatusAt(before, "2020-01-01T00:00:00Z"));
  ASSERT_TRUE(follower.store().PutStatusAt(before, "2020-01-01T00:00:00Z"));
  raft->Set(false, "");  // the leader died: no leader yet
  Spoke& moved = viaFollower;
  auto masterHub = [&] {
    auto got = moved.Fetch("");
    EXPECT_TRUE(got) << got.error().text();
    const auto names = got ? PeerNames(*got) : std::vector<std::string>{};
    return names.empty() ? std::string() : names.front();
  };
  ASSERT_EQ(masterHub(), "hub1");

  auto report = [&](const std::string& hub) {
    v1::ReportStatusRequest rep;
    rep.add_peers()->set_peer("node:sp1");
    rep.set_hub_active(hub);
    return moved.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  };
  EXPECT_FALSE(report("sp1")) << "no leader: the report itself still fails";
  EXPECT_EQ(masterHub(), "hub1") << "a name that is no hub is not taken";
  EXPECT_FALSE(report("hub2"));
  EXPECT_EQ(follower.store().GetStatus("node:sp1")->HubActive, "hub2");
  EXPECT_EQ(masterHub(), "hub2");

  // A new leader still holds the spoke's row from before the move: the mirror keeps the move.
  raft->Set(false, "hub1");
  ASSERT_TRUE(follower.server().Heartbeat(Spoke::Ctx()));
  EXPECT_EQ(follower.store().GetStatus("node:sp1")->HubActive, "hub2");
  // A row the leader wrote after the spoke's word (it moved on and said so elsewhere) wins.
  ASSERT_TRUE(leader.store().PutStatusAt(
      before, base::FormatRFC3339(base::Clock::now() + std::chrono::seconds(5))));
  ASSERT_TRUE(follower.server().Heartbeat(Spoke::Ctx()));
  EXPECT_EQ(follower.store().GetStatus("node:sp1")->HubActive, "hub1");
  EXPECT_EQ(masterHub(), "hub1");
}

// A spoke reports rows for another node, for keys the cluster does not know and for more peers
// than the cluster has: only its own row and the rows of known WireGuard keys are written.
TEST(NodeService, StatusReportWritesOnlyTheCallersOwnRowAndKnownKeys) {
  Hub hub("hub1");
  Spoke sp(hub.addr()), victim(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  ASSERT_TRUE(victim.Enroll(hub.Invite("sp2")));
  db::Status before;
  before.Peer = "node:sp2";
  before.HubActive = "hub1";
  before.Rx = 10;
  ASSERT_TRUE(hub.store().PutStatus(before));

  // Outside clients' peer records: their keys are the cluster's too.
  db::Peer client;
  client.Scope = "laptop";
  client.Iface = "tarnvelle0";
  client.Name = "laptop";
  client.Pubkey = base::Base64Encode(std::string(32, 'c'));
  client.State = "active";
  auto put = hub.store().PutPeer(client);
  ASSERT_TRUE(put) << put.error().text();
  db::Peer phone = client;
  phone.Scope = phone.Name = "phone";
  phone.Pubkey = base::Base64Encode(std::string(32, 'p'));
  ASSERT_TRUE(hub.store().PutPeer(phone));

  const std::string hubKey = hub.store().GetNode("hub1")->WGPub;
  v1::ReportStatusRequest rep;
  rep.add_peers()->set_peer("node:sp1");
  for (const std::string& peer :
       {std::string("node:sp2"), std::string("bm90IGEga2V5"), hubKey, client.Pubkey}) {
    auto* e = rep.add_peers();
    e->set_peer(peer);
    e->set_rx(uint64_t(1) << 60);
    e->set_endpoint_observed("198.51.100.66:1");
  }
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));

  std::set<std::string> keys;
  auto rows = hub.store().ListStatus();
  for (const auto& r : *rows) keys.insert(r.Peer);
  EXPECT_EQ(keys, (std::set<std::string>{"node:sp1", "node:sp2", hubKey, client.Pubkey}));
  auto victimRow = hub.store().GetStatus("node:sp2");
  EXPECT_EQ(victimRow->Rx, 10u);
  EXPECT_EQ(victimRow->HubActive, "hub1");
  EXPECT_EQ(victimRow->EndpointObserved, "");
  EXPECT_EQ(hub.store().GetStatus(hubKey)->Rx, uint64_t(1) << 60);

  // Three nodes and two peer records: a sixth entry is more than the cluster can have.
  rep.add_peers()->set_peer("node:sp1");
  auto flood = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().text(),
            "status: 6 записей о пирах в отчёте sp1 — больше, чем узлов и пиров в кластере (5)");
}

// Chain application reports come from hubs only, checked on the node a report is about, and
// entries of nodes that are gone are dropped.
TEST(NodeService, ChainReportsAreKeptOnlyFromHubsAndForCurrentNodes) {
  Hub leader("hub1");
  Hub other("hub2");
  leader.AddHubRecord("hub2", PinOf(other.id()), "10.9.0.3/24");
  Spoke sp(leader.addr()), sp2(leader.addr());
  ASSERT_TRUE(sp.Enroll(leader.Invite("sp1")));
  ASSERT_TRUE(sp2.Enroll(leader.Invite("sp2")));

  v1::ReportStatusRequest rep;
  auto* entry = rep.add_chain_applied();
  entry->set_spoke("sp2");
  entry->set_next("hub1");
  entry->set_reason("direct");
  // A spoke's report about another spoke's chain is not kept.
  ASSERT_TRUE(sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_TRUE(leader.server().chainApp().snapshot().empty());

  // A hub's own report is; one for an unknown spoke is not.
  rep.add_chain_applied()->set_spoke("ghost");
  auto asHub = Dial(leader.addr(), TempDir().str() + "-pin", other.id());
  ASSERT_TRUE(asHub) << asHub.error().text();
  ASSERT_TRUE((*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  auto snap = leader.server().chainApp().snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, "hub2/sp2");
  EXPECT_EQ(snap.begin()->second.next(), "hub1");

  // The same hub forwarding the spoke's report gets no more than the spoke would.
  rep.set_node_id("sp1");
  rep.mutable_chain_applied(0)->set_next("hub2");
  ASSERT_TRUE((*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  EXPECT_EQ(leader.server().chainApp().snapshot().begin()->second.next(), "hub1");

  // sp2 is removed: its entries go with the next hub report.
  ASSERT_TRUE(leader.store().DeleteNode("sp2"));
  rep.set_node_id("");
  rep.mutable_chain_applied(0)->set_spoke("sp1");
  ASSERT_TRUE((*asHub)->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep));
  snap = leader.server().chainApp().snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, "hub2/sp1");
}

// An invite under a server's name never turns that server into a spoke; a spoke's name can be
// enrolled again, with the new identity.
TEST(NodeService, EnrolmentNeverTakesOverAServerRecord) {
  Hub hub("hub1");
  hub.AddHubRecord("obs1", std::string(32, 'o'), "");
  auto obs = hub.store().GetNode("obs1");
  obs->Role = "observer";
  ASSERT_TRUE(hub.store().PutNode(*obs));
  Spoke sp(hub.addr());
  for (const char* server : {"hub1", "obs1"}) {
    auto r = sp.Enroll(hub.Invite(server));
    ASSERT_FALSE(r) << server;
    EXPECT_EQ(r.error().text(), fmt::format("enroll: имя \"{}\" занято узлом кластера (role={}) — "
                                            "выберите другое имя",
                                            server, hub.store().GetNode(server)->Role));
  }
  EXPECT_EQ(hub.store().GetNode("hub1")->Role, "hub");
  EXPECT_EQ(hub.store().GetNode("hub1")->IdentityPub, ToBytes(PinOf(hub.id())));
  EXPECT_EQ(hub.store().GetNode("obs1")->Role, "observer");

  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  Spoke again(hub.addr());
  auto re = again.Enroll(hub.Invite("sp1"));
  ASSERT_TRUE(re) << re.error().text();
  EXPECT_EQ(hub.store().GetNode("sp1")->IdentityPub, ToBytes(PinOf(again.id)));
}

}  // namespace
}  // namespace tarnvelle::api
