// Running external commands (ip, nft, sysctl, ...). Every command is an argv vector started
// without a shell, so no value can change what runs; each has a time limit after which it is
// killed. Host-changing code takes a `Runner&` so that tests can record the commands instead.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnvelle::base {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::chrono::milliseconds timeout{10'000};
  std::string input;  // written to the command's standard input
};

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  bool ok() const { return exit_code == 0; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Fails only when the command cannot be started; a non-zero exit is a result, not an error.
  virtual Result<CommandResult> Run(const Command& cmd) = 0;
};

// Runs commands on this host.
class SystemRunner : public Runner {
 public:
  Result<CommandResult> Run(const Command& cmd) override;
};

// The process-wide runner on this host.
Runner& HostRunner();

}  // namespace tarnvelle::base
