// Byte sinks for log records, and the rotating log file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::logx {

// Somewhere a logger hands its records, one whole record per call.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `p`; the number of bytes written, or the error.
  virtual base::Result<size_t> Write(std::string_view p) = 0;
};

// Standard output, written with write(2) so that a record reaches the descriptor in one call.
std::shared_ptr<Writer> Stdout();

// A log file that is moved aside when it would grow past its size limit: "x.log" becomes
// "x.log.1", the former "x.log.1" becomes "x.log.2", and so on up to `keep` archives.
// Write and Close are serialised by the writer's own mutex.
class RotatingWriter : public Writer {
 public:
  ~RotatingWriter() override;
  base::Result<size_t> Write(std::string_view p) override;
  base::Status Close();

  const std::string& path() const { return path_; }
  int64_t max_bytes() const { return max_; }
  int keep() const { return keep_; }

 private:
  friend base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path,
                                                                         int64_t max_mb, int keep);
  RotatingWriter() = default;
  base::Status Open();    // REQUIRES: mu_ held, no file open
  base::Status Rotate();  // REQUIRES: mu_ held, a file open

  std::mutex mu_;
  std::string path_;
  int64_t max_ = 0;
  int keep_ = 0;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
};

// Creates the directory of `path` (mode 0750) and opens `path` for appending (created 0640).
// `max_mb` of 0 or less means 5 MiB, `keep` of 0 or less means 2 archives.
base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path, int64_t max_mb,
                                                                int keep);

}  // namespace tarnvelle::logx
