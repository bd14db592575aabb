// What the administrative operations need of the profile they run on.
//
// The administrative workers (node listing, invites, node administration, settings, tokens, the
// DNS view, client export, exit chains) and the forwarding of administrative calls read the
// profile's store, replicate changes through its single write path, check callers and ask the
// profile's topology generator and Raft member a few questions. `AdminHost` is that narrow set,
// so the operations can run against the hub's `Server` and, in tests, against a real store with
// a stand-in leader or follower.
//
// Implementations must be safe to call from many tasks at once; none of these calls may hold a
// lock of the host across a store call, a replicated write or a remote call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/front.h"
#include "base/context.h"
#include "base/error.h"
#include "cluster/node.h"
#include "cluster/ops.h"
#include "dataplane/obfs.h"
#include "db/db.h"
#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::api {

// The current time in whole Unix seconds.
int64_t UnixSeconds();

// Whether a hub or observer whose record is `caller` (null: a cluster member without one) may act
// for the other nodes it names. One blocked or taken out of the cluster keeps its record, and so
// its pin, for a while; it must not keep speaking for the nodes it carried.
bool ActsForOthers(const db::Node* caller);

class AdminHost {
 public:
  virtual ~AdminHost() = default;

  // --- Store and replication -----------------------------------------------------------------
  virtual db::DB& store() const = 0;
  // Applies `ops` as one replicated batch; on a follower it fails.
  virtual base::Status mutate(const std::vector<cluster::Ops>& ops) = 0;
  // The profile's Raft member; null for a profile without Raft.
  virtual std::shared_ptr<cluster::Node> raft() const = 0;
  // This profile's own node name.
  virtual std::string selfName() const = 0;
  // A client to the cluster leader; the caller closes it.
  virtual base::Result<std::unique_ptr<Client>> dialLeader(const base::Context& ctx) const = 0;
  // Runs one call on the cluster leader and closes the client; a leader that cannot be dialled
  // fails with `what` before the reason.
  template <typename Stub, typename Req, typename Resp>
  base::Result<Resp> callLeader(const base::Context& ctx,
                                grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&,
                                                             Resp*),
                                const Req& req, std::string_view what) const {
    auto leader = dialLeader(ctx);
    if (!leader) return base::Fail(leader.error().Wrap(std::string(what)));
    auto resp = (*leader)->Call(ctx, method, req);
    (void)(*leader)->Close();
    return resp;
  }

  // --- Caller checks -------------------------------------------------------------------------
  virtual base::Status authorizeNode(const CallInfo& call) const = 0;
  virtual base::Status authorize(const CallInfo& call) const = 0;
  virtual base::Status authorizePAT(std::string_view token) const = 0;
  // (name, role) of the caller's node, else of its cluster member; both empty when unknown.
  virtual std::pair<std::string, std::string> nodeByPin(const CallInfo& call) const = 0;
  // The node's current pin, or its previous pin while the grace lasts.
  virtual bool pinMatchesNode(const db::Node& n, std::string_view pin) const = 0;
  // Runs the profile's self-removal when one is set; returns whether it was.
  virtual bool runClusterRemovedNotify() = 0;

  // --- Hub addresses -------------------------------------------------------------------------
  virtual std::string masterNode() const = 0;
  virtual base::Result<db::Node> findHub() const = 0;
  virtual std::string nodeControlEp(const db::Node& n) const = 0;
  virtual std::string hubAddr() const = 0;
  virtual std::string hubWGAddr(const std::string& spoke) const = 0;
  // A free spoke address of the subnet; empty when the subnet is full or does not parse.
  // REQUIRES: `enrollMu()` held.
  virtual std::string nextSpokeAddr() const = 0;
  // Held from the choice of a spoke's address to its replicated record.
  virtual std::mutex& enrollMu() = 0;
  // Held by every change of an existing node's record, from reading it to writing it back: the
  // record is written whole, so two such writes at once would each undo the other's change.
  virtual std::mutex& nodeRowMu() = 0;
  // Current obfuscation text of the node's first interface row; empty when none.
  virtual std::string nodeObfuscation(const std::string& name) const = 0;
  // The decoded parameters of the hub's first interface row; none when absent or undecodable.
  virtual std::optional<dataplane::ObfuscationParams> hubObfuscation(
      const std::string& name) const = 0;

  // --- Topology generator --------------------------------------------------------------------
  // The cluster's WireGuard subnet, read under the generator's settings lock.
  virtual std::string WGSubnet() const = 0;
  // Replaces the generator's cluster name under its settings lock.
  virtual void SetClusterName(const std::string& name) = 0;
  // The cluster's DNS zone text and its domain.
  virtual std::string Zone() = 0;
  virtual std::string ZoneDomain() = 0;
  // The endpoint a client of `mode` dials for the hub `name`.
  virtual std::string HubEndpoint(const std::string& name, const std::string& mode) = 0;
  // The direct endpoint of a non-hub node.
  virtual std::string p2pEndpoint(const db::Node& n) = 0;
  // `exits` in the spoke's exit ranking order, the others after them as given.
  virtual std::vector<std::string> ExitOrderFor(const std::string& spoke,
                                                const std::vector<std::string>& exits) = 0;

  // --- Chain application reports ---------------------------------------------------------------
  // A copy of the latest report per "<hub>/<spoke>".
  virtual std::map<std::string, v1::ChainApplied> chainAppSnapshot() const = 0;

  // --- Workers of cluster membership, cluster settings and obfuscation rotation --------------
  // The dispatch table reaches them by name; a host that does not run them answers the
  // unimplemented error (gRPC code 12) of the operation.
  virtual base::Result<v1::ClusterJoinResponse> AdminClusterJoin(const CallInfo& call,
                                                                 const v1::ClusterJoinRequest& r);
  virtual base::Result<v1::ClusterRequestsResponse> AdminClusterRequests();
  virtual base::Result<v1::ClusterOperationResponse> AdminClusterAccept(
      const v1::ClusterAcceptRequest& r);
  virtual base::Result<v1::ClusterOperationResponse> AdminClusterDeny(
      const v1::ClusterDenyRequest& r);
  virtual base::Status AdminClusterRemove(const v1::ClusterRemoveRequest& r);
  virtual base::Result<v1::ClusterStatusResponse> AdminClusterStatus();
  virtual base::Result<v1::ClusterOperationResponse> AdminClusterTransferLeader(
      const v1::ClusterTransferLeaderRequest& r);
  virtual base::Result<v1::ClusterConfigResponse> AdminClusterConfigGet(
      const v1::ClusterConfigGetRequest& r);
  virtual base::Result<v1::ClusterOperationResponse> AdminClusterConfigSet(
      const v1::ClusterConfigSetRequest& r);
  virtual base::Result<v1::ObfuscationRotateResponse> AdminObfuscationRotate(
      const v1::ObfuscationRotateRequest& r);
  virtual base::Result<v1::ObfuscationStatusResponse> AdminObfuscationStatus();
};

}  // namespace tarnvelle::api
