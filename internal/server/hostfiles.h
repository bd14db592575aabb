// Key and interface files that a profile directory holds beside its state.
//
// The interface pool serves hub profiles (a pair of names each) and spoke profiles (one name
// each). It has no memory of its own beyond names reserved for a join in progress: every choice
// reads the "iface" files of all profiles anew, so a profile's names are free again as soon as its
// file is gone. All choices of this process, hub and spoke alike, are serialised by one lock, and
// a spoke join holds its name reserved until its "iface" file is written.
#pragma once

#include <mutex>
#include <optional>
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

// A spoke interface name held for a join until the join has written it to its "iface" file (or
// given up); while held, no other choice of this process takes it. Move-only; released when
// destroyed.
class IfaceReservation {
 public:
  IfaceReservation() = default;
  explicit IfaceReservation(std::string name) : name_(std::move(name)) {}
  IfaceReservation(IfaceReservation&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }
  IfaceReservation& operator=(IfaceReservation&& o) noexcept;
  ~IfaceReservation() { Release(); }

  const std::string& name() const { return name_; }
  void Release();

 private:
  std::string name_;
};

// The first free spoke interface "tarnvelle<N>", N from 0 to 48, reserved for the caller. All 49
// taken: "nextSpokeIface: пул интерфейсов узла исчерпан ...".
base::Result<IfaceReservation> ReserveSpokeIface(const std::string& dataDir);

// The WireGuard key pair whose raw 32-byte private key is `dir`/`file`; when the file does not
// exist, a new pair whose private key is written there (mode 0600). A file that exists but cannot
// be read, or is shorter than a key, is an error and stays as it is.
base::Result<dataplane::WGKeypair> LoadOrGenWGKeyFile(const std::string& dir,
                                                      std::string_view file);

// The identity in `prefix`.cert (PEM) and `prefix`.key (raw 64 bytes); when neither file exists,
// a new one with the common name "node" staged and committed as a rotation's pair is (mode 0600),
// so a crash never leaves a certificate alone. Any other failure (a file
// that cannot be read or parsed, one of the two missing) is an error and changes no file.
// Before that, a rotation that stopped half-way is settled (`RecoverStagedIdentity`).
base::Result<pki::Identity> LoadOrGenIdentityPath(const std::string& prefix);

// An identity rotation replaces the pair in two steps, so that a crash never leaves a certificate
// beside a key that is not its own: `StageIdentity` writes the new pair completely beside the old
// one (`prefix`.cert.next, `prefix`.key.next, mode 0600) before the hub is asked; once the hub has
// accepted it, `CommitStagedIdentity` renames the certificate and then the key over the old files
// and syncs the directory, putting the old certificate back when the key cannot follow (where
// there was none, the staged key stays beside the new certificate for the next load to finish);
// `DropStagedIdentity` removes a staged pair the hub refused. A failed stage or commit begins
// with "записать cert" or "записать key", for the file of the pair it could not put in place.
base::Status StageIdentity(const std::string& prefix, const pki::Identity& id);
base::Status CommitStagedIdentity(const std::string& prefix);
void DropStagedIdentity(const std::string& prefix);
// The pair staged in `prefix`, when both files are there and make an identity.
std::optional<pki::Identity> StagedIdentity(const std::string& prefix);
// Settles what a crash left of a rotation: a staged key whose certificate was already renamed in
// place (the hub had accepted the pair) is renamed too; a whole staged pair beside the old one
// stays, the old pair in force, until the hub says whether it took it; any other staged file is
// from a rotation no hub saw and is removed.
// REQUIRES: IdentityFilesMu() held.
void RecoverStagedIdentity(const std::string& prefix);
// Held by a rotation for its whole exchange and by `LoadOrGenIdentityPath`: the staged pair has
// fixed names, and a load settling it while a rotation writes or moves it in would take the
// half-done pair for a crash's and drop or finish it under the rotation.
std::mutex& IdentityFilesMu();

}  // namespace tarnvelle::server
