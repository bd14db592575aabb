// The loopback debug endpoint of `serve`: the metrics exposition at "/metrics", with a help
// line for every metric.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::daemon {

// The address the endpoint binds for the option text: a bare port is a port on 127.0.0.1, and an
// empty host or 0.0.0.0 becomes 127.0.0.1 with the port kept. Any other host must be a loopback
// address, since the endpoint is unauthenticated; others are refused. Empty stays empty (off).
base::Result<std::string> PprofAddr(std::string_view option);

// The text exposition with a "# HELP" line before every "# TYPE" line.
std::string WithHelp(std::string_view exposition);

// Serves "/metrics" on `addr` (already resolved by PprofAddr) in a task of its own that runs
// until the process ends; nothing for an empty address. Bind and serve failures are logged.
void startPprof(const std::string& addr);

}  // namespace tarnvelle::daemon
