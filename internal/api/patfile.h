// The user's personal access token file: "pat" in ".config/tarnvelle" of a home directory.
//
// The daemon runs as the superuser and keeps this file on behalf of the user connected to the
// local socket. Lines are KEY=VALUE with the keys TARNVELLE_PAT_DEFAULT and TARNVELLE_PAT_<CLUSTER
// IN UPPER CASE>. The directory is made with mode 0700 and the file with 0600, both handed to the
// home directory's owner. Nothing on the way below the home directory is followed when it is a
// symbolic link, and the file must be a regular file with one link; owner and mode are changed
// through the open descriptors. Writes run one at a time in the process; reads take no lock.
#pragma once

#include <string>
#include <string_view>

#include "api/local_server.h"
#include "base/error.h"

namespace tarnvelle::api {

// The home directory whose token file serves `caller`: the caller's own from the user database;
// only a superuser caller may name another one with a non-empty `requested`. Empty when the
// caller is unknown or has no home.
std::string PATHome(const LocalCaller& caller, std::string_view requested);

// The key of `cluster`'s token; the default key for an empty name.
std::string PATKey(std::string_view cluster);

// Prepares ".config/tarnvelle" in `home` and returns the token file's path. Fails with
// "pat: нет HOME" for an empty home, and with "pat: mkdir: <cause>" when the home is no absolute
// path to a directory or a directory on the way cannot be made or is a link.
base::Result<std::string> PatPath(const std::string& home);

// Stores `token` under the key of `cluster`, keeping the other entries.
base::Status WritePATFile(std::string_view cluster, std::string_view token,
                          const std::string& home);

// The token of `cluster` (the default entry for an empty name); empty when there is none or
// anything fails. The default entry does not stand in for a cluster's missing one.
std::string ReadPAT(const std::string& home, std::string_view cluster);

}  // namespace tarnvelle::api
