// The prune command: returns a node to a fresh installation. It removes the daemon's data, its
// local control socket and the host network state the daemon leaves behind (its interfaces, chain
// legs and probe links, the exit policy routing, the multi-hop exits' rules and tables, its
// forwarding and masquerade rules, the alternative-port redirect, its host firewall openings),
// keeps the configuration, the service definition and the programs, and starts the installed
// service again.
//
// Only what the daemon made is removed: firewall rules go when they carry the daemon's tag
// (dataplane/hosttag.h) or name one of its interfaces; a foreign rule on the same uplink stays.
// Every host tool runs through the given runner and every file is reached through
// config::SystemPath.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"

namespace tarnvelle::daemon {

// The arguments of nft or iptables that delete the daemon's rules of one chain, from
// `nft -j -a list chain` output or `iptables -t <table> -S <chain>` output. A rule is the daemon's
// when it is tagged or names one of `ifaces` as its input or output interface.
std::vector<std::vector<std::string>> pruneNftRuleDel(const std::string& listing,
                                                      const std::vector<std::string>& ifaces);
std::vector<std::vector<std::string>> pruneIptablesRuleDel(const std::string& table,
                                                           const std::string& chain,
                                                           const std::string& listing,
                                                           const std::vector<std::string>& ifaces);

// The part after the last ":" (or the whole text) read as a number; 0 when there is none.
int64_t portFromListen(const std::string& listen);
// The first of `dirs` (below the system root) that holds `unit`; empty when none does.
std::string pruneUnitPathFromDirs(const std::string& unit, const std::vector<std::string>& dirs);

// The whole command with the effective user id `euid`; a returned error is fatal.
base::Status RunPrune(const std::vector<std::string>& args, base::Runner& runner, uid_t euid);
void cmdPrune(const std::vector<std::string>& args);

}  // namespace tarnvelle::daemon
