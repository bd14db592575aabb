// The exit thresholds: when the pool owner counts dead or degraded, how long a dropped owner is
// excluded, and where and how often the internet is probed through the tunnel.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace tarnvelle::agent {

struct ExitParams {
  int Window = 10;              // RTT samples in the degradation window (≤ 0 counts as 1)
  double Factor = 3;            // degraded when the median exceeds baseline × Factor ...
  double FloorMs = 50;          // ... and this floor
  int K = 5;                    // degraded evaluations in a row that drop the owner
  int64_t CooldownS = 60;       // exclusion of a dropped owner; no faster switch after a change
  int64_t GraceS = 180;         // without probes: alive while the handshake is younger
  int64_t GraceFastS = 15;      // the grace once the exit's endpoint failed ProbeK UDP probes
  int LiveK = 3;                // failed liveness passes in a row that drop the owner
  std::string ProbeAddr;        // internet address probed through the tunnel; empty: no probes
  int64_t ProbeIntervalS = 15;  // period of the probe loop (5 s when ≤ 0)
  int ProbeK = 3;               // probe mode: dead once no success for ProbeK × ProbeIntervalS
  int64_t ProbationS = 45;      // the owner counts alive this long after every change
  double SwitchMarginMs = 40;   // RTT gain a better exit must bring before the pool moves

  bool operator==(const ExitParams&) const = default;
};

// The thresholds from the environment and the server configuration `files`; every value that is
// missing, does not read, or is 0 or less gives its default (the probe address the cluster-level
// default).
ExitParams LoadExitParams(const config::Set& files);
// The thresholds every profile loaded from now on starts with; set once at daemon start.
void SetExitParams(const ExitParams& ep);
// What `SetExitParams` set; before, the built-in defaults without a probe address.
ExitParams DefaultExitParams();

}  // namespace tarnvelle::agent
