// Running external commands (ip, nft, sysctl, ...). Every command is an argv vector started
// without a shell, so no value can change what runs; each has a time limit after which it is
// killed. Host-changing code takes a `Runner&` so that tests can record the commands instead.
//
// A program is never looked up on PATH: the daemon runs as root, and whoever can put a directory
// first on PATH would choose what runs. argv[0] is an absolute path, or a bare name that is found
// in the command's own fixed list of root-owned directories.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::base {

// Directories searched for a tool, in order. Administrative tools (nft, sysctl, iptables, ufw,
// groupadd) live in the sbin pair, systemctl and resolvectl in the bin pair; `kSystemDirs` covers
// tools that moved between them (ip) and is the default.
using ToolDirs = std::span<const std::string_view>;
inline constexpr std::array<std::string_view, 2> kSbinDirs{"/usr/sbin", "/sbin"};
inline constexpr std::array<std::string_view, 2> kBinDirs{"/usr/bin", "/bin"};
inline constexpr std::array<std::string_view, 4> kSystemDirs{"/usr/sbin", "/sbin", "/usr/bin",
                                                             "/bin"};

// The path of the first regular, executable file `name` in `dirs`. A name that holds a "/" is
// refused, so it cannot climb out of the directories.
Result<std::string> FindTool(std::string_view name, ToolDirs dirs);

// A `Command` timeout that never runs out, for a command that runs until it ends by itself.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

// Hands over a piece of a command's output as it arrives; false kills the command.
using OutputSink = std::function<bool(std::string_view)>;

struct Command {
  std::vector<std::string> argv;  // argv[0]: an absolute path or a name found in `dirs`
  std::chrono::milliseconds timeout{10'000};
  std::string input;  // written to the command's standard input
  ToolDirs dirs = kSystemDirs;
  // "NAME=value" entries set for this command over the daemon's own environment, which it
  // otherwise inherits unchanged.
  std::vector<std::string> env;
  // When set, standard output (error) goes here as it arrives and is not collected in the
  // result, so a long-running or large command is neither held back nor kept in memory. A runner
  // that does not stream leaves it in the result instead.
  OutputSink on_out;
  OutputSink on_err;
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
  // Where `name` would be run from (`FindTool`); recording runners answer for tools this host
  // lacks.
  virtual Result<std::string> Find(std::string_view name, ToolDirs dirs) {
    return FindTool(name, dirs);
  }
};

// Runs commands on this host.
class SystemRunner : public Runner {
 public:
  Result<CommandResult> Run(const Command& cmd) override;
};

// Runs the command through `runner`; one that cannot start or exits non-zero is an error, the
// latter "exit status N: " and its standard error.
Status RunOk(Runner& runner, const Command& cmd);

// The process-wide runner on this host.
Runner& HostRunner();

}  // namespace tarnvelle::base
