// The HTTP handler that serves a registry's exposition (mounted at "/metrics" on the loopback
// debug endpoint). It answers every request it is given, whatever the method or path.
#pragma once

#include <httplib.h>

#include "metricsx/metrics.h"

namespace tarnvelle::metricsx {

// REQUIRES: `reg` outlives the handler.
httplib::Server::Handler Handler(const Registry& reg = Default());

}  // namespace tarnvelle::metricsx
