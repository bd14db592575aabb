// The peer liveness monitor of one spoke profile. Per tunnel peer of the profile's interface it
// keeps the evidence that the peer is reachable through the tunnel (handshake age, in-tunnel BFD
// answers, ICMP echoes it sends itself, growth of the received-bytes counter) and turns it into
// one verdict per peer whenever `Tick` is asked. The direct-path supervisor acts on the verdicts;
// the hub failover and the supervision view read `Snapshot`.
//
// The monitor reaches the tunnel only through the `Datapath` it is given (possibly none) and
// sends echoes through the ICMP helper; everything it knows of the profile comes in through its
// calls. Two background loops, `RunBFD` and `RunICMP`, are started by the profile loop and end
// with its context.
//
// Thread safety: one mutex guards the parameters and the peer table; every call may come from any
// task. No call reads the data plane, probes or pings while holding it, so a caller may hold its
// own supervisor lock while calling in (that lock always comes first), and a ping pass of several
// seconds never blocks the other calls. No call returns an error: read failures are logged and
// cost only that evaluation's evidence.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dataplane/datapath.h"
#include "ping/ping.h"

namespace tarnvelle::agent::monitor {

// The thresholds, replaced as a whole by `SetParams`. Times in seconds unless named otherwise.
struct Params {
  int64_t HSFreshS = 0;   // a handshake at most this old counts as alive
  int64_t ProbeS = 0;     // ICMP probe period; 0 or less switches ICMP and its rules off
  int64_t ProbeK = 0;     // failed ICMP passes after which a direct peer is held dead
  int64_t RxWindowS = 0;  // above 0 switches the received-bytes evidence on
  int64_t IdleTTLS = 0;   // a direct peer without new bytes for longer is idle; 0 or less: never
  bool BFDEnabled = false;
  int64_t BFDIntervalMS = 0;  // BFD probe period
  int64_t BFDLoss = 0;        // probe periods after which BFD evidence is stale

  bool operator==(const Params&) const = default;
};

// How long BFD evidence stays fresh, in nanoseconds: the probe period times the periods lost
// (1000 ms and 3 when unset).
int64_t BFDWindowNs(const Params& p);

// One input row of `Tick`.
struct PeerInfo {
  bool Direct = false;   // the supervisor routes this peer directly
  bool Probing = false;  // the supervisor is trying the direct path
  std::string WGAddr;    // tunnel address with prefix length, "10.99.0.5/32"
};

// The verdict on one peer. Times are Unix seconds unless named Ns.
struct Liveness {
  bool Alive = false;
  bool HasHS = false;
  int64_t LastHandshake = 0;
  int64_t LastData = 0;
  int64_t ProbeFails = 0;
  int64_t LastProbeOK = 0;
  int64_t ProbeDeadUntil = 0;
  bool IdleExpired = false;
  std::string Source;  // "hs", "bfd", "probe", "rx", "idle" or ""
  int64_t BFDRttNs = 0;
  int64_t BFDLastOK = 0;
  uint32_t BFDLoss = 0;
  bool BFDActive = false;
  bool BFDStale = false;

  bool operator==(const Liveness&) const = default;
};

// The per-peer row of `Snapshot`.
struct State {
  uint64_t PrevRx = 0;
  uint64_t PrevTx = 0;
  int64_t LastData = 0;
  int64_t ProbeFails = 0;
  int64_t LastProbeOK = 0;
  int64_t ProbeDeadUntil = 0;
  int64_t BFDRttNs = 0;
  int64_t BFDLastOK = 0;
  uint32_t BFDLoss = 0;
  bool BFDActive = false;
  bool BFDStale = false;
  std::string Source;

  bool operator==(const State&) const = default;
};

// The ICMP echo helper's signature (interface, address, count, wait in seconds, context).
using EchoFunc = std::function<base::Result<ping::Result>(
    std::string_view iface, std::string_view addr, int count, int wait, const base::Context&)>;

class Monitor {
 public:
  struct Options {
    EchoFunc Echo;                   // ping::Run when unset
    std::function<int64_t()> NowNs;  // the wall clock in Unix nanoseconds when unset
  };

  // `dp` may be null (no data plane yet): evaluations then judge nothing.
  Monitor(std::shared_ptr<dataplane::Datapath> dp, std::string iface, std::string cluster,
          Options o = {});

  void SetParams(const Params& p);
  // Registers an unknown peer as direct, its last data now; sets its tunnel address.
  void SyncPeer(std::string_view pub, std::string_view wg_addr);
  // Registers an unknown peer as a hub peer: not direct, no data yet.
  void SeedHub(std::string_view pub);
  void SetDirect(std::string_view pub, bool direct);
  // Clears the failed-probe count and the hold; the last good probe stays.
  void ResetProbe(std::string_view pub);
  void SetProbeDeadUntil(std::string_view pub, int64_t t);
  void MarkData(std::string_view pub, int64_t t);
  // 0 for an unknown peer.
  int64_t LastData(std::string_view pub) const;
  // Forgets every peer whose key is not in `keep` (the peers of the applied configuration), so
  // that a removed peer neither stays in the views nor gets probed.
  void Retain(const std::set<std::string, std::less<>>& keep);

  std::map<std::string, State> Snapshot() const;

  // Judges the peers of `peers` at `now` (Unix seconds); `hub_endpoints` are the "host:port" data
  // endpoints of the profile's hubs. One verdict per row; empty when there is no data plane, no
  // row, or the handshakes cannot be read.
  std::map<std::string, Liveness> Tick(const base::Context& ctx, int64_t now,
                                       const std::map<std::string, PeerInfo>& peers,
                                       const std::set<std::string>& hub_endpoints);

  // Sends a BFD probe to every known peer each BFD interval while BFD is on.
  void RunBFD(const base::Context& ctx);
  // Pings the direct peers each probe period and records each pass.
  void RunICMP(const base::Context& ctx);

 private:
  struct PeerState {
    std::string wgAddr;
    bool direct = false;
    bool probing = false;
    uint64_t prevRx = 0;
    uint64_t prevTx = 0;
    int64_t lastData = 0;
    int64_t probeFails = 0;
    int64_t lastProbeOk = 0;
    int64_t probeDeadUntil = 0;
    int64_t bfdRttNs = 0;
    int64_t bfdLastOK = 0;
    uint32_t bfdLoss = 0;
    bool bfdActive = false;
    std::string source;
  };

  // REQUIRES: mu_ held.
  PeerState* find(std::string_view pub);
  const PeerState* find(std::string_view pub) const;
  int64_t nowNs() const;

  const std::shared_ptr<dataplane::Datapath> dp_;
  const std::string iface_;
  const std::string cluster_;
  const Options o_;

  mutable std::mutex mu_;  // guards params_ and peers_
  Params params_;
  std::map<std::string, PeerState, std::less<>> peers_;
};

// The first 12 characters of a public key, as log lines show it.
std::string ShortKey(std::string_view pub);

}  // namespace tarnvelle::agent::monitor
