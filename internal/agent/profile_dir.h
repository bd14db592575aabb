// The spoke profile directory: the directory named after the cluster under "clusters" in the data
// directory, the only persistent state of a spoke profile.
//
// Files (each mode 0600, a single value without a newline): "server.addr", "node.name", "iface"
// (written last by a join; its presence makes the scan load the directory), "identity.cert" and
// "identity.key", "wg.key", "server.pin", "server.last", "hubs.json" and "hubs.master",
// "profile.json"; later parts of the agent add "net.epoch", "obfs.next" and "exit.toggle".
// Nothing here keeps state; the functions may run on any task.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/profile.h"
#include "api/local_agent.h"
#include "base/error.h"
#include "pki/identity.h"

namespace tarnvelle::agent {

// Builds the profile of `cluster` from its directory and the environment, with a back end of
// `dataplaneKind` ("auto" resolved first) for its interface. The profile is not registered.
base::Result<ProfilePtr> loadSpokeProfile(const std::string& dataDir, const std::string& cluster,
                                          const std::string& dataplaneKind);

// The identity a profile presents: its own pair in `dir` when "identity.cert" is there, else the
// node identity of the data directory. An identity that exists but cannot be read is an error;
// a new one is made only where none exists.
base::Result<pki::Identity> loadSpokeIdentity(const std::string& dataDir, const std::string& dir);

// The trimmed content of "server.last"; empty when it cannot be read.
std::string loadLastAddr(const std::string& dir);

// The cached hubs ("hubs.json") and the master's name ("hubs.master"); an unreadable or malformed
// cache gives an empty list.
std::pair<std::vector<KnownHub>, std::string> loadKnownHubs(const std::string& dir);
// Writes both cache files; an empty list writes nothing, an empty master keeps "hubs.master".
// Write failures are not reported.
void saveKnownHubs(const std::string& dir, const std::vector<KnownHub>& hubs,
                   const std::string& master);

// The profile's local switches from "profile.json"; every read problem gives all on.
api::ProfileSettings loadProfileSettings(const std::string& dir);
// Replaces "profile.json" through "profile.json.tmp"; the old file stays when that fails.
base::Status saveProfileSettings(const std::string& dir, const api::ProfileSettings& s);

// Writes one file of the profile directory (mode 0600, `value` as it is).
base::Status writeProfileFile(const std::string& dir, const std::string& name,
                              const std::string& value);

// Deletes the directory of `cluster` under "clusters" with everything in it, following no
// symbolic link: a link in its place (or anywhere inside) is removed itself, never what it points
// to. A name outside the cluster name rule deletes nothing. False when something stayed.
bool removeProfileDir(const std::string& dataDir, const std::string& cluster);

// The leading decimal integer of `text` (an optional sign, then digits); "empty" for empty text.
base::Result<int64_t> atoiSafe(std::string_view text);

}  // namespace tarnvelle::agent
