// A profile's Raft member: the consensus library bound to the profile's state store, to the
// durable log in "raft.db", "raft.log" and "snapshots", and to the RaftTransport streams.
//
// The library is single-threaded: every call into it and every completion it receives runs on
// the node's own loop thread. The public operations post their work there and wait. The loop
// hands what it writes to two tasks of their own, one for the log and one for the store, so
// that it goes on with the network while they flush; an appender is answered once the store
// holds its entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cluster/fsm.h"
#include "cluster/node.h"
#include "cluster/ops.h"
#include "cluster/transport.h"
#include "db/db.h"

struct raft;

namespace tarnvelle::cluster {

class RaftWatchdog;

struct RaftConfig {
  std::string ID;       // server ID: the hub's node name
  std::string DataDir;  // directory of "raft.db", "raft.log" and "snapshots"
  db::DB* DB = nullptr;
  std::string Cluster;
  bool Bootstrap = false;          // one-server configuration at construction
  std::string ListenAddr;          // kept by the caller
  std::string RaftAddr;            // advertised address; ID when empty
  uint64_t SnapshotThreshold = 0;  // 0 keeps 8192
  // Automatic snapshots come at most once in this time, and only when `SnapshotThreshold`
  // entries were applied since the last one: taking one holds the node's loop (votes and
  // heartbeats included) for a while that grows with the state.
  std::chrono::milliseconds SnapshotInterval{120'000};
  uint64_t TrailingLogs = 0;  // 0 keeps 10240
  // Timing of the protocol in the library's terms; the defaults are the production values. The
  // leader sends a heartbeat every `HeartbeatTimeout`; a follower that has heard no leader for
  // `ElectionTimeout` (randomised between one and two times it) stands for election, and a
  // candidate whose election does not end tries again after as long. So a lost leader is
  // replaced one to two seconds after its last heartbeat, and a leader that hears no majority for
  // a second steps down.
  std::chrono::milliseconds HeartbeatTimeout{100};
  std::chrono::milliseconds ElectionTimeout{1000};
  // True once the node has been seen as a member of its cluster; absent counts as true. The
  // watchdog never ends the process while it is false.
  std::function<bool()> Joined;
  // Called after committed entries (or a snapshot) reached the store, on the task that wrote
  // them; it must not wait for the node.
  std::function<void()> Applied;
};

// One server of the Raft configuration.
struct RaftServer {
  uint64_t RaftID = 0;
  std::string ID;  // node name, or the address when the name is unknown
  std::string Address;
  bool Voter = false;
  int Role = 0;  // the library's role code
};

class RaftNode : public Node {
 public:
  // Builds and starts the node. `tr` carries its messages; the node starts the transport.
  static base::Result<std::unique_ptr<RaftNode>> New(std::shared_ptr<RaftNetTransport> tr,
                                                     RaftConfig cfg);
  ~RaftNode() override;

  RaftNode(const RaftNode&) = delete;
  RaftNode& operator=(const RaftNode&) = delete;

  // The library's numeric ID of a server name.
  static uint64_t ServerID(std::string_view name);

  void SetStreamLayer(std::shared_ptr<RaftStreamLayer> sl);
  std::shared_ptr<RaftStreamLayer> StreamLayerRef() const;
  RaftNetTransport& Transport() { return *tr_; }

  // Node
  bool IsLeader() const override;
  std::string ID() const override { return id_; }
  std::string LeaderName() const override;
  std::string LeaderAddr() const override { return Leader(); }
  base::Status ApplyOps(const std::vector<Ops>& ops,
                        std::chrono::milliseconds accept_timeout) override;

  const std::string& Addr() const { return addr_; }
  std::string ClusterName() const;
  // The leader's Raft address; empty when none is known.
  std::string Leader() const;
  bool HasQuorum() const { return !Leader().empty(); }
  // "Follower", "Candidate", "Leader", "Shutdown" or "Unknown".
  std::string StateName() const;
  nlohmann::ordered_json StateJSON() const;

  base::Status Bootstrap(const std::string& cluster);
  base::Status ApplyOps(const base::Context& ctx, const std::vector<Ops>& ops);
  base::Status ApplyOp(const base::Context& ctx, const Ops& op);
  // Takes a snapshot now and waits until it is stored.
  base::Status Snapshot();
  base::Status LeadershipTransferToServer(const std::string& id, const std::string& addr);
  base::Status WaitLeader(const base::Context& ctx);
  base::Status Shutdown();

  base::Result<std::vector<RaftServer>> Configuration() const;

  // Configuration changes, on the leader only. Each waits at most `timeout` for the library to
  // commit it; a change already in progress is waited for within the same limit. Reaching a
  // state the configuration already holds succeeds at once: adding a voter again, adding a
  // voter as a non-voter (it keeps its vote), demoting a non-voter, removing an unknown server.
  // An empty `addr` stands for the ID.
  base::Status AddVoter(const std::string& id, const std::string& addr,
                        std::chrono::milliseconds timeout);
  base::Status AddNonvoter(const std::string& id, const std::string& addr,
                           std::chrono::milliseconds timeout);
  base::Status DemoteVoter(const std::string& id, std::chrono::milliseconds timeout);
  base::Status RemoveServer(const std::string& id, std::chrono::milliseconds timeout);
  // The same by the library's numeric ID, for a server whose name this member never learnt.
  base::Status DemoteVoterID(uint64_t raft_id, std::chrono::milliseconds timeout);
  base::Status RemoveServerID(uint64_t raft_id, std::chrono::milliseconds timeout);
  // On the leader: appends an entry without content and waits at most `timeout` until it is
  // committed, then until the store holds every entry applied with it. It goes to every server
  // of the configuration with the commit index before it.
  base::Status Barrier(std::chrono::milliseconds timeout);
  // "last_contact" ("never", "0" or a duration), "last_log_index", "commit_index" and more.
  std::map<std::string, std::string> Stats() const;
  // Whether this member's state has caught up with the cluster since it started: as a follower,
  // a leader has told it its commit index and everything up to that is applied; as the leader,
  // its whole log is applied. A state restored at start (from a snapshot older than what the
  // member once had) has not. When true, the store holds every entry applied so far.
  bool CaughtUp() const override;
  bool CaughtUpAsLeader() const override;

  // Runs `fn` with the library instance on the loop thread and waits for it; for membership
  // changes. Fails once the node is shut down.
  base::Status RunOnLoop(std::function<void(struct raft*)> fn) const;

  // Replaces the function that ends the process (used by the watchdog).
  void SetExitFunc(std::function<void(int)> fn);
  void Exit(int status);
  const std::string& DataDir() const { return data_dir_; }
  bool Joined() const { return !joined_ || joined_(); }

  // Tests only: the log writer's next `n` writes fail, as on a full disk.
  void FailLogWritesForTesting(int n);

  // Implementation details shared with the library glue.
  struct Core;

 private:
  RaftNode() = default;
  base::Status ChangeServer(int target, const std::string& id, const std::string& addr,
                            std::chrono::milliseconds timeout);
  // `id` names the server in errors.
  base::Status ChangeServerID(int target, uint64_t rid, const std::string& id,
                              const std::string& addr, std::chrono::milliseconds timeout);
  // Records the name behind a library ID, for the configuration and the leader's name.
  void Remember(uint64_t raft_id, const std::string& name);

  std::shared_ptr<Core> core_;
  std::shared_ptr<RaftNetTransport> tr_;
  std::string id_;
  std::string addr_;
  std::string data_dir_;
  db::DB* db_ = nullptr;
  mutable std::mutex mu_;  // cluster_, sl_, exit_fn_
  std::string cluster_;
  std::shared_ptr<RaftStreamLayer> sl_;
  std::function<void(int)> exit_fn_;
  std::shared_ptr<RaftWatchdog> wd_;
  std::function<bool()> joined_;
  std::atomic<bool> shut_{false};
};

// The voting set computed from the member rows: all members by join time then name when at
// least one has the role "hub", otherwise none.
std::vector<std::string> computeVotingSet(std::vector<db::ClusterMember> members);

}  // namespace tarnvelle::cluster
