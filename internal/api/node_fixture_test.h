// A hub profile for the Node service tests: its own directory, state.db, generator, identity and a
// small gRPC server with TLS on 127.0.0.1 that registers the profile's `Server` for the Node
// service; spokes with their own identities and trust-on-first-use clients; a stand-in Raft member.
// Shared by the node_*_test.cpp files.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/invite.h"
#include "api/rpcstatus.h"
#include "api/server.h"
#include "api/tls.h"
#include "base/base64.h"
#include "base/text.h"
#include "cluster/ops.h"
#include "db/db.h"
#include "pki/identity.h"
#include "topo/generator.h"

namespace tarnvelle::api::node_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline db::Bytes ToBytes(std::string_view s) { return db::Bytes(s.begin(), s.end()); }

inline std::string PinOf(const pki::Identity& id) { return pki::SPKIFingerprintFromCert(id.Cert); }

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

// Runs `op` of `srv` for the caller taken from the call's TLS state, as the routing front does.
template <typename Req, typename Resp>
grpc::Status RunAs(Server* srv, grpc::ServerContext* c, const Req* q, Resp* r,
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
  auto out = (srv->*op)(call, *q);
  if (!out) return ToGrpcStatus(out.error());
  *r = std::move(*out);
  return grpc::Status::OK;
}

// A small gRPC server that registers one profile's `Server` for the Node service: each call's
// caller is taken from its TLS state, as the routing front does.
class NodeOnly final : public v1::Node::Service {
 public:
  explicit NodeOnly(Server* srv) : srv_(srv) {}

  grpc::Status Enroll(grpc::ServerContext* c, const v1::EnrollRequest* q,
                      v1::EnrollResponse* r) override {
    return RunAs(srv_, c, q, r, &Server::Enroll);
  }
  // The reply the front sends: the kept one when it still holds.
  grpc::Status FetchConfig(grpc::ServerContext* c, const v1::FetchRequest* q,
                           v1::FetchResponse* r) override {
    WireReply reply;
    auto st = RunAs(srv_, c, q, &reply, &Server::FetchConfigReply);
    if (st.ok() && !r->ParseFromString(reply.Joined())) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "reply does not parse");
    }
    return st;
  }
  grpc::Status Ping(grpc::ServerContext* c, const v1::PingRequest* q,
                    v1::PingResponse* r) override {
    return RunAs(srv_, c, q, r, &Server::Ping);
  }
  grpc::Status ReportStatus(grpc::ServerContext* c, const v1::ReportStatusRequest* q,
                            v1::ReportStatusResponse* r) override {
    return RunAs(srv_, c, q, r, &Server::ReportStatus);
  }
  grpc::Status PullStatus(grpc::ServerContext* c, const v1::PullStatusRequest* q,
                          v1::PullStatusResponse* r) override {
    return RunAs(srv_, c, q, r, &Server::PullStatus);
  }
  grpc::Status RotateIdentity(grpc::ServerContext* c, const v1::RotateIdentityRequest* q,
                              v1::RotateIdentityResponse* r) override {
    return RunAs(srv_, c, q, r, &Server::RotateIdentity);
  }

 private:
  Server* srv_;
};

// The Admin service's self-removal, which a spoke calls on its own hub.
class RemoveNodeOnly final : public v1::Admin::Service {
 public:
  explicit RemoveNodeOnly(Server* srv) : srv_(srv) {}

  grpc::Status RemoveNode(grpc::ServerContext* c, const v1::RemoveNodeRequest* q,
                          v1::RemoveNodeResponse* r) override {
    return RunAs(srv_, c, q, r, &Server::RemoveNode);
  }

 private:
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
    std::this_thread::sleep_for(commitTime.load());
    return cluster::FSMImpl{}.ApplyOpsDirect(*db_, ops);
  }
  // How long a write takes to commit, as a real member's round trip to its peers.
  std::atomic<std::chrono::milliseconds> commitTime{std::chrono::milliseconds(0)};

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
    admin_ = std::make_unique<RemoveNodeOnly>(srv_.get());
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ServerCredentials(*id_), &port_);
    builder.RegisterService(service_.get());
    builder.RegisterService(admin_.get());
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
  std::unique_ptr<RemoveNodeOnly> admin_;
  std::unique_ptr<grpc::Server> grpc_;
  std::string addr_;
  int port_ = 0;
};

// A spoke with its own identity, its own WireGuard key and a trust-on-first-use client to one
// hub.
struct Spoke {
  TempDir dir;
  pki::Identity id;
  std::string wg_pub;  // a key of this spoke alone, as every enrolment must bring
  std::unique_ptr<Client> client;

  explicit Spoke(const std::string& addr)
      : id(*pki::Generate("node")), wg_pub(base::Base64Encode(PinOf(id))) {
    Connect(addr);
  }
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
    req.set_wg_pub(wg_pub);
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
inline CallInfo CallOf(const Spoke& sp) {
  CallInfo call;
  call.has_cert = true;
  call.pin = PinOf(sp.id);
  return call;
}

inline std::vector<std::string> PeerNames(const v1::FetchResponse& r) {
  std::vector<std::string> out;
  for (const auto& p : r.delta().add()) out.push_back(p.name());
  return out;
}

}  // namespace tarnvelle::api::node_testing
