#include "dataplane/userspace/coworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarnvelle::userspace {
namespace {

// Every item of every job is finished exactly once and before Run returns, whether the helper
// is awake and takes a share, or asleep and leaves the whole job to the caller.
TEST(CoWorker, FinishesEveryItemOnceBeforeReturning) {
  CoWorker w;
  std::atomic<int> by_helper{0};
  for (int round = 0; round < 2000; ++round) {
    const size_t n = 1 + round % 40;
    std::vector<std::atomic<int>> done(n);
    const CoWorker::Item item = [&](size_t i, int worker) {
      done[i].fetch_add(1, std::memory_order_relaxed);
      if (worker == 1) by_helper.fetch_add(1, std::memory_order_relaxed);
      if (i % 5 == 0) std::this_thread::yield();
    };
    w.Run(n, 1 + round % 3, item);
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(done[i].load(), 1) << "round " << round << " item " << i;
    // A pause longer than the helper stays awake, now and then, so that it falls asleep.
    if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The helper did take work; on a crowded host it may have had no core for a while, so give it
  // more jobs before concluding that it never helps.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const CoWorker::Item slow = [&](size_t, int worker) {
    if (worker == 1) by_helper.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  };
  while (by_helper.load() == 0 && std::chrono::steady_clock::now() < until) w.Run(64, 1, slow);
  EXPECT_GT(by_helper.load(), 0);
}

// What the helper wrote is visible to the caller once Run returns.
TEST(CoWorker, HelperWritesAreVisibleAfterRun) {
  CoWorker w;
  std::vector<uint64_t> out(64);
  for (uint64_t round = 1; round <= 500; ++round) {
    const CoWorker::Item item = [&](size_t i, int) { out[i] = round * 1000 + i; };
    w.Run(out.size(), 2, item);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], round * 1000 + i);
  }
}

}  // namespace
}  // namespace tarnvelle::userspace
