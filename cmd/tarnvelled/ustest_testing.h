// Test support for ustest: running the real program with its environment. Tests only.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "base/exec.h"

namespace tarnvelle::daemon::testing {

// Runs `prefix` + the daemon's program + `args` with the ustest variables `env` ("KEY=VALUE")
// set for this one run, so that no key travels on a command line.
inline base::CommandResult RunUstestProgram(const std::vector<std::string>& prefix,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env) {
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  ::setenv("TARNVELLE_LOG_FILE", "0", 1);
  base::Command cmd{prefix};
  cmd.argv.push_back(TARNVELLED_BIN);
  cmd.argv.push_back("ustest");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = std::chrono::seconds(40);
  auto r = base::SystemRunner().Run(cmd);
  for (const auto& e : env) ::unsetenv(e.substr(0, e.find('=')).c_str());
  ::unsetenv("TARNVELLE_LOG_FILE");
  if (r) return *r;
  base::CommandResult failed;
  failed.err = r.error().text();
  return failed;
}

}  // namespace tarnvelle::daemon::testing
