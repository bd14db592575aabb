/*
 * Puts log bytes on file descriptors: standard output, or a file that is rotated by size. Both
 * writers send through WriteAll, which carries on after short and interrupted writes, and both
 * report a failure as text naming the operation and the path. RotatingWriter::Write holds the
 * mutex throughout while it opens the file if none is open, rotates when the record would pass the
 * limit, writes, and updates the tracked size.
 */
#include "logx/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"

namespace tarnvelle::logx {
namespace {

// "open /x: permission denied", the form of the system's other file errors.
base::Error SysError(std::string_view op, const std::string& path, int err) {
  const std::string text = base::ErrnoText(err);
  return base::Error(fmt::format("{} {}: {}", op, path, text));
}

// Creates `dir` and its missing parents with `mode`.
base::Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(SysError("mkdir", dir.string(), ENOTDIR));
  }
  // The root is its own parent, so the second test ends the recursion there; a bare relative name
  // has no parent and ends it too.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = MakeDirs(dir.parent_path(), mode); !st) return st;
  }
  // Another process may create the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(SysError("mkdir", dir.string(), errno));
  }
  return base::Ok();
}

// Writes all of `p`; the errno of a failed write, else 0. `written` counts what got out.
int WriteAll(int fd, std::string_view p, size_t* written) {
  *written = 0;
  while (*written < p.size()) {
    ssize_t n = ::write(fd, p.data() + *written, p.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *written += static_cast<size_t>(n);
  }
  return 0;
}

class StdoutWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    size_t written = 0;
    if (int err = WriteAll(STDOUT_FILENO, p, &written)) {
      return base::Fail(SysError("write", "/dev/stdout", err));
    }
    return written;
  }
};

constexpr int64_t kMiB = 1048576;

}  // namespace

std::shared_ptr<Writer> Stdout() {
  static const std::shared_ptr<Writer> out = std::make_shared<StdoutWriter>();
  return out;
}

base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_mb,
                                                                int keep) {
  // The constructor is private and open to this friend only, so make_shared could not call it.
  std::shared_ptr<RotatingWriter> w(new RotatingWriter());
  w->path_ = std::move(path);
  if (max_mb <= 0) max_mb = 5;
  // 8796093022208 MiB would be 2^63 bytes, one past the int64_t range; from there on the limit is
  // held at INT64_MAX.
  if (__builtin_mul_overflow(max_mb, kMiB, &w->max_)) w->max_ = INT64_MAX;
  w->keep_ = keep > 0 ? keep : 2;
  std::filesystem::path dir = std::filesystem::path(w->path_).parent_path();
  if (!dir.empty() && dir != ".") {
    if (auto st = MakeDirs(dir, 0750); !st) return base::Fail(st.error());
  }
  std::lock_guard lock(w->mu_);
  if (auto st = w->Open(); !st) return base::Fail(st.error());
  return w;
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RotatingWriter::Open() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return base::Fail(SysError("open", path_, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("stat", path_, err));
  }
  fd_ = fd;
  // Content from an earlier run counts towards the limit.
  size_ = st.st_size;
  return base::Ok();
}

base::Status RotatingWriter::Rotate() {
  int fd = fd_;
  // Cleared before anything can fail, so after a failed close or reopen the next Write finds no
  // open file and opens the path again.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(SysError("close", path_, errno));
  // Goes from the oldest archive to the newest so that no file is overwritten before it has moved.
  // With keep_ at 3, ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2" and the live file
  // becomes ".1".
  for (int i = keep_; i >= 1; --i) {
    std::string src = i > 1 ? fmt::format("{}.{}", path_, i - 1) : path_;
    std::string dst = fmt::format("{}.{}", path_, i);
    ::unlink(dst.c_str());
    ::rename(src.c_str(), dst.c_str());  // a missing archive is no failure
  }
  return Open();
}

base::Result<size_t> RotatingWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto st = Open(); !st) return base::Fail(st.error());
  }
  // Reaching the limit exactly does not rotate. The test is made once per record, so one larger
  // than the limit still goes whole into the fresh file.
  if (size_ + static_cast<int64_t>(p.size()) > max_) {
    if (auto st = Rotate(); !st) return base::Fail(st.error());
  }
  size_t written = 0;
  int err = WriteAll(fd_, p, &written);
  // Bytes that got out before an error are in the file, so they count as well.
  size_ += static_cast<int64_t>(written);
  if (err) return base::Fail(SysError("write", path_, err));
  return written;
}

base::Status RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(SysError("close", path_, errno));
  return base::Ok();
}

}  // namespace tarnvelle::logx
