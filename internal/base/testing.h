// Test support: a background process (a reference peer such as wireguard-go, or iperf3) with its
// output thrown away. Like every command, a bare program name is found in the fixed tool
// directories, never on PATH. Tests and benchmarks only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/exec.h"

extern char** environ;

namespace tarnvelle::base::testing {

// The started process's id; -1 when it cannot start.
inline pid_t SpawnQuiet(std::vector<std::string> args) {
  if (args.empty()) return -1;
  if (args[0].find('/') == std::string::npos) {
    auto path = FindTool(args[0], kSystemDirs);
    if (!path) return -1;
    args[0] = *path;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace tarnvelle::base::testing
