// The service object of one hub or observer server profile.
//
// A `Server` answers the Node service (and, through the front, the Admin service and the
// RaftTransport stream) for exactly one cluster. Every caller is identified by the pin of its
// TLS certificate and looked up in the profile's state store; no call trusts a name the caller
// claims for itself. Every change of replicated state goes through `mutate`, the single write
// path: with a Raft member it is one log entry, applied only on the leader; without one it is
// applied directly to the store.
//
// Many calls run at once on one `Server`. The fields set during the profile start-up are not
// changed afterwards, except `Cluster` and `raftStream`, which go once from absent to set and are
// published atomically. The small mutexes below guard one piece each, are never held across a
// store call, a replicated write or a remote call, and never two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/admin_host.h"
#include "api/front.h"
#include "api/server_chainapp.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "cluster/node.h"
#include "cluster/ops.h"
#include "db/db.h"
#include "pki/identity.h"
#include "tarnvelle/v1/tarnvelle.pb.h"
#include "topo/generator.h"

namespace tarnvelle::cluster {
class RaftNode;
}  // namespace tarnvelle::cluster

namespace tarnvelle::api {

class Admin;
class Client;

// The daemon's version string, sent in pings and heartbeats.
inline constexpr std::string_view kVersion = "1.0.1~dev-52";

// The raw bytes of a byte field of a store record (a pin, a raw key).
template <typename Bytes>
std::string_view BytesView(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Operation names that need only the node check and never go to the leader.
extern const std::set<std::string, std::less<>> AdminReadOnlyMethods;
// Operation names never accepted on the strength of a personal access token.
extern const std::set<std::string, std::less<>> AdminServerOnlyMethods;

// Stores the lowercase hex pin of `id` as the meta entry "admin.pin" (local, not replicated).
base::Status SetAdminPin(db::DB& store, const pki::Identity& id);

// True when `pin` is the node's current pin, or its previous pin while the grace lasts.
bool pinMatchesNode(const db::Node& n, std::string_view pin);

// Dotted IPv4 text to a 32-bit number and back.
uint32_t hostToInt(std::string_view host);
std::string intToHost(uint32_t v);

class Server : public Profile, public AdminHost {
 public:
  // REQUIRES: `store` and `topo` outlive the server.
  Server(db::DB* store, topo::Generator* topo);
  ~Server() override;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Settings of the profile start-up ---------------------------------------------------
  void SetNode(std::shared_ptr<const pki::Identity> id, std::string dataDir, std::string hubName);
  void SetDataplane(std::string kind);
  void SetControlPort(int port);
  void SetCluster(std::shared_ptr<cluster::Node> node);
  void SetRaftStream(std::shared_ptr<cluster::StreamLayer> layer);
  void SetClusterRemovedNotify(std::function<void()> fn);
  // Adds a call made after every change this profile writes to the cluster state (on a member
  // with Raft, once the leader accepted it) and, with Raft, after committed entries reached this
  // member's store, so that the hub agent serves a new node at once. Safe from any thread; the
  // calls must not wait.
  void AddChangedNotify(std::function<void()> fn);
  // Makes the calls added so far and later; safe to keep beyond the server's life.
  std::function<void()> ChangedNotifier() const;
  void SetUplink(bool ok, int64_t at);
  std::pair<bool, int64_t> Uplink() const;
  void SetChainApplied(std::vector<v1::ChainApplied> rows);
  std::vector<v1::ChainApplied> ChainAppliedSnapshot() const;
  void SetChainsCapable(bool capable);
  void SetLegPub(const std::string& key);

  db::DB& store() const override { return *db_; }
  topo::Generator& generator() const { return *topo_; }
  const std::string& hubName() const { return hubName_; }
  const std::string& dataDir() const { return dataDir_; }
  std::shared_ptr<cluster::Node> raft() const override { return std::atomic_load(&cluster_); }
  ChainAppState& chainApp() { return chainApp_; }
  const std::function<void()>& clusterRemovedNotify() const { return clusterRemovedNotify_; }

  // --- Routing questions of the front ------------------------------------------------------
  // The meta entry "cluster.name", or "default" when it is empty or cannot be read; never fails.
  base::Result<std::string> ClusterName() override;
  bool PinKnown(std::string_view pin) override { return pinKnown(pin); }
  bool IsMember(std::string_view pin) override;
  std::optional<InviteView> FindInvite(std::string_view hash) override;

  // --- Node service -------------------------------------------------------------------------
  base::Result<v1::EnrollResponse> Enroll(const CallInfo& call,
                                          const v1::EnrollRequest& req) override;
  // The reply assembled afresh (with the generator's kept answers).
  base::Result<v1::FetchResponse> FetchConfig(const CallInfo& call,
                                              const v1::FetchRequest& req) override;
  // The same reply in its wire form, kept per caller and handed out again while everything it
  // was built from holds: the store (its change tokens), the Raft member's leader and name, the
  // seconds its time rules allow, and the very objects the generator answered with.
  // The zone and host routes, the bulk of it and the same for every node, travel in a segment
  // made once per version and shared by every reply.
  base::Result<WireReply> FetchConfigReply(const CallInfo& call,
                                           const v1::FetchRequest& req) override;
  base::Result<v1::PingResponse> Ping(const CallInfo& call, const v1::PingRequest& req) override;
  base::Result<v1::ReportStatusResponse> ReportStatus(const CallInfo& call,
                                                      const v1::ReportStatusRequest& req) override;
  base::Result<v1::PullStatusResponse> PullStatus(const CallInfo& call,
                                                  const v1::PullStatusRequest& req) override;
  base::Result<v1::RotateIdentityResponse> RotateIdentity(
      const CallInfo& call, const v1::RotateIdentityRequest& req) override;
  // Serves one RaftTransport stream through the profile's stream layer; a profile without Raft
  // returns at once.
  base::Status Stream(const CallInfo& call, FrameStream& stream) override;

  // --- Admin service ------------------------------------------------------------------------
  // The administrative operations live in `Admin`, which reaches this profile through its host
  // interface; these calls hand each RPC to it unchanged.
  Admin& admin() { return *admin_; }
  base::Result<v1::AdminForwardResponse> ForwardAdmin(const CallInfo& call,
                                                      const v1::AdminForwardRequest& req) override;
  base::Result<v1::SetSettingsResponse> SetSelfSettings(
      const CallInfo& call, const v1::SetSelfSettingsRequest& req) override;
  base::Result<v1::ListNodesResponse> ListNodes(const CallInfo& call,
                                                const v1::ListNodesRequest& req) override;
  base::Result<v1::NetworkStatusResponse> NetworkStatus(
      const CallInfo& call, const v1::NetworkStatusRequest& req) override;
  base::Result<v1::DnsResponse> Dns(const CallInfo& call, const v1::DnsRequest& req) override;
  base::Result<v1::AddJoinKeyResponse> AddJoinKey(const CallInfo& call,
                                                  const v1::AddJoinKeyRequest& req) override;
  base::Result<v1::PeerInviteResponse> PeerInvite(const CallInfo& call,
                                                  const v1::PeerInviteRequest& req) override;
  base::Result<v1::ClusterInviteResponse> ClusterInvite(
      const CallInfo& call, const v1::ClusterInviteRequest& req) override;
  base::Result<v1::RemoveNodeResponse> RemoveNode(const CallInfo& call,
                                                  const v1::RemoveNodeRequest& req) override;
  base::Result<v1::RenameNodeResponse> RenameNode(const CallInfo& call,
                                                  const v1::RenameNodeRequest& req) override;
  base::Result<v1::PeerOperationResponse> PeerBlock(const CallInfo& call,
                                                    const v1::PeerRef& req) override;
  base::Result<v1::PeerOperationResponse> PeerUnblock(const CallInfo& call,
                                                      const v1::PeerRef& req) override;
  base::Result<v1::PeerOperationResponse> NodeSetExitNode(const CallInfo& call,
                                                          const v1::ExitNodeRequest& req) override;
  base::Result<v1::SetSettingsResponse> SetNodeSettings(
      const CallInfo& call, const v1::SetNodeSettingsRequest& req) override;
  base::Result<v1::ConfigExportResponse> ConfigExport(const CallInfo& call,
                                                      const v1::ConfigExportRequest& req) override;
  base::Result<v1::AuthIssueResponse> AuthIssue(const CallInfo& call,
                                                const v1::AuthIssueRequest& req) override;
  base::Result<v1::AuthRevokeResponse> AuthRevoke(const CallInfo& call,
                                                  const v1::AuthRevokeRequest& req) override;
  base::Result<v1::AuthListResponse> AuthList(const CallInfo& call,
                                              const v1::AuthListRequest& req) override;
  base::Result<v1::AuthValidateResponse> AuthValidate(const CallInfo& call,
                                                      const v1::AuthValidateRequest& req) override;

  // --- Caller checks -------------------------------------------------------------------------
  base::Status authorizeNode(const CallInfo& call) const override;
  base::Status authorize(const CallInfo& call) const override;
  base::Status authorizePAT(std::string_view token) const override;
  // Whether a node record or member (other than the one named `except`), or the administrator,
  // holds the pin.
  bool pinKnown(std::string_view pin, std::string_view except = {}) const;
  // (name, role) of the caller's node, else of its cluster member; both empty when unknown.
  std::pair<std::string, std::string> nodeByPin(const CallInfo& call) const override;

  // --- Invites and enrolment -----------------------------------------------------------------
  base::Result<db::Invite> consumeInvite(std::string_view kind, std::string_view secret);
  std::string nextSpokeAddr() const override;
  // Drops what this hub keeps of an earlier holder of `name` beside its records: its status rows
  // (the own row and the one under its WireGuard key `wgPub`) and the memory of its reports and of
  // its observed endpoint, so that a new device enrolled under the name starts afresh.
  void forgetHolder(const std::string& name, const std::string& wgPub);

  // --- Cluster coordination ------------------------------------------------------------------
  base::Status mutate(const std::vector<cluster::Ops>& ops) override;
  void notifyChanged() const;
  bool IsLeader() const;
  std::string Leader() const;
  std::string selfName() const override;
  base::Result<std::unique_ptr<Client>> dialLeader(const base::Context& ctx) const override;
  base::Status Heartbeat(const base::Context& ctx);
  base::Status applyStatusSummary(const std::vector<v1::StatusRow>& rows);
  uint64_t DataplaneEpoch() const;
  base::Status BumpDataplaneEpoch();
  bool capFalseStrike(const std::string& name);
  void capFalseClear(const std::string& name);
  // A spoke's own word about the hub it uses, from a report it sent to this hub: taken into the
  // local status row at once, and kept over the leader's copy for a while (see hubWordOf).
  // `records` is the copy of the records the report is checked against.
  void takeHubWord(const db::Mirror& records, const std::string& spoke, const std::string& hub);
  // One edit of node `n`'s record by a report, made only where `needs` holds for the record: asked
  // first of `held`, the record as the call found it (null: not asked), since most reports change
  // nothing and each read of the store costs a transaction; then of the record read again under
  // nodeRowMu_, as every node edit is, which `edit` changes (false: leaves it) before it is
  // written back. Nothing when nothing was written, else the write's result.
  std::optional<base::Status> editReportedRecord(const db::Node* held, const std::string& n,
                                                 const std::function<bool(const db::Node&)>& needs,
                                                 const std::function<bool(db::Node&)>& edit);
  // The hub named by the spoke's last report to this hub when that report is recent and came
  // after the leader's copy of its row, written at `rowTs`; empty otherwise.
  std::string hubWordOf(const std::string& spoke, std::string_view rowTs);
  // Hands the applied domain and subnet to the generator. Cheap (one read of the settings), so
  // every reader of the subnet runs it first: a committed subnet is in force at once on every
  // member, never partly.
  void ApplyClusterTopo() const;
  struct ClusterConfigValues {
    std::map<std::string, std::string> applied;
    std::map<std::string, std::string> staged;
    uint64_t version = 0;
  };
  ClusterConfigValues clusterConfigFetchValues() const;
  // The stored cluster-setting entries ("cluster_config." keys), read at once: a fetch needs
  // every key's applied and staged value. Empty when the store cannot be read.
  using MetaMap = std::map<std::string, std::string, std::less<>>;
  MetaMap clusterConfigEntries() const;
  void applyClusterTopo(const MetaMap& entries) const;
  ClusterConfigValues clusterConfigFetchValues(const MetaMap& entries) const;
  std::string nodeObfuscation(const std::string& name) const override;

  // --- Cluster membership, bootstrap and the two-phase changes --------------------------------
  // Members' voting rights follow the member table (leader only; every 10 s and after an accept
  // or removal). Passes run one at a time; failures wait for the next pass.
  base::Status ReconcileVotingSet();
  // Makes this profile the first member and leader of a new cluster and writes its own records
  // into the replicated state; `seed` gives cluster-level values (key → value) for a new cluster.
  base::Status BootstrapCluster(const std::string& name,
                                const std::map<std::string, std::string>& seed);
  // Asks the leader whether this node is still a member: true when the leader no longer lists it.
  base::Result<bool> SelfRemovedByLeader(const base::Context& ctx);
  // The leader's drivers of a prepared cluster-level value and of an obfuscation rotation; each
  // pass commits when every required node has staged and rolls back once the window has passed.
  base::Status ClusterConfigTick();
  base::Status ObfuscationTick();
  // Whether the member votes (true without Raft).
  bool MemberIsVoter(const std::string& name) const;
  // The delays of membership and of the two-phase changes. Tests shorten them; a profile keeps
  // the defaults. Set before the profile's tasks start.
  struct ClusterTimings {
    std::chrono::seconds promoteDelay{15};  // a new non-voter waits this long for its vote
    std::chrono::seconds stageWindow{60};   // a prepared change rolls back after this long
  };
  void SetClusterTimings(ClusterTimings t) { timings_ = t; }

  base::Result<v1::ClusterJoinResponse> AdminClusterJoin(const CallInfo& call,
                                                         const v1::ClusterJoinRequest& r) override;
  base::Result<v1::ClusterRequestsResponse> AdminClusterRequests() override;
  base::Result<v1::ClusterOperationResponse> AdminClusterAccept(
      const v1::ClusterAcceptRequest& r) override;
  base::Result<v1::ClusterOperationResponse> AdminClusterDeny(
      const v1::ClusterDenyRequest& r) override;
  base::Status AdminClusterRemove(const v1::ClusterRemoveRequest& r) override;
  base::Result<v1::ClusterStatusResponse> AdminClusterStatus() override;
  base::Result<v1::ClusterOperationResponse> AdminClusterTransferLeader(
      const v1::ClusterTransferLeaderRequest& r) override;
  base::Result<v1::ClusterConfigResponse> AdminClusterConfigGet(
      const v1::ClusterConfigGetRequest& r) override;
  base::Result<v1::ClusterOperationResponse> AdminClusterConfigSet(
      const v1::ClusterConfigSetRequest& r) override;
  base::Result<v1::ObfuscationRotateResponse> AdminObfuscationRotate(
      const v1::ObfuscationRotateRequest& r) override;
  base::Result<v1::ObfuscationStatusResponse> AdminObfuscationStatus() override;

  base::Result<v1::ClusterRequestsResponse> ClusterRequests(
      const CallInfo& call, const v1::ClusterRequestsRequest& req) override;
  base::Result<v1::ClusterOperationResponse> ClusterAccept(
      const CallInfo& call, const v1::ClusterAcceptRequest& req) override;
  base::Result<v1::ClusterOperationResponse> ClusterDeny(
      const CallInfo& call, const v1::ClusterDenyRequest& req) override;
  base::Result<v1::ClusterStatusResponse> ClusterStatus(
      const CallInfo& call, const v1::ClusterStatusRequest& req) override;
  base::Result<v1::ClusterRemoveResponse> ClusterRemove(
      const CallInfo& call, const v1::ClusterRemoveRequest& req) override;
  base::Result<v1::ClusterOperationResponse> ClusterTransferLeader(
      const CallInfo& call, const v1::ClusterTransferLeaderRequest& req) override;
  base::Result<v1::ClusterConfigResponse> ClusterConfigGet(
      const CallInfo& call, const v1::ClusterConfigGetRequest& req) override;
  base::Result<v1::ClusterOperationResponse> ClusterConfigSet(
      const CallInfo& call, const v1::ClusterConfigSetRequest& req) override;
  base::Result<v1::ObfuscationRotateResponse> ObfuscationRotate(
      const CallInfo& call, const v1::ObfuscationRotateRequest& req) override;
  base::Result<v1::ObfuscationStatusResponse> ObfuscationStatus(
      const CallInfo& call, const v1::ObfuscationStatusRequest& req) override;

  // --- What the administrative operations ask of the profile --------------------------------
  bool pinMatchesNode(const db::Node& n, std::string_view pin) const override;
  bool runClusterRemovedNotify() override;
  std::mutex& enrollMu() override { return enrollMu_; }
  std::mutex& nodeRowMu() override { return nodeRowMu_; }
  std::optional<dataplane::ObfuscationParams> hubObfuscation(
      const std::string& name) const override;
  std::string WGSubnet() const override;
  void SetClusterName(const std::string& name) override;
  std::string Zone() override;
  std::string ZoneDomain() override;
  std::string HubEndpoint(const std::string& name, const std::string& mode) override;
  std::string p2pEndpoint(const db::Node& n) override;
  std::vector<std::string> ExitOrderFor(const std::string& spoke,
                                        const std::vector<std::string>& exits) override;
  std::map<std::string, v1::ChainApplied> chainAppSnapshot() const override {
    return chainApp_.snapshot();
  }

  // --- Hub addresses and endpoints -----------------------------------------------------------
  // Each question comes in two forms: on the store's latest copy, and on a copy the caller took
  // (one configuration fetch reads one copy for all of them).
  std::string masterNode() const override;
  std::string masterNode(const db::Mirror& m) const;
  std::string selfName(const db::Mirror& m) const;
  base::Result<db::Node> findHub() const override;
  const db::Node* findHub(const db::Mirror& m) const;
  std::string primaryHubFor(const db::Mirror& m, const std::string& spoke) const;
  const db::Node* findHubFor(const db::Mirror& m, const std::string& spoke) const;
  std::string hubAddr() const override;
  std::string nodeControlEp(const db::Node& n) const override;
  // With the generator's public address as a fetch read it.
  std::string nodeControlEp(const db::Node& n, const std::string& hub_public_ip) const;
  std::string hubDataplaneEndpoint(const db::Mirror& m, const topo::FetchParts& parts,
                                   const std::string& spoke) const;
  std::string hubWGAddr(const std::string& spoke) const override;
  std::string hubWGAddr(const db::Mirror& m, const std::string& spoke) const;
  std::vector<v1::HubEndpoint> serverEndpoints(const db::Mirror& m, const topo::FetchParts& parts,
                                               const std::string& spoke) const;
  // The cluster's name for texts and metadata: "cluster.name", else "default".
  std::string clusterNameOrDefault() const;

  // --- Observed endpoints and candidates -----------------------------------------------------
  base::Status UpdateNodeCands(const std::string& name, const std::vector<std::string>& cands);
  void SetObserved(const std::string& name, const std::string& endpoint);
  std::string confirmedObserved(const std::string& name);
  // The replicated metadata key of the endpoint the hubs saw `name` at.
  static std::string observedKey(const std::string& name) { return "p2p.obs." + name; }
  static std::set<std::string> hubIPs(const db::Mirror& records);
  static std::vector<std::string> mergeKeepExternal(const db::Mirror& records,
                                                    const std::vector<std::string>& reported,
                                                    const std::string& observed);

 private:
  int controlPortOr9443() const { return controlPort_ > 0 ? controlPort_ : 9443; }
  std::string spokeOverrideHub(const std::string& name, const db::Node* rec) const;
  bool spokeOverrideSelf(const db::Mirror& m, const std::string& name, const db::Node* rec) const;
  std::string fetchObfuscation(const db::Mirror& m, const std::string& name) const;
  // (name, role) of the caller's node in `m`, else of its cluster member.
  std::pair<std::string, std::string> nodeByPin(const db::Mirror& m, const CallInfo& call) const;

  // One kept FetchConfig reply and what it was built from.
  struct fetchReply {
    db::DB::ChangeTokens tokens;
    std::pair<std::string, std::string> raft_view;  // raftView() at the time
    int64_t from_s = 0;                             // it holds from this second on ...
    int64_t until_s = 0;                            // ... to before this one
    std::string name;
    std::optional<std::string> forced;  // the hub the configuration was computed for
    std::shared_ptr<const topo::FetchParts> parts;
    bool etag_ok = false;  // whether the request carried the configuration's own ETag
    WireReply reply;
  };
  // FetchConfig's work at second `now`, into the empty `out`; `kept` gets what the reply rests
  // on (no parts when it is not to be kept). With `kept`, the zone and host routes are left out
  // of `out`: they travel in the shared segment (sharedSegment).
  base::Status fetchResponse(const CallInfo& call, const v1::FetchRequest& req, int64_t now,
                             fetchReply* kept, v1::FetchResponse* out);
  // The kept reply for the caller when it still holds, else null.
  std::optional<WireReply> keptReply(const CallInfo& call, const v1::FetchRequest& req,
                                     const db::DB::ChangeTokens& tokens,
                                     const std::pair<std::string, std::string>& raft_view,
                                     int64_t now) const;
  // The wire form of the configuration's zone (field 3) and host routes (field 19) alone; the
  // last one made is given again while the configuration has the same ones.
  std::shared_ptr<const std::string> sharedSegment(const topo::DesiredConfig& d);
  // The Raft member's (leader, own name); both empty without one.
  std::pair<std::string, std::string> raftView() const;
  // The Raft member when the profile runs one; null otherwise.
  std::shared_ptr<cluster::RaftNode> raftNode() const;
  bool peerAlive(const db::ClusterMember& m) const;
  // The earliest promotion time of a non-voter, Unix seconds; none when unset.
  std::optional<int64_t> promoteAfter(const std::string& name) const;
  base::Status setPromoteAfter(const std::string& name, const std::string& value);
  // Removes a member (its record when `rec` is set, its node record, its Raft server) and tells
  // the node; what `AdminClusterRemove` and `AdminClusterDeny` share.
  base::Status dropMember(const std::string& name, const std::optional<db::ClusterMember>& rec);
  base::Status removeServerRetry(cluster::RaftNode& node, const std::string& id);
  // The liveness probe of `peerAlive` with the reason of a failure.
  base::Status probeMember(const db::ClusterMember& m) const;
  void waitServerGone(cluster::RaftNode& node, const std::string& id,
                      std::chrono::milliseconds limit);
  void notifyClusterRemoved(const std::optional<db::ClusterMember>& m);
  base::Status addVoterAddr(const std::string& id, const std::string& addr);
  std::string allocateHubAddr() const;
  base::Result<v1::ClusterOperationResponse> clusterConfigCommit(const std::string& key,
                                                                 const std::string& value);
  base::Status clusterConfigSubnetOps(const std::string& subnet, std::vector<cluster::Ops>* ops);
  uint64_t clusterConfigVersion() const;
  base::Status clusterConfigRollback(const std::string& key);
  base::Result<std::pair<int, int>> clusterConfigStageCount(const std::string& key) const;
  std::pair<std::vector<cluster::Ops>, bool> clusterConfigSeedOps(
      const std::map<std::string, std::string>& seed) const;
  base::Result<std::pair<int, int>> obfsStageCount() const;
  base::Status obfsCommit();
  base::Status obfsRollback();
  uint64_t obfsEpoch(const std::string& name) const;
  int64_t lastSeen(const db::Node& n) const;
  base::Result<v1::ReportStatusResponse> forwardStatus(const CallInfo& call,
                                                       const v1::ReportStatusRequest& req,
                                                       const std::string& name);

  db::DB* db_;
  std::unique_ptr<Admin> admin_;
  topo::Generator* topo_;
  std::shared_ptr<cluster::Node> cluster_;  // atomic_load / atomic_store
  std::shared_ptr<const pki::Identity> id_;
  std::string dataDir_;
  std::string hubName_;
  mutable std::mutex dataplaneMu_;  // guards dataplane_: the hub agent sets it while beats read it
  std::string dataplane_;
  int controlPort_ = 0;
  std::shared_ptr<cluster::StreamLayer> raftStream_;  // atomic_load / atomic_store
  std::function<void()> clusterRemovedNotify_;
  struct ChangedHook {
    std::mutex mu;  // guards fns
    // Replaced whole by each addition, so that a call, made after every committed change,
    // shares the list instead of copying it.
    std::shared_ptr<const std::vector<std::function<void()>>> fns =
        std::make_shared<const std::vector<std::function<void()>>>();
    void Call();
  };
  std::shared_ptr<ChangedHook> changed_ = std::make_shared<ChangedHook>();

  mutable std::mutex fetchMu_;
  std::unordered_map<std::string, fetchReply> fetchReplies_;  // by caller pin; guarded by fetchMu_
  mutable std::mutex segmentMu_;                              // guards the three fields below
  topo::Shared<std::string> segmentZone_;
  topo::Shared<topo::List<std::string>> segmentRoutes_;
  std::shared_ptr<const std::string> segment_;

  mutable std::mutex observedMu_;
  std::map<std::string, std::string> observedByNode_;  // guarded by observedMu_

  std::mutex inviteMu_;   // held from the read of an invite to its replicated use mark
  std::mutex enrollMu_;   // held from the choice of a spoke's address to its replicated record
  std::mutex nodeRowMu_;  // see nodeRowMu()

  mutable std::mutex chainAppliedMu_;
  std::vector<v1::ChainApplied> chainApplied_;  // guarded by chainAppliedMu_
  ChainAppState chainApp_;

  std::mutex capMu_;
  std::map<std::string, int> capFalse_;  // guarded by capMu_

  struct hubWord {
    std::string hub;
    base::Time at;
  };
  std::mutex hubWordMu_;
  std::map<std::string, hubWord> hubWords_;  // by spoke name; guarded by hubWordMu_

  std::atomic<bool> chainsCapable_{false};
  std::atomic<int> chainsApplied_{-1};  // -1: never written; else 0 or 1
  mutable std::mutex legMu_;            // guards legPub_ and legPubApplied_ (text slots)
  std::optional<std::string> legPub_;
  std::optional<std::string> legPubApplied_;
  std::atomic<bool> uplinkOk_{false};
  std::atomic<int64_t> uplinkAt_{0};

  ClusterTimings timings_;
  std::mutex reconcileMu_;  // one voting-set pass at a time; held across its Raft calls only
};

}  // namespace tarnvelle::api
