#include "cluster/raft_log.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "cluster/raft_disk_test.h"
#include "cluster/raft_segments.h"
#include "cluster/raft_wire.h"
#include "config/testing.h"

namespace tarnvelle::cluster {
namespace {

namespace fs = std::filesystem;

// Small segments, so that a few dozen entries cross several of them.
constexpr uint64_t kSegment = 4096;

RaftStoredEntry Entry(uint64_t index, uint64_t term, size_t size = 300) {
  std::string data(size, static_cast<char>('a' + index % 26));
  data.replace(0, std::to_string(index).size(), std::to_string(index));
  return {term, static_cast<uint16_t>(index % 3), data};
}

std::vector<RaftStoredEntry> Entries(uint64_t from, uint64_t to, uint64_t term, size_t size = 300) {
  std::vector<RaftStoredEntry> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(Entry(i, term, size));
  return out;
}

// What the store must hold: its bounds and entries.
struct Model {
  uint64_t first = 0;
  std::vector<RaftStoredEntry> entries;
  uint64_t Last() const { return entries.empty() ? 0 : first + entries.size() - 1; }
};

void ExpectHolds(const RaftLogStore& s, const Model& m, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(s.FirstIndex(), m.entries.empty() ? 0 : m.first);
  EXPECT_EQ(s.LastIndex(), m.Last());
  if (m.entries.empty()) return;
  for (uint64_t from : {m.first, m.first + m.entries.size() / 2, m.Last()}) {
    auto got = s.Entries(from);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), m.Last() - from + 1) << "from " << from;
    for (size_t i = 0; i < got->size(); ++i) {
      const auto& want = m.entries[from - m.first + i];
      EXPECT_EQ((*got)[i].term, want.term) << "index " << from + i;
      EXPECT_EQ((*got)[i].type, want.type) << "index " << from + i;
      EXPECT_EQ((*got)[i].data, want.data) << "index " << from + i;
    }
  }
}

std::vector<fs::path> Segments(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir / "raft.log")) {
    if (e.path().extension() == ".seg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Offsets of the records at the start of a segment's bytes, found by their length fields.
std::vector<size_t> RecordOffsets(const std::string& seg) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 4 <= seg.size();) {
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(seg[at + i]);
    if (len == 0) break;
    out.push_back(at);
    at += len;
  }
  return out;
}

struct Step {
  const char* what;
  enum { kAppend, kTruncate, kDeleteUpTo } op;
  uint64_t index;
  uint64_t last = 0;  // appends: entries index..last
  uint64_t term = 1;
  size_t size = 300;
};

void Apply(RaftLogStore& s, Model& m, const Step& st) {
  switch (st.op) {
    case Step::kAppend: {
      auto es = Entries(st.index, st.last, st.term, st.size);
      ASSERT_TRUE(s.Append(st.index, es)) << st.what;
      if (m.entries.empty() || st.index <= m.first) {
        m = {st.index, {}};
      } else {
        m.entries.resize(st.index - m.first);
      }
      m.entries.insert(m.entries.end(), es.begin(), es.end());
      break;
    }
    case Step::kTruncate:
      ASSERT_TRUE(s.TruncateFrom(st.index)) << st.what;
      if (st.index <= m.first) {
        m = {};
      } else if (st.index <= m.Last()) {
        m.entries.resize(st.index - m.first);
      }
      break;
    case Step::kDeleteUpTo:
      ASSERT_TRUE(s.DeleteUpTo(st.index)) << st.what;
      if (st.index >= m.Last()) {
        m = {};
      } else if (st.index >= m.first) {
        m.entries.erase(m.entries.begin(), m.entries.begin() + (st.index - m.first + 1));
        m.first = st.index + 1;
      }
      break;
  }
}

// Every step is checked on the open store and again after reopening it, with segments written
// full of zeros and with reserved space.
TEST(RaftLogStoreTest, ReopenAfterAppendTruncateAndCompactAcrossSegments) {
  const Step steps[] = {
      {"fill three segments", Step::kAppend, 1, 40},
      {"one more", Step::kAppend, 41, 41},
      {"truncate inside the second segment", Step::kTruncate, 20},
      // Same size, same place as the old record 20; a newer term.
      {"same-sized record where the old one began", Step::kAppend, 20, 20, 2},
      {"overwrite a suffix across a boundary", Step::kAppend, 9, 30, 3},
      {"truncate at a segment's first record", Step::kTruncate, 13},
      {"append again", Step::kAppend, 13, 33, 3},
      {"compact whole segments", Step::kDeleteUpTo, 15},
      {"compact inside a segment", Step::kDeleteUpTo, 17},
      {"a batch larger than a segment", Step::kAppend, 34, 36, 3, 3 * kSegment},
      {"after the large batch", Step::kAppend, 37, 50, 4},
      {"overwrite from the first kept entry", Step::kAppend, 18, 25, 5},
      {"truncate everything", Step::kTruncate, 1},
      {"a new log further on, as after a snapshot", Step::kAppend, 100, 130, 6},
      {"a new log further back", Step::kAppend, 60, 70, 7},
      {"compact all", Step::kDeleteUpTo, 80},
      {"a log below the compacted point", Step::kAppend, 50, 55, 8},
      {"append after that", Step::kAppend, 56, 90, 8},
  };
  for (bool zero_fill : {true, false}) {
    SCOPED_TRACE(zero_fill ? "zero-filled" : "reserved");
    const RaftLogOptions opts{kSegment, zero_fill};
    const config::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    auto s = RaftLogStore::Open(dir.string(), opts);
    ASSERT_TRUE(s) << s.error().text();
    Model m;
    for (const Step& st : steps) {
      Apply(**s, m, st);
      ExpectHolds(**s, m, std::string(st.what) + ", open");
      s->reset();
      s = RaftLogStore::Open(dir.string(), opts);
      ASSERT_TRUE(s) << s.error().text();
      ExpectHolds(**s, m, std::string(st.what) + ", reopened");
    }
    for (const auto& p : Segments(dir)) {
      struct stat sb {};
      ASSERT_EQ(::stat(p.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0077, 0) << p;
    }
    s->reset();
  }
}

// The log holds what the state store keeps private: its files are the daemon's user's alone,
// also those an older version left readable by the group.
TEST(RaftLogStoreTest, FilesAreReadableByTheDaemonsUserAlone) {
  const RaftLogOptions opts{kSegment, false};
  const config::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const struct NoUmask {
    ::mode_t was = ::umask(0);
    ~NoUmask() { ::umask(was); }
  } no_umask;
  auto s = RaftLogStore::Open(dir.string(), opts);
  ASSERT_TRUE(s) << s.error().text();
  Model m;
  Apply(**s, m, {"fill two segments", Step::kAppend, 1, 20});
  s->reset();
  const auto files = [&] {
    std::vector<fs::path> out = Segments(dir);
    out.push_back(dir / "raft.db");
    out.push_back(dir / "raft.db-lock");
    return out;
  };
  const auto mode = [](const fs::path& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 0777 : 0;
  };
  for (const auto& p : files()) EXPECT_EQ(mode(p), 0600u) << p;
  EXPECT_EQ(mode(dir / "snapshots"), 0750u);

  for (const auto& p : files()) ASSERT_EQ(::chmod(p.c_str(), 0640), 0) << p;
  ASSERT_EQ(::chmod((dir / "snapshots").c_str(), 0777), 0);
  s = RaftLogStore::Open(dir.string(), opts);
  ASSERT_TRUE(s) << s.error().text();
  ExpectHolds(**s, m, "reopened");
  for (const auto& p : files()) EXPECT_EQ(mode(p), 0600u) << p;
  EXPECT_EQ(mode(dir / "snapshots"), 0750u);
}

TEST(RaftLogStoreTest, AppendThatLeavesAGapIsRefused) {
  const config::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  auto s = RaftLogStore::Open(dir.string(), {kSegment});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Append(1, Entries(1, 5, 1)));
  auto st = (*s)->Append(7, Entries(7, 7, 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("raft.log: ")) << st.error().text();
  ExpectHolds(**s, {1, Entries(1, 5, 1)}, "after the refused append");
  s->reset();
}

// Damage made by hand in the files of a log of entries 1..30 (term 1) over several segments.
// Opening keeps the entries before the damage; appends after it, and another reopening, give
// exactly the kept entries and the new ones: nothing past the damage comes back.
TEST(RaftLogStoreTest, RecoveryStopsAtTheFirstUnsoundRecord) {
  struct Case {
    const char* what;
    // Changes the segments' bytes (empty: the file is gone) or their file names; returns the
    // last index that must survive.
    std::function<uint64_t(std::vector<std::string>& segs, std::vector<fs::path>& paths)> damage;
  };
  const Case cases[] = {
      {"nothing damaged", [](auto&, auto&) -> uint64_t { return 30; }},
      {"torn last record",
       [](auto& segs, auto&) -> uint64_t {
         auto& last = segs.back();
         const size_t at = RecordOffsets(last).back();
         std::fill(last.begin() + at + 100, last.end(), '\0');
         return 29;
       }},
      {"last record's length runs past the file",
       [](auto& segs, auto&) -> uint64_t {
         auto& last = segs.back();
         const size_t at = RecordOffsets(last).back();
         last[at + 2] = 0x7f;
         return 29;
       }},
      {"bad checksum in the middle",
       [](auto& segs, auto&) -> uint64_t {
         auto& s = segs[1];
         const auto offs = RecordOffsets(s);
         s[offs[2] + 40] ^= 1;
         return RecordOffsets(segs[0]).size() + 2;
       }},
      {"zeroed tail",
       [](auto& segs, auto&) -> uint64_t {
         auto& s = segs[1];
         const auto offs = RecordOffsets(s);
         std::fill(s.begin() + offs[3], s.end(), '\0');
         return RecordOffsets(segs[0]).size() + 3;
       }},
      {"a stray valid old record after a truncation point",
       [](auto& segs, auto&) -> uint64_t {
         // Record 5 zeroed on; the record that was 7 sits where 5 began.
         auto& s = segs[0];
         const auto offs = RecordOffsets(s);
         const std::string seven = s.substr(offs[6], offs[7] - offs[6]);
         std::fill(s.begin() + offs[4], s.end(), '\0');
         s.replace(offs[4], seven.size(), seven);
         return 4;
       }},
      {"a missing next segment",
       [](auto& segs, auto&) -> uint64_t {
         segs[1].clear();  // removed below
         return RecordOffsets(segs[0]).size();
       }},
      {"empty segments before the next one",
       [](auto& segs, auto& paths) -> uint64_t {
         // Prepared or left empty; the log goes on in the segment after them.
         for (size_t i = 1; i < paths.size(); ++i) {
           paths[i].replace_filename(fmt::format("{:016}.seg", 20 + i));
         }
         paths.insert(paths.begin() + 1, paths[0].parent_path() / fmt::format("{:016}.seg", 19));
         segs.insert(segs.begin() + 1, std::string(kSegment, '\0'));
         return 30;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const config::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    const auto all = Entries(1, 30, 1);
    {
      auto s = RaftLogStore::Open(dir.string(), {kSegment});
      ASSERT_TRUE(s);
      for (uint64_t i = 1; i <= 30; i += 5) {
        ASSERT_TRUE((*s)->Append(i, {all.begin() + (i - 1), all.begin() + (i + 4)}));
      }
    }
    // The segments with records; one prepared ahead stays as it is.
    std::vector<fs::path> paths;
    for (const auto& p : Segments(dir)) {
      if (!RecordOffsets(ReadFile(p)).empty()) paths.push_back(p);
    }
    ASSERT_GE(paths.size(), 3u);
    std::vector<std::string> segs;
    for (const auto& p : paths) segs.push_back(ReadFile(p));
    for (const auto& p : paths) fs::remove(p);
    const uint64_t kept = c.damage(segs, paths);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!segs[i].empty()) WriteFile(paths[i], segs[i]);
    }
    Model m{1, {all.begin(), all.begin() + kept}};
    auto s = RaftLogStore::Open(dir.string(), {kSegment});
    ASSERT_TRUE(s) << s.error().text();
    ExpectHolds(**s, m, "reopened");
    // One new record where the first lost one began: what followed it must not come back.
    const RaftStoredEntry next = Entry(kept + 1, 2);
    ASSERT_TRUE((*s)->Append(kept + 1, {next}));
    m.entries.push_back(next);
    s->reset();
    s = RaftLogStore::Open(dir.string(), {kSegment});
    ASSERT_TRUE(s) << s.error().text();
    ExpectHolds(**s, m, "after one append");
    // New entries of the old sizes in the old batches land where the old ones were.
    for (uint64_t i = kept + 2; i <= 35;) {
      const uint64_t to = std::min<uint64_t>(35, (i - 1) / 5 * 5 + 5);
      const auto more = Entries(i, to, 2);
      ASSERT_TRUE((*s)->Append(i, more));
      m.entries.insert(m.entries.end(), more.begin(), more.end());
      i = to + 1;
    }
    s->reset();
    s = RaftLogStore::Open(dir.string(), {kSegment});
    ASSERT_TRUE(s) << s.error().text();
    ExpectHolds(**s, m, "after appending again");
    s->reset();
  }
}

// An append whose write failed part way leaves sound records past the segment's end. When the
// retry does not fit there and goes to the next segment, those records must not come back at
// the next opening in place of the retried ones.
TEST(RaftLogStoreTest, RecordsOfAFailedWriteDoNotReplaceTheRetryInTheNextSegment) {
  const config::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  auto s = RaftLogStore::Open(dir.string(), {kSegment});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Append(1, Entries(1, 3, 1)));
  // The next segment is prepared ahead; its writes are done once it has its name.
  while (Segments(dir).size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(RecordOffsets(ReadFile(Segments(dir)[0])).size(), 3u);
  constexpr uint64_t kRecord = SegmentLog::kHeaderBytes + 300;
  constexpr uint64_t end = 3 * kRecord;
  {
    // Records 4 and 5 reach the disk, 6 does not.
    const testing::FileSizeLimit limit(end + 2 * kRecord);
    ASSERT_TRUE(limit.ok());
    ASSERT_FALSE((*s)->Append(4, Entries(4, 6, 1)));
  }
  ASSERT_EQ(RecordOffsets(ReadFile(Segments(dir)[0])).size(), 5u);
  EXPECT_EQ((*s)->LastIndex(), 3u);
  // The retry, in a newer term, is too large for what is left of the first segment.
  Model m{1, Entries(1, 3, 1)};
  const auto retry = Entries(4, 4, 2, kSegment - end);
  ASSERT_TRUE((*s)->Append(4, retry));
  m.entries.push_back(retry[0]);
  ExpectHolds(**s, m, "open");
  s->reset();
  s = RaftLogStore::Open(dir.string(), {kSegment});
  ASSERT_TRUE(s) << s.error().text();
  ExpectHolds(**s, m, "reopened");
  s->reset();
}

// One record of a segment file as the log writes it: length, CRC-32 of what follows the
// checksum, index, term, type, data.
std::string SegmentRecord(uint64_t index, uint64_t term, const std::string& data) {
  std::string r;
  PutLE(r, SegmentLog::kHeaderBytes + data.size(), 4);
  PutLE(r, 0, 4);
  PutLE(r, index, 8);
  PutLE(r, term, 8);
  PutLE(r, 1, 2);
  r += data;
  const auto sum = crc32_z(0, reinterpret_cast<const Bytef*>(r.data() + 8), r.size() - 8);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>((sum >> (8 * i)) & 0xff);
  return r;
}

// A record at the largest index could never be followed: the next index wraps to 0, which the
// recovery takes for "any", and no read of the log can end. Recovery stops before it, and no
// append may reach it.
TEST(RaftLogStoreTest, AnIndexThatCannotBeFollowedEndsTheLog) {
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    const char* why;
    std::vector<uint64_t> indexes;  // of the records written, in order
    uint64_t kept;                  // how many of them the log keeps
  } cases[] = {
      {"alone", {kMax}, 0},
      {"after the one before it", {kMax - 1, kMax}, 1},
      {"two before it", {kMax - 2, kMax - 1, kMax}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const config::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    fs::create_directories(dir / "raft.log");
    std::string seg;
    for (uint64_t index : c.indexes)
      seg += SegmentRecord(index, 3, "entry " + std::to_string(index));
    seg.resize(kSegment, '\0');
    WriteFile(dir / "raft.log" / "0000000000000001.seg", seg);

    auto s = RaftLogStore::Open(dir.string(), {kSegment});
    ASSERT_TRUE(s) << s.error().text();
    if (c.kept == 0) {
      EXPECT_EQ((*s)->LastIndex(), 0u);
      continue;
    }
    EXPECT_EQ((*s)->FirstIndex(), c.indexes.front());
    EXPECT_EQ((*s)->LastIndex(), c.indexes.front() + c.kept - 1);
    auto got = (*s)->Entries(c.indexes.front());
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), c.kept);
    EXPECT_EQ(got->back().data, "entry " + std::to_string(kMax - 1));
    auto past = (*s)->Append(kMax, {Entry(1, 3)});
    ASSERT_FALSE(past);
    EXPECT_EQ((*s)->LastIndex(), kMax - 1);
  }
}

// A server address travels to the library as a C string: one with a NUL (which would cut it) or
// another control byte is refused where a configuration is decoded, from the wire or the store.
TEST(RaftServersTest, AddressesWithControlBytesAreRefusedWhenDecoded) {
  const struct {
    const char* why;
    std::string addr;
    bool ok;
  } cases[] = {
      {"host and port", "127.0.0.1:8443", true},
      {"a name", "hub-a.example:8443", true},
      {"empty", "", true},
      {"a NUL inside", std::string("10.0.0.1:8443\0evil", 18), false},
      {"a NUL at the end", std::string("10.0.0.1:8443\0", 14), false},
      {"a line feed", "10.0.0.1:8443\nraft: forged", false},
      {"DEL", "10.0.0.1\x7f:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<RaftStoredServer> servers = {{7, "127.0.0.2:8443", 2}, {9, c.addr, 0}};
    auto got = DecodeServers(EncodeServers(servers));
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    if (c.ok) {
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[1].address, c.addr);
      EXPECT_EQ((*got)[1].id, 9u);
    }
  }
}

// A "raft.db" as members wrote it before the log had segments: the entries in LMDB's "log" table
// under big-endian index keys, each its term, type and length-prefixed data.
void WriteLmdbLog(const fs::path& dir, uint64_t first, const std::vector<RaftStoredEntry>& es) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 4);
  ASSERT_EQ(mdb_env_open(env, (dir / "raft.db").c_str(), MDB_NOSUBDIR, 0640), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi meta = 0, log = 0;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, "meta", MDB_CREATE, &meta), 0);
  ASSERT_EQ(mdb_dbi_open(txn, "log", MDB_CREATE, &log), 0);
  WireWriter t;
  t.U64(es.empty() ? 1 : es.back().term);
  std::string term = t.Take();
  MDB_val tk{4, const_cast<char*>("term")}, tv{term.size(), term.data()};
  ASSERT_EQ(mdb_put(txn, meta, &tk, &tv, 0), 0);
  for (size_t i = 0; i < es.size(); ++i) {
    std::string key(8, '\0');
    for (int b = 0; b < 8; ++b) key[b] = static_cast<char>(((first + i) >> (8 * (7 - b))) & 0xff);
    WireWriter w;
    w.U64(es[i].term);
    w.U16(es[i].type);
    w.Bytes(es[i].data);
    std::string val = w.Take();
    MDB_val k{key.size(), key.data()}, v{val.size(), val.data()};
    ASSERT_EQ(mdb_put(txn, log, &k, &v, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

size_t LmdbLogEntries(const fs::path& dir) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 4);
  size_t n = 0;
  if (mdb_env_open(env, (dir / "raft.db").c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0640) == 0) {
    MDB_txn* txn = nullptr;
    MDB_dbi log = 0;
    MDB_stat st{};
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
      if (mdb_dbi_open(txn, "log", 0, &log) == 0 && mdb_stat(txn, log, &st) == 0) n = st.ms_entries;
      mdb_txn_abort(txn);
    }
  }
  mdb_env_close(env);
  return n;
}

TEST(RaftLogStoreTest, EntriesOfAnOlderRaftDbMoveToTheSegments) {
  struct Case {
    const char* what;
    bool stale_segments;  // a crash after writing segments, before LMDB was emptied
  };
  for (const Case& c : {Case{"plain", false}, Case{"moved before, not yet emptied", true}}) {
    SCOPED_TRACE(c.what);
    const config::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    const auto old = Entries(7, 40, 3);
    if (c.stale_segments) {
      // Segments of other content stand beside the LMDB entries; LMDB's hold.
      auto s = RaftLogStore::Open(dir.string(), {kSegment});
      ASSERT_TRUE(s);
      ASSERT_TRUE((*s)->Append(1, Entries(1, 50, 9)));
    }
    WriteLmdbLog(dir, 7, old);
    ASSERT_EQ(LmdbLogEntries(dir), old.size());
    for (int round = 0; round < 2; ++round) {
      auto s = RaftLogStore::Open(dir.string(), {kSegment});
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ((*s)->Term(), 3u);
      ExpectHolds(**s, {7, old}, round == 0 ? "moved" : "reopened");
      EXPECT_EQ(LmdbLogEntries(dir), 0u);
    }
  }
}

}  // namespace
}  // namespace tarnvelle::cluster
