#include "base/dirwatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

namespace tarnvelle::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DirWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tv-dirwatch-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sub");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Waits up to `d` for the callback count to pass `seen`; the new count.
  int WaitPast(int seen, std::chrono::milliseconds d = 2s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return calls_ > seen; });
    return calls_;
  }
  std::function<void()> Counter() {
    return [this] {
      std::lock_guard lock(mu_);
      ++calls_;
      cv_.notify_all();
    };
  }
  static void Write(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path root_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Each kind of change of a watched directory's entries calls back; a change further down does
// not, and neither does one in a directory no longer watched.
TEST_F(DirWatchTest, EveryChangeOfAnEntryCallsBack) {
  DirWatch w(Counter());
  ASSERT_TRUE(w.Add(root_.string()));
  ASSERT_TRUE(w.Add(root_.string())) << "adding twice is fine";
  EXPECT_FALSE(w.Add((root_ / "missing").string()));

  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a directory made", [&] { fs::create_directory(root_ / "new"); }},
      {"a file written", [&] { Write(root_ / "f"); }},
      {"a file moved in",
       [&] {
         Write(root_ / "sub" / "t");
         fs::rename(root_ / "sub" / "t", root_ / "moved");
       }},
      {"rights changed", [&] { fs::permissions(root_ / "f", fs::perms::owner_read); }},
      {"an entry removed", [&] { fs::remove(root_ / "new"); }},
  };
  int seen = 0;
  for (const auto& [what, change] : changes) {
    change();
    const int now = WaitPast(seen);
    EXPECT_GT(now, seen) << what;
    seen = now;
  }

  Write(root_ / "sub" / "deeper");
  EXPECT_EQ(WaitPast(seen, 300ms), seen) << "a change below a watched directory";

  ASSERT_TRUE(w.Add((root_ / "sub").string()));
  Write(root_ / "sub" / "deeper");
  seen = WaitPast(seen);
  w.Remove((root_ / "sub").string());
  Write(root_ / "sub" / "again");
  EXPECT_EQ(WaitPast(seen, 300ms), seen) << "after Remove";
}

// A directory made again under a watched name is watched anew, whether or not the kernel's
// drop of the old watch has arrived yet.
TEST_F(DirWatchTest, ARemovedDirectoryCanBeWatchedAgain) {
  DirWatch w(Counter());
  const std::string sub = (root_ / "sub").string();
  ASSERT_TRUE(w.Add(sub));
  fs::remove_all(sub);
  int seen = WaitPast(0);
  EXPECT_GT(seen, 0);
  fs::create_directory(sub);
  ASSERT_TRUE(w.Add(sub));
  Write(fs::path(sub) / "f");
  EXPECT_GT(WaitPast(seen), seen);
}

}  // namespace
}  // namespace tarnvelle::base
