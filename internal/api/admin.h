// The hub's administrative operations.
//
// `Admin` runs every administrative operation of one hub or observer profile: the node listing
// and network status, invites and join keys, node administration, node settings, personal access
// tokens, the DNS view, exit-chain declarations and their reconciliation, and the export of
// configurations for outside WireGuard clients. Operations reach it three ways:
//   - as an Admin RPC of their own: the handler named after the RPC checks the caller, then runs
//     the worker (named `Admin` + the operation);
//   - as the Node RPC `ForwardAdmin`, which carries any operation by name with JSON arguments and
//     an optional personal access token; read-only operations run here with the node check,
//     all others need a token, the administrator's certificate or a server's (hub or observer)
//     and run on the Raft leader;
//   - from the local control socket, through the dispatch table `callAdmin`, which applies no
//     caller check of its own.
// Every change is read from the store, changed and replicated whole as one batch through the
// host's `mutate`; nothing here writes the store directly.
//
// One `Admin` serves one profile for its whole life. Its methods are safe to call from many
// tasks at once; `probeMu_` guards the probe failure counts and is never held across a store
// call, a replicated write or a remote call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/admin_forms.h"
#include "api/admin_host.h"
#include "api/front.h"
#include "base/error.h"
#include "chain/chain.h"
#include "dataplane/obfs.h"
#include "db/records.h"
#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::api {

class Admin;

// The local command handler as the dispatch table sees it: the operations' owner, the cluster
// name that events carry, and the hook that publishes them (absent: no events).
struct ServerHandler {
  Admin* srv = nullptr;
  std::string cluster;
  std::function<void(const std::string& event, const JSONMap& data)> Publish;

  // Runs the operation `method` with `args`; `call` is the caller of a forwarded call, or a call
  // without a certificate for the local socket.
  base::Result<JSONMap> callAdmin(const CallInfo& call, std::string_view method,
                                  const JSONMap& args) const;
};

// The input of the client configuration text.
struct clientConfigSpec {
  std::string name;
  std::string addr;  // tunnel address without prefix length
  int prefix = 0;    // prefix length of the cluster subnet
  std::string priv;
  std::string peer;
  std::string pubkey;
  std::string endpoint;
  std::vector<std::string> allowed;
  std::string dns;
  std::string mode;   // "plain" or "obfuscated"
  std::string route;  // "vpn", "split", "exit" or "full-tunnel"
  std::optional<dataplane::ObfuscationParams> obfs;
};

// The WireGuard-format text of one client configuration; an error when a field holds a control
// character, which would break the text into lines of its own.
base::Result<std::string> buildClientConfig(const clientConfigSpec& s);
// The host of "host:port"; empty when the text does not split.
std::string endpointHost(std::string_view endpoint);
// A DNS label, as a node name given by the administrator must be: [a-z0-9][a-z0-9-]*, at most 63
// characters.
bool ValidNodeName(std::string_view s);
// The liveness threshold: `TARNVELLE_OFFLINE_S` when above 0, else 60; read on every call.
int64_t nodeOfflineAfterS();
// Cuts "cluster/name" at its first "/" when that is not the first character.
std::pair<std::string, std::string> splitPoolKey(std::string_view key);
// The canonical, sorted, duplicate-free JSON array of `nets`, checked against the subnet.
base::Result<std::string> validateFilteredNetworks(const std::vector<std::string>& nets,
                                                   const std::string& subnet);
// Whether two CIDR prefixes overlap; false when either does not parse.
bool subnetOverlap(std::string_view a, std::string_view b);
// The prefix length of an IPv4 or IPv6 CIDR text; none when it does not parse.
std::optional<int> subnetPrefixLen(std::string_view cidr);

// Cluster settings of the exit-chain reconciliation, read from the store at every use.
int chainMaxHops(const db::DB& store);
std::pair<int64_t, int64_t> chainProbeParams(const db::DB& store);  // interval, count
int64_t chainCooldownS(const db::DB& store);
// Whether a TCP connection to "host:port" opens within 500 ms.
bool hubProbeAlive(const std::string& ep);
// Whether a hop last seen at `seen` (0: never) is alive now; `ep` is its control endpoint.
bool hopAlive(int64_t seen, int64_t now, int64_t threshold, const std::string& ep);
// "[a=3s b=10s]": the ages of the last-seen times, for log lines.
std::string agesStr(const std::map<std::string, int64_t>& seen, int64_t now);

class Admin {
 public:
  // REQUIRES: `host` outlives this object.
  explicit Admin(AdminHost& host);

  AdminHost& host() const { return h_; }

  // --- Forwarded calls --------------------------------------------------------------------------
  base::Result<v1::AdminForwardResponse> ForwardAdmin(const CallInfo& call,
                                                      const v1::AdminForwardRequest& req);
  base::Result<v1::AdminForwardResponse> AdminDispatch(const CallInfo& call,
                                                       std::string_view method,
                                                       std::string_view args_json);
  // True when `name` is the caller's own node by its current identity pin.
  bool selfRemoveAuthorized(const CallInfo& call, std::string_view name) const;
  // The host's node check, refusing as well a caller whose pin names only removed records.
  base::Status authorizeLiveNode(const CallInfo& call) const;
  // True when the caller is a server of this cluster: a member by its pin, or a node of role hub
  // or observer.
  bool callerIsServer(const CallInfo& call) const;

  // --- Node listing and network status ----------------------------------------------------------
  base::Result<v1::ListNodesResponse> AdminListNodes(const std::string& local);
  base::Result<v1::NetworkStatusResponse> AdminNetworkStatus();

  // --- Invites and join keys --------------------------------------------------------------------
  base::Result<v1::PeerInviteResponse> AdminPeerInvite(const v1::PeerInviteRequest& r);
  base::Result<v1::ClusterInviteResponse> AdminClusterInvite(const v1::ClusterInviteRequest& r);
  base::Result<v1::AddJoinKeyResponse> AdminAddJoinKey(const v1::AddJoinKeyRequest& r);

  // --- Node administration ----------------------------------------------------------------------
  base::Result<v1::RemoveNodeResponse> AdminRemoveNode(const v1::RemoveNodeRequest& r);
  base::Result<v1::RenameNodeResponse> AdminRenameNode(const v1::RenameNodeRequest& r);
  base::Result<v1::PeerOperationResponse> AdminPeerBlock(const v1::PeerRef& r);
  base::Result<v1::PeerOperationResponse> AdminPeerUnblock(const v1::PeerRef& r);
  base::Result<v1::PeerOperationResponse> AdminNodeSetExitNode(const v1::ExitNodeRequest& r);
  base::Result<v1::PeerOperationResponse> AdminNodeSetEndpoints(const v1::NodeEndpointsRequest& r);
  base::Status AdminPeerSetExitPolicy(const std::string& name, const std::string& policy);
  base::Status AdminPeerSetFilteredNetworks(const std::string& name,
                                            const std::vector<std::string>& nets);
  // Blanks every node's preferred exit that names the removed node of this cluster and
  // replicates each changed record; failures are only logged.
  void clearExitPreferredRefs(const std::string& removed);

  // --- Node settings ----------------------------------------------------------------------------
  base::Result<v1::SetSettingsResponse> SetSelfSettings(const CallInfo& call,
                                                        const v1::SetSelfSettingsRequest& req);
  base::Result<v1::SetSettingsResponse> AdminSetNodeSettingsLocal(
      const v1::SetNodeSettingsRequest& r);
  struct SettingsChange {
    std::optional<std::string> exit_use;
    std::optional<std::string> exit_preferred;
    std::optional<bool> profile_enabled;
    std::optional<bool> profile_dns;
    std::optional<bool> profile_lan;
  };
  base::Result<v1::SetSettingsResponse> applySettings(const std::string& target, bool admin,
                                                      const SettingsChange& change, bool hard,
                                                      bool clear_hard);
  bool leaderlessWrite() const;

  // --- Tokens and the DNS view ------------------------------------------------------------------
  base::Result<v1::AuthIssueResponse> AdminAuthIssue(const v1::AuthIssueRequest& r);
  base::Result<v1::AuthRevokeResponse> AdminAuthRevoke(const v1::AuthRevokeRequest& r);
  base::Result<v1::AuthListResponse> AdminAuthList();
  v1::DnsResponse AdminDns();

  // --- Exit chains ------------------------------------------------------------------------------
  // Stores a spoke's exit-chain declaration (empty text: removes it) and empties its chain path.
  base::Status AdminPeerSetChain(const std::string& name, const std::string& text);
  base::Result<v1::PeerOperationResponse> PeerSetChain(const CallInfo& call,
                                                       const v1::PeerSetChainRequest& req);
  // One reconciliation pass: on the leader (or a profile without Raft) chooses and records the
  // path of every spoke with a declaration. False when it found no chain state in the cluster:
  // until a replicated change, later passes would find nothing to do either (a follower does not
  // look, and answers true). Fails only when the node list cannot be read.
  base::Result<bool> ChainReconcileTick();
  // Counts consecutive passes with a fresh failing exit probe; true once `count` is reached.
  bool probeDead(const std::string& spoke, bool ok, int64_t at, int64_t now, int64_t interval,
                 int64_t count);

  // --- Client configuration export --------------------------------------------------------------
  base::Result<v1::ConfigExportResponse> AdminConfigExport(const v1::ConfigExportRequest& r);

  // --- Admin RPC handlers: the caller check, then the worker ------------------------------------
  base::Result<v1::ListNodesResponse> ListNodes(const CallInfo& call,
                                                const v1::ListNodesRequest& req);
  base::Result<v1::NetworkStatusResponse> NetworkStatus(const CallInfo& call,
                                                        const v1::NetworkStatusRequest& req);
  base::Result<v1::DnsResponse> Dns(const CallInfo& call, const v1::DnsRequest& req);
  base::Result<v1::AddJoinKeyResponse> AddJoinKey(const CallInfo& call,
                                                  const v1::AddJoinKeyRequest& req);
  base::Result<v1::PeerInviteResponse> PeerInvite(const CallInfo& call,
                                                  const v1::PeerInviteRequest& req);
  base::Result<v1::ClusterInviteResponse> ClusterInvite(const CallInfo& call,
                                                        const v1::ClusterInviteRequest& req);
  base::Result<v1::RemoveNodeResponse> RemoveNode(const CallInfo& call,
                                                  const v1::RemoveNodeRequest& req);
  base::Result<v1::RenameNodeResponse> RenameNode(const CallInfo& call,
                                                  const v1::RenameNodeRequest& req);
  base::Result<v1::PeerOperationResponse> PeerBlock(const CallInfo& call, const v1::PeerRef& req);
  base::Result<v1::PeerOperationResponse> PeerUnblock(const CallInfo& call, const v1::PeerRef& req);
  base::Result<v1::PeerOperationResponse> NodeSetExitNode(const CallInfo& call,
                                                          const v1::ExitNodeRequest& req);
  base::Result<v1::PeerOperationResponse> NodeSetEndpoints(const CallInfo& call,
                                                           const v1::NodeEndpointsRequest& req);
  base::Result<v1::SetSettingsResponse> SetNodeSettings(const CallInfo& call,
                                                        const v1::SetNodeSettingsRequest& req);
  base::Result<v1::ConfigExportResponse> ConfigExport(const CallInfo& call,
                                                      const v1::ConfigExportRequest& req);
  base::Result<v1::AuthIssueResponse> AuthIssue(const CallInfo& call,
                                                const v1::AuthIssueRequest& req);
  base::Result<v1::AuthRevokeResponse> AuthRevoke(const CallInfo& call,
                                                  const v1::AuthRevokeRequest& req);
  base::Result<v1::AuthListResponse> AuthList(const CallInfo& call, const v1::AuthListRequest& req);
  base::Result<v1::AuthValidateResponse> AuthValidate(const CallInfo& call,
                                                      const v1::AuthValidateRequest& req);

 private:
  // Reads the record, lets `change` edit it and replicates it with one "node_upsert".
  base::Status upsertNode(db::Node n);
  // The node record `name` for the operation `op`; a failure names the operation and the node
  // before the store's cause. A removed record is refused.
  base::Result<db::Node> nodeFor(std::string_view op, const std::string& name);
  base::Result<v1::PeerOperationResponse> setFlag(std::string_view op, const std::string& name,
                                                  const std::function<void(db::Node&)>& change);

  // Export helpers.
  struct exportPeer {
    db::Node node;
    std::string endpoint;
    std::optional<dataplane::ObfuscationParams> obfs;
  };
  struct exportClient {
    std::string priv;
    std::string addr;
    bool rotated = false;
  };
  base::Result<std::vector<exportPeer>> exportPeers(const std::string& route,
                                                    const std::string& exit,
                                                    const std::string& mode);
  base::Result<std::vector<db::Node>> exitNodes(const std::string& selection);
  std::string exitHint();
  base::Result<std::string> exitEndpoint(const db::Node& n, const std::string& mode);
  std::string nodeIfaceMode(const std::string& name);
  // Whether the node `name` holds an interface row other than `iface`.
  bool hasOtherIface(const std::string& name, const std::string& iface);
  std::optional<dataplane::ObfuscationParams> peerObfuscation(const db::Node& n,
                                                              const std::string& mode);
  base::Result<exportClient> registerExportClient(const std::string& name,
                                                  const std::string& pubkey,
                                                  const std::string& mode);
  base::Result<std::vector<std::string>> exportAllowedIPs(const std::string& route,
                                                          const std::vector<std::string>& extra,
                                                          const std::string& endpoint);

  std::map<std::string, bool, std::less<>> chainLiveness(
      const chain::NodeInfos& facts, const std::map<std::string, int64_t>& seen,
      const std::map<std::string, std::string>& endpoints,
      const std::map<std::string, v1::ChainApplied>& reports, const std::string& spoke,
      const chain::Declaration& d, int64_t now, int64_t threshold);

  AdminHost& h_;
  std::mutex probeMu_;
  std::map<std::string, int> probeFails_;  // guarded by probeMu_
};

}  // namespace tarnvelle::api
