// The hub parts of a server profile in the daemon: the hub agent, the host firewall, the
// data-plane selection, the hub DNS registry and the hub's tools, as the profile reaches them
// through `ProfileDeps`.
#pragma once

#include "hubagent/hubagent.h"
#include "profile.h"

namespace tarnvelle::daemon {

// The hub agent of one profile, started from the profile's record. The profile's tools reach
// the agent's state through it.
class HubAgent : public HubAgentState {
 public:
  void Start(ServeRuntime& rt, const std::string& kind) override;
  void CloseAll() override { agent_.CloseAll(); }
  const hubagent::State& state() { return agent_.state(); }

 private:
  hubagent::Agent agent_;
};

// Fills the hub agent, firewall, data-plane and DNS entries of `deps`.
void AddHubParts(ProfileDeps& deps);

}  // namespace tarnvelle::daemon
