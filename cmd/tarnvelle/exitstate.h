// The printers of the node-wide exit state and of applied node settings, shared by show exit
// and the set command.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "values.h"

namespace tarnvelle::cli {

// The exit line, the preferred-exit line, the pool owner when there is one, the internet line.
void PrintExitState(std::ostream& out, const Json& state);
// The internet-probe line, or nothing when the state names no probe address.
void PrintExitInternet(std::ostream& out, const Json& state);
// An age in Russian units: "никогда", "59с", "59м", "1ч 1м".
std::string AgoStr(int64_t ts);
// The settings in force after a change; nothing for null.
void PrintSetApplied(std::ostream& out, const Json& result);

}  // namespace tarnvelle::cli
