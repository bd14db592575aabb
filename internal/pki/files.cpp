/*
 * Replaces and reads small files whole, reporting failures with the operation, the path and the
 * system's error text. A write goes through a randomly named sibling file that is synced, closed
 * and renamed over the target, after which the directory is synced too.
 */
#include "pki/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/text.h"

namespace tarnvelle::pki {
namespace {

namespace fs = std::filesystem;

// The error text of errno, as the system names it ("open x: no such file or directory").
std::string SysError(std::string_view op, const std::string& path, int err) {
  const std::string msg = base::ErrnoText(err);
  return fmt::format("{} {}: {}", op, path, msg);
}

base::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", path, errno));
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest; empty data
    // succeeds without a call.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

void SyncParentDir(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare name such as "pin" has no parent part; its directory is the current one.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data) {
  std::random_device rd;
  const std::string tmp = fmt::format("{}.tmp-{:08x}", path, rd());
  // O_EXCL makes a name clash fail instead of sharing another writer's file, and the mode applies
  // from creation, so the content is not briefly readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(SysError("open", tmp, errno));
  auto written = WriteAll(fd, tmp, data);
  // Each step runs only while the earlier ones succeeded, so the first error is the one returned;
  // close runs regardless to release the descriptor.
  if (written && ::fsync(fd) != 0) written = base::Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = base::Fail(SysError("close", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0)
    written = base::Fail(SysError("rename", path, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  SyncParentDir(path);
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the message could change errno before the ENOENT test.
    int err = errno;
    return base::Fail(base::Error(SysError("open", path, err), err == ENOENT
                                                                   ? base::ErrorKind::kNotFound
                                                                   : base::ErrorKind::kOther));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is kept before it.
      int err = errno;
      ::close(fd);
      return base::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarnvelle::pki
