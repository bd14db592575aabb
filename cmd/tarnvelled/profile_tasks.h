// The recurring work of a running profile and the hooks of its local handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "base/error.h"
#include "profile.h"
#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::daemon {

// Runs `beat` every `period` on the profile's wait group until its context ends; the first beat
// comes one period after the start.
void Every(ServeRuntime& rt, std::chrono::milliseconds period, std::function<void()> beat);

void StartClusterConfigTask(ServeRuntime& rt);
void StartChainReconcileTask(ServeRuntime& rt);
void StartObserverHeartbeat(ServeRuntime& rt);
// Bumps the data-plane epoch once, retrying until it succeeds or the profile stops; `hub` is
// named in the log line of a clustered profile.
void StartEpochTask(ServeRuntime& rt, const std::string& hub);
void StartMembershipHeartbeat(ServeRuntime& rt);
// Once the Raft member has applied its log, gives the replicated records of this node the address
// and ports of the start's options (`OwnRecordRepairs`), as the leader; ends when they have them.
void StartOwnRecordRepair(ServeRuntime& rt);
// Watches the node's own member row and runs the record's self-removal once the cluster has
// removed the node. Not counted in the wait group.
void StartSelfWatch(ServeRuntime& rt, std::chrono::milliseconds period);

// Sends a cluster join request to the invite's hub, trusting "server.pin" on first use. When the
// hub's pin differs from the stored one (the pin of an earlier membership), the stored pin is
// dropped once and the request sent again, learning the invite's hub; when that attempt fails
// too, the earlier pin is put back.
base::Result<v1::ClusterJoinResponse> ClusterJoinRPC(const base::Context& ctx,
                                                     const api::Token& tok,
                                                     const std::string& pinFile,
                                                     const pki::Identity& id,
                                                     const v1::ClusterJoinRequest& req);

// Writes `old` back into `pinFile` after a failed join; nothing when `old` is empty.
void restoreStalePin(const std::string& pinFile, const std::string& old);

// Module selection's resolution of the data-plane option, or its stand-in when the build has
// none: "auto" and "" give "userspace", any other value is kept.
std::string ResolveDataplane(const ProfileDeps& deps, const std::string& option);

// Fills the record's hooks.
void SetHooks(ServeRuntime& rt);

}  // namespace tarnvelle::daemon
