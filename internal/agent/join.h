// Joining a cluster as a spoke, and identity rotation.
//
// A join picks a free tunnel interface, creates the profile directory with a fresh identity and
// WireGuard key, enrols at the hub that issued the invite (whose pin it records on that first
// handshake), checks the cluster's subnet against the clusters already on this host, and writes
// "server.addr", "node.name" and finally "iface", which makes the directory loadable. A join that
// fails at any step leaves no directory behind.
//
// A rotation replaces an identity by a new one that the old key signs. The new pair is written
// beside the old one before the hub is asked and renamed over it only once the hub accepted it;
// a running profile then presents the new identity at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/profile.h"
#include "api/client.h"
#include "api/invite.h"
#include "api/local_agent.h"
#include "base/context.h"
#include "base/error.h"
#include "pki/identity.h"

namespace tarnvelle::agent {

struct JoinCtx {
  std::string dataDir;
  std::string socket;
  std::chrono::milliseconds poll{0};
  std::string dataplaneKind;
};

// Joins the token's cluster; the node name the hub gave this spoke.
base::Result<std::string> agentJoin(const base::Context& ctx, const JoinCtx& jc,
                                    const api::Token& tok);
// Enrols at `addr` with the invite `secret`, presenting `id`; records the hub's pin in
// "server.pin" of `dir`. The node name.
base::Result<std::string> doJoinEnroll(const base::Context& ctx, const std::string& addr,
                                       const std::string& secret, const std::string& dir,
                                       const pki::Identity& id, const std::string& iface);
// The cluster's subnet as the hub (accepted by the pin in `dir`) tells it; empty when it cannot
// be learnt.
std::string joinFetchSubnet(const base::Context& ctx, const std::string& addr,
                            const std::string& dir, const pki::Identity& id,
                            const std::string& node);

// A client to `addr` that accepts only the hub whose pin "server.pin" in `dir` holds.
base::Result<api::ClientPtr> dialWithProfilePin(const std::string& dir, const std::string& addr,
                                                const pki::Identity& id);

// Rotates the identity kept in `identDir` ("identity.cert", "identity.key") through `client`,
// the node being `nodeName` at identity version `version`. With a profile, the request goes to
// the cluster's master hub when the profile knows its pin and is connected elsewhere, and the
// profile (and `handler`'s client for its cluster) switches to the new identity at once. The
// exchange is bounded by its own time limits under the profile's context (without a profile,
// under `ctx`). A failure that leaves the hub's decision open (no answer, a lost connection, a
// replicated write that failed after it may have been appended) is settled by asking the same hub
// presenting the new identity; when that gets no answer either, or the hub does not know the new
// pin yet (its write may still commit), the new pair stays staged, and it is settled before any
// later rotation stages another.
base::Status agentRotateIdentity(const base::Context& ctx, const api::ClientPtr& client,
                                 const std::string& nodeName, const std::string& identDir,
                                 uint32_t version, SpokeProfile* profile,
                                 api::LocalHandlerImpl* handler);
// Settles a pair a rotation left staged in `identDir` without the hub's answer, asking the hub a
// rotation would go to (see `agentRotateIdentity`) within `ctx`: a pair the hub took is put in
// place and adopted as after its answer, a refused one is dropped, and without an answer it stays
// and the call fails. Nothing staged: nothing to do.
base::Status settleStagedIdentity(const base::Context& ctx, const api::ClientPtr& client,
                                  const std::string& identDir, SpokeProfile* profile,
                                  api::LocalHandlerImpl* handler);

}  // namespace tarnvelle::agent
