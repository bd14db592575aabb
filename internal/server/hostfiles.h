// Key and interface files that a profile directory holds beside its state.
//
// The interface pool has no memory of its own: every choice reads the "iface" files of all
// profiles anew, so a profile's pair is free again as soon as its file is gone. Choices made by
// profile starts that run at the same time are serialised inside this process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "dataplane/keys.h"
#include "pki/identity.h"

namespace tarnvelle::server {

// The N of "tarnvelle<N>" (its leading digits); 0 for any other name.
int IfaceIndex(std::string_view iface);
// "iface" in the cluster's directory can be read and is not empty.
bool HasIfaceFile(const std::string& dataDir, std::string_view cluster);
// The hub profile's obfuscated interface "tarnvelle<N>" (N even; its plain twin is N+1): the
// profile's "iface" when it holds one, else the first pair that no "iface" file names, written to
// the profile's "iface" (directory 0750, file 0600). All 24 pairs taken: "nextHubIface: пул
// интерфейсов узла исчерпан ...".
base::Result<std::string> NextHubIface(const std::string& dataDir, std::string_view cluster);

// The WireGuard key pair whose raw 32-byte private key is `dir`/`file`; when the file does not
// exist, a new pair whose private key is written there (mode 0600). A file that exists but cannot
// be read, or is shorter than a key, is an error and stays as it is.
base::Result<dataplane::WGKeypair> LoadOrGenWGKeyFile(const std::string& dir,
                                                      std::string_view file);

// The identity in `prefix`.cert (PEM) and `prefix`.key (raw 64 bytes); when neither file exists,
// a new one with the common name "node" written to both (mode 0600). Any other failure (a file
// that cannot be read or parsed, one of the two missing) is an error and changes no file.
base::Result<pki::Identity> LoadOrGenIdentityPath(const std::string& prefix);

}  // namespace tarnvelle::server
