#include "api/patfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "server/profile.h"

namespace tarnvelle::api {
namespace {

constexpr const char* kDefaultKey = "TARNVELLE_PAT_DEFAULT";
constexpr const char* kKeyPrefix = "TARNVELLE_PAT_";

// One read-modify-write of a token file at a time.
std::mutex write_mu;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool known = false;
};

// The owner and group of the home directory; unknown when it cannot be examined.
Owner HomeOwner(int home_fd) {
  struct stat st;
  if (::fstat(home_fd, &st) != 0) return {};
  return {st.st_uid, st.st_gid, true};
}

// Hands the open file or directory to the home's owner; a failure leaves it as it is.
void ChownTo(const Owner& owner, int fd) {
  if (!owner.known) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == owner.uid && st.st_gid == owner.gid) return;
  while (::fchown(fd, owner.uid, owner.gid) != 0 && errno == EINTR) {
  }
}

std::string SysText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, base::ErrnoText(err));
}

// Opens directory `name` inside `parent`, making it with mode 0700 when missing. A link or
// anything but a directory in its place fails.
base::Result<Fd> OpenDirIn(int parent, const char* name, const std::string& path) {
  bool made = ::mkdirat(parent, name, 0700) == 0;
  if (!made && errno != EEXIST) return base::Fail(SysText("mkdir", path, errno));
  Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(SysText("mkdir", path, errno));
  if (made) ::fchmod(fd.get(), 0700);  // whatever the umask left
  return fd;
}

struct PatDir {
  Fd dir;
  Owner owner;
  std::string file;  // the token file's path
};

base::Result<PatDir> OpenPatDir(const std::string& home) {
  if (home.empty()) return base::Fail("pat: нет HOME");
  if (home.front() != '/') {
    return base::Failf("pat: mkdir: {}: нужен абсолютный путь к домашнему каталогу",
                       base::Quote(home));
  }
  Fd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home_fd.get() < 0)
    return base::Fail(base::Error(SysText("open", home, errno)).Wrap("pat: mkdir"));
  PatDir out;
  out.owner = HomeOwner(home_fd.get());
  std::string config_path = home + (home.back() == '/' ? "" : "/") + ".config";
  auto config = OpenDirIn(home_fd.get(), ".config", config_path);
  if (!config) return base::Fail(config.error().Wrap("pat: mkdir"));
  std::string dir_path = config_path + "/tarnvelle";
  auto dir = OpenDirIn(config->get(), "tarnvelle", dir_path);
  if (!dir) return base::Fail(dir.error().Wrap("pat: mkdir"));
  ChownTo(out.owner, config->get());
  ChownTo(out.owner, dir->get());
  out.dir = std::move(*dir);
  out.file = dir_path + "/pat";
  return out;
}

// A line per cluster; the daemon reads the file of whoever asks, so its size is bounded.
constexpr off_t kMaxFileSize = 1 << 20;

// The file must be a regular file with a single link, so that no link planted in its place
// leads a write or a change of owner elsewhere.
base::Status CheckPlainFile(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(SysText("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::Failf("open {}: не обычный файл", path);
  }
  if (st.st_size > kMaxFileSize) return base::Failf("open {}: файл слишком велик", path);
  return base::Ok();
}

// The entries of the token file; empty when it is missing, unreadable or not a plain file.
config::Set ReadEntries(const PatDir& d) {
  Fd fd(::openat(d.dir.get(), "pat", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || !CheckPlainFile(fd.get(), d.file)) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxFileSize)) return {};  // grew since the check
  }
  return config::ParseText(text);
}

// A cluster name stays one key and one line: the one name rule of profiles; the empty name is
// the default entry.
bool ValidClusterName(std::string_view name) { return name.empty() || server::ValidName(name); }

// A token stays one value on one line.
bool ValidToken(std::string_view token) {
  for (unsigned char c : token) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string PATHome(const LocalCaller& caller, std::string_view requested) {
  if (!caller.uid) return "";
  if (*caller.uid == 0 && !requested.empty()) return std::string(requested);
  std::vector<char> buf(4096);
  for (;;) {
    passwd pw{};
    passwd* out = nullptr;
    int rc = ::getpwuid_r(*caller.uid, &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr || out->pw_dir == nullptr) return "";
    return out->pw_dir;
  }
}

std::string PATKey(std::string_view cluster) {
  if (cluster.empty()) return kDefaultKey;
  return kKeyPrefix + base::ToUpper(cluster);
}

base::Result<std::string> PatPath(const std::string& home) {
  auto d = OpenPatDir(home);
  if (!d) return base::Fail(d.error());
  return d->file;
}

base::Status WritePATFile(std::string_view cluster, std::string_view token,
                          const std::string& home) {
  if (!ValidClusterName(cluster)) {
    return base::Failf("pat: имя кластера {} недопустимо", base::Quote(cluster));
  }
  if (!ValidToken(token)) return base::Fail("pat: токен содержит недопустимые символы");
  std::lock_guard lock(write_mu);
  auto d = OpenPatDir(home);
  if (!d) return base::Fail(d.error());

  config::Set entries = ReadEntries(*d);
  entries[PATKey(cluster)] = std::string(token);
  std::string text;
  for (const auto& [k, v] : entries) text += k + "=" + v + "\n";

  // What stands at the name must be a plain file of ours; the new content replaces it by a rename,
  // so a failed write leaves every other entry in place and a reader sees the old or the new file.
  if (Fd old(::openat(d->dir.get(), "pat", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      old.get() >= 0) {
    if (auto st = CheckPlainFile(old.get(), d->file); !st) return st;
  } else if (errno != ENOENT) {
    return base::Fail(SysText("open", d->file, errno));
  }
  const std::string tmp = fmt::format("pat.tmp-{:08x}", std::random_device()());
  const std::string tmp_path = d->file + tmp.substr(3);
  Fd fd(::openat(d->dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (fd.get() < 0) return base::Fail(SysText("open", tmp_path, errno));
  auto written = [&]() -> base::Status {
    // Tokens are readable by their owner alone, whatever the umask.
    if (::fchmod(fd.get(), 0600) != 0) return base::Fail(SysText("write", tmp_path, errno));
    ChownTo(d->owner, fd.get());
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(SysText("write", tmp_path, errno));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return base::Fail(SysText("sync", tmp_path, errno));
    if (::close(fd.Release()) != 0 && errno != EINTR) {
      return base::Fail(SysText("close", tmp_path, errno));
    }
    if (::renameat(d->dir.get(), tmp.c_str(), d->dir.get(), "pat") != 0) {
      return base::Fail(SysText("rename", d->file, errno));
    }
    return base::Ok();
  }();
  if (!written) {
    ::unlinkat(d->dir.get(), tmp.c_str(), 0);
    return written;
  }
  ::fsync(d->dir.get());  // the rename survives a crash only with its directory on disk
  return base::Ok();
}

std::string ReadPAT(const std::string& home, std::string_view cluster) {
  if (!ValidClusterName(cluster)) return "";
  auto d = OpenPatDir(home);
  if (!d) return "";
  config::Set entries = ReadEntries(*d);
  auto it = entries.find(PATKey(cluster));
  return it == entries.end() ? "" : it->second;
}

}  // namespace tarnvelle::api
