// The steps of a spoke profile's loop, one file per concern: the configuration sync with the hub
// (sync.cpp), applying a desired configuration (apply.cpp), the cluster configuration, staged
// obfuscation and split DNS (clusterconf.cpp), the control-plane connection (failover.cpp), the
// primary hub (hubs.cpp), the hub endpoints (endpoints.cpp), the exit pool (exitpool.cpp), the
// network epochs (epochs.cpp), the direct paths (direct.cpp), and ping and the speed test
// (ping.cpp, speedtest_cmd.cpp).
//
// Everything here runs on the profile's own loop unless a function says otherwise; the locks are
// those of profile.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "api/client.h"
#include "api/local_agent.h"
#include "base/context.h"
#include "base/error.h"
#include "dataplane/datapath.h"
#include "dataplane/keys.h"
#include "dns/splitdns.h"
#include "speedtest/params.h"
#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::agent {

// ---- the loop (loop.cpp) ----

// Throughput sampling of the profile's back end every second until `ctx` ends.
void rateLoop(SpokeProfile& p, const base::Context& ctx);
// True when `ctx` has no deadline or at least `d` is left before it.
bool ctxHasBudget(const base::Context& ctx, std::chrono::steady_clock::duration d);

// ---- the sync (sync.cpp) ----

// A failed exchange: its error, and whether it is hard (the fetch failed or there is no
// connection), on which the loop fails over; after a soft one it waits for its tick.
struct hardSyncErr {
  base::Error err;
  bool hard = true;
};
using SyncStatus = std::expected<void, hardSyncErr>;

// One exchange with the control-plane hub: fetch, take over what the answer carries, apply,
// report. The ETag advances (`lastEtag`) only when the whole exchange succeeded.
SyncStatus syncOnce(SpokeProfile& p, const base::Context& ctx, const dataplane::WGKeypair& kp,
                    api::LocalHandlerImpl* handler);

// ---- applying (apply.cpp) ----

// Builds the applied configuration from `lastRawSpec` and applies it to the data plane and the
// host routes, holding the profile's `stateMu`. `fast` elects the exit without measuring.
// Errors: "iface: %w", "apply: %w".
base::Status applySpecOpt(SpokeProfile& p, const base::Context& ctx, bool fast);
// The same for a caller that already holds `stateMu`.
base::Status applySpecLocked(SpokeProfile& p, const base::Context& ctx, bool fast);
// Takes the data plane down or brings it back as the cluster's profile switch says.
void ensureEnabledState(SpokeProfile& p, const base::Context& ctx);
// Whether the client exit toggle is off for this profile.
bool exitToggleOff(const SpokeProfile& p);
// Whether the exit toggle differs from the one of the last apply while the profile is on and has
// a configuration.
bool toggleChanged(const SpokeProfile& p);
// Drops this cluster's pool owner when the toggle went off, then applies again.
base::Status reapplyForToggle(SpokeProfile& p, const base::Context& ctx);
// Recomputes the parameters in force from the cluster configuration in force.
void applyClusterParams(SpokeProfile& p);
// Switches exit NAT on the profile's interface.
void syncExitNAT(SpokeProfile& p, bool exitNode);
// The profile's switch read under `ProfilesMu`.
bool profileDisabled(const SpokeProfile& p);

// What a hub's answer may bring onto this host, checked before it is applied. Every allowed
// network is put in canonical form, so a default route in any spelling reads "0.0.0.0/0" (and
// so reaches only the exit table); networks outside the cluster's subnet are dropped, so the
// tunnel carries the cluster, its nodes' host routes and the exit's default route and nothing
// that could take the host's own routes; exit-policy host routes pass only as single addresses.
// Returns the names of what it dropped.
std::vector<std::string> guardSpokeSpec(dataplane::InterfaceSpec& spec, const std::string& subnet);
// Why a cluster subnet may not be routed into a tunnel on this host ("" when it may): it is a
// default route, or it equals or covers a connected network of an interface that is not one of
// ours, or it holds the default gateway. A narrower subnet inside a wide LAN replaces nothing
// and is allowed.
std::string hostSubnetConflict(const std::string& subnet);

// ---- cluster configuration, staged obfuscation, split DNS (clusterconf.cpp) ----

// Takes the cluster configuration of the answer; the key to acknowledge, or "".
std::string applyClusterConfig(SpokeProfile& p, const v1::FetchResponse& resp);
bool stageObfs(const std::string& dir, const std::string& next);
bool stagedObfsMatch(const std::string& dir, const std::string& current);
void applyStagedObfs(const std::string& dir);
void syncSplitDNS(SpokeProfile& p, const std::string& domain, const std::string& server);
base::Status applySplitDNS(const std::string& iface, const std::string& domain,
                           const std::string& server);
base::Status removeSplitDNS(const std::string& iface, const std::string& domain);
// The split-DNS back end every profile shares, made once.
dns::SplitDNS& splitDNSImpl();

// ---- the control-plane connection (failover.cpp) ----

struct controlTarget {
  std::string name;
  std::string addr;
  std::string pin;  // empty: the profile's "server.pin"
  std::string label() const;
};

std::vector<controlTarget> controlCandidates(const SpokeProfile& p);
base::Result<api::ClientPtr> dialTarget(const SpokeProfile& p, const controlTarget& t);
base::Result<api::ClientPtr> probeTarget(const SpokeProfile& p, const base::Context& ctx,
                                         const controlTarget& t);
// The fastest target to answer; probes run side by side and all end before it returns.
std::optional<std::pair<api::ClientPtr, controlTarget>> probeControl(
    const SpokeProfile& p, const base::Context& ctx, const std::vector<controlTarget>& targets);
void adoptControl(SpokeProfile& p, api::ClientPtr cl, const std::string& addr,
                  api::LocalHandlerImpl* handler);
void saveLastAddr(SpokeProfile& p);
bool tryFailover(SpokeProfile& p, const base::Context& ctx, api::LocalHandlerImpl* handler);
// Whether the hub's control plane answers a probe within 1.5 s.
bool hubControlAlive(SpokeProfile& p, const KnownHub& hub);
bool alignControlToHubActive(SpokeProfile& p, const base::Context& ctx,
                             api::LocalHandlerImpl* handler);

// ---- the primary hub (hubs.cpp) ----

// The thresholds of the primary-hub supervision in force: the cluster's delivered values, else
// the node's configuration, else these defaults.
struct HubParams {
  int Window = 10;            // round-trip samples per window
  double Factor = 3;          // degraded above baseline × Factor ...
  double FloorMs = 50;        // ... and above this
  int K = 5;                  // degraded judgements in a row before a switch
  int64_t CooldownS = 60;     // no liveness or degradation switch this long after a switch
  int64_t GraceS = 180;       // a younger handshake counts as live
  int LiveK = 3;              // not-live passes in a row before a switch
  double SwitchMarginMs = 40; // a degradation move must gain at least this much
};
HubParams hubParams(const SpokeProfile& p);

bool pickHubActive(SpokeProfile& p, const base::Context& ctx);
void hubAutonomyTick(SpokeProfile& p, const base::Context& ctx);
// (alive, known): the BFD verdict on the hub peer.
std::pair<bool, bool> hubAliveBFD(SpokeProfile& p, const base::Context& ctx);
// Round-trip time in ms to the named hub through the tunnel; 0 when it cannot be measured.
double measureHubRtt(SpokeProfile& p, const std::string& name);
// The best other hub by round-trip time (dead and blocked hubs skipped first); no name when none
// measured.
std::pair<std::string, double> hubBest(SpokeProfile& p);
std::pair<std::string, double> hubBestSkipDead(SpokeProfile& p, bool skipDead);
// The first other hub whose control plane answers (dead and blocked hubs skipped first).
std::string hubBestControl(SpokeProfile& p);
std::string hubBestControlSkipDead(SpokeProfile& p, bool skipDead);
// Makes `name` the primary, restarting the sampling; the caller sets the reason.
void switchHub(SpokeProfile& p, const std::string& name);
// Adds a round-trip sample; whether the window is full.
bool hubSampleRtt(SpokeProfile& p, double ms);
// Whether a switch for degradation is due.
bool hubDegraded(SpokeProfile& p);
// Whether the primary is live by traffic, ping or handshake age.
bool hubAlive(SpokeProfile& p, const base::Context& ctx);
std::vector<std::string> localCandidates(const SpokeProfile& p);
// Whether the hub's data-plane endpoint answers the early-indicator probe.
bool probeHub(SpokeProfile& p);
void fwEnsure(SpokeProfile& p);
void fwRelease(SpokeProfile& p);
// The hub peer of the applied configuration: the first non-direct peer that lists the cluster's
// subnet; null when there is none.
const dataplane::PeerSpec* hubPeerOf(const dataplane::InterfaceSpec& spec,
                                     const std::string& subnet);
std::string activeHubName(const SpokeProfile& p);

// ---- hub endpoints (endpoints.cpp) ----

// "host:port" split with an IPv6 host in brackets (the brackets removed); an empty host and 0
// for text that does not split that way.
std::pair<std::string, int64_t> splitHostPort(const std::string& ep);
std::vector<std::string> hubEndpointList(const v1::HubEndpoint* hub);
void networkChanged(SpokeProfile& p, const std::string& prevKey, const std::string& newKey);
void setHubEndpointOverride(SpokeProfile& p, const std::string& endpoint);
bool probeEndpointAlive(SpokeProfile& p, const std::string& endpoint);
// Moves the hub peer to the first other endpoint that answers; whether it did.
bool tryNextHubEndpoint(SpokeProfile& p, const std::string& hub);
// TARNVELLE_HUB_BLOCK_TTL_S (600 by default; 0 switches blocking off).
int64_t hubBlockedTTLS();
void markHubBlocked(SpokeProfile& p, const std::string& name, int64_t now);
void clearHubBlocked(SpokeProfile& p, const std::string& name);
bool hubIsBlocked(SpokeProfile& p, const std::string& name, int64_t now);
// Whether the hub answers on its control or its data-plane endpoint; true when it has neither.
bool hubProbeReachable(SpokeProfile& p, const base::Context& ctx, const KnownHub& hub);
bool hubIsBlockedOrUnreachable(SpokeProfile& p, const base::Context& ctx, int64_t now,
                               const KnownHub& hub);
// The first enabled other hub that is neither blocked nor unreachable; blocks the unreachable.
std::string hubFirstReachable(SpokeProfile& p, const base::Context& ctx);

// One row of the reachability report.
struct ReachRow {
  std::string Name, Role;
  bool Enabled = false;
  std::string ControlEp, DataplaneEp;
  bool TCP = false, UDP = false, Blocked = false, Active = false;
  double TunnelRTT = 0;  // ms, the primary's row only
};
// Runs in a local command worker beside the profile loop.
std::vector<ReachRow> ReachReport(SpokeProfile& p, const base::Context& ctx);
// The report of `cluster`'s profile (the first by name when `cluster` is empty).
base::Result<std::vector<ReachRow>> ReachReportFor(const base::Context& ctx,
                                                   const std::string& cluster);
// The row as "reach_info" answers it.
api::LocalJson reachRowJson(const ReachRow& r);
// The hook of "reach_info": the rows of the cluster's profile, under the local request limit.
base::Result<std::vector<api::LocalJson>> ReachHook(const std::string& cluster);

// ---- the exit pool (exitpool.cpp) ----

std::string poolOwner(const base::Context& ctx);
std::string poolOwnerFast();
// The exit name when the pool owner is a node of `cluster`; "" otherwise.
std::string PoolActiveLocalOf(const std::string& cluster);
std::string poolActiveKey();
void poolDrop(int64_t cooldownS);
// Takes the node's exit settings from a fetch; whether they changed. REQUIRES: `ProfilesMu`.
bool applyClusterExitSettings(SpokeProfile& p, const v1::FetchResponse& resp);
std::string GetPreferredExit();
// The node's preferred exit. REQUIRES: `ProfilesMu`.
std::string poolPrefLocked();

// ---- network epochs (epochs.cpp) ----

// The epoch stored in `dir`'s "net.epoch"; 0 when missing or not a number.
uint64_t loadNetEpoch(const std::string& dir);
// Raises this node's epoch past both the stored and the reported one; the new epoch.
uint64_t bumpNetEpoch(SpokeProfile& p);
// TARNVELLE_P2P_HOLD_S (15 by default).
int64_t peerHoldS();
void applyPeerNetEpochs(SpokeProfile& p, const std::map<std::string, uint64_t>& epochs);
void releaseHeldPeers(SpokeProfile& p, const base::Context& ctx);

// ---- hub round-trip and liveness caches (hubrtt.cpp) ----

std::map<std::string, double> hubRTTMs(SpokeProfile& p, const base::Context& ctx);
std::map<std::string, bool> hubPeerAlive(SpokeProfile& p, const base::Context& ctx);
// Publishes both maps afresh; nothing without a data plane.
void refreshHubRTT(SpokeProfile& p, const base::Context& ctx);
// The published maps for readers on any task; empty before the first refresh.
std::shared_ptr<const std::map<std::string, double>> hubRttSnapshot(const SpokeProfile& p);
std::shared_ptr<const std::map<std::string, bool>> hubAliveSnapshot(const SpokeProfile& p);

// Sends in-tunnel probes to the hub peer while BFD is on and no peer monitor sends them.
void hubProbeLoop(SpokeProfile& p, const base::Context& ctx);

// ---- direct paths (direct.cpp) ----

void syncDirectSup(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers);
// Whether the direct path to the peer is switched off, so its traffic goes through a hub.
bool directDisabled(const SpokeProfile& p, const std::string& pub);
void supForceProbe(SpokeProfile& p);

// ---- ping and the speed test (ping.cpp, speedtest_cmd.cpp) ----

// One interface with the peers applied to it.
struct IfacePeers {
  std::string Iface;
  std::vector<dataplane::PeerSpec> Peers;
};
// Whether the direct path to a peer (by public key) may be used; may be empty.
using DirectCheck = std::function<bool(const std::string& pub)>;

struct PingPath {
  std::string iface;
  std::string via;
  bool direct = false;
  bool found = false;
};
PingPath selectPingPath(const std::vector<IfacePeers>& entries, const std::string& addr,
                        const DirectCheck& direct);
// Pings a node by address, node name or peer name through the path selection; `nodes` is the
// answer of ListNodes when there is one. Runs under `ctx`.
base::Result<api::LocalJson> doPing(const base::Context& ctx, const std::string& name,
                                    int64_t count, int64_t wait,
                                    const std::vector<IfacePeers>& entries,
                                    const v1::ListNodesResponse* nodes, const DirectCheck& direct);
// The address of the first /32 allowed network of a peer named `name`; "" when none.
std::string exitRttAddr(const std::vector<dataplane::PeerSpec>& peers, const std::string& name);
// The mean of three echoes through `iface` to `addr`, ms; 0 when nothing came back.
double pingExitRtt(const std::string& iface, const std::string& addr);
double medianFloat(const std::vector<double>& v);

// The speed test of a node through the path its address takes in the applied configuration.
base::Result<api::LocalJson> DoSpeedtest(
    const base::Context& ctx, const std::string& name, const speedtest::SpeedtestOpts& opts,
    const std::vector<IfacePeers>& entries, const v1::ListNodesResponse* nodes,
    const std::map<std::string, std::shared_ptr<dataplane::Datapath>>& dps,
    const DirectCheck& direct);

// The local request limit: ping and the speed test never keep a request worker past it.
inline constexpr std::chrono::seconds kLocalRequestLimit{25};

// The hooks of the local methods "ping" and "speedtest" for the spoke clusters.
base::Result<api::LocalJson> PingHook(const std::string& cluster, const std::string& name,
                                      int64_t count, int64_t wait);
base::Result<api::LocalJson> SpeedtestHook(const std::string& cluster, const std::string& name,
                                           const api::LocalJson& params);

}  // namespace tarnvelle::agent
