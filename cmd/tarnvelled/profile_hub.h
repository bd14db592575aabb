// The hub's own records in its profile's store: its node row and its interface pair.
//
// Written straight into the profile's own store at every start, never as a replicated batch.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "pki/identity.h"
#include "profile.h"

namespace tarnvelle::daemon {

struct EnsureHubArgs {
  std::string dir;  // profile directory ("wg.key")
  std::string hubName;
  std::string hubIP;  // option; empty: detected
  int obfsPort = 0;
  std::string subnet;
  std::string role;  // option
  std::string iface;
  int plainPort = 0;
};

// Makes or repairs the hub's node row, WireGuard address and interface rows; returns the row.
base::Result<db::Node> EnsureHub(db::DB& store, const pki::Identity& id, const EnsureHubArgs& a,
                                 const HostSource& host);
base::Status EnsureHubPlainIface(db::DB& store, const std::vector<db::Interface>& rows,
                                 const std::string& node, const std::string& iface, int plainPort);
base::Status SyncHubInterfacePort(db::DB& store, const std::vector<db::Interface>& rows,
                                  const std::string& iface, int obfsPort);
// The hub's obfuscation parameters in force as JSON; empty when none.
std::string LocalObfuscation(db::DB& store, const std::string& node);
// "cluster_config.TARNVELLE_WG_SUBNET" when set, else `fallback`.
std::string ProfileSubnet(db::DB& store, const std::string& fallback);

}  // namespace tarnvelle::daemon
