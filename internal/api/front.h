// The gRPC front: one TLS port serving every cluster profile of the daemon.
//
// A daemon runs one hub or observer profile per cluster and serves all of them with one gRPC
// server. `MultiServer` is the only implementation registered for the services Node, Admin and
// RaftTransport. For each call it picks a profile and hands the call, unchanged, to that
// profile's operation of the same name:
//
//   - calls that carry the metadata "tarnvelle-cluster" go to the profile of that cluster name;
//   - other calls go to the first profile, in the order they were added, that knows the caller's
//     certificate pin;
//   - `Enroll` and `ClusterJoin` go to the first profile whose store holds a valid invite for the
//     request's token.
//
// The front authorises nobody by itself: every profile operation checks its caller. The one
// exception is the RaftTransport stream, admitted only from a cluster member of the chosen
// profile. Failed authorisations of unary calls can be limited per remote address, and new TCP
// connections are limited per remote address before any TLS byte is exchanged
// (`ServeRateLimited`).
//
// A cluster profile plugs in by implementing `Profile`. The front keeps a reference to each added
// profile (a call routed just before `RemoveProfile` still runs on it) but does not start or stop
// it. All methods of `MultiServer` are safe to call from several threads at once; routing takes a
// reader lock, so calls are routed concurrently, and the profile's operation runs after the lock
// is released.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ratelimit/guard.h"
#include "ratelimit/limiter.h"
#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::api {

// One incoming call as the front hands it to a profile. Built once per call by the front (or by a
// test); read-only afterwards.
struct CallInfo {
  // Ends when the caller cancels, the call's deadline passes or the server stops at once.
  base::Context ctx = base::Context::Background();
  std::string method;   // full method path, "/tarnvelle.v1.Node/FetchConfig"
  std::string peer;     // the caller's "host:port" ("127.0.0.1:55926", "[::1]:4000"); may be empty
  std::string cluster;  // first value of the metadata "tarnvelle-cluster", empty when absent
  bool has_cert = false;  // the caller presented a certificate in the TLS handshake
  std::string pin;        // raw 32-byte SHA-256 of that certificate's SubjectPublicKeyInfo
  std::string raw_pub;    // its raw 32-byte Ed25519 key; empty when it has none
};

// What the front needs to know of a stored invite to route `Enroll` and `ClusterJoin`.
struct InviteView {
  bool revoked = false;
  bool used = false;    // a use time is set
  int64_t expires = 0;  // Unix seconds; 0 never expires
};

// The server side of one RaftTransport stream. One thread may read while another writes; two
// concurrent reads (or writes) are not allowed.
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // The next frame from the peer; false when the peer closed its side or the call ended.
  virtual bool Read(v1::Frame* frame) = 0;
  // Sends one frame; false when the call is over.
  virtual bool Write(const v1::Frame& frame) = 0;
  // Ends the call from the server's side; blocked reads and writes return false.
  virtual void Cancel() {}
  // Hands every later frame to `sink` on the thread that received it, in place of `Read`, and
  // `sink(nullptr)` once at the end; `sink` must not block. False when this stream cannot.
  virtual bool Push(std::function<void(v1::Frame*)> /*sink*/) { return false; }
};

// A reply in its wire form: segments that are sent one after another as one message. A segment
// may be shared by many replies (the zone and host routes of one version, which every node's
// configuration carries); segments are never changed once made.
struct WireReply {
  std::vector<std::shared_ptr<const std::string>> segments;
  // The message's bytes in one text.
  std::string Joined() const;
};

// A cluster profile as the front sees it: what routing asks of it and the operations it answers.
// Every operation gets the call and its decoded request and returns the response or an error;
// errors reach the caller as status 2 with their own text, unless they carry a gRPC code
// (`base::ErrorKind::kGrpc`), a deadline or a cancellation. Every operation that a profile does
// not override gives the unimplemented answer (status 12, "method <Name> not implemented").
//
// The operations run on the front's call threads, many at once; a profile must be safe for that.
// The routing questions run under the front's reader lock: they may read the profile's store but
// must not call back into the front.
class Profile {
 public:
  virtual ~Profile() = default;

  // --- Routing -------------------------------------------------------------------------------
  // The meta entry "cluster.name" of the profile's store; empty or failing means "default".
  virtual base::Result<std::string> ClusterName() = 0;
  // Whether the profile knows the raw 32-byte pin: its administrator pin, a node's current pin, a
  // node's previous pin while its grace lasts, or a cluster member's pin.
  virtual bool PinKnown(std::string_view pin) = 0;
  // Whether the raw 32-byte pin is the identity pin of one of the profile's cluster member records.
  virtual bool IsMember(std::string_view pin) = 0;
  // The invite stored under `hash` (`TokenHash` of its kind and secret); nullopt when there is
  // none or it cannot be read.
  virtual std::optional<InviteView> FindInvite(std::string_view hash) = 0;

  // --- Node service --------------------------------------------------------------------------
  virtual base::Result<v1::EnrollResponse> Enroll(const CallInfo& call,
                                                  const v1::EnrollRequest& req);
  virtual base::Result<v1::FetchResponse> FetchConfig(const CallInfo& call,
                                                      const v1::FetchRequest& req);
  // FetchConfig's reply in its wire form, which is what the front sends; a profile may hand out
  // one it kept. By default FetchConfig's reply, serialized.
  virtual base::Result<WireReply> FetchConfigReply(const CallInfo& call,
                                                   const v1::FetchRequest& req);
  virtual base::Result<v1::PingResponse> Ping(const CallInfo& call, const v1::PingRequest& req);
  virtual base::Result<v1::ReportStatusResponse> ReportStatus(const CallInfo& call,
                                                              const v1::ReportStatusRequest& req);
  virtual base::Result<v1::PullStatusResponse> PullStatus(const CallInfo& call,
                                                          const v1::PullStatusRequest& req);
  virtual base::Result<v1::RotateIdentityResponse> RotateIdentity(
      const CallInfo& call, const v1::RotateIdentityRequest& req);
  virtual base::Result<v1::AdminForwardResponse> ForwardAdmin(const CallInfo& call,
                                                              const v1::AdminForwardRequest& req);
  virtual base::Result<v1::SetSettingsResponse> SetSelfSettings(
      const CallInfo& call, const v1::SetSelfSettingsRequest& req);

  // --- Admin service (`ClusterJoin` reaches `AdminClusterJoin`) --------------------------------
  virtual base::Result<v1::ListNodesResponse> ListNodes(const CallInfo& call,
                                                        const v1::ListNodesRequest& req);
  virtual base::Result<v1::AddJoinKeyResponse> AddJoinKey(const CallInfo& call,
                                                          const v1::AddJoinKeyRequest& req);
  virtual base::Result<v1::PeerInviteResponse> PeerInvite(const CallInfo& call,
                                                          const v1::PeerInviteRequest& req);
  virtual base::Result<v1::ClusterInviteResponse> ClusterInvite(
      const CallInfo& call, const v1::ClusterInviteRequest& req);
  virtual base::Result<v1::ClusterJoinResponse> AdminClusterJoin(const CallInfo& call,
                                                                 const v1::ClusterJoinRequest& req);
  virtual base::Result<v1::ClusterRequestsResponse> ClusterRequests(
      const CallInfo& call, const v1::ClusterRequestsRequest& req);
  virtual base::Result<v1::ClusterOperationResponse> ClusterAccept(
      const CallInfo& call, const v1::ClusterAcceptRequest& req);
  virtual base::Result<v1::ClusterOperationResponse> ClusterDeny(const CallInfo& call,
                                                                 const v1::ClusterDenyRequest& req);
  virtual base::Result<v1::ClusterStatusResponse> ClusterStatus(
      const CallInfo& call, const v1::ClusterStatusRequest& req);
  virtual base::Result<v1::RemoveNodeResponse> RemoveNode(const CallInfo& call,
                                                          const v1::RemoveNodeRequest& req);
  virtual base::Result<v1::RenameNodeResponse> RenameNode(const CallInfo& call,
                                                          const v1::RenameNodeRequest& req);
  virtual base::Result<v1::ClusterRemoveResponse> ClusterRemove(
      const CallInfo& call, const v1::ClusterRemoveRequest& req);
  virtual base::Result<v1::ClusterOperationResponse> ClusterTransferLeader(
      const CallInfo& call, const v1::ClusterTransferLeaderRequest& req);
  virtual base::Result<v1::PeerOperationResponse> PeerBlock(const CallInfo& call,
                                                            const v1::PeerRef& req);
  virtual base::Result<v1::PeerOperationResponse> PeerUnblock(const CallInfo& call,
                                                              const v1::PeerRef& req);
  virtual base::Result<v1::DnsResponse> Dns(const CallInfo& call, const v1::DnsRequest& req);
  virtual base::Result<v1::ConfigExportResponse> ConfigExport(const CallInfo& call,
                                                              const v1::ConfigExportRequest& req);
  virtual base::Result<v1::NetworkStatusResponse> NetworkStatus(
      const CallInfo& call, const v1::NetworkStatusRequest& req);
  virtual base::Result<v1::AuthIssueResponse> AuthIssue(const CallInfo& call,
                                                        const v1::AuthIssueRequest& req);
  virtual base::Result<v1::AuthRevokeResponse> AuthRevoke(const CallInfo& call,
                                                          const v1::AuthRevokeRequest& req);
  virtual base::Result<v1::AuthListResponse> AuthList(const CallInfo& call,
                                                      const v1::AuthListRequest& req);
  virtual base::Result<v1::AuthValidateResponse> AuthValidate(const CallInfo& call,
                                                              const v1::AuthValidateRequest& req);
  virtual base::Result<v1::ObfuscationRotateResponse> ObfuscationRotate(
      const CallInfo& call, const v1::ObfuscationRotateRequest& req);
  virtual base::Result<v1::ObfuscationStatusResponse> ObfuscationStatus(
      const CallInfo& call, const v1::ObfuscationStatusRequest& req);
  virtual base::Result<v1::PeerOperationResponse> NodeSetExitNode(const CallInfo& call,
                                                                  const v1::ExitNodeRequest& req);
  virtual base::Result<v1::ClusterConfigResponse> ClusterConfigGet(
      const CallInfo& call, const v1::ClusterConfigGetRequest& req);
  virtual base::Result<v1::ClusterOperationResponse> ClusterConfigSet(
      const CallInfo& call, const v1::ClusterConfigSetRequest& req);
  virtual base::Result<v1::SetSettingsResponse> SetNodeSettings(
      const CallInfo& call, const v1::SetNodeSettingsRequest& req);

  // --- RaftTransport -------------------------------------------------------------------------
  // Serves one admitted stream until the profile is done with it; the front has already checked
  // that the caller is a cluster member. The result ends the call.
  virtual base::Status Stream(const CallInfo& call, FrameStream& stream);
};

// The caller's "host:port" from the peer text of a gRPC call ("ipv4:127.0.0.1:55926" gives
// "127.0.0.1:55926", "ipv6:[::1]:4000" or "ipv6:%5B::1%5D:4000" gives "[::1]:4000"); other
// texts come back unchanged.
std::string PeerAddress(std::string_view grpc_peer);

using ratelimit::RateLimitOptions;

// Serves once: after a stop, a later `Serve` or `ServeRateLimited` returns at once.
class MultiServer {
 public:
  MultiServer();
  // REQUIRES: serving has ended (or never started).
  ~MultiServer();

  MultiServer(const MultiServer&) = delete;
  MultiServer& operator=(const MultiServer&) = delete;

  // Registers a started profile under its cluster name ("default" when it has none). A profile
  // added earlier under the same name is replaced and keeps its place in the order. Returns the
  // name it was registered under.
  std::string AddProfile(std::shared_ptr<Profile> profile);
  // Forgets the profile registered under exactly `name`; an unknown name changes nothing.
  void RemoveProfile(std::string_view name);
  // The registered cluster names, in the order they were first added.
  std::vector<std::string> Names() const;

  // The profile for a call: by the "tarnvelle-cluster" metadata, else by the caller's pin.
  base::Result<std::shared_ptr<Profile>> resolve(const CallInfo& call) const;
  // The first profile whose store holds a valid invite of `kind` for `secret`; null when none.
  std::shared_ptr<Profile> resolveByInvite(std::string_view kind, std::string_view secret) const;

  // Takes the TCP port at `addr` now, so that a later `Serve` or `ServeRateLimited` of the same
  // address serves on it: a daemon finds a busy port before it sets anything else up. The port is
  // released when serving ends, or with the server when it never serves.
  base::Status Listen(const std::string& addr);

  // Listens on TCP at `addr` ("host:port"; an empty host means every address) and serves without
  // limits or interceptor until serving ends. `creds` are the TLS transport credentials.
  base::Status Serve(const std::string& addr, std::shared_ptr<grpc::ServerCredentials> creds);
  // The same with the per-address limits of `opts`; this is what the daemon uses. New connections
  // of an address over its connection limit are closed before TLS. Every unary call runs; an
  // authorisation failure of an address over its failure limit is answered with the rate-limit
  // text.
  base::Status ServeRateLimited(const std::string& addr,
                                std::shared_ptr<grpc::ServerCredentials> creds,
                                const RateLimitOptions& opts);

  // Stops gently: no new connections or calls, running calls finish. Returns when they have.
  void GracefulStop();
  // Stops at once: running calls are cancelled, connections closed.
  void Stop();
  // `GracefulStop`, and `Stop` when that has not finished within `bound`.
  void Shutdown(std::chrono::milliseconds bound = std::chrono::seconds(5));

  // Where failed-authorisation log lines go (default: the daemon's log, at the information
  // level). Set before serving.
  void SetLogger(ratelimit::LineLogger log);
  // The address actually listened on ("127.0.0.1:40123"), once serving has started; waits up to
  // `wait` for it. Empty when serving has not started in time.
  std::string WaitAddr(std::chrono::milliseconds wait) const;

  // The call machinery behind the gRPC server (defined in front.cpp).
  class Core;

 private:
  base::Status ServeOn(const std::string& addr, std::shared_ptr<grpc::ServerCredentials> creds,
                       const RateLimitOptions* opts);

  mutable std::shared_mutex mu_;  // guards profiles_, order_, gs_, stopped_
  std::map<std::string, std::shared_ptr<Profile>, std::less<>> profiles_;
  std::vector<std::string> order_;
  std::shared_ptr<grpc::Server> gs_;
  bool stopped_ = false;  // a stop was asked for; serving that starts later ends at once
  int listen_fd_ = -1;    // taken by `Listen` for `listen_addr_`, until serving takes it over
  std::string listen_addr_;

  std::unique_ptr<Core> core_;
  ratelimit::LineLogger log_;
};

}  // namespace tarnvelle::api
