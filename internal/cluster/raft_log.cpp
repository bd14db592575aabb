#include "cluster/raft_log.h"

#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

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

std::string IndexKey(uint64_t i) {
  std::string k(8, '\0');
  for (int b = 0; b < 8; ++b) k[b] = static_cast<char>((i >> (8 * (7 - b))) & 0xff);
  return k;
}

uint64_t KeyIndex(const MDB_val& v) {
  uint64_t i = 0;
  const auto* p = static_cast<const unsigned char*>(v.mv_data);
  for (size_t b = 0; b < 8 && b < v.mv_size; ++b) i = (i << 8) | p[b];
  return i;
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string EncodeEntry(const RaftStoredEntry& e) {
  WireWriter w;
  w.U64(e.term);
  w.U16(e.type);
  w.Bytes(e.data);
  return w.Take();
}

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

base::Result<std::vector<RaftStoredServer>> DecodeServers(std::string_view data) {
  WireReader r(data);
  uint32_t n = r.U32();
  std::vector<RaftStoredServer> out;
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    RaftStoredServer s;
    s.id = r.U64();
    s.role = r.U8();
    s.address = std::string(r.Bytes());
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
  if (env_ && env_->env) {
    mdb_env_close(env_->env);
    env_->env = nullptr;
  }
  return base::Ok();
}

base::Result<std::unique_ptr<RaftLogStore>> RaftLogStore::Open(const std::string& dir) {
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
  rc = mdb_env_open(e.env, path.c_str(), MDB_NOSUBDIR, 0640);
  if (rc != 0) {
    mdb_env_close(e.env);
    e.env = nullptr;
    return base::Fail(LmdbError("open " + path, rc));
  }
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
  if (auto st = s->Load(); !st) return base::Fail(st.error());
  return s;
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
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn, env_->log, &cur) == 0) {
    MDB_val ck, cv;
    if (mdb_cursor_get(cur, &ck, &cv, MDB_FIRST) == 0) first_ = KeyIndex(ck);
    if (mdb_cursor_get(cur, &ck, &cv, MDB_LAST) == 0) last_ = KeyIndex(ck);
    mdb_cursor_close(cur);
  }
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

base::Result<std::vector<RaftStoredEntry>> RaftLogStore::Entries(uint64_t from) const {
  std::vector<RaftStoredEntry> out;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return base::Fail(LmdbError("read", rc));
  MDB_cursor* cur = nullptr;
  rc = mdb_cursor_open(txn, env_->log, &cur);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("read log", rc));
  }
  std::string key = IndexKey(from);
  MDB_val k = Val(key), v;
  base::Status st = base::Ok();
  uint64_t expect = 0;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    uint64_t idx = KeyIndex(k);
    if (expect != 0 && idx != expect) {
      st = base::Fail("raft.db: gap in the log");
      break;
    }
    expect = idx + 1;
    auto e = DecodeEntry(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    if (!e) {
      st = base::Fail(e.error());
      break;
    }
    out.push_back(std::move(*e));
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status RaftLogStore::Append(uint64_t first, const std::vector<RaftStoredEntry>& entries) {
  if (entries.empty()) return base::Ok();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) return base::Fail(LmdbError("write", rc));
  // Anything stored at or after `first` belongs to an overwritten suffix.
  if (last_ != 0 && first <= last_) {
    for (uint64_t i = std::max(first, first_); rc == 0 && i <= last_; ++i) {
      std::string key = IndexKey(i);
      MDB_val k = Val(key);
      rc = mdb_del(txn, env_->log, &k, nullptr);
      if (rc == MDB_NOTFOUND) rc = 0;
    }
  }
  for (size_t i = 0; rc == 0 && i < entries.size(); ++i) {
    std::string key = IndexKey(first + i);
    std::string val = EncodeEntry(entries[i]);
    MDB_val k = Val(key), v = Val(val);
    rc = mdb_put(txn, env_->log, &k, &v, 0);
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("append", rc));
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(LmdbError("commit", rc));
  if (first_ == 0 || first < first_) first_ = first;
  last_ = first + entries.size() - 1;
  return base::Ok();
}

base::Status RaftLogStore::TruncateFrom(uint64_t index) {
  if (last_ == 0 || index > last_) return base::Ok();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) return base::Fail(LmdbError("write", rc));
  for (uint64_t i = std::max(index, first_); rc == 0 && i <= last_; ++i) {
    std::string key = IndexKey(i);
    MDB_val k = Val(key);
    rc = mdb_del(txn, env_->log, &k, nullptr);
    if (rc == MDB_NOTFOUND) rc = 0;
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("truncate", rc));
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(LmdbError("commit", rc));
  if (index <= first_) {
    first_ = last_ = 0;
  } else {
    last_ = index - 1;
  }
  return base::Ok();
}

base::Status RaftLogStore::DeleteUpTo(uint64_t index) {
  if (last_ == 0 || index < first_) return base::Ok();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn);
  if (rc != 0) return base::Fail(LmdbError("write", rc));
  const uint64_t upto = std::min(index, last_);
  for (uint64_t i = first_; rc == 0 && i <= upto; ++i) {
    std::string key = IndexKey(i);
    MDB_val k = Val(key);
    rc = mdb_del(txn, env_->log, &k, nullptr);
    if (rc == MDB_NOTFOUND) rc = 0;
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return base::Fail(LmdbError("compact", rc));
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return base::Fail(LmdbError("commit", rc));
  if (upto >= last_) {
    first_ = last_ = 0;
  } else {
    first_ = upto + 1;
  }
  return base::Ok();
}

bool RaftLogStore::HasState() const { return term_ != 0 || last_ != 0 || snap_.has_value(); }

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
