// The clustered side of a profile: the observer's leadership hand-over, the hand-over of a
// leaving leader and the join hook.
#pragma once

#include <string>

#include "api/invite.h"
#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "profile.h"

namespace tarnvelle::daemon {

// The own member row says "hub": an observer that became a hub has nothing to hand over.
bool ObserverTransferStale(db::DB& store, const std::string& id);
// While this observer leads, hands leadership to the first live voting hub every period.
void StartObserverHandover(ServeRuntime& rt);
// A leaving leader's hand-over to another live voting hub; returns once another leader is seen,
// after 5 s, or when no candidate could take it.
void TransferLeaderIfSelf(ServeRuntime& rt);
// An orderly stop of a leading profile: hands leadership to a live voting hub first, so that the
// cluster goes on writing at once instead of after an election timeout.
void HandOverOnStop(ServeRuntime& rt);
// The hook "cluster_join": joins the invite's cluster and, when the cluster admits this node as a
// hub, turns the running observer profile into a hub profile.
base::Result<std::string> ClusterJoinHook(ServeRuntime& rt, const base::Context& ctx,
                                          const api::Token& tok);

}  // namespace tarnvelle::daemon
