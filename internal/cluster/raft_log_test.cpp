#include "cluster/raft_log.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/store_fixture.h"

namespace tarnvelle::cluster {
namespace {

std::vector<RaftStoredEntry> Entries(uint64_t term, std::initializer_list<const char*> data) {
  std::vector<RaftStoredEntry> out;
  for (const char* d : data) out.push_back({term, 1, d});
  return out;
}

// The log writer completes an append only once DurableIndex covers it, so the index must never
// run ahead of what a power loss would keep: an unflushed commit counts only once a later commit
// (whose data flush carries its meta page) or a flush has followed, and never for entries that
// later commit replaced.
TEST(RaftLogStoreTest, DurableIndexFollowsFlushes) {
  db::testing::TempDir dir;
  auto opened = RaftLogStore::Open(dir.path());
  ASSERT_TRUE(opened) << opened.error().text();
  RaftLogStore& s = **opened;
  struct Step {
    const char* what;
    std::function<base::Status()> run;
    uint64_t durable;
    uint64_t last;
  };
  const std::vector<Step> steps = {
      {"unflushed 1-3", [&] { return s.AppendUnflushed(1, Entries(1, {"a", "b", "c"})); }, 0, 3},
      {"unflushed 4-5 carries 1-3", [&] { return s.AppendUnflushed(4, Entries(1, {"d", "e"})); },
       3, 5},
      {"flush", [&] { return s.Flush(); }, 5, 5},
      {"flush again", [&] { return s.Flush(); }, 5, 5},
      {"unflushed 6", [&] { return s.AppendUnflushed(6, Entries(1, {"f"})); }, 5, 6},
      {"unflushed 5-6 replaces 5-6",
       [&] { return s.AppendUnflushed(5, Entries(2, {"E", "F"})); }, 4, 6},
      {"flushed append 7", [&] { return s.Append(7, Entries(2, {"g"})); }, 7, 7},
      {"unflushed 8", [&] { return s.AppendUnflushed(8, Entries(2, {"h"})); }, 7, 8},
      {"term flushes", [&] { return s.SetTerm(3); }, 8, 8},
      {"unflushed 9", [&] { return s.AppendUnflushed(9, Entries(3, {"i"})); }, 8, 9},
      {"truncate from 9 flushes", [&] { return s.TruncateFrom(9); }, 8, 8},
  };
  for (const auto& step : steps) {
    auto st = step.run();
    ASSERT_TRUE(st) << step.what << ": " << st.error().text();
    EXPECT_EQ(s.DurableIndex(), step.durable) << step.what;
    EXPECT_EQ(s.LastIndex(), step.last) << step.what;
  }
  ASSERT_TRUE(s.AppendUnflushed(9, Entries(3, {"j"})));
  ASSERT_TRUE(s.Close());

  auto again = RaftLogStore::Open(dir.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Term(), 3u);
  EXPECT_EQ((*again)->DurableIndex(), 9u);
  auto stored = (*again)->Entries(1);
  ASSERT_TRUE(stored) << stored.error().text();
  std::string data;
  for (const auto& e : *stored) data += e.data;
  EXPECT_EQ(data, "abcdEFghj");
  EXPECT_EQ((*stored)[4].term, 2u);
}

}  // namespace
}  // namespace tarnvelle::cluster
