// The collectors of a diagnostics report: each fills one section and never fails the run; a step
// that fails is written into its section and collection goes on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "diag/report.h"

namespace tarnvelle::diag {

inline constexpr char kVersion[] = "1.0.1~dev-52";
inline constexpr std::chrono::seconds DefaultSectionTimeout{10};
inline constexpr std::chrono::seconds kCmdTimeout{5};
inline constexpr size_t kConfigRawMax = 65536;
inline constexpr size_t kLogExtractLimit = 10 * 1024 * 1024;

// One local method on the daemon; one Admin operation forwarded through "forward_admin".
using CallFunc =
    std::function<base::Result<Json>(const base::Context&, const std::string&, const Json&)>;
using FwdFunc =
    std::function<base::Result<Json>(const base::Context&, const std::string&, const Json&)>;

// What the collectors reach on the host; tests swap every part.
struct HostEnv {
  base::Runner* runner = nullptr;                     // the host's when null
  std::function<std::vector<std::string>()> environ;  // the process environment by default
  std::string data_dir;                               // the daemon's data directory
  std::vector<std::string> config_paths;              // the server configuration files
  std::string platform = "linux";
  // TCP connect used by the probes section.
  std::function<base::Status(const std::string& target, std::chrono::milliseconds limit)> dial;
};
HostEnv DefaultHostEnv();

// The section names of the `section` option; none means every section.
std::optional<std::set<std::string>> SectionFilter(std::string_view text);

Section CollectState(const base::Context& ctx, const CallFunc& call);
Section CollectDumps(const base::Context& ctx, const CallFunc& call);
Section CollectProbes(const base::Context& ctx, const CallFunc& call, bool no_probe,
                      const HostEnv& env);
Section CollectCluster(const base::Context& ctx, const FwdFunc& fwd);
Section CollectSystem(const base::Context& ctx, const HostEnv& env);

// The role the state section's status shows: "spoke", "hub" or "unknown".
std::string RoleOf(const Json& status);

// The log extract: the journal of the daemon's units for the window, else the daemon's log file;
// at most 10 MiB from a whole line on, masked.
struct LogEnv {
  base::Runner* runner = nullptr;
  std::string log_file;  // <data dir>/tarnvelle.log
};
std::pair<Section, std::string> CollectLogs(const base::Context& ctx,
                                            std::chrono::nanoseconds window, const LogEnv& env);
// The last `limit` bytes of a file, from a whole line when cut.
base::Result<std::pair<std::string, bool>> TailFile(const std::string& path, size_t limit);
// Drops a partial first line.
std::string CutPartialHead(std::string b);

// The trace window: the daemon's level raised to trace for the collection and put back once.
struct TraceMeta {
  bool Requested = true;
  bool Skipped = false;
  std::string Reason;
  std::string Orig;
  std::string After;
  int64_t WindowS = 0;
  std::string Error;
  base::Time deadline{};
  Json Map() const;
};
std::chrono::nanoseconds TraceWindow(std::chrono::nanoseconds w);
// The record and its restore function (runs at most once, on a fresh 10 s context).
std::pair<std::shared_ptr<TraceMeta>, std::function<void()>> StartTrace(
    const base::Context& ctx, const CallFunc& call, std::chrono::nanoseconds window);
base::Status WaitTrace(const TraceMeta& t, const base::Context& ctx);

}  // namespace tarnvelle::diag
