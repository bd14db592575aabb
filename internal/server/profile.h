// Server profile directories.
//
// Every cluster in which this node is a hub or an observer has one directory named after the
// cluster under "clusters" in the data directory; the node agent's spoke profiles live beside
// them. A server profile directory holds "state.db"; a spoke one holds "server.addr", "node.name"
// and "iface". A profile the node has left keeps its directory and data, marked by an empty
// "left", so that a later join of the same cluster picks them up again.
//
// The name rule: a cluster name becomes a directory name, a key of the token file and a field of
// log lines, so every such use passes `ValidName` first. Nothing here keeps state; every call
// looks at the disk anew and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::server {

// Longest cluster name accepted.
inline constexpr size_t kMaxNameLen = 64;

// True for 1 to kMaxNameLen bytes of ASCII letters, digits, ".", "_" and "-" that are not "." or
// "..": such a name is one path element, one token-file key and one log field, never more.
bool ValidName(std::string_view name);
// `ValidName`, and not "default", the name every unnamed cluster answers to.
bool ValidProfileName(std::string_view name);

struct Profile {
  std::string Name;  // the cluster name, the directory's last element
  std::string Dir;   // "<data dir>/clusters/<Name>"

  std::string StateDB() const;      // "state.db" in Dir
  std::string IdentityDir() const;  // Dir; holds "admin.cert" and "admin.key"
  std::string DataDir() const;      // two levels above Dir
  std::string String() const;       // "Name(Dir)", the form used in messages
};

// "clusters" in the data directory.
std::string ClustersDir(const std::string& dataDir);
// The directory of cluster `name` inside "clusters". REQUIRES: `ValidName(name)`.
std::string ProfileDir(const std::string& dataDir, std::string_view name);

// "state.db" in `dir` is a regular file (a link counts by its target) and `dir` is no spoke
// directory.
bool IsServerDir(const std::string& dir);
// "server.addr", "node.name" and "iface" all exist in `dir`, whatever their type.
bool IsSpokeDir(const std::string& dir);
// Writes the empty marker "left" (mode 0600) in `dir`.
base::Status MarkLeft(const std::string& dir);
// "left" exists in `dir`, whatever its type.
bool IsLeft(const std::string& dir);

// The server profiles under "clusters" that are not marked left, in byte order of their names.
// Entries that are no directory, are links or have a name outside the rule are passed over. No
// "clusters" directory gives an empty list.
base::Result<std::vector<Profile>> Discover(const std::string& dataDir);
// Creates the directory of a new profile (mode 0750), or reuses the server directory of a
// cluster left earlier (its "left" marker is removed). An existing server directory that is not
// left is returned as it is; any other existing directory is refused.
base::Result<Profile> Create(const std::string& dataDir, std::string_view name);

}  // namespace tarnvelle::server
