#include "cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "config/config.h"
#include "flags.h"
#include "localcli/conn.h"
#include "logx/logx.h"
#include "service.h"

namespace tarnvelle::daemon {
namespace {

constexpr char kNeedYes[] = "cleanup: требуется --yes (подтверждение)";
constexpr char kPruneBusy[] =
    "cleanup --prune: остановите сервис (systemctl stop tarnvelle) — БД занята демоном";
constexpr char kProfilesBusy[] =
    "cleanup: демон работает (сокет %s отвечает или сервис активен) — остановите его "
    "(systemctl stop tarnvelle) и повторите";
constexpr char kWiped[] = "cleanup: узел очищен полностью";
constexpr char kAlreadyClean[] = "cleanup: узел уже чист (нет clusters/)";
constexpr char kProfilesGone[] = "cleanup: профили кластера сняты";
constexpr char kRemovingProfile[] = "cleanup: снимаю профиль %s";
constexpr char kRemoveFailed[] = "cleanup: %s: %v";
constexpr char kSnapshotsFailed[] = "cleanup: snapshots/: %v";
constexpr char kClustersFailed[] = "cleanup: clusters/: %v";
constexpr char kDataRemoved[] = "cleanup: данные узла удалены (%s)";
constexpr char kUnreadable[] = "cleanup: %s: %s";

constexpr const char* kNodeDataFiles[] = {
    "state.db",  "state.db-wal",  "state.db-shm", "raft.db",    "default.cluster", "wg.key",
    "obfs.next", "identity.cert", "identity.key", "admin.cert", "admin.key",
};

constexpr const char* kServiceUnits[] = {
    "tarnvelle.service",          "tarnvelle-spoke.service", "tarnvelle-hub.service",
    "tarnvelle-observer.service", "tarnvelle-agent.service", "tarnvelled.service",
    "tarnvelled-agent.service",
};

base::Error RemoveError(const std::string& shown, int err) {
  return base::Error("remove " + shown + ": " + base::ErrnoText(err));
}

// The data directory, opened as the system names it; -1 with errno set when it cannot be.
int OpenDataDir(const std::string& data_dir) {
  return ::open(config::SystemPath(data_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Entry names of the open directory `fd`, sorted; empty when it cannot be read.
std::vector<std::string> SortedEntries(int fd) {
  std::vector<std::string> names;
  int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int OpenSubdir(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void cleanupAgentProfiles(int datafd) {
  int fd = OpenSubdir(datafd, "clusters");
  if (fd < 0) return;
  for (const std::string& name : SortedEntries(fd)) {
    logx::Infof(kRemovingProfile, name);
    (void)RemoveTreeAt(fd, name, name);
  }
  ::close(fd);
}

}  // namespace

base::Status RemoveTreeAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return base::Fail(RemoveError(shown, errno));
  int fd = OpenSubdir(dirfd, name);
  if (fd < 0) return base::Fail(RemoveError(shown, errno));
  base::Status first = base::Ok();
  for (const std::string& entry : SortedEntries(fd)) {
    auto st = RemoveTreeAt(fd, entry, shown + "/" + entry);
    if (!st && first) first = st;
  }
  ::close(fd);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first)
    first = base::Fail(RemoveError(shown, errno));
  return first;
}

base::Status cleanupPruneData(const std::string& data_dir) {
  int datafd = OpenDataDir(data_dir);
  if (datafd < 0 && errno != ENOENT)
    return base::Fail(logx::Format(kUnreadable, data_dir, base::ErrnoText(errno)));
  auto remove = [&](const std::string& name, bool tree) -> base::Status {
    if (datafd < 0) return base::Ok();
    if (tree) return RemoveTreeAt(datafd, name, data_dir + "/" + name);
    if (::unlinkat(datafd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
    return base::Fail(RemoveError(data_dir + "/" + name, errno));
  };
  for (const char* name : kNodeDataFiles) {
    if (auto st = remove(name, false); !st) logx::Warnf(kRemoveFailed, name, st.error());
  }
  if (auto st = remove("raft.log", true); !st) logx::Warnf(kRemoveFailed, "raft.log", st.error());
  if (auto st = remove("snapshots", true); !st) logx::Warnf(kSnapshotsFailed, st.error());
  if (auto st = remove("clusters", true); !st) logx::Warnf(kClustersFailed, st.error());
  if (datafd >= 0) ::close(datafd);
  logx::Infof(kDataRemoved, data_dir);
  return base::Ok();
}

bool cleanupServiceActive(base::Runner& runner) {
  if (config::IsDarwin()) {
    auto r = dataplane::RunTool(runner, kLaunchctlTool, {"list"});
    return r.ok() && r.out.find(kServiceName) != std::string::npos;
  }
  for (const char* unit : kServiceUnits) {
    if (svcUnitRunning(runner, unit)) return true;
  }
  return false;
}

std::string DaemonSocketPath() {
  return config::Get(config::ServerLoad(), "TARNVELLE_SOCKET", "/var/run/tarnvelled.sock");
}

bool DaemonAnswers(const std::string& socket_path) {
  auto conn = localcli::Conn::Dial(config::SystemPath(socket_path));
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

base::Status RunCleanup(const std::vector<std::string>& args, base::Runner& runner) {
  bool yes = false;
  bool prune = false;
  FlagSet flags("cleanup");
  flags.Switch("yes", &yes, "подтвердить очистку");
  flags.Switch("prune", &prune,
               "дополнительно удалить БД и файлы настроек (сервис должен быть остановлен)");
  flags.Parse(args);
  if (!yes) return base::Fail(kNeedYes);
  const std::string data_dir = svcDataDir();
  // A running daemon holds the profiles' databases open: deleting them under it loses its state
  // in a way it cannot notice.
  const std::string socket = DaemonSocketPath();
  const bool running = DaemonAnswers(socket) || cleanupServiceActive(runner);
  if (prune) {
    if (running) return base::Fail(kPruneBusy);
    if (auto st = cleanupPruneData(data_dir); !st) return st;
    logx::Infof(kWiped);
    return base::Ok();
  }
  int datafd = OpenDataDir(data_dir);
  struct stat st;
  if (datafd < 0 || ::fstatat(datafd, "clusters", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (datafd >= 0) ::close(datafd);
    // Only what is not there is clean: a directory this user may not read can hold profiles.
    if (err != ENOENT) {
      const std::string shown = datafd < 0 ? data_dir : data_dir + "/clusters";
      return base::Fail(logx::Format(kUnreadable, shown, base::ErrnoText(err)));
    }
    logx::Infof(kAlreadyClean);
    return base::Ok();
  }
  if (running) {
    ::close(datafd);
    return base::Fail(logx::Format(kProfilesBusy, socket));
  }
  cleanupAgentProfiles(datafd);
  (void)RemoveTreeAt(datafd, "clusters", "clusters");
  ::close(datafd);
  logx::Infof(kProfilesGone);
  return base::Ok();
}

void cmdCleanup(const std::vector<std::string>& args) {
  if (auto st = RunCleanup(args, base::HostRunner()); !st) logx::Fatalf("%s", st.error().text());
}

}  // namespace tarnvelle::daemon
