// A profile's Raft member behind the gRPC front.
//
// Raft traffic between the members of a cluster rides RaftTransport `Stream` calls on the
// daemon's TLS port. Outgoing, `PinnedRaftDial` opens a client to a peer that is accepted only
// by the pin the profile's store holds for that peer's address; incoming, the front hands every
// admitted stream to the profile's `Server::Stream`, which passes it to the stream layer.
//
// What a server profile does with it:
//
//   auto member = RaftMember::Start(server, identity, opts);   // after the Server exists
//   ... every 10 s: server.Heartbeat(ctx); server.ReconcileVotingSet();
//   ... every 5 s:  server.ClusterConfigTick(); server.ObfuscationTick();
//   ... "cluster_init": server.BootstrapCluster(name, seed);
//   ... self-watch: server.SelfRemovedByLeader(ctx);
//   (*member)->Stop();                                          // before the store closes
//
// `Start` sets the Server's stream layer and Raft node; the Server keeps them for its life, so a
// stopped member is followed by a new Server when the profile starts again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cluster/raft_node.h"
#include "cluster/transport.h"
#include "db/db.h"
#include "pki/identity.h"

namespace tarnvelle::api {

class Server;

// The pin (64 lowercase hex characters) that the member at the Raft address `addr` must present;
// empty when the store names none. The member record whose endpoint is exactly `addr` decides;
// without one, the node whose public IP is the address's host, when exactly one node has it.
std::string RaftPeerPin(db::DB& store, const std::string& addr);

// The stream layer's dial function: a client pinned to `RaftPeerPin` of the address, presenting
// `id`. An address without a known pin fails at once.
cluster::RaftDialFunc PinnedRaftDial(db::DB& store, std::shared_ptr<const pki::Identity> id);

struct RaftMemberOptions {
  std::string ID;          // Raft server ID: the hub's node name
  std::string DataDir;     // profile directory: "raft.db", "raft.log" and "snapshots"
  std::string Cluster;     // cluster name sent with every dialled stream
  std::string RaftAddr;    // advertised Raft address, "host:port"
  std::string ListenAddr;  // the Raft listen option; the layer's address when RaftAddr is empty
  bool Bootstrap = false;  // one-server configuration at construction
  uint64_t SnapshotThreshold = 0;
  uint64_t TrailingLogs = 0;
  // As in `cluster::RaftConfig`.
  std::chrono::milliseconds HeartbeatTimeout{100};
  std::chrono::milliseconds ElectionTimeout{1000};
  std::function<bool()> Joined;  // see `cluster::RaftConfig`
};

// The Raft member of one profile: its stream layer, network transport and node.
class RaftMember {
 public:
  // Builds the layer and transport, starts the node on the Server's store and hands both to the
  // Server. REQUIRES: `srv` outlives the member.
  static base::Result<std::unique_ptr<RaftMember>> Start(Server& srv,
                                                         std::shared_ptr<const pki::Identity> id,
                                                         RaftMemberOptions opts);
  ~RaftMember();
  RaftMember(const RaftMember&) = delete;
  RaftMember& operator=(const RaftMember&) = delete;

  cluster::RaftNode& node() { return *node_; }
  std::shared_ptr<cluster::RaftNode> nodePtr() { return node_; }
  cluster::RaftStreamLayer& layer() { return *layer_; }

  // Shuts the node down, then closes the transport and the layer, ending every stream in both
  // directions. Bounded: no call waits on a peer without a time limit. Idempotent.
  base::Status Stop();

 private:
  RaftMember() = default;
  std::shared_ptr<cluster::RaftStreamLayer> layer_;
  std::shared_ptr<cluster::RaftNetTransport> tr_;
  std::shared_ptr<cluster::RaftNode> node_;
  bool stopped_ = false;
};

}  // namespace tarnvelle::api
