// The local methods of the exit: the per-cluster exit toggle ("exit.toggle" in the profile
// directory), the node-wide toggle and preferred exit, and "exit_control"; the last three go
// through the exit control, which persists the choice to the hubs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/spoke.h"
#include "base/text.h"
#include "server/profile.h"

namespace tarnvelle::agent {
namespace {

// Writes "on" whole, mode 0600.
base::Status WriteToggle(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  const bool ok = ::write(fd, "on", 2) == 2;
  const int err = errno;
  ::close(fd);
  if (!ok) return base::Failf("write {}: {}", path, std::strerror(err));
  return base::Ok();
}

}  // namespace

base::Status ExitToggleHook(const std::string& dataDir, const std::string& cluster, bool on) {
  if (cluster.empty()) {
    auto r = ExitControl(api::LocalJson{{"on", on}});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  const std::string path = server::ProfileDir(dataDir, cluster) + "/exit.toggle";
  if (on) {
    if (auto st = WriteToggle(path); !st) return st;
  } else {
    ::unlink(path.c_str());
  }
  publish("exit.toggle", api::LocalJson{{"on", on}});
  pokeSpokeLoops();
  return base::Ok();
}

base::Status PreferredExitHook(const std::string& preferred) {
  auto r = ExitControl(api::LocalJson{{"preferred", std::string(base::TrimSpace(preferred))}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tarnvelle::agent
