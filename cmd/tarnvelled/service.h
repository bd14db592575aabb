// The service command: registers the daemon with the host's service manager (a systemd unit, or
// on macOS a launchd daemon) so that `tarnvelled serve` runs at boot and is restarted when it
// stops, and writes a default server configuration file on install.
//
// Every file is reached through config::SystemPath, so tests run the command below a test root;
// systemctl and launchctl run through the given runner.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "dataplane/hostcmd.h"

namespace tarnvelle::daemon {

inline constexpr char kServiceName[] = "tarnvelle";
inline constexpr char kServiceUnit[] = "tarnvelle.service";
inline constexpr char kLaunchdJob[] = "system/tarnvelle";
// What the systemd unit starts, whatever path install was run from.
inline constexpr char kUnitExecPath[] = "/usr/local/bin/tarnvelled";

// The service managers' tools, run from their fixed directories.
inline constexpr dataplane::HostTool kSystemctlTool{"systemctl", base::kBinDirs};
inline constexpr dataplane::HostTool kLaunchctlTool{"launchctl", base::kBinDirs};

// The limit of a systemctl call that waits for the daemon to stop (stop, enable or disable with
// --now). The daemon's graceful stop may take the unit's whole TimeoutStopSec (30 s); a call cut
// off before that looks failed, or gone, while its stop goes on inside systemd.
inline constexpr std::chrono::milliseconds kUnitStopWait{60'000};

// The service definition: "/etc/systemd/system/tarnvelle.service", on macOS
// "/Library/LaunchDaemons/tarnvelle.plist" (as the system names it, not below a test root).
std::string svcUnitPath();
// TARNVELLE_DATA_DIR from the environment and the server files, read afresh on every call.
std::string svcDataDir();
// The running program's own path, else kUnitExecPath.
std::string svcBinPath();
// Whether systemd holds `unit` in any state but stopped ("inactive", "failed"): starting, in a
// restart back-off after the daemon exited, and stopping count as running, since the daemon may
// hold its databases open in each. A systemctl that cannot answer counts as stopped.
bool svcUnitRunning(base::Runner& runner, const std::string& unit);

std::string svcUnitText(const std::string& data_dir);
std::string svcPlistText(const std::string& bin, const std::string& data_dir);
// `network` empty means the default cluster subnet.
std::string svcDefaultConfig(const std::string& network);

// The whole command; a returned error is fatal. Option errors end the process with status 2.
base::Status RunService(const std::vector<std::string>& args, base::Runner& runner);
// RunService on this host; a failure is logged at fatal level and ends the process.
void cmdService(const std::vector<std::string>& args);

}  // namespace tarnvelle::daemon
