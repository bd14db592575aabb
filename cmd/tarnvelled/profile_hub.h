// The hub's own records in its profile's store: its node row and its interface pair.
//
// Written straight into the profile's own store at every start, never as a replicated batch.
// A clustered profile's store is rebuilt from the Raft log once its member starts, which undoes
// these writes: `OwnRecordRepairs` gives what the replicated records still lack.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cluster/ops.h"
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

// The name this node has in the profile's cluster: its node row, its Raft server ID and its
// member row all go by it, so it must not follow the daemon's name from one start to the next.
// It is the name recorded in the profile directory's "hub.name", else the one hub or observer row
// that carries this daemon's identity pin (a profile made before the name was recorded), else
// `fallback`, the daemon's own hub name.
std::string OwnHubName(db::DB& store, const pki::Identity& id, const std::string& dir,
                       const std::string& fallback);
// Records `name` in "hub.name" of the profile directory `dir` (mode 0600), unless it holds it.
base::Status RecordHubName(const std::string& dir, const std::string& name);

// Makes or repairs the hub's node row, WireGuard address and interface rows; returns the row.
base::Result<db::Node> EnsureHub(db::DB& store, const pki::Identity& id, const EnsureHubArgs& a,
                                 const HostSource& host);
base::Status EnsureHubPlainIface(db::DB& store, const std::vector<db::Interface>& rows,
                                 const std::string& node, const std::string& iface, int plainPort);
base::Status SyncHubInterfacePort(db::DB& store, const std::vector<db::Interface>& rows,
                                  const std::string& iface, int obfsPort);
// What a start's options ask of the hub's own records: the address of --hub-ip (empty: none
// asked) and the ports of its interface pair.
struct OwnRecordWant {
  std::string hubName;
  std::string hubIP;
  int obfsPort = 0;
  int plainPort = 0;
};
// The replicated writes that give the hub's records in `store` what `want` asks, each a copy of
// the record with only that changed; none when they have it or the node has no record.
base::Result<std::vector<cluster::Ops>> OwnRecordRepairs(db::DB& store, const OwnRecordWant& want);
// The hub's obfuscation parameters in force as JSON; empty when none.
std::string LocalObfuscation(db::DB& store, const std::string& node);
// "cluster_config.TARNVELLE_WG_SUBNET" when set, else `fallback`.
std::string ProfileSubnet(db::DB& store, const std::string& fallback);

}  // namespace tarnvelle::daemon
