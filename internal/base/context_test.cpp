#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace tarnvelle::base
