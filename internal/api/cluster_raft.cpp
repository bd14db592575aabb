#include "api/cluster_raft.h"

#include <grpcpp/client_context.h>

#include <mutex>
#include <vector>

#include "api/client.h"
#include "api/server.h"
#include "ratelimit/guard.h"

namespace tarnvelle::api {
namespace {

// The client side of one RaftTransport `Stream` call.
class GrpcRaftStream : public cluster::RaftClientStream {
 public:
  GrpcRaftStream(std::shared_ptr<grpc::ClientContext> ctx,
                 std::unique_ptr<v1::RaftTransport::Stub> stub,
                 std::unique_ptr<grpc::ClientReaderWriter<v1::Frame, v1::Frame>> call)
      : ctx_(std::move(ctx)), stub_(std::move(stub)), call_(std::move(call)) {}

  bool Send(std::string_view data) override {
    v1::Frame f;
    f.set_data(std::string(data));
    return call_->Write(f);
  }
  bool Recv(std::string* data) override {
    v1::Frame f;
    if (!call_->Read(&f)) return false;
    *data = std::move(*f.mutable_data());
    return true;
  }
  // The writer may be in a write at this moment, and a half-close must not run beside it; the
  // connection's close that follows ends the call anyway.
  void CloseSend() override { ctx_->TryCancel(); }

 private:
  // Destroyed in reverse: the call before the stub and the context it uses.
  std::shared_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<v1::RaftTransport::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<v1::Frame, v1::Frame>> call_;
};

// A pinned client connection on which the stream layer opens its streams.
class GrpcRaftConn : public cluster::RaftClientConn,
                     public std::enable_shared_from_this<GrpcRaftConn> {
 public:
  explicit GrpcRaftConn(std::unique_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<std::unique_ptr<cluster::RaftClientStream>> OpenStream(
      const std::string& cluster) override {
    auto ctx = std::make_shared<grpc::ClientContext>();
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail("raft: connection closed");
      calls_.push_back(ctx);
    }
    client_->SetCluster(cluster);
    auto stub = client_->NewRaftTransportClient();
    // Opening waits for the connection; `Close` cancels the context and so ends the wait.
    auto call = stub->Stream(ctx.get());
    if (!call) return base::Fail("raft: stream not opened");
    return std::unique_ptr<cluster::RaftClientStream>(
        new Holder(shared_from_this(),
                   std::make_unique<GrpcRaftStream>(ctx, std::move(stub), std::move(call))));
  }

  void Close() override {
    std::vector<std::shared_ptr<grpc::ClientContext>> calls;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      calls.swap(calls_);
    }
    for (auto& c : calls) c->TryCancel();
  }

 private:
  // Keeps the channel alive as long as a stream on it.
  class Holder : public cluster::RaftClientStream {
   public:
    Holder(std::shared_ptr<GrpcRaftConn> conn, std::unique_ptr<GrpcRaftStream> s)
        : conn_(std::move(conn)), s_(std::move(s)) {}
    bool Send(std::string_view data) override { return s_->Send(data); }
    bool Recv(std::string* data) override { return s_->Recv(data); }
    void CloseSend() override { s_->CloseSend(); }

   private:
    std::shared_ptr<GrpcRaftConn> conn_;
    std::unique_ptr<GrpcRaftStream> s_;
  };

  std::unique_ptr<Client> client_;
  std::mutex mu_;  // guards closed_ and calls_
  bool closed_ = false;
  std::vector<std::shared_ptr<grpc::ClientContext>> calls_;
};

}  // namespace

std::string RaftPeerPin(db::DB& store, const std::string& addr) {
  auto hp = ratelimit::SplitHostPort(addr);
  if (!hp || hp->first.empty()) return "";
  // Several members may share a host (one address, different ports): the member record of the
  // exact address is the reliable answer.
  if (auto members = store.ListClusterMembers()) {
    for (const auto& m : *members) {
      if (m.Endpoint == addr && !m.IdentityPub.empty())
        return pki::PinHex(BytesView(m.IdentityPub));
    }
  }
  // Hubs behind one NAT share a public IP: the host alone names a node only when exactly one
  // has it, else one hub would be pinned to another's identity.
  std::string pin;
  int matches = 0;
  if (auto nodes = store.ListNodes()) {
    for (const auto& n : *nodes) {
      if (n.PublicIP == hp->first && !n.IdentityPub.empty()) {
        pin = pki::PinHex(BytesView(n.IdentityPub));
        ++matches;
      }
    }
  }
  return matches == 1 ? pin : "";
}

cluster::RaftDialFunc PinnedRaftDial(db::DB& store, std::shared_ptr<const pki::Identity> id) {
  return [&store,
          id](const std::string& addr) -> base::Result<std::shared_ptr<cluster::RaftClientConn>> {
    // Without an expected pin the handshake refuses every server.
    auto client = DialPinned(addr, RaftPeerPin(store, addr), *id);
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<cluster::RaftClientConn>(
        std::make_shared<GrpcRaftConn>(std::move(*client)));
  };
}

base::Result<std::unique_ptr<RaftMember>> RaftMember::Start(Server& srv,
                                                            std::shared_ptr<const pki::Identity> id,
                                                            RaftMemberOptions opts) {
  std::unique_ptr<RaftMember> m(new RaftMember());
  const std::string local = opts.RaftAddr.empty() ? opts.ListenAddr : opts.RaftAddr;
  m->layer_ = std::make_shared<cluster::RaftStreamLayer>(local, PinnedRaftDial(srv.store(), id));
  m->layer_->SetCluster(opts.Cluster);
  m->tr_ = std::make_shared<cluster::RaftNetTransport>(m->layer_);
  // Streams that arrive while the node starts wait in the accept queue.
  srv.SetRaftStream(m->layer_);

  cluster::RaftConfig cfg;
  cfg.ID = opts.ID;
  cfg.DataDir = opts.DataDir;
  cfg.DB = &srv.store();
  cfg.Cluster = opts.Cluster;
  cfg.Bootstrap = opts.Bootstrap;
  cfg.ListenAddr = opts.ListenAddr;
  cfg.RaftAddr = opts.RaftAddr;
  cfg.SnapshotThreshold = opts.SnapshotThreshold;
  cfg.TrailingLogs = opts.TrailingLogs;
  cfg.HeartbeatTimeout = opts.HeartbeatTimeout;
  cfg.ElectionTimeout = opts.ElectionTimeout;
  cfg.Joined = opts.Joined;
  // Another member's change reaches this store only through the log.
  cfg.Applied = srv.ChangedNotifier();
  auto node = cluster::RaftNode::New(m->tr_, cfg);
  if (!node) {
    m->tr_->Close();
    m->layer_->Close();
    return base::Fail(node.error());
  }
  m->node_ = std::move(*node);
  m->node_->SetStreamLayer(m->layer_);
  srv.SetCluster(m->node_);
  return m;
}

RaftMember::~RaftMember() { (void)Stop(); }

base::Status RaftMember::Stop() {
  if (stopped_) return base::Ok();
  stopped_ = true;
  base::Status st = base::Ok();
  if (node_) st = node_->Shutdown();
  tr_->Close();
  layer_->Close();
  return st;
}

}  // namespace tarnvelle::api
