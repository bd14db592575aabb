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
// Watches the node's own member row and runs the record's self-removal once the cluster has
// removed the node. Not counted in the wait group.
void StartSelfWatch(ServeRuntime& rt, std::chrono::milliseconds period);

// Sends a cluster join request to the invite's hub, trusting "server.pin" on first use. A hub
// whose pin differs from the stored one is refused with an error that names the pin file; the
// stored pin is never replaced here.
base::Result<v1::ClusterJoinResponse> ClusterJoinRPC(const base::Context& ctx,
                                                     const api::Token& tok,
                                                     const std::string& pinFile,
                                                     const pki::Identity& id,
                                                     const v1::ClusterJoinRequest& req);

// Module selection's resolution of the data-plane option, or its stand-in when the build has
// none: "auto" and "" give "userspace", any other value is kept.
std::string ResolveDataplane(const ProfileDeps& deps, const std::string& option);

// Fills the record's hooks.
void SetHooks(ServeRuntime& rt);

}  // namespace tarnvelle::daemon
