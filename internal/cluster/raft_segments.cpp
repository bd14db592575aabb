#include "cluster/raft_segments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "cluster/raft_wire.h"

namespace tarnvelle::cluster {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPage = 4096;
constexpr char kSuffix[] = ".seg";
constexpr char kTempSuffix[] = ".seg.tmp";
constexpr uint64_t kNoIndexAfter = UINT64_MAX;

base::Error SysError(std::string_view what, int err) {
  return base::Error(fmt::format("raft.log: {}: {}", what, std::strerror(err)));
}

uint32_t Get32(const char* p) { return static_cast<uint32_t>(GetLE(p, 4)); }

uint32_t Checksum(const char* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), n));
}

// One record at the start of `p` (`n` bytes available) that follows `expect` (0: any index).
struct Parsed {
  enum Kind { kRecord, kEnd, kBad } kind;
  uint64_t len = 0;
  uint64_t index = 0;
};

Parsed ParseHeader(const char* p, uint64_t n, uint64_t expect) {
  if (n < 4)
    return {n == 0 || std::all_of(p, p + n, [](char c) { return c == 0; }) ? Parsed::kEnd
                                                                           : Parsed::kBad};
  const uint32_t len = Get32(p);
  if (len == 0) return {Parsed::kEnd};
  if (len < SegmentLog::kHeaderBytes || len > n) return {Parsed::kBad};
  const uint64_t index = GetLE(p + 8, 8);
  // The last index a log can hold is one below the largest number: a record at the largest could
  // never be followed (the next index would wrap to 0, "any") and no read of it could end.
  if (index == 0 || index == kNoIndexAfter || (expect != 0 && index != expect)) {
    return {Parsed::kBad};
  }
  if (Checksum(p + 8, len - 8) != Get32(p + 4)) return {Parsed::kBad};
  return {Parsed::kRecord, len, index};
}

void AppendRecord(std::string& out, uint64_t index, const RaftStoredEntry& e) {
  const size_t at = out.size();
  const uint64_t len = SegmentLog::kHeaderBytes + e.data.size();
  PutLE(out, len, 4);
  PutLE(out, 0, 4);
  PutLE(out, index, 8);
  PutLE(out, e.term, 8);
  PutLE(out, e.type, 2);
  out.append(e.data);
  const uint32_t sum = Checksum(out.data() + at + 8, len - 8);
  for (int i = 0; i < 4; ++i) out[at + 4 + i] = static_cast<char>((sum >> (8 * i)) & 0xff);
}

base::Status WriteAll(int fd, const char* p, uint64_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("write", errno));
    }
    p += w;
    n -= static_cast<uint64_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return base::Ok();
}

base::Status ReadAll(int fd, char* p, uint64_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", errno));
    }
    if (r == 0) return base::Fail("raft.log: read: segment shorter than its records");
    p += r;
    n -= static_cast<uint64_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return base::Ok();
}

base::Status DataSync(int fd) {
  if (::fdatasync(fd) != 0) return base::Fail(SysError("flush", errno));
  return base::Ok();
}

// The sequence number of a segment's file name, or 0.
uint64_t SeqOf(const std::string& name, const char* suffix) {
  if (!name.ends_with(suffix)) return 0;
  const std::string digits = name.substr(0, name.size() - std::strlen(suffix));
  if (digits.size() != 16 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 0;
  return std::stoull(digits);
}

// How the segment at `path` begins: with no record (zeros), with a sound record that follows
// `expect`, or with anything else.
enum class Head { kEmpty, kFollows, kOther };

Head FirstRecord(const std::string& path, uint64_t expect) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Head::kOther;
  struct stat sb {};
  char head[SegmentLog::kHeaderBytes] = {};
  std::string rec;
  ssize_t n = ::fstat(fd, &sb) == 0 ? ::pread(fd, head, sizeof head, 0) : -1;
  if (n >= 4 && Get32(head) == 0) {
    ::close(fd);
    return Head::kEmpty;
  }
  if (n == static_cast<ssize_t>(sizeof head)) {
    const uint32_t len = Get32(head);
    if (len >= sizeof head && len <= static_cast<uint64_t>(sb.st_size)) {
      rec.resize(len);
      if (!ReadAll(fd, rec.data(), len, 0)) rec.clear();
    }
  }
  ::close(fd);
  if (n == 0) return Head::kEmpty;
  return !rec.empty() && ParseHeader(rec.data(), rec.size(), expect).kind == Parsed::kRecord
             ? Head::kFollows
             : Head::kOther;
}

uint64_t RoundUp(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

}  // namespace

base::Result<std::unique_ptr<SegmentLog>> SegmentLog::Open(const std::string& dir,
                                                           const RaftLogOptions& opts) {
  std::unique_ptr<SegmentLog> log(new SegmentLog(opts));
  log->opts_.segment_bytes = RoundUp(std::max<uint64_t>(opts.segment_bytes, kPage));
  log->dir_ = dir;
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return base::Fail(SysError("create " + dir, errno));
  }
  log->dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (log->dir_fd_ < 0) return base::Fail(SysError("open " + dir, errno));
  if (auto st = log->Recover(); !st) return base::Fail(st.error());
  log->preparer_ = std::thread([l = log.get()] { l->Prepare(); });
  return log;
}

SegmentLog::~SegmentLog() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (preparer_.joinable()) preparer_.join();
  for (auto& s : segs_) ::close(s.fd);
  if (ready_) ::close(ready_->fd);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::string SegmentLog::PathOf(uint64_t seq) const {
  return fmt::format("{}/{:016}{}", dir_, seq, kSuffix);
}

base::Status SegmentLog::Recover() {
  std::vector<uint64_t> seqs;
  uint64_t max_seq = 0;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(dir_, ec)) {
    const std::string name = de.path().filename().string();
    if (uint64_t t = SeqOf(name, kTempSuffix); t != 0) {
      // A segment whose preparation a crash cut short.
      std::error_code ignored;
      fs::remove(de.path(), ignored);
      max_seq = std::max(max_seq, t);
    } else if (uint64_t s = SeqOf(name, kSuffix); s != 0) {
      seqs.push_back(s);
      max_seq = std::max(max_seq, s);
    }
  }
  if (ec) return base::Fail(SysError("list " + dir_, ec.value()));
  next_seq_ = max_seq + 1;
  std::sort(seqs.begin(), seqs.end());

  uint64_t expect = 0;  // index the next record must carry; 0 before the first
  std::string data;
  for (size_t i = 0; i < seqs.size(); ++i) {
    Segment s;
    s.seq = seqs[i];
    s.fd = ::open(PathOf(s.seq).c_str(), O_RDWR | O_CLOEXEC);
    if (s.fd < 0) return base::Fail(SysError("open " + PathOf(s.seq), errno));
    struct stat sb {};
    if (::fstat(s.fd, &sb) != 0) {
      const int e = errno;
      ::close(s.fd);
      return base::Fail(SysError("stat " + PathOf(s.seq), e));
    }
    // The entries hold what the state store keeps private (keys, pins, token hashes); segments
    // an older version made readable by the group are closed to it.
    if ((sb.st_mode & 0077) != 0) (void)::fchmod(s.fd, 0600);
    s.size = static_cast<uint64_t>(sb.st_size);
    data.assign(s.size, '\0');
    if (auto st = ReadAll(s.fd, data.data(), s.size, 0); !st) {
      ::close(s.fd);
      return st;
    }
    bool bad = false;
    while (true) {
      const Parsed p = ParseHeader(data.data() + s.end, s.size - s.end, expect);
      if (p.kind != Parsed::kRecord) {
        bad = p.kind == Parsed::kBad;
        break;
      }
      if (s.offsets.empty()) s.first = p.index;
      s.offsets.push_back(s.end);
      s.end += p.len;
      expect = p.index + 1;
    }
    const auto nonzero = std::find_if(data.rbegin(), data.rend(), [](char c) { return c != 0; });
    s.written = std::max<uint64_t>(s.end, static_cast<uint64_t>(data.rend() - nonzero));

    // Past this segment's records the log goes on only in a later segment whose first record
    // continues the sequence (segments prepared or left without records lie between); anything
    // else is the torn end of an append.
    size_t next = i + 1;
    Head head = Head::kOther;
    while (!bad && next < seqs.size() &&
           (head = FirstRecord(PathOf(seqs[next]), expect)) == Head::kEmpty) {
      ++next;
    }
    if (!bad && next < seqs.size() && head == Head::kFollows) {
      if (s.offsets.empty()) {
        ::close(s.fd);
        fs::remove(PathOf(s.seq), ec);
      } else {
        segs_.push_back(std::move(s));
      }
      for (size_t e = i + 1; e < next; ++e) fs::remove(PathOf(seqs[e]), ec);
      i = next - 1;
      continue;
    }
    segs_.push_back(std::move(s));
    if (auto st = ZeroTail(segs_.back(), segs_.back().end); !st) return st;
    // Later segments hold nothing that may come back.
    bool removed = false;
    for (size_t later = seqs.size() - 1; later > i; --later) {
      if (::unlink(PathOf(seqs[later]).c_str()) != 0 && errno != ENOENT) {
        return base::Fail(SysError("remove " + PathOf(seqs[later]), errno));
      }
      removed = true;
    }
    if (removed) return SyncDir();
    return base::Ok();
  }
  return base::Ok();
}

uint64_t SegmentLog::First() const {
  for (const auto& s : segs_) {
    if (!s.offsets.empty()) return s.first;
  }
  return 0;
}

uint64_t SegmentLog::Last() const {
  for (auto it = segs_.rbegin(); it != segs_.rend(); ++it) {
    if (!it->offsets.empty()) return it->Last();
  }
  return 0;
}

base::Status SegmentLog::SyncDir() const {
  if (::fsync(dir_fd_) != 0) return base::Fail(SysError("flush " + dir_, errno));
  return base::Ok();
}

// Writes zeros over [from, to) of `fd`.
base::Status SegmentLog::Fill(int fd, uint64_t from, uint64_t to) const {
  static const std::string zeros(1 << 20, '\0');
  while (from < to) {
    const uint64_t n = std::min<uint64_t>(to - from, zeros.size());
    if (auto st = WriteAll(fd, zeros.data(), n, from); !st) return st;
    from += n;
  }
  return base::Ok();
}

base::Result<SegmentLog::Segment> SegmentLog::Create(uint64_t seq, uint64_t size) const {
  const std::string path = PathOf(seq);
  const std::string tmp = fmt::format("{}/{:016}{}", dir_, seq, kTempSuffix);
  Segment s;
  s.seq = seq;
  s.size = size;
  s.fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (s.fd < 0) return base::Fail(SysError("create " + tmp, errno));
  auto fail = [&](base::Error e) -> base::Result<Segment> {
    ::close(s.fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (auto st = Grow(s, size); !st) return fail(st.error());
  if (::fsync(s.fd) != 0) return fail(SysError("flush " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename " + tmp, errno));
  if (auto st = SyncDir(); !st) return base::Fail(st.error());
  return s;
}

// Allocates the segment's space up to `size`: written zeros, so that appends overwrite blocks the
// file already has, or reserved space the file system reads as zeros.
base::Status SegmentLog::Grow(Segment& s, uint64_t size) const {
  const uint64_t from = s.size == size ? 0 : s.size;
  if (!opts_.zero_fill &&
      ::fallocate(s.fd, 0, static_cast<off_t>(from), static_cast<off_t>(size - from)) == 0) {
    s.size = size;
    return base::Ok();
  }
  if (auto st = Fill(s.fd, from, size); !st) return st;
  s.size = size;
  return base::Ok();
}

// Zeros the segment from `from` to past its last written byte and flushes it.
base::Status SegmentLog::ZeroTail(Segment& s, uint64_t from) const {
  if (s.written > from) {
    if (auto st = Fill(s.fd, from, s.written); !st) return st;
    if (auto st = DataSync(s.fd); !st) return st;
  }
  s.written = from;
  s.end = from;
  return base::Ok();
}

base::Status SegmentLog::Remove(Segment& s) const {
  ::close(s.fd);
  s.fd = -1;
  if (::unlink(PathOf(s.seq).c_str()) != 0 && errno != ENOENT) {
    return base::Fail(SysError("remove " + PathOf(s.seq), errno));
  }
  return base::Ok();
}

void SegmentLog::Prepare() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stop_ || (!ready_ && !prepare_error_); });
    if (stop_) return;
    const uint64_t seq = next_seq_++;
    lk.unlock();
    auto s = Create(seq, opts_.segment_bytes);
    lk.lock();
    if (s) {
      ready_ = std::move(*s);
    } else {
      prepare_error_ = s.error();
    }
    cv_.notify_all();
  }
}

// The prepared segment, grown to hold `need` bytes when it is too small for them.
base::Result<SegmentLog::Segment> SegmentLog::TakeNext(uint64_t need) {
  Segment s;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_ || prepare_error_; });
    if (!ready_) {
      base::Error e = *prepare_error_;
      prepare_error_.reset();
      cv_.notify_all();
      return base::Fail(e.Wrap("raft.log: prepare segment"));
    }
    s = std::move(*ready_);
    ready_.reset();
  }
  cv_.notify_all();
  if (need > s.size) {
    // A batch larger than a segment gets a segment of its own size.
    base::Status st = Grow(s, RoundUp(need));
    if (st && ::fsync(s.fd) != 0) st = base::Fail(SysError("flush", errno));
    if (!st) {
      (void)Remove(s);
      return base::Fail(st.error());
    }
  }
  return s;
}

base::Status SegmentLog::Append(uint64_t first, const std::vector<RaftStoredEntry>& entries) {
  if (entries.empty()) return base::Ok();
  if (const uint64_t last = Last(); last != 0 && first != last + 1) {
    return base::Failf("raft.log: append at {} does not follow {}", first, last);
  }
  if (entries.size() > kNoIndexAfter - first) {
    return base::Failf("raft.log: append of {} entries at {} runs past the last index",
                       entries.size(), first);
  }
  buf_.clear();
  at_.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    at_.push_back(buf_.size());
    AppendRecord(buf_, first + i, entries[i]);
  }
  if (segs_.empty() || segs_.back().end + buf_.size() > segs_.back().size) {
    // Records a failed append left past the end would be read as the log's continuation at the
    // next opening, ahead of the records that now go to the next segment.
    if (!segs_.empty() && segs_.back().written > segs_.back().end) {
      if (auto st = ZeroTail(segs_.back(), segs_.back().end); !st) return st;
    }
    auto next = TakeNext(buf_.size());
    if (!next) return base::Fail(next.error());
    if (!segs_.empty() && segs_.back().offsets.empty()) {
      // Left empty behind the new one; opening would pass over it anyway.
      (void)Remove(segs_.back());
      segs_.pop_back();
    }
    segs_.push_back(std::move(*next));
  }
  Segment& s = segs_.back();
  const uint64_t records = buf_.size();
  // Bytes of an append that failed before may lie past the end: zero them in the same write.
  if (s.written > s.end + records) buf_.resize(s.written - s.end, '\0');
  s.written = std::max(s.written, s.end + buf_.size());
  if (auto st = WriteAll(s.fd, buf_.data(), buf_.size(), s.end); !st) return st;
  if (auto st = DataSync(s.fd); !st) return st;
  if (s.offsets.empty()) s.first = first;
  for (uint64_t a : at_) s.offsets.push_back(s.end + a);
  s.end += records;
  return base::Ok();
}

base::Status SegmentLog::TruncateFrom(uint64_t index) {
  // The segment holding `index`: records from there to what was written become zeros on disk
  // before anything new goes there, and later segments are gone for good.
  size_t k = segs_.size();
  while (k > 0 && (segs_[k - 1].offsets.empty() || segs_[k - 1].first > index)) --k;
  if (k == 0) return base::Fail("raft.log: truncate before the first record");
  Segment& s = segs_[k - 1];
  if (index > s.Last()) return base::Ok();
  const uint64_t off = s.offsets[index - s.first];
  if (auto st = ZeroTail(s, off); !st) return st;
  s.offsets.resize(index - s.first);
  bool removed = false;
  while (segs_.size() > k) {
    if (auto st = Remove(segs_.back()); !st) return st;
    segs_.pop_back();
    removed = true;
  }
  if (removed) return SyncDir();
  return base::Ok();
}

base::Status SegmentLog::Clear() {
  if (segs_.empty()) return base::Ok();
  // Newest first: a crash part way leaves a shorter log, never one with a hole.
  while (!segs_.empty()) {
    if (auto st = Remove(segs_.back()); !st) return st;
    segs_.pop_back();
  }
  return SyncDir();
}

base::Status SegmentLog::DropThrough(uint64_t index) {
  // Oldest first, each removal durable before the next: a crash part way leaves a log that
  // starts later, never one with a hole.
  while (segs_.size() > 1 && segs_.front().Last() <= index) {
    if (auto st = Remove(segs_.front()); !st) return st;
    segs_.pop_front();
    if (auto st = SyncDir(); !st) return st;
  }
  return base::Ok();
}

base::Result<std::vector<RaftStoredEntry>> SegmentLog::Read(uint64_t from) const {
  std::vector<RaftStoredEntry> out;
  std::string data;
  for (const Segment& s : segs_) {
    if (s.offsets.empty() || s.Last() < from) continue;
    const uint64_t k = from > s.first ? from - s.first : 0;
    const uint64_t off = s.offsets[k];
    data.resize(s.end - off);
    if (auto st = ReadAll(s.fd, data.data(), data.size(), off); !st) return base::Fail(st.error());
    uint64_t pos = 0;
    for (uint64_t i = s.first + k; i <= s.Last(); ++i) {
      const Parsed p = ParseHeader(data.data() + pos, data.size() - pos, i);
      if (p.kind != Parsed::kRecord) return base::Failf("raft.log: damaged record {}", i);
      const char* r = data.data() + pos;
      out.push_back({GetLE(r + 16, 8), static_cast<uint16_t>(GetLE(r + 24, 2)),
                     std::string(r + kHeaderBytes, p.len - kHeaderBytes)});
      pos += p.len;
    }
  }
  return out;
}

}  // namespace tarnvelle::cluster
