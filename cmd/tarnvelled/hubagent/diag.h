// The diagnostics of a hub profile, as JSON-ready maps for the local method "show_diag": the
// profile's configuration view, per-peer counters with throughput, an interface dump, a
// reachability probe of the other hubs, the probe monitor's table and a short summary.
//
// No answer carries a private, preshared or header-protection key. Each request runs on the
// caller's task and reads the agent state through its locked methods.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "db/db.h"
#include "hubagent/hubagent.h"
#include "topo/generator.h"

namespace tarnvelle::hubagent {

using Json = nlohmann::json;

// What one request needs of the profile.
struct DiagDeps {
  Json cfg = Json::object();  // the profile's configuration view, built by the caller
  const State* hs = nullptr;  // the hub agent's state; null when there is none
  std::string hubIface;       // the interface of the hub's node record (the obfuscated one)
  std::string self;           // the hub's node name
  const topo::Generator* g = nullptr;  // REQUIRES: set
  db::DB* db = nullptr;                // REQUIRES: set
};

// The answer of one kind: "config", "counters", "dumps", "probe", "supervision" or "diag".
base::Result<Json> HubDiag(const std::string& kind, const DiagDeps& d);

}  // namespace tarnvelle::hubagent
