// Test support for tests and benchmarks only: loopback ports, and a background process (a
// reference peer such as wireguard-go, or iperf3) with its output thrown away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/exec.h"

extern char** environ;

namespace tarnvelle::base::testing {

// Binds `fd` to a port of the kernel's choice on 127.0.0.1; the port.
inline int BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP port on 127.0.0.1 that was free a moment ago (nothing listens on it). The kernel may hand
// out the same free port twice in a row, and a test asks for several before it binds any, so no
// port is returned twice in one process.
inline int FreeLoopbackPort() {
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int port = BindLoopback(fd);
    ::close(fd);
    if (given.insert(port).second) return port;
  }
}

// Like every command, a bare program name is found in the fixed tool directories, never on PATH.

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
