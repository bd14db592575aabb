// The ustest command: a manual end-to-end test of the userspace WireGuard stack against a hub
// interface. As initiator it sends the junk datagrams, one obfuscated handshake initiation, waits
// up to 12 s for the response and sends one encrypted data message ("ping-from-userspace").
//
// The client's private key may come from USTEST_PRIV; it is never logged or printed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tarnvelle::daemon {

// The whole command; a returned error is fatal.
base::Status RunUstest(const std::vector<std::string>& args);
void cmdUstest(const std::vector<std::string>& args);

}  // namespace tarnvelle::daemon
