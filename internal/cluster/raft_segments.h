// The Raft log's entries in append-only segment files of one directory.
//
// A segment is a file of fixed size, allocated and flushed before it takes its first record, named
// by a sequence number ("0000000000000001.seg"). An append is one write into that space and one
// fdatasync: the file's size and blocks never change while records go in, so the flush carries
// data only. The next segment is prepared by a small task of its own while the current one fills.
//
// A record: total length (u32, header included), CRC-32 of everything after the checksum (u32),
// index (u64), term (u64), type (u16), data. Zero bytes end a segment's records. Opening scans the
// segments in order and keeps records up to the first one that is short, fails its checksum or
// breaks the index sequence; the rest of that segment is zeroed and later segments are removed,
// so nothing written before can come back once new records go there.
//
// Used from one thread at a time, like the store that owns it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "cluster/raft_log.h"

namespace tarnvelle::cluster {

class SegmentLog {
 public:
  static constexpr size_t kHeaderBytes = 26;

  static base::Result<std::unique_ptr<SegmentLog>> Open(const std::string& dir,
                                                        const RaftLogOptions& opts);
  ~SegmentLog();

  // Indexes of the first and last record; 0 when there is none.
  uint64_t First() const;
  uint64_t Last() const;

  // Writes entries `first`, `first`+1, ... after the last record (or as the first ones) and
  // returns once they are on disk.
  base::Status Append(uint64_t first, const std::vector<RaftStoredEntry>& entries);
  // Removes the records from `index` on; First() < index <= Last().
  base::Status TruncateFrom(uint64_t index);
  // Removes every segment.
  base::Status Clear();
  // Removes whole segments that hold only records up to `index`; the last segment stays.
  base::Status DropThrough(uint64_t index);
  // The records from `from` (>= First()) on.
  base::Result<std::vector<RaftStoredEntry>> Read(uint64_t from) const;

 private:
  struct Segment {
    uint64_t seq = 0;
    int fd = -1;
    uint64_t size = 0;              // bytes allocated
    uint64_t end = 0;               // end of the records
    uint64_t written = 0;           // past every byte that may be non-zero
    uint64_t first = 0;             // index of the first record
    std::vector<uint64_t> offsets;  // where each record begins
    uint64_t Last() const { return offsets.empty() ? 0 : first + offsets.size() - 1; }
  };

  explicit SegmentLog(const RaftLogOptions& opts) : opts_(opts) {}
  base::Status Recover();
  std::string PathOf(uint64_t seq) const;
  base::Result<Segment> Create(uint64_t seq, uint64_t size) const;
  base::Status Fill(int fd, uint64_t from, uint64_t to) const;
  base::Status Grow(Segment& s, uint64_t size) const;
  base::Status ZeroTail(Segment& s, uint64_t from) const;
  base::Status Remove(Segment& s) const;
  base::Status SyncDir() const;
  base::Result<Segment> TakeNext(uint64_t need);
  void Prepare();

  RaftLogOptions opts_;
  std::string dir_;
  int dir_fd_ = -1;
  std::deque<Segment> segs_;  // oldest first; appends go to the last one
  std::string buf_;           // records being appended
  std::vector<uint64_t> at_;  // and where each begins in it

  // The segment prepared ahead.
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_seq_ = 1;
  std::optional<Segment> ready_;
  std::optional<base::Error> prepare_error_;
  bool stop_ = false;
  std::thread preparer_;
};

}  // namespace tarnvelle::cluster
