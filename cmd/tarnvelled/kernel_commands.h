// The daemon's two diagnostic commands of the kernel data plane: `netlink` (a manual test of the
// generic-netlink client against the amneziawg module) and `module-check` (which kernel modules
// are there and usable, told in the exit status for installation scripts).
#pragma once

#include <string>
#include <vector>

#include "dataplane/modsel/modsel.h"
#include "dataplane/netlink/genl.h"

namespace tarnvelle::daemon {

// tarnvelled netlink <iface> [set|get|fam]. Ends the process through a fatal log line on failure.
void cmdNetlink(const std::vector<std::string>& args,
                const dataplane::netlink::ConnFactory& conns = dataplane::netlink::KernelConns());

// tarnvelled module-check [module]: 0 when a probed module is usable, else 1 when one is present
// but incompatible, else 2. A bad argument ends the process through a fatal log line.
int moduleCheck(const std::vector<std::string>& args, dataplane::modsel::Prober& prober);
[[noreturn]] void cmdModuleCheck(const std::vector<std::string>& args);

}  // namespace tarnvelle::daemon
