// The Raft member's durable state: term, vote, snapshot metadata and where the log starts in the
// LMDB file "raft.db"; the log entries in segment files of the directory "raft.log"; snapshot data
// as files in "snapshots".
//
// Used from one thread at a time: the node's loop, or its log writer while the loop leaves the
// store alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnvelle::cluster {

struct RaftStoredServer {
  uint64_t id = 0;
  std::string address;
  int role = 0;
};

struct RaftStoredEntry {
  uint64_t term = 0;
  uint16_t type = 0;
  std::string data;
};

struct RaftSnapshotMeta {
  uint64_t index = 0;
  uint64_t term = 0;
  uint64_t conf_index = 0;
  std::vector<RaftStoredServer> conf;
  std::string file;  // name in the snapshot directory
};

// Whether `addr` may be a server's address: the library takes it as a C string, so a NUL would
// cut it, and control bytes would reach every member's configuration and logs.
bool ValidServerAddress(std::string_view addr);

// Compact binary forms shared by the store and the wire. Decoding refuses an address that is not
// a valid server address.
std::string EncodeServers(const std::vector<RaftStoredServer>& servers);
base::Result<std::vector<RaftStoredServer>> DecodeServers(std::string_view data);

// How the log's segment files are made.
struct RaftLogOptions {
  uint64_t segment_bytes = uint64_t{8} << 20;
  // Segments are written full of zeros before use; false reserves their space with fallocate.
  bool zero_fill = true;
};

class SegmentLog;

class RaftLogStore {
 public:
  // Snapshots kept on disk.
  static constexpr int kKeepSnapshots = 2;

  // Opens "raft.db" in `dir` (synchronous writes) and the directories "raft.log" and "snapshots"
  // beside it. Entries an older "raft.db" holds move to "raft.log".
  static base::Result<std::unique_ptr<RaftLogStore>> Open(const std::string& dir,
                                                          const RaftLogOptions& opts = {});
  ~RaftLogStore();

  // Deletes everything a store keeps in `dir` ("raft.db" with its lock file, "raft.log",
  // "snapshots") and the watchdog's counter file: a member that starts there again starts
  // without a log, a term or a configuration. Missing pieces are no error.
  static base::Status Remove(const std::string& dir);

  base::Status Close();

  uint64_t Term() const { return term_; }
  uint64_t Vote() const { return vote_; }
  base::Status SetTerm(uint64_t term);  // also clears the vote
  base::Status SetVote(uint64_t id);

  // Index of the first and last stored entry; 0 when the log is empty.
  uint64_t FirstIndex() const;
  uint64_t LastIndex() const;
  base::Result<std::vector<RaftStoredEntry>> Entries(uint64_t from) const;
  // Writes entries from `first` on, replacing any stored at or after it.
  base::Status Append(uint64_t first, const std::vector<RaftStoredEntry>& entries);
  // Removes the entries from `index` on.
  base::Status TruncateFrom(uint64_t index);
  // Removes the entries up to and including `index`.
  base::Status DeleteUpTo(uint64_t index);

  // True when the member holds any Raft state.
  bool HasState() const;

  // Stores a snapshot's data and metadata; keeps the newest files only.
  base::Status PutSnapshot(RaftSnapshotMeta meta, std::string_view data);
  const std::optional<RaftSnapshotMeta>& SnapshotMeta() const { return snap_; }
  base::Result<std::string> SnapshotData() const;
  const std::string& SnapshotDir() const { return snap_dir_; }

 private:
  RaftLogStore() = default;
  base::Status Load();
  base::Status MoveEntriesOutOfLmdb();
  base::Status PutMeta(const std::string& key, std::string_view value);
  base::Status SetLogStart(uint64_t index);

  struct Env;
  std::unique_ptr<Env> env_;
  std::unique_ptr<SegmentLog> log_;
  uint64_t log_start_ = 0;  // entries below it were compacted away
  std::string snap_dir_;
  uint64_t term_ = 0;
  uint64_t vote_ = 0;
  std::optional<RaftSnapshotMeta> snap_;
};

}  // namespace tarnvelle::cluster
