// The daemon's gRPC client to a hub.
//
// Every outgoing call (enrolment, configuration fetch, status report, identity rotation,
// forwarding to the leader, heartbeats, the Raft stream, cluster join) goes through a `Client`
// made by `Dial` or `DialPinned`. It speaks TLS 1.3, presents the node identity as client
// certificate and accepts the server only by the pin of its certificate, never by a chain or a
// host name. When told a cluster name it stamps every call with the metadata "tarnvelle-cluster"
// so that the receiving front picks the right profile.
//
// A Client is used from many threads at once; no lock is held during a call. The owner closes it
// (or destroys it); calls must not start after `Close`.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "api/rpcstatus.h"
#include "base/context.h"
#include "base/error.h"
#include "pki/identity.h"
#include "tarnvelle/v1/tarnvelle.grpc.pb.h"

namespace tarnvelle::api {

// The text every pin mismatch starts with; `IsSPKIMismatch` recognises it however it is wrapped.
inline constexpr std::string_view kErrSPKIMismatch = "spki mismatch";
const base::Error& ErrSPKIMismatch();
// True when `err` is, wraps or contains the pin-mismatch error; false for no error.
bool IsSPKIMismatch(const base::Error& err);

// What a failed pin check saw: the pin the client expected, the one the server presented (both
// lowercase hex) and the pin file the expectation came from (empty for a pinned dial). Callers
// that must not silently accept a changed hub use it to tell the operator what differs.
struct PinMismatch {
  std::string pin_file;
  std::string expected;
  std::string seen;
  // An error naming the pin file and both pins; still recognised by `IsSPKIMismatch`.
  base::Error Describe() const;
};

class Client {
 public:
  struct PinState;     // the pin check's state, shared with the TLS verifier
  struct ClusterName;  // the cluster name, shared with the call interceptor

  Client(std::string addr, std::shared_ptr<grpc::Channel> conn, std::shared_ptr<PinState> pins,
         std::shared_ptr<ClusterName> cluster);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::unique_ptr<v1::Node::Stub> Node;    // Node service on `Conn()`
  std::unique_ptr<v1::Admin::Stub> Admin;  // Admin service on `Conn()`

  // Every later call carries "tarnvelle-cluster: <name>"; an empty name sends none.
  void SetCluster(const std::string& name);
  // Releases the stubs and this client's hold on the connection. Idempotent.
  // REQUIRES: no call of this client is running or starts afterwards.
  base::Status Close();
  const std::shared_ptr<grpc::Channel>& Conn() const { return conn_; }
  // Has the connection try the server now rather than when its wait between attempts, which
  // grows over a long outage up to two minutes, runs out. Does nothing once closed.
  void RetryNow();
  // A RaftTransport stub on the same connection (and the same cluster name).
  std::unique_ptr<v1::RaftTransport::Stub> NewRaftTransportClient() const;
  // A new client to the address this one dials, accepting only the pin this one accepts (for a
  // trust-on-first-use dial, the one its first handshake learned), with the same cluster name
  // and presenting `id`: it asks the same server what it makes of another identity. Fails while
  // no pin is known.
  base::Result<std::unique_ptr<Client>> Redial(const pki::Identity& id) const;

  // The error of a failed call: the pin check's own failure when the handshake was refused by it
  // (the framework does not pass that reason on reliably), else the status as `FromGrpcStatus`.
  base::Error CallError(const grpc::Status& st) const;
  // The last pin mismatch of this client's handshakes; nullopt once a handshake succeeds.
  std::optional<PinMismatch> LastPinMismatch() const;
  // A call context bound to `ctx`'s deadline.
  static std::unique_ptr<grpc::ClientContext> NewCallContext(const base::Context& ctx);

  // Cancels `call` when `ctx` is cancelled while this lives, so that a caller giving up does not
  // wait for the call's deadline. Once destroyed it no longer touches `call`.
  class CancelOnDone {
   public:
    CancelOnDone(const base::Context& ctx, grpc::ClientContext* call);
    ~CancelOnDone();
    CancelOnDone(const CancelOnDone&) = delete;
    CancelOnDone& operator=(const CancelOnDone&) = delete;

   private:
    struct Target;
    std::shared_ptr<Target> target_;
    base::Context scope_;
  };

  // Runs one unary call, for example `client->Call(ctx, &v1::Node::Stub::Ping, req)`.
  template <typename Stub, typename Req, typename Resp>
  base::Result<Resp> Call(const base::Context& ctx,
                          grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                          const Req& req) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto call = NewCallContext(ctx);
    CancelOnDone cancel(ctx, call.get());
    Resp resp;
    grpc::Status st;
    if constexpr (std::is_same_v<Stub, v1::Node::Stub>) {
      st = (Node.get()->*method)(call.get(), req, &resp);
    } else {
      static_assert(std::is_same_v<Stub, v1::Admin::Stub>, "Node or Admin method");
      st = (Admin.get()->*method)(call.get(), req, &resp);
    }
    if (!st.ok()) return base::Fail(CallError(st));
    return resp;
  }

 private:
  std::string addr_;
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<PinState> pins_;
  std::shared_ptr<ClusterName> cluster_;
};

// Dials `addr` ("host:port") with trust on first use through `pinFile`: a pin the file holds is
// the only one accepted; without the file the first server is accepted and its pin written there.
// Fails only when the pin file exists but cannot be read; connection problems show in the calls.
base::Result<std::unique_ptr<Client>> Dial(const std::string& addr, const std::string& pinFile,
                                           const pki::Identity& id);
// Dials `addr` accepting only the server whose pin is `pinHex` (lowercase hex).
base::Result<std::unique_ptr<Client>> DialPinned(const std::string& addr, const std::string& pinHex,
                                                 const pki::Identity& id);

}  // namespace tarnvelle::api
