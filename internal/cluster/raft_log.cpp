#include "cluster/raft_log.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cluster/raft_segments.h"
#include "cluster/raft_wire.h"
#include "pki/files.h"

namespace tarnvelle::cluster {

namespace fs = std::filesystem;

namespace {

// The map is virtual address space only; the file grows as the log does.
constexpr size_t kMapSize = size_t{8} << 30;

base::Error LmdbError(std::string_view what, int rc) {
  return base::Error(fmt::format("raft.db: {}: {}", what, mdb_strerror(rc)));
}

uint64_t KeyIndex(const MDB_val& v) {
  uint64_t i = 0;
  const auto* p = static_cast<const unsigned char*>(v.mv_data);
  for (size_t b = 0; b < 8 && b < v.mv_size; ++b) i = (i << 8) | p[b];
  return i;
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

base::Result<RaftStoredEntry> DecodeEntry(std::string_view s) {
  WireReader r(s);
  RaftStoredEntry e;
  e.term = r.U64();
  e.type = r.U16();
  e.data = std::string(r.Bytes());
  if (!r.Ok()) return base::Fail("raft.db: damaged log entry");
  return e;
}

std::string EncodeSnapMeta(const RaftSnapshotMeta& m) {
  WireWriter w;
  w.U64(m.index);
  w.U64(m.term);
  w.U64(m.conf_index);
  w.Bytes(EncodeServers(m.conf));
  w.Bytes(m.file);
  return w.Take();
}

base::Result<RaftSnapshotMeta> DecodeSnapMeta(std::string_view s) {
  WireReader r(s);
  RaftSnapshotMeta m;
  m.index = r.U64();
  m.term = r.U64();
  m.conf_index = r.U64();
  auto conf = r.Bytes();
  m.file = std::string(r.Bytes());
  if (!r.Ok()) return base::Fail("raft.db: damaged snapshot record");
  auto servers = DecodeServers(conf);
  if (!servers) return base::Fail(servers.error());
  m.conf = std::move(*servers);
  return m;
}

}  // namespace

std::string EncodeServers(const std::vector<RaftStoredServer>& servers) {
  WireWriter w;
  w.U32(static_cast<uint32_t>(servers.size()));
  for (const auto& s : servers) {
    w.U64(s.id);
    w.U8(static_cast<uint8_t>(s.role));
    w.Bytes(s.address);
  }
  return w.Take();
}

bool ValidServerAddress(std::string_view addr) {
  return std::none_of(addr.begin(), addr.end(),
                      [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
}

base::Result<std::vector<RaftStoredServer>> DecodeServers(std::string_view data) {
  WireReader r(data);
  uint32_t n = r.U32();
  std::vector<RaftStoredServer> out;
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    RaftStoredServer s;
    s.id = r.U64();
    s.role = r.U8();
    s.address = std::string(r.Bytes());
    if (r.Ok() && !ValidServerAddress(s.address)) {
      return base::Fail("raft: configuration with a control character in a server address");
    }
    out.push_back(std::move(s));
  }
  if (!r.Ok()) return base::Fail("raft: damaged configuration");
  return out;
}

struct RaftLogStore::Env {
  MDB_env* env = nullptr;
  MDB_dbi meta = 0;
  MDB_dbi log = 0;
};

RaftLogStore::~RaftLogStore() { (void)Close(); }

base::Status RaftLogStore::Close() {
  log_.reset();
  if (env_ && env_->env) {
    mdb_env_close(env_->env);
    env_->env = nullptr;
  }
  return base::Ok();
}

base::Status RaftLogStore::Remove(const std::string& dir) {
  for (const char* name :
       {"raft.db", "raft.db-lock", "raft.log", "snapshots", "raft-watchdog.attempt"}) {
    std::error_code ec;
    fs::remove_all(fs::path(dir) / name, ec);
    if (ec) return base::Failf("raft state {}: {}", (fs::path(dir) / name).string(), ec.message());
  }
  return base::Ok();
}

base::Result<std::unique_ptr<RaftLogStore>> RaftLogStore::Open(const std::string& dir,
                                                               const RaftLogOptions& opts) {
  std::unique_ptr<RaftLogStore> s(new RaftLogStore());
  s->env_ = std::make_unique<Env>();
  Env& e = *s->env_;
  int rc = mdb_env_create(&e.env);
  if (rc != 0) return base::Fail(LmdbError("create", rc));
  mdb_env_set_maxdbs(e.env, 4);
  mdb_env_set_mapsize(e.env, kMapSize);
  const std::string path = (fs::path(dir) / "raft.db").string();
  // Full syncs on every commit (a data flush, then the meta page written synchronously): an entry
  // must be on disk before a follower acknowledges it or the leader counts itself, and a term or
  // vote before it is acted on. MDB_NOMETASYNC would save the second flush but leaves the new
  // meta page in the page cache, so a power loss falls back to the previous meta page and undoes
  // the last commit: exactly the entries just acknowledged. MDB_NOSYNC loses more. Group commit
  // (many entries per transaction) is what spreads the two flushes.
  // Its entries and freed pages hold what the state store keeps private (keys, pins, token
  // hashes): the daemon's user alone reads it, as the state store; a file an older version made
  // readable by the group is closed to it.
  rc = mdb_env_open(e.env, path.c_str(), MDB_NOSUBDIR, 0600);
  if (rc != 0) {
    mdb_env_close(e.env);
    e.env = nullptr;
    return base::Fail(LmdbError("open " + path, rc));
  }
  for (const std::string& f : {path, path + "-lock"}) (void)::chmod(f.c_str(), 0600);
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, "meta", MDB_CREATE, &e.meta);
  if (rc == 0) rc = mdb_dbi_open(txn, "log", MDB_CREATE, &e.log);
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
  } else if (txn) {
    mdb_txn_abort(txn);
  }
  if (rc != 0) return base::Fail(LmdbError("open tables", rc));

  s->snap_dir_ = (fs::path(dir) / "snapshots").string();
  std::error_code ec;
  fs::create_directories(s->snap_dir_, ec);
  if (ec) return base::Failf("raft snapshots: {}", ec.message());
  fs::permissions(s->snap_dir_, fs::perms(0750), ec);
  if (auto st = s->Load(); !st) return base::Fail(st.error());
  auto log = SegmentLog::Open((fs::path(dir) / "raft.log").string(), opts);
  if (!log) return base::Fail(log.error());
  s->log_ = std::move(*log);
  if (auto st = s->MoveEntriesOutOfLmdb(); !st) return base::Fail(st.error());
  if (s->log_->Last() < s->log_start_) {
    // Only entries that were compacted away are left.
    if (auto st = s->log_->Clear(); !st) return base::Fail(st.error());
  }
  return s;
}

// Files written before the log had segments hold their entries in LMDB's "log" table. They are
// written to fresh segments and flushed before the table is emptied, so a crash in between
// leaves them in LMDB and the next open moves them again.
base::Status RaftLogStore::MoveEntriesOutOfLmdb() {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return base::Fail(LmdbError("read", rc));
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(txn, env_->log, &cur);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("read log", rc));
  }
  uint64_t first = 0;
  std::vector<RaftStoredEntry> entries;
  base::Status st = base::Ok();
  MDB_val k, v;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    const uint64_t idx = KeyIndex(k);
    if (first == 0) first = idx;
    if (idx != first + entries.size()) {
      st = base::Fail("raft.db: gap in the log");
      break;
    }
    auto e = DecodeEntry(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    if (!e) {
      st = base::Fail(e.error());
      break;
    }
    entries.push_back(std::move(*e));
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  if (!st || entries.empty()) return st;

  if (auto c = log_->Clear(); !c) return c;
  if (first < log_start_) {
    if (auto c = SetLogStart(first); !c) return c;
  }
  if (auto a = log_->Append(first, entries); !a) return a;
  rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) return base::Fail(LmdbError("write", rc));
  rc = mdb_drop(txn, env_->log, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("empty log table", rc));
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(LmdbError("commit", rc));
  return base::Ok();
}

base::Status RaftLogStore::Load() {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return base::Fail(LmdbError("read", rc));
  auto get_u64 = [&](const char* key, uint64_t* out) {
    MDB_val k = Val(key), v;
    if (mdb_get(txn, env_->meta, &k, &v) == 0) {
      WireReader r(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
      *out = r.U64();
    }
  };
  get_u64("term", &term_);
  get_u64("vote", &vote_);
  base::Status st = base::Ok();
  MDB_val k = Val("snapshot"), v;
  if (mdb_get(txn, env_->meta, &k, &v) == 0) {
    auto m = DecodeSnapMeta(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    if (m) {
      snap_ = std::move(*m);
    } else {
      st = base::Fail(m.error());
    }
  }
  get_u64("log_start", &log_start_);
  mdb_txn_abort(txn);
  return st;
}

base::Status RaftLogStore::PutMeta(const std::string& key, std::string_view value) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) return base::Fail(LmdbError("write", rc));
  MDB_val k = Val(key), v = Val(value);
  rc = mdb_put(txn, env_->meta, &k, &v, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("write " + key, rc));
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(LmdbError("commit", rc));
  return base::Ok();
}

base::Status RaftLogStore::SetTerm(uint64_t term) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) return base::Fail(LmdbError("write", rc));
  WireWriter t, z;
  t.U64(term);
  z.U64(0);
  std::string ts = t.Take(), zs = z.Take();
  MDB_val k1 = Val("term"), v1 = Val(ts), k2 = Val("vote"), v2 = Val(zs);
  rc = mdb_put(txn, env_->meta, &k1, &v1, 0);
  if (rc == 0) rc = mdb_put(txn, env_->meta, &k2, &v2, 0);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("write term", rc));
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(LmdbError("commit", rc));
  term_ = term;
  vote_ = 0;
  return base::Ok();
}

base::Status RaftLogStore::SetVote(uint64_t id) {
  WireWriter w;
  w.U64(id);
  if (auto st = PutMeta("vote", w.Take()); !st) return st;
  vote_ = id;
  return base::Ok();
}

base::Status RaftLogStore::SetLogStart(uint64_t index) {
  if (index == log_start_) return base::Ok();
  WireWriter w;
  w.U64(index);
  if (auto st = PutMeta("log_start", w.Take()); !st) return st;
  log_start_ = index;
  return base::Ok();
}

// A compacted segment may still hold entries below where the log starts. A closed store holds
// none.
uint64_t RaftLogStore::FirstIndex() const {
  return LastIndex() == 0 ? 0 : std::max(log_->First(), log_start_);
}

uint64_t RaftLogStore::LastIndex() const { return log_ ? log_->Last() : 0; }

base::Result<std::vector<RaftStoredEntry>> RaftLogStore::Entries(uint64_t from) const {
  const uint64_t last = LastIndex();
  if (last == 0 || from > last) return std::vector<RaftStoredEntry>{};
  return log_->Read(std::max(from, FirstIndex()));
}

base::Status RaftLogStore::Append(uint64_t first, const std::vector<RaftStoredEntry>& entries) {
  if (entries.empty()) return base::Ok();
  const uint64_t last = LastIndex();
  if (last != 0 && first > last + 1) {
    return base::Failf("raft.log: append at {} leaves a gap after {}", first, last);
  }
  // Anything stored at or after `first` belongs to an overwritten suffix.
  if (last == 0 || first <= FirstIndex()) {
    if (auto st = log_->Clear(); !st) return st;
  } else if (first <= last) {
    if (auto st = log_->TruncateFrom(first); !st) return st;
  }
  if (first < log_start_) {
    if (auto st = SetLogStart(first); !st) return st;
  }
  return log_->Append(first, entries);
}

base::Status RaftLogStore::TruncateFrom(uint64_t index) {
  const uint64_t last = LastIndex();
  if (last == 0 || index > last) return base::Ok();
  if (index <= FirstIndex()) return log_->Clear();
  return log_->TruncateFrom(index);
}

base::Status RaftLogStore::DeleteUpTo(uint64_t index) {
  const uint64_t last = LastIndex();
  if (last == 0 || index < FirstIndex()) return base::Ok();
  // Where the log starts is durable before any segment goes, so that the entries a crash leaves
  // in a segment that was not removed yet stay compacted away.
  if (auto st = SetLogStart(std::min(index, last) + 1); !st) return st;
  if (index >= last) return log_->Clear();
  return log_->DropThrough(index);
}

bool RaftLogStore::HasState() const { return term_ != 0 || LastIndex() != 0 || snap_.has_value(); }

base::Status RaftLogStore::PutSnapshot(RaftSnapshotMeta meta, std::string_view data) {
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  meta.file = fmt::format("{:020}-{:020}-{}.snap", meta.index, meta.term, stamp);
  // Flushed and renamed into place with its directory synced: the log below is compacted on
  // the strength of this file, so it must survive a crash once the record names it.
  if (auto st = pki::WriteFileAtomic((fs::path(snap_dir_) / meta.file).string(), data); !st) {
    return base::Fail(st.error().Wrap("raft snapshots"));
  }
  if (auto st = PutMeta("snapshot", EncodeSnapMeta(meta)); !st) return st;
  snap_ = meta;
  // Keep the newest files; names sort by index, then term.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(snap_dir_, ec)) {
    const std::string n = de.path().filename().string();
    if (n.size() > 5 && n.ends_with(".snap")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kKeepSnapshots < names.size(); ++i) {
    if (names[i] != meta.file) fs::remove(fs::path(snap_dir_) / names[i], ec);
  }
  return base::Ok();
}

base::Result<std::string> RaftLogStore::SnapshotData() const {
  if (!snap_) return base::Fail("raft snapshots: none stored", base::ErrorKind::kNotFound);
  const fs::path p = fs::path(snap_dir_) / snap_->file;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("raft snapshots: {}: {}", p.string(), std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Failf("raft snapshots: {}: {}", p.string(), std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarnvelle::cluster
