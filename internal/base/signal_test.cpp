/*
 * Checks that repeated sends leave a single pending wake-up, and that a wait ends by a send, its
 * timeout or its context's cancellation.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace tarnvelle::base {
namespace {

TEST(Signal, SendsCoalesceAndTheContextsEndWakesTheWaiter) {
  Signal sig;
  auto ctx = Context::Background().WithCancel();
  sig.Send();
  sig.Send();
  EXPECT_TRUE(sig.Wait(ctx, 60s));  // at once
  const auto start = std::chrono::steady_clock::now();
  // A timeout gives true as well, so only the elapsed time shows that nothing was pending.
  EXPECT_TRUE(sig.Wait(ctx, 100ms));  // the second send was folded into the first
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  EXPECT_FALSE(sig.Take());
  sig.Send();
  EXPECT_TRUE(sig.Take());
  EXPECT_FALSE(sig.Take()) << "taken once";

  std::thread([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  }).detach();
  EXPECT_FALSE(sig.Wait(ctx, 60s));
}

}  // namespace
}  // namespace tarnvelle::base
