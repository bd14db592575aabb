// The daemon's side of the local method "speedtest" up to the client call: the method's
// parameters read into `SpeedtestOpts`, and the test run with them. Finding the node's address
// and path, the round-trip times and the capacity record belong to the agent that calls these.
//
// Pure functions; `Measure` runs on the caller's task like `Run`.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dataplane/datapath.h"
#include "speedtest/client.h"

namespace tarnvelle::speedtest {

struct SpeedtestOpts {
  int Duration = 5;  // seconds of each phase
  int Size = 1300;   // data datagram length in bytes
  std::string Direction = "both";
  int64_t Rate = 0;  // bit/s; 0 unpaced, a negative rate becomes the highest rate
};

// "duration" and "size" (numbers; their integer part when above 0), "direction" (a non-empty
// text) and "rate" (a number; its integer part as it is). A parameter of another type counts as
// absent.
SpeedtestOpts SpeedtestOptsFromParams(const nlohmann::json& params);

// The client's options for a test of `addr` on the default port.
Options ClientOptions(std::string addr, const SpeedtestOpts& o, WireFunc wire);

// The tunnel's counters of peer `pub` on `dp`, read afresh (within 2 s) on every call; not Ok when
// the key is empty, the read fails or the peer is not there.
WireFunc PeerWire(std::shared_ptr<dataplane::Datapath> dp, std::string pub);

// One test of `addr` under a limit of twice the phase length plus 30 s within `ctx`; the
// client's errors unchanged. The caller fills the result's target, path and round-trip times.
base::Result<Result> Measure(const base::Context& ctx, std::string addr, const SpeedtestOpts& o,
                             WireFunc wire);

}  // namespace tarnvelle::speedtest
