#include "base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime keeps the heap; glibc's counters do not see its blocks.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/waitgroup.h"

using namespace std::chrono_literals;

namespace tarnvelle::base {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto mid = root.WithCancel();
  auto leaf = mid.WithTimeout(1h);
  mid.Cancel();
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(leaf.Err().IsCancelled());
  EXPECT_FALSE(root.Done());
  // A child of an ended context starts ended.
  EXPECT_TRUE(mid.WithCancel().Done());
}

size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A daemon's root context lives for its whole run while the loops make a child of it every
// second: the children that went away must not stay with the parent.
TEST(Context, ChildrenThatWentAwayDoNotPileUpInALongLivedParent) {
  auto root = Context::Background();
  auto made = [&](int n) {
    for (int i = 0; i < n; ++i) (void)root.WithTimeout(1h);
  };
  made(1000);  // the list's own steady size
  const size_t before = HeapInUse();
  made(200000);
  const size_t grown = HeapInUse() - std::min(HeapInUse(), before);
  EXPECT_LT(grown, 1u << 20) << "bytes kept for 200000 children that are gone";
  // A child that is still held is still reached.
  auto kept = root.WithCancel();
  made(1000);
  root.Cancel();
  EXPECT_TRUE(kept.Done());
}

TEST(Context, DeadlineEndsWaitAndIsInherited) {
  auto ctx = Context::Background().WithTimeout(20ms);
  auto child = ctx.WithTimeout(1h);
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  EXPECT_FALSE(child.WaitFor(10s));
  EXPECT_TRUE(child.Err().IsDeadline());
  EXPECT_EQ(child.Err().text(), "context deadline exceeded");
}

TEST(Context, WaitForReturnsEarlyOnCancelAndRunsCallbacks) {
  auto ctx = Context::Background().WithCancel();
  std::atomic<int> calls = 0;
  ctx.OnDone([&] { ++calls; });
  WaitGroup wg;
  std::atomic<bool> full = true;
  wg.Go([&] { full = ctx.WaitFor(1h); });
  std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  ctx.Cancel();
  wg.Wait();
  EXPECT_FALSE(full);
  EXPECT_EQ(calls, 1);
  ctx.OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(Context::Background().WaitFor(1ms));
}

TEST(Context, DeadlineFiresCallbacks) {
  auto ctx = Context::Background().WithTimeout(20ms);
  std::atomic<bool> fired = false;
  ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 300 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
}

// A cancel callback is for calls that carry their own deadline: it must run on a cancel, from a
// parent too, and must not start the deadline watcher a thread per call would cost.
TEST(Context, CancelCallbackRunsOnCancelAndStartsNoWatcher) {
  auto parent = Context::Background().WithCancel();
  auto ctx = parent.WithTimeout(60s);
  const uint64_t before = Context::WatchersStartedForTesting();
  std::atomic<int> calls = 0;
  ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(Context::WatchersStartedForTesting(), before);
  parent.Cancel();
  EXPECT_EQ(calls.load(), 1);
  ctx.OnCancel([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls.load(), 2);

  auto watched = Context::Background().WithTimeout(60s);
  watched.OnDone([] {});
  EXPECT_EQ(Context::WatchersStartedForTesting(), before + 1)
      << "OnDone on a deadline starts its watcher";
  watched.Cancel();
}

}  // namespace
}  // namespace tarnvelle::base
