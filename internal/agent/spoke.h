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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/monitor/monitor.h"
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

// Every second until `ctx` ends: a throughput sample of the profile's back end, and the
// direct-path supervision when its period is up. The period is looked at every second, so a new
// peer or a trial does not wait out the long period of a quiet profile; a slow supervision round
// only delays a sample, which is taken over the time since the last.
void secondLoop(SpokeProfile& p, const base::Context& ctx);
// True when `ctx` has no deadline or at least `d` is left before it.
bool ctxHasBudget(const base::Context& ctx, std::chrono::steady_clock::duration d);

// ---- the sync (sync.cpp) ----

// The wall clock in whole Unix seconds, as the profile's timers and records count.
int64_t nowUnix();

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
// The status report alone, at once: a move to another hub is told to the control-plane hub
// before the next fetch, whose answer then already names the new hub.
base::Status reportNow(SpokeProfile& p, const base::Context& ctx);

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
// Whether the tunnel address (its prefix length, if any, aside) lies in the cluster subnet; true
// when either does not parse, as nothing is then known against it.
bool addressInSubnet(const std::string& address, const std::string& subnet);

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
// The pass's answer to a primary hub dead by BFD: another of its endpoints, and the control
// connection moved off it while it is still on that hub. Whether the pass should retry soon (the
// connection is still on the dead hub, no other answered).
bool leaveBfdDeadHub(SpokeProfile& p, const base::Context& ctx, api::LocalHandlerImpl* handler);
// Whether the hub's control plane answers a probe within 1.5 s.
bool hubControlAlive(SpokeProfile& p, const KnownHub& hub);
bool alignControlToHubActive(SpokeProfile& p, const base::Context& ctx,
                             api::LocalHandlerImpl* handler);

// ---- the primary hub (hubs.cpp) ----

// The thresholds of the primary-hub supervision in force: the exit thresholds of the profile's
// parameters (the cluster's delivered values over the node's configuration over the defaults).
ExitParams hubParams(const SpokeProfile& p);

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
// Whether a hub dead by BFD is blocked on the way (neither endpoint answers) or only dead: the
// probe takes seconds of silence, so it runs beside the loop and `takeDeadHubVerdict`, on a
// later pass, blocks or clears the hub. One probe at a time.
void classifyDeadHub(SpokeProfile& p, const base::Context& ctx, const KnownHub& hub, int64_t now);
void takeDeadHubVerdict(SpokeProfile& p);
// A probe that `ctx` cut short before any answer does not make a hub unreachable.
bool hubIsBlockedOrUnreachable(SpokeProfile& p, const base::Context& ctx, int64_t now,
                               const KnownHub& hub);
// The first enabled other hub that is neither blocked nor unreachable; blocks the unreachable.
// A hub whose probe `ctx` cut short before any answer is neither taken nor blocked.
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

// ---- the exit pool (exitpool.cpp), owner liveness and the internet probe (exitlive.cpp), the
// node's exit state and exit control (exitstate.cpp), the exit intent (exitintent.cpp) ----

// One exit candidate of the pool election.
struct PoolCand {
  std::string key;  // the pool key, cluster "/" exit name
  int order = 0;    // position of the name in its cluster's candidate list
  double rtt = 0;   // ms; 0 = not measured
  bool dead = false;
};

// (cluster, name) of a pool key, split at the first "/"; with no "/" or a leading one the whole
// text and an empty name.
std::pair<std::string, std::string> splitPoolKey(std::string_view key);
// Every candidate of every profile whose exit toggle is on and which the cluster enabled.
// REQUIRES: `ProfilesMu`.
std::vector<PoolCand> poolCandidates();
// The election order: live first, measured before unmeasured and faster first, then the cluster
// and the position in its list.
bool lessPoolCand(const PoolCand& a, const PoolCand& b);
// The election with measurement (candidates pinged in parallel, a sample younger than 30 s
// reused); "" when no exit is in use, which leaves the owner as it was.
std::string poolOwner(const base::Context& ctx);
// The election without measurement; exclusions do not apply.
std::string poolOwnerFast();
// The exit name when the pool owner is a node of `cluster`; "" otherwise.
std::string PoolActiveLocalOf(const std::string& cluster);
std::string poolActiveKey();
// A copy of the exclusion list: pool key → the end of its exclusion, Unix s. REQUIRES:
// `ProfilesMu`.
std::map<std::string, int64_t> poolBlacklistLocked();
// REQUIRES: `ProfilesMu`.
std::string poolActiveLocked();
// The last measured round trip of a candidate, ms; 0 when none is kept. REQUIRES: `ProfilesMu`.
double poolCachedRttLocked(const std::string& key);
// Whether the owner changed less than `probationS` seconds ago.
bool PoolInProbation(int64_t probationS);
// Node-wide margin and cooldown of the election. REQUIRES: `ProfilesMu`.
double poolSwitchMarginMs();
int64_t poolCooldownS();
// Makes `key` the owner and resets every profile's exit liveness. REQUIRES: `ProfilesMu`.
void poolSetActive(const std::string& key);
// Drops the owner, excluding it for `cooldownS`.
void poolDrop(int64_t cooldownS);
void poolDropLocked(int64_t cooldownS);  // REQUIRES: `ProfilesMu`
// Drops the owner as `poolDrop` does, but only while it is still `key`: a test judges one exit,
// and another profile's loop may have elected a different one since. Whether it dropped.
bool poolDropKey(const std::string& key, int64_t cooldownS);
// Takes the node's exit settings from a fetch; whether they changed. REQUIRES: `ProfilesMu`.
bool applyClusterExitSettings(SpokeProfile& p, const v1::FetchResponse& resp);
std::string GetPreferredExit();
// The node's preferred exit. REQUIRES: `ProfilesMu`.
std::string poolPrefLocked();
// The exit thresholds of the cluster configuration `cc` laid over `ep`.
void applyClusterExitParams(const std::map<std::string, std::string>& cc, ExitParams& ep);
// Whether the exit toggle is off. REQUIRES: `ProfilesMu`.
bool exitToggleOffLocked(const SpokeProfile& p);
// Unix seconds of the exit machinery; tests may set the clock.
int64_t exitNow();
void SetExitClockForTesting(std::function<int64_t()> clock);
void poolResetForTesting();
void poolSeedRttForTesting(const std::string& key, double rtt, int64_t at);

// Whether the owner `name` (a node of this profile's cluster) is live. Runs on the loop.
bool exitLivenessLocal(SpokeProfile& p, const base::Context& ctx, const std::string& name);
// Whether the owner `name` shook hands at or after `since` (Unix s). After a network change only
// that shows the tunnel carries over the new uplink: the other signs of life may be the old one's.
bool exitHandshakeSince(SpokeProfile& p, const base::Context& ctx, const std::string& name,
                        int64_t since);
// The UDP probe of the exit hub's data-plane endpoint; true when it cannot be probed.
bool exitReachable(SpokeProfile& p, const std::string& name);
// The owner's round trip through the tunnel, ms; 0 when it failed.
double measureExitRtt(SpokeProfile& p, const std::string& name);
// Adds an RTT sample; whether the window is full.
bool exitSampleRtt(SpokeProfile& p, double ms);
// Whether the window's median stayed degraded `K` evaluations in a row.
bool exitDegraded(SpokeProfile& p);
// One internet probe through the tunnel.
bool exitProbe(SpokeProfile& p);
// The profile's internet probe every `ProbeIntervalS` until `ctx` ends or the profile goes.
void probeLoop(SpokeProfile& p, const base::Context& ctx);
// The loop's exit-pool step: the election, a re-apply when the owner changed, and the owner's
// liveness and RTT tests when it belongs to this cluster.
void superviseExitOwner(SpokeProfile& p, const base::Context& ctx);
// Applies the host routes of the last applied configuration again; a new uplink since `uplink`,
// which it updates, is a network change. Holds the profile's `stateMu` while it applies.
void recheckRoutes(SpokeProfile& p, std::string& uplink);
// Notes whether the exit table's default route through the tunnel stands, after routes were
// applied (`routes` tells whether the exit is meant to be on).
void noteExitRoute(SpokeProfile& p, const dataplane::SpokeRoutesState& routes);

// The node-wide exit state as the exit commands, "show_diag exit" and "exit.state" carry it.
struct exitCand {
  std::string Cluster, Name;
  bool Owner = false, Dead = false;
  double RttMs = 0;
};
struct exitState {
  bool On = false;
  std::string Preferred, Active, Applied;
  bool Tunneled = false;
  std::string Reason, Hint;
  std::vector<exitCand> Candidates;
  std::string InternetAddr;
  bool InternetOK = false;
  int64_t InternetAt = 0, InternetOKAt = 0;
  int64_t TS = 0;
};
exitState exitStateLocked();  // REQUIRES: `ProfilesMu`
exitState exitStateNow();
std::string exitHint(const exitState& st);
api::LocalJson exitStateMap(const exitState& st);
// The pool key of every name in every profile's candidate list.
std::set<std::string> exitKnownKeys();
// The local method "exit_control": "on" (bool) and/or "preferred" (text) on every profile, the
// intent recorded for the hubs, the profiles re-applied; the new state's map.
base::Result<api::LocalJson> ExitControl(const api::LocalJson& params);

// The node's exit choice until the hubs confirm it.
void exitPersist(std::optional<bool> on, std::optional<std::string> preferred);
// The intent while it holds back `cluster`'s fetched exit values.
std::optional<api::LocalJson> exitPersistPending(const std::string& cluster);
// Whether a fetch's exit values may overwrite the profile's; takes the intent's lock inside
// `ProfilesMu`.
bool exitReconcileAllow(const SpokeProfile& p, const v1::FetchResponse& resp);
void exitPersistConfirm(const std::string& cluster);
// One delivery pass; true when no intent is left to deliver.
bool exitPersistAttempt();
// Starts the engine (every 5 s: delivery, pokes while it is incomplete, publication) once.
void exitEngineStart();
void exitPublishIfChanged();
void exitEngineMarkPublished(const exitState& st);
// The hub call that delivers the intent, replaceable by tests; the default asks `ClientFor`
// of the agent's handler and sends `SetSelfSettings`.
using IntentSender =
    std::function<base::Status(const std::string& cluster, const v1::SetSelfSettingsRequest& req)>;
void SetIntentSenderForTesting(IntentSender send);
void exitIntentResetForTesting();

// The hooks of "set_exit_toggle" (a cluster's "exit.toggle" file, or without a cluster the
// node-wide toggle through the exit control) and "set_exit_preferred".
base::Status ExitToggleHook(const std::string& dataDir, const std::string& cluster, bool on);
base::Status PreferredExitHook(const std::string& preferred);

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

// Publishes the round-trip times (from the BFD probes) and the liveness (BFD or a handshake
// within the grace) of the hub peers afresh, from one read of the data plane; nothing without
// a data plane.
void refreshHubRTT(SpokeProfile& p, const base::Context& ctx);
// The published maps for readers on any task; empty before the first refresh.
std::shared_ptr<const std::map<std::string, double>> hubRttSnapshot(const SpokeProfile& p);
std::shared_ptr<const std::map<std::string, bool>> hubAliveSnapshot(const SpokeProfile& p);

// ---- direct paths (direct.cpp) ----

// Registers and updates the supervised direct peers from the peers of a configuration about to
// be applied; forgets the peers it no longer names; rebuilds the hub peers.
void syncDirectSup(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers);
void syncDirectSupLocked(SpokeProfile& p, const std::vector<dataplane::PeerSpec>& peers);
// Whether the direct path to the peer is switched off, so its traffic goes through a hub: the
// peer is relayed, or has no candidate it could be reached at.
bool directDisabled(SpokeProfile& p, const std::string& pub);
bool directDisabledLocked(const SpokeProfile& p, const std::string& pub);
// The endpoint the supervisor set for a direct peer, empty when it set none. REQUIRES: `supMu`.
std::string directEndpointLocked(const SpokeProfile& p, const std::string& pub);
// Every relayed peer is tried again at the next tick.
void supForceProbe(SpokeProfile& p);
// This spoke's own direct-path candidates, "host:port", for the status report.
std::vector<std::string> localCandidates(const SpokeProfile& p);
// The port the profile's direct paths listen on: TARNVELLE_P2P_PORT, else the one derived from
// its tunnel address and interface.
int directListenPort(const SpokeProfile& p);
// The first "/32" of the peer's allowed networks (its tunnel address); "" when there is none.
std::string hostNet(const dataplane::PeerSpec& peer);
// The profile's monitor (made with the back end), its parameters set.
std::shared_ptr<monitor::Monitor> supMon(SpokeProfile& p);
std::map<std::string, std::string> hubNames(SpokeProfile& p);
monitor::Params monParams(const SupParams& s);
// The delay to the next supervision tick.
std::chrono::seconds supPeriod(SpokeProfile& p);

enum class SupAction { None, Confirm, NextCandidate, RelayFallback, Retry };
struct SupDecision {
  SupAction action = SupAction::None;
  int idx = 0;
};
// The decision on one record from its verdict.
SupDecision supDecide(const DirectSupPeer& r, bool alive, int64_t now, int64_t probeK,
                      const monitor::Liveness& v);
// Whether the record's peer counts as alive: a trial or a relayed peer only on evidence newer
// than the trial's start or the fallback; a direct one on the monitor's verdict (kernel) or on
// received traffic within the fallback time (userspace, whose session keeps its own liveness).
bool supAlive(const DirectSupPeer& r, const monitor::Liveness& v, int64_t now, const SupParams& s,
              bool kernel);
// The relay delay for the record's multiplier, and the multiplier after it; both saturate.
int64_t supRelayDelay(int64_t backoffN, const SupParams& s);
int64_t supNextBackoff(int64_t backoffN, const SupParams& s);
// One supervision pass.
void supTick(SpokeProfile& p, const base::Context& ctx);
// Wakes the profile loop when a hub's BFD answers stop, and at most once a second while the
// master or active hub has none; runs until `ctx` ends.
void hubBFDWatch(SpokeProfile& p, const base::Context& ctx);

// ---- diagnostics (diag.cpp) ----

// The hook of "show_diag" for the spoke clusters.
base::Result<api::LocalJson> DiagHook(const std::string& cluster, const std::string& kind,
                                      const api::LocalJson& params);
// Refreshes the profile view the reports read; on the profile loop, after each pass.
void publishDiagView(SpokeProfile& p);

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
// The public key of the first peer named `name` on `iface`; "" when none. A peer whose key names
// no node has no name, and the empty name is no peer's: it never matches.
std::string viaPeerKey(const std::vector<IfacePeers>& entries, const std::string& iface,
                       const std::string& name);
// The mean of three echoes through `iface` to `addr`, sent together and waited for 1 s, ms; 0
// when nothing came back.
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
