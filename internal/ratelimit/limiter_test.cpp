#include "ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnvelle::ratelimit {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct FakeClock {
  Limiter::Clock::time_point t = Limiter::Clock::time_point{} + 1h;
  Limiter::NowFn Fn() {
    return [this] { return t; };
  }
  void Advance(Limiter::Clock::duration d) { t += d; }
};

int AdmittedOf(Limiter& l, std::string_view key, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += l.Allow(key) ? 1 : 0;
  return n;
}

TEST(Limiter, RateZeroOrLessAdmitsEverythingAndKeepsNoBuckets) {
  for (double rate : {0.0, -1.0}) {
    Limiter l(rate, 1);
    EXPECT_EQ(AdmittedOf(l, "10.0.0.1", 100), 100) << rate;
    EXPECT_TRUE(l.AllowN("10.0.0.1", 1000)) << rate;
    l.GC(0s);
    EXPECT_EQ(l.Size(), 0u) << rate;
  }
}

TEST(Limiter, BurstThenOnePerSecond) {
  FakeClock c;
  Limiter l(1, 3, c.Fn());
  EXPECT_EQ(AdmittedOf(l, "a", 4), 3);  // three at once, the fourth at the same moment refused
  c.Advance(1s);
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
  c.Advance(500ms);
  EXPECT_FALSE(l.Allow("a"));  // half a token is not enough
  c.Advance(500ms);
  EXPECT_TRUE(l.Allow("a"));  // but the halves add up
}

TEST(Limiter, RefillNeverExceedsBurst) {
  FakeClock c;
  Limiter l(10, 2, c.Fn());
  EXPECT_EQ(AdmittedOf(l, "a", 2), 2);
  c.Advance(1h);
  EXPECT_EQ(AdmittedOf(l, "a", 10), 2);
}

TEST(Limiter, FractionalRateAccumulates) {
  FakeClock c;
  Limiter l(0.1, 5, c.Fn());
  EXPECT_EQ(AdmittedOf(l, "a", 6), 5);
  c.Advance(5s);
  EXPECT_FALSE(l.Allow("a"));
  c.Advance(5s);
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
}

TEST(Limiter, RefusedAttemptsCostNothing) {
  FakeClock c;
  Limiter l(1, 1, c.Fn());
  ASSERT_TRUE(l.Allow("eager"));
  ASSERT_TRUE(l.Allow("patient"));
  // "eager" keeps knocking every 100 ms while refused; "patient" waits.
  for (int i = 0; i < 9; ++i) {
    c.Advance(100ms);
    EXPECT_FALSE(l.Allow("eager")) << i;
  }
  c.Advance(100ms);
  EXPECT_TRUE(l.Allow("eager"));
  EXPECT_TRUE(l.Allow("patient"));
}

TEST(Limiter, KeysAreIndependent) {
  FakeClock c;
  Limiter l(1, 2, c.Fn());
  EXPECT_EQ(AdmittedOf(l, "10.0.0.1", 5), 2);
  EXPECT_EQ(AdmittedOf(l, "10.0.0.2", 5), 2);
  EXPECT_EQ(AdmittedOf(l, "", 5), 2);
  EXPECT_EQ(l.Size(), 3u);
}

TEST(Limiter, ExhaustedTellsWithoutTaking) {
  FakeClock c;
  Limiter l(1, 2, c.Fn());
  EXPECT_FALSE(l.Exhausted("a"));  // unknown keys have a full bucket
  EXPECT_EQ(l.Size(), 0u);         // and asking makes none
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Exhausted("a"));
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_TRUE(l.Exhausted("a"));
  EXPECT_TRUE(l.Exhausted("a"));
  c.Advance(1s);
  EXPECT_FALSE(l.Exhausted("a"));
  EXPECT_FALSE(l.Exhausted("a"));  // asking took nothing
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(Limiter(0, 0).Exhausted("a"));
}

TEST(Limiter, AllowN) {
  FakeClock c;
  Limiter l(1, 5, c.Fn());
  EXPECT_TRUE(l.AllowN("a", 5));   // a new key may take the whole burst
  EXPECT_FALSE(l.AllowN("a", 1));  // and then has nothing left
  c.Advance(3s);
  EXPECT_FALSE(l.AllowN("a", 4));  // refused whole, nothing taken
  EXPECT_TRUE(l.AllowN("a", 3));
  EXPECT_FALSE(l.Allow("a"));

  // Asking a new key for more than the burst is refused and spends nothing.
  EXPECT_FALSE(l.AllowN("b", 6));
  EXPECT_TRUE(l.AllowN("b", 5));

  // A count of zero or less takes nothing and cannot add tokens.
  EXPECT_TRUE(l.AllowN("c", 5));
  EXPECT_TRUE(l.AllowN("c", -10));
  EXPECT_TRUE(l.AllowN("c", 0));
  EXPECT_FALSE(l.Allow("c"));
}

TEST(Limiter, GCForgetsIdleBuckets) {
  FakeClock c;
  Limiter l(0.001, 2, c.Fn());
  EXPECT_EQ(AdmittedOf(l, "old", 2), 2);
  c.Advance(400s);
  EXPECT_EQ(AdmittedOf(l, "young", 2), 2);
  c.Advance(201s);  // "old" is 601 s idle, "young" 201 s
  l.GC(600s);
  EXPECT_EQ(l.Size(), 1u);
  // The forgotten key starts again with a full bucket; the kept one has not refilled.
  EXPECT_EQ(AdmittedOf(l, "old", 3), 2);
  EXPECT_FALSE(l.Allow("young"));
  // A refused event still updates the bucket, so it counts as activity.
  c.Advance(599s);
  l.GC(600s);
  EXPECT_EQ(l.Size(), 2u);
}

TEST(Limiter, ConcurrentCallersShareOneBudget) {
  FakeClock c;  // frozen: no refill during the run
  Limiter l(1, 100, c.Fn());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) admitted += l.Allow("shared") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 100);
}

}  // namespace
}  // namespace tarnvelle::ratelimit
