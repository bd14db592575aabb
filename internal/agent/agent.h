// The node agent as the daemon starts and stops it: the local handler with the agent's hooks,
// the scan task that loads spoke profiles, and the teardown of their networks at stop.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/local_agent.h"
#include "base/context.h"
#include "base/waitgroup.h"

namespace tarnvelle::agent {

// Creates the node agent's local handler (no clusters, no client, "default.cluster" in the data
// directory), fills its hooks and keeps it as `AgentHandlerRef`. Called once at daemon start.
// Every hook reads the identities it needs from disk: a spoke profile presents its own.
std::shared_ptr<api::LocalHandlerImpl> NewAgentHandler(const std::string& dataDir,
                                                       const std::string& socket,
                                                       std::chrono::milliseconds poll,
                                                       const std::string& dataplaneKind);
// The handler `NewAgentHandler` made; null before.
std::shared_ptr<api::LocalHandlerImpl> AgentHandlerRef();

// Every 2 s loads the spoke profile directories not loaded yet, registers each with `handler`
// and starts its loop on `wg`; returns when `ctx` ends. The caller counts this task in `wg`.
void SpokeScanLoop(const base::Context& ctx, base::WaitGroup& wg, const std::string& dataDir,
                   const std::string& dataplaneKind, std::chrono::milliseconds poll,
                   const std::shared_ptr<api::LocalHandlerImpl>& handler);

// The texts every status report carries about this node: the program's version ("0.0.0" until
// set) and its service ("s" under serve). Set once at start.
void SetReportedVersion(std::string version);
void SetReportedService(std::string service);
// The resolved data-plane kind, recorded whenever a spoke profile's back end is made and when a
// hub agent starts (the last writer wins).
void SetDataplane(std::string kind);
std::string ReportedDataplane();

// Takes down the network of every loaded profile; profiles and directories stay, so the next
// start loads them again. Called once at stop, after the serve tasks ended.
void ShutdownSpokeNet();

}  // namespace tarnvelle::agent
