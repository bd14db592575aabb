// The options of `tarnvelled serve`: their parsing in the manner of a Go flag set, and the
// defaults they take from the server configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "ratelimit/guard.h"

namespace tarnvelle::daemon {

// Every value `serve` reads from its command line, after the configuration's defaults.
struct ServeOptions {
  std::string dataDir;
  std::string listen;
  std::string socket;
  std::string subnet;
  std::string domain;
  std::string hubIP;
  std::string hubName;
  int64_t hubPortBase = 0;
  std::string dataplane;
  std::string raftListen;
  std::string pprof;
  std::chrono::nanoseconds poll{0};
  ratelimit::RateLimitOptions rateLimit;
};

// The outcome of parsing: the options, or the text to print and the status to end with ("-h"
// gives the option list and 0; a bad option its error, the option list and 2).
struct ServeParse {
  std::optional<ServeOptions> opts;
  std::string message;
  int status = 0;
};

// Parses `args` (everything after "serve") over the defaults of `cfg`. Options are written with
// one or two dashes, their value in the next argument or after "="; a boolean option alone means
// true. Parsing stops at the first argument that is no option, or after "--".
ServeParse ParseServeOptions(const std::vector<std::string>& args, const config::Set& cfg);

// The Raft stream rides the daemon's gRPC port, and other members dial the advertised Raft
// address (the hub's address with the port of `raftListen`): a Raft listen address whose port is
// not the port of `listen` would name a port where nothing listens. Refused with a message that
// says so; an empty `raftListen` (no Raft) passes.
base::Status CheckRaftListen(const std::string& listen, const std::string& raftListen);

// Go's time.ParseDuration: a sequence of decimal numbers with units "ns", "us", "µs", "ms", "s",
// "m", "h" ("1m30s", "1.5h"); a bare "0" is zero. Anything else, a bare number included, fails.
std::optional<std::chrono::nanoseconds> ParseGoDuration(std::string_view s);

}  // namespace tarnvelle::daemon
