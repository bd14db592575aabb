// The spoke side of the node agent: one `SpokeProfile` for every cluster this node joined as a
// spoke, backed by its directory under "clusters" in the data directory, and the process-wide
// registry of the loaded profiles.
//
// A profile is loaded by the scan task (`SpokeScanLoop`), registered, and runs one profile loop
// until it is removed (`shutdown`: a local leave, or the hub reported the node removed) or the
// daemon stops (`ShutdownSpokeNet` takes its network down and leaves it registered on disk).
//
// Locking:
// - `ProfilesMu` guards the registry and the other process-wide agent state; it is never held
//   across a call to a hub, to the data plane or a file operation.
// - A profile's `stateMu` serialises every change of its applied network state and of its
//   connection to the hub; it is always taken before `ProfilesMu`, never while holding it.
//   Fields that tasks other than the profile loop read are stored holding both (for the moment
//   of the store) and may be read holding either; the groups below say which.
// - `ProfilesMu` is taken before a profile's `paramMu`; `supMu` guards what the direct-path
//   supervision keeps and is taken before `ProfilesMu` and the monitor's own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/exitparams.h"
#include "api/local_agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/waitgroup.h"
#include "dataplane/datapath.h"
#include "dataplane/routes.h"
#include "pki/identity.h"

namespace tarnvelle::reach {
class Prober;
}
namespace tarnvelle::agent::monitor {
class Monitor;
}

namespace tarnvelle::agent {

// One hub or observer of a spoke's cluster, as the last configuration fetch that named the hubs
// gave it; cached in "hubs.json" with these field names as keys.
struct KnownHub {
  std::string Name;
  std::string Role;
  std::string ControlEp;    // gRPC "host:port"; may be empty
  std::string DataplaneEp;  // first data-plane endpoint "host:port"; may be empty
  std::string Pin;          // 64 lowercase hex characters; may be empty
  bool Enabled = true;

  bool operator==(const KnownHub&) const = default;
};

// Whether a hub found dead by BFD answers on any endpoint, found beside the profile loop: `done`
// is set once `reachable` holds the answer.
struct DeadHubProbe {
  std::string hub;
  int64_t at = 0;  // when it was found dead, Unix seconds
  bool reachable = false;
  std::atomic<bool> done{false};
};

// The direct-path and hub-liveness tunables in force for a profile: read from the environment at
// load, overridden later by the cluster's configuration. A stored value is never changed; a change
// stores a new one.
struct SupParams {
  int p2pFallbackS = 30;
  int p2pRxWindowS = 15;
  int p2pRxStaleS = 5;
  int p2pIdleTtlS = 60;
  int p2pProbeS = 5;
  int p2pProbeK = 2;
  int p2pRetryS = 60;
  int p2pHSFreshS = 300;
  int p2pPulseS = 3;
  int p2pBackoffMaxS = 1800;
  bool bfdEnabled = false;
  int bfdIntervalMS = 500;
  int bfdLoss = 3;
  ExitParams ep;  // the exit thresholds in force

  bool operator==(const SupParams&) const = default;
};

// One direct peer under supervision: which of its candidates is in use and whether its tunnel
// address is routed to it (direct, or on trial) or through a hub (relayed). Times are Unix s.
struct DirectSupPeer {
  std::string pub;
  std::string wgAddr;              // the first "/32" of its allowed networks
  std::vector<std::string> cands;  // "host:port", never empty
  int idx = 0;                     // the candidate in use or to try next
  // The endpoint the supervisor pointed the peer at, which each apply keeps; empty while the
  // configuration's stands (always on the userspace back end, which picks its own).
  std::string ep;
  bool direct = true;
  int64_t retryAt = 0;  // while relayed: the earliest next trial
  bool probing = false;
  int64_t probeUntil = 0;
  int64_t backoffN = 1;  // relay delay multiplier
  // Evidence counts for a trial or a relayed peer only when it is newer than these: an old
  // handshake says nothing about the path now.
  int64_t probeStart = 0;
  int64_t relayedAt = 0;
  int64_t bornAt = 0;  // first seen; the first contact gets a trial's time to shake hands
};

struct SpokeProfile {
  // --- Identity, directory and back end (filled at load) ---
  std::string cluster;   // the directory's name under "clusters" and the registry key
  std::string dir;       // the profile directory
  std::string dataDir;   // the daemon's data directory
  std::string iface;     // tunnel interface ("iface"; "tarnvelle0" when empty)
  std::string addr;      // control address given at join ("server.addr")
  std::string nodeName;  // this node's name in the cluster ("node.name")
  // The identity presented to the hubs; replaced by a rotation (stored holding `stateMu` and
  // `ProfilesMu`).
  std::shared_ptr<const pki::Identity> id;
  std::shared_ptr<dataplane::Datapath> dp;  // closed by `teardownNet`
  base::Signal poke;                        // wakes the profile loop at once

  // --- Control-plane connection and sync ---
  // The connection to the hub in use (stored holding `stateMu` and `ProfilesMu`); absent until
  // one is adopted. Shared with the local handler's requests, which may outlive a replacement.
  api::ClientPtr client;
  std::string etag;
  std::string lastEtag;
  std::string lastAddr;      // control address in use
  std::string lastGoodAddr;  // last address that answered ("server.last")
  int64_t lastFailoverAt = 0;
  int64_t lastOutageLog = 0;

  // --- Known hubs and the primary hub (stored holding `stateMu` and `ProfilesMu`) ---
  std::vector<KnownHub> knownHubs;
  std::string masterHub;
  std::string hubActive;        // the data plane's primary hub; empty = none
  std::string hubSwitchReason;  // why it last changed
  double lastHubRtt = 0;        // ms, as last reported
  int64_t lastHubRttAt = 0;     // Unix s of that measurement

  // --- Hub endpoints (the loop's own) ---
  std::string lastHubEndpoint;            // the hub's data-plane endpoint as last named
  std::vector<std::string> hubEndpoints;  // the master hub's endpoint candidates
  std::string hubEndpointOverride;        // forced onto the hub peer; empty = none
  bool lastProbeOk = true;                // last early-indicator probe of the hub endpoint

  // --- Applied network state (stored holding `stateMu` and `ProfilesMu`) ---
  // Neither spec is changed once stored: each apply builds a new one, so a reader may keep
  // using the one it read.
  std::shared_ptr<const dataplane::InterfaceSpec> lastRawSpec;  // as built from the last fetch
  std::shared_ptr<const dataplane::InterfaceSpec> lastSpec;     // last applied configuration
  std::string appliedOwner;            // exit-pool owner key in force at the last apply
  bool appliedToggleOff = false;       // client exit toggle at the last apply
  bool appliedDisabled = false;        // the cluster switched this profile's data plane off
  dataplane::SpokeRoutesState routes;  // host routes and uplink in force
  std::string dnsZone;                 // split-DNS zone in force
  std::string dnsServer;               // split-DNS server in force
  std::string subnet;                  // the cluster's subnet
  std::string wgAddr;                  // own tunnel address from the last full configuration
  bool removed = false;                // the profile is being removed; nothing applies any more

  // --- The loop's own sync state ---
  uint64_t lastDpEpoch = 0;    // data-plane epoch last seen; 0 until the first fetch
  std::string ifaceNoted;      // the hub's interface name last warned about
  std::string fwKey, fwStKey;  // host-firewall openings of the profile
  bool exitNatOn = false;      // exit NAT switched on for the interface
  uint64_t netEpoch = 0;       // this node's network epoch, reported to the hub
  std::map<std::string, uint64_t> peerNetEpoch;  // last epoch seen per other node

  // --- Cluster configuration (the loop's own) ---
  std::map<std::string, std::string> ccApplied;  // the values in force
  bool ccStored = false;                         // ccApplied holds a delivered set
  uint64_t ccVersion = 0;
  std::string ccStagedKey;    // key staged for acknowledgement; empty when none
  std::string ccStagedValue;  // the value it was staged with

  // --- Cluster settings as the hub delivered them (under `ProfilesMu` alone) ---
  std::vector<std::string> exitCandidates;  // exit node names, in the hub's order
  std::string clusterExitUse;
  std::string clusterExitPreferred;
  bool clusterProfileEnabled = true;
  bool clusterProfileDns = true;
  bool clusterProfileLan = true;

  // --- Exit pool liveness (under `ProfilesMu`: the pool's owner change resets it from any
  // profile's task) and the internet probe (under `probeMu`) ---
  uint64_t lastExitRx = 0;          // bytes received from the owner at the last liveness test
  std::vector<double> exitSamples;  // the owner's RTT window, ms
  double exitBaseline = 0;          // median of the first full window after an owner change
  int exitBadRuns = 0;              // degraded evaluations in a row
  int probeDeadRuns = 0;            // the loop's own: failed UDP probes of the exit's endpoint
  int poolLiveRuns = 0;             // the loop's own: failed liveness passes in a row
  double lastExitRtt = 0;           // ms; stored holding `stateMu` and `ProfilesMu`
  int64_t lastExitRttAt = 0;
  bool exitRouteOk = false;  // the exit table's default through the tunnel stood after the apply
  // Until then (Unix s; 0 = no hold) a new physical network keeps the default route off the
  // tunnel until the owner shakes hands through it after the change (under `stateMu`).
  int64_t exitHoldUntil = 0;
  int64_t exitHoldSince = 0;  // Unix s of the change that began the hold (under `stateMu`)
  mutable std::mutex probeMu;
  int64_t probeOkAt = 0;  // Unix s of the last successful internet probe; 0 = none
  int64_t probeAt = 0;    // Unix s of the last probe; 0 = none
  bool probeOK = false;

  // --- Direct-path tunables ---
  int p2pPort = 0;                    // TARNVELLE_P2P_PORT; 0 keeps the port the hub derives
  SupParams loadedParams;             // as read at load
  mutable std::shared_mutex paramMu;  // guards curParams
  std::shared_ptr<const SupParams> curParams;  // the parameters in force
  std::shared_ptr<const SupParams> params() const;

  // --- Direct-path supervision and diagnostics ---
  std::shared_ptr<monitor::Monitor> mon;  // peer liveness, null until the back end exists

  std::map<std::string, DirectSupPeer> directSup;  // by public key; under `supMu`
  std::map<std::string, std::string> hubSup;       // hub peer key to hub name; under `supMu`
  // The profile view of the diagnostics, refreshed by the loop after each pass (under
  // `ProfilesMu`), so that a report never reads what the loop is writing.
  std::shared_ptr<const nlohmann::json> diagView;

  // --- Primary-hub supervision, hub endpoints, block list, network epochs (the loop's own
  // unless noted) ---
  bool hubEvaluated = false;                       // the start-up choice by round-trip time is made
  std::vector<double> hubSamples;                  // round-trip samples of the primary, ms
  double hubBaseline = 0;                          // first full-window median; 0 = not set
  int hubBadRuns = 0;                              // degraded judgements in a row
  int hubDeadRuns = 0;                             // not-live passes in a row
  int64_t hubSwitchAt = 0;                         // no liveness or degradation switch before
  int64_t hubBfdSwitchAt = 0;                      // no switch at all before
  int64_t hubEpSwitchAt = 0;                       // an endpoint switch settles until
  std::map<std::string, int64_t> hubDeadUntil;     // hub name -> counts as dead until
  std::map<std::string, int64_t> hubEpDeadUntil;   // endpoint -> not tried again until
  uint64_t lastHubRx = 0;                          // received bytes of the primary's peer
  std::map<std::string, bool> hubBFDSeen;          // peer key -> BFD worked once; under `supMu`
  std::map<std::string, int64_t> hubBlockedUntil;  // hub name -> blocked until; under `supMu`
  std::shared_ptr<reach::Prober> reachProbe;       // made on first use under `stateMu`
  // Replaceable probes (tests); the built-in ones when unset.
  std::function<bool(const std::string& endpoint)> probeEP;
  std::function<bool(const base::Context&, const KnownHub&)> hubReachFn;
  std::function<double(const std::string& addr)> hubPingFn;  // ms through the tunnel, 0 = none
  std::shared_ptr<std::atomic<int>> hubProbeState;  // the early-indicator probe beside the loop
  std::shared_ptr<DeadHubProbe> deadHubProbe;       // the dead hub's classification, if any
  std::map<std::string, int64_t> peerHeldUntil;     // peer key -> direct path withdrawn until
  // Published by the loop once per pass, read without a lock (hub name -> ms, -> alive).
  std::atomic<std::shared_ptr<const std::map<std::string, double>>> hubRttCache;
  std::atomic<std::shared_ptr<const std::map<std::string, bool>>> hubAliveCache;

  // --- The profile's own safety ---
  std::mutex stateMu;
  std::mutex supMu;
  // The profile's own context, derived from the daemon's when the profile starts; cancelling it
  // ends its loop and side loops.
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> shutDown{false};
  // The loop writes into the profile directory up to its last pass, so a removal takes the
  // directory only once the loop has returned (both under `loopMu`).
  std::mutex loopMu;
  std::condition_variable loopEnded;
  bool loopRuns = false;  // from `startSpokeProfile` until the loop has returned
  bool dropDir = false;   // the profile was removed: the directory goes once the loop is out
  // The removal took the directory away: one of that name found later is a new join's.
  std::atomic<bool> dirRemoved{false};
};

using ProfilePtr = std::shared_ptr<SpokeProfile>;

// --- The registry
// ---------------------------------------------------------------------------------
extern std::mutex ProfilesMu;
// The loaded profiles by cluster name. REQUIRES: `ProfilesMu` held.
extern std::map<std::string, ProfilePtr> agentProfiles;

// The agent's event sink; set once at start to the local server's publishing. Events are
// dropped while it is unset.
void SetPublisher(api::EventPublisher publish);
void publish(const std::string& event, const api::LocalJson& data);

// Every registered profile, copied under `ProfilesMu`, in no fixed order.
std::vector<ProfilePtr> SpokeProfilesSnap();
// The names of the registered profiles in byte order.
std::vector<std::string> SpokeClusterNames();
// The registered profile of `cluster`; null when none is.
ProfilePtr FindSpokeProfile(const std::string& cluster);
// Wakes every profile loop.
void pokeSpokeLoops();
// Wakes the scan task, which then looks for new profile directories at once.
void pokeSpokeScan();

// Host operations of the spoke side outside the route operations, replaceable by tests; each
// defaults to the host's.
struct SpokeHostOps {
  // Exit NAT on the interface on or off; whether it is on now.
  std::function<bool(const std::string& iface, bool on)> exitNAT;
  std::function<base::Status(const std::string& iface, const std::string& zone,
                             const std::string& server)>
      applySplitDNS;
  std::function<base::Status(const std::string& iface, const std::string& zone)> removeSplitDNS;
  // The host's main routing table as `ip -j -4 route show table main` prints it.
  std::function<nlohmann::json()> mainRoutes;
};
// The operations in force (the host's where none was installed).
SpokeHostOps HostOps();
// Installs `ops`; members left empty keep the host's operation.
void SetSpokeHostOps(SpokeHostOps ops);

// Takes down the profile's host networking and closes its back end.
void teardownNet(SpokeProfile& p);
// Removes the profile: its network, its registration with `handler` and the registry, its loop,
// its directory, the last once the loop has returned. Runs once per profile; a later call
// returns at once.
void shutdown(SpokeProfile& p, api::LocalHandlerImpl* handler);
// Waits until the profile's loop has returned, and so the directory of a removed profile is
// gone; at once when no loop runs. False when `limit` passed first (the loop still removes the
// directory when it returns). REQUIRES: the profile was removed or its context ended.
bool awaitSpokeLoop(SpokeProfile& p, std::chrono::milliseconds limit);
// Registers a loaded profile and starts its loop on `wg` under a context derived from `ctx`.
void startSpokeProfile(const ProfilePtr& p, const base::Context& ctx, base::WaitGroup& wg,
                       const std::shared_ptr<api::LocalHandlerImpl>& handler,
                       std::chrono::milliseconds poll);

// The profile loop: runs until the profile's context ends or the profile is removed.
void runSpokeLoop(const ProfilePtr& p, const std::shared_ptr<api::LocalHandlerImpl>& handler,
                  std::chrono::milliseconds poll);

}  // namespace tarnvelle::agent
