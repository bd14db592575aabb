// The cleanup command: removes the node's cluster profiles from the data directory, or with
// --prune all of the node's data. It refuses while the daemon runs, since the daemon holds the
// profiles' databases open.
//
// Everything it deletes lies inside the data directory and is reached without following a
// symbolic link: a link is removed as a link, never the place it points at. Files are reached
// through config::SystemPath, so tests run it below a test root.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"

namespace tarnvelle::daemon {

// Removes the node's data files, "snapshots" and "clusters" from `data_dir` (as the system names
// it); what cannot be removed is logged as a warning. Fails, removing nothing, only when
// `data_dir` cannot be opened for another reason than its absence: "cleanup: <dir>: <cause>".
base::Status cleanupPruneData(const std::string& data_dir);

// Whether one of the daemon's service units is running (svcUnitRunning; macOS: its launchd job
// is listed).
bool cleanupServiceActive(base::Runner& runner);

// The daemon's local control socket: TARNVELLE_SOCKET, by default "/var/run/tarnvelled.sock".
std::string DaemonSocketPath();
// Whether a daemon accepts connections on its socket.
bool DaemonAnswers(const std::string& socket_path);

// Removes `name` inside the open directory `dirfd` with everything below it, following no
// symbolic link. A name that does not exist is no error. Errors read "remove <path>: <cause>",
// `shown` naming the entry.
base::Status RemoveTreeAt(int dirfd, const std::string& name, const std::string& shown);

base::Status RunCleanup(const std::vector<std::string>& args, base::Runner& runner);
void cmdCleanup(const std::vector<std::string>& args);

}  // namespace tarnvelle::daemon
