#include "dataplane/userspace/spin.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tarnvelle::userspace {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Traffic that keeps coming, 10 ms apart: enough of it for the loop to wait awake at all.
void MakeSteady(SpinBudget& b) {
  for (int i = 0; i < SpinBudget::kSteady; ++i) b.Arrived(milliseconds(10));
}

// The wait grows to bridge an answer that comes back soon, never past the bound, and does not
// grow for traffic that arrives only after long pauses.
TEST(SpinBudget, CoversShortGapsOnlyAndStaysBounded) {
  SpinBudget sparse;
  MakeSteady(sparse);
  for (int i = 0; i < 10; ++i) {
    sparse.Arrived(milliseconds(10));
    sparse.Missed();
  }
  EXPECT_EQ(sparse.Get(), SpinBudget::kMin);

  SpinBudget answered;
  MakeSteady(answered);
  answered.Arrived(microseconds(200));
  EXPECT_GE(answered.Get(), microseconds(200));
  answered.Arrived(SpinBudget::kMax * 2 / 3 + microseconds(10));
  EXPECT_EQ(answered.Get(), SpinBudget::kMax);
  answered.Arrived(microseconds(1));
  EXPECT_EQ(answered.Get(), SpinBudget::kMax) << "a tiny gap does not shrink the wait";
}

// Request, answer within 200 µs, then a pause of 10 ms: the wait after the answer is missed
// every time, yet the next request's answer is still waited for awake.
TEST(SpinBudget, KeepsCoveringAnswersBetweenPauses) {
  SpinBudget b;
  MakeSteady(b);
  for (int i = 0; i < 100; ++i) {
    b.Arrived(i == 0 ? milliseconds(10) : microseconds(200));  // the answer
    b.Missed();                                                // the pause after it
    EXPECT_GE(b.Get(), i == 0 ? SpinBudget::kMin : microseconds(200)) << i;
    b.Arrived(milliseconds(10));  // the next request, after sleeping
  }
  for (int i = 0; i < 100; ++i) b.Missed();
  EXPECT_EQ(b.Get(), SpinBudget::kMin) << "nothing more: back to the shortest wait";
}

// A lone packet after a long pause (a keepalive every ten seconds whose answer once came back
// soon) starts from the shortest wait; answers that follow within it grow the wait again.
TEST(SpinBudget, ALongPauseStartsFromTheShortestWait) {
  SpinBudget b;
  MakeSteady(b);
  b.Arrived(microseconds(400));
  ASSERT_GE(b.Get(), microseconds(400));
  b.Arrived(std::chrono::seconds(1));
  EXPECT_GE(b.Get(), microseconds(400)) << "a ping a second keeps its wait";
  b.Arrived(std::chrono::seconds(10));
  EXPECT_EQ(b.Get(), microseconds(0)) << "after a long pause nothing is waited for awake";
  MakeSteady(b);
  EXPECT_EQ(b.Get(), SpinBudget::kMin);
  b.Arrived(microseconds(100));
  EXPECT_GE(b.Get(), microseconds(100));
}

// An idle hub sees a few probes in a row every few seconds, each answered within a few hundred
// microseconds: it does not wait awake for them, however short their gaps, until so many came
// that the traffic counts as steady; then the wait learned from their gaps applies.
TEST(SpinBudget, SparseBurstsAreNotWaitedFor) {
  SpinBudget b;
  for (int burst = 0; burst < 20; ++burst) {
    b.Arrived(std::chrono::seconds(5));
    for (int i = 1; i < SpinBudget::kSteady; ++i) {
      EXPECT_EQ(b.Get(), microseconds(0)) << burst << "/" << i;
      b.Missed();
      b.Arrived(microseconds(300));
    }
    EXPECT_EQ(b.Get(), microseconds(450)) << "steady now: the learned wait applies";
  }
}

using Clock = std::chrono::steady_clock;

// Bursts `period` apart from `t`, each `jitter` early or late in turn; returns the next start.
Clock::time_point Beat(Cadence& c, Clock::time_point t, Clock::duration period, int n,
                       Clock::duration jitter = {}) {
  for (int i = 0; i < n; ++i, t += period) c.Burst(t + (i % 2 == 0 ? jitter : -jitter));
  return t;
}

// A steady beat is waited for around the time the next burst is due, in a window that covers
// its jitter and is small beside its period; answers within an exchange do not break it.
TEST(Cadence, WaitsAroundTheNextBurstOfASteadyBeat) {
  for (const bool answers : {false, true}) {
    Cadence c;
    Clock::time_point t{std::chrono::seconds(100)};
    for (int i = 0; i < Cadence::kSteady + 2; ++i, t += milliseconds(10)) {
      c.Burst(t + microseconds(i % 2 == 0 ? 40 : -40));
      if (answers) c.Burst(t + microseconds(800));  // the answer, after the loop slept again
    }
    Clock::time_point from, until;
    ASSERT_TRUE(c.Next(&from, &until)) << answers;
    EXPECT_LT(from, t - microseconds(40) - Cadence::kWake + microseconds(1)) << answers;
    EXPECT_GT(until, t + microseconds(40)) << answers;
    EXPECT_LE(until - from, milliseconds(10) / 8) << answers;
  }
}

// A window that passed without its burst is not waited for again until the next burst comes,
// and one burst off the beat moves the beat; a second in a row, or a long pause, ends it, and it
// is learned anew. Beats too sparse, too short or too loose for a small window are never
// waited for.
TEST(Cadence, WaitsOnlyForABeatItHolds) {
  const Clock::time_point t0{std::chrono::seconds(100)};
  // What a case did to the beat: when its last burst came, and when the next is due now, or
  // nothing when the beat is lost.
  struct After {
    Clock::time_point last;
    std::optional<Clock::time_point> due;
  };
  struct Case {
    const char* name;
    std::function<After(Cadence&, Clock::time_point)> breakIt;  // the next burst due at the time
  };
  const Case cases[] = {
      {"a window missed, its burst late",
       [](Cadence& c, Clock::time_point t) {
         c.Missed();
         Clock::time_point from, until;
         EXPECT_FALSE(c.Next(&from, &until)) << "nothing waited for until the next burst";
         c.Burst(t + milliseconds(4));
         return After{t + milliseconds(4), t + milliseconds(14)};
       }},
      {"one burst early",
       [](Cadence& c, Clock::time_point t) {
         c.Burst(t - milliseconds(4));
         return After{t - milliseconds(4), t + milliseconds(6)};
       }},
      {"two bursts off the beat",
       [](Cadence& c, Clock::time_point t) {
         c.Burst(t - milliseconds(4));
         c.Burst(t + milliseconds(3));
         return After{t + milliseconds(3), std::nullopt};
       }},
      {"a long pause",
       [](Cadence& c, Clock::time_point t) {
         c.Burst(t + std::chrono::seconds(2));
         return After{t + std::chrono::seconds(2), std::nullopt};
       }},
  };
  Clock::time_point from, until;
  for (const Case& k : cases) {
    Cadence c;
    const Clock::time_point t = Beat(c, t0, milliseconds(10), Cadence::kSteady + 2);
    ASSERT_TRUE(c.Next(&from, &until)) << k.name;
    const After after = k.breakIt(c, t);
    if (after.due) {
      ASSERT_TRUE(c.Next(&from, &until)) << k.name;
      EXPECT_LT(from, *after.due) << k.name;
      EXPECT_GT(until, *after.due) << k.name;
      continue;
    }
    EXPECT_FALSE(c.Next(&from, &until)) << k.name;
    Clock::time_point next = after.last + milliseconds(10);
    int bursts = 0;
    for (; !c.Next(&from, &until) && bursts < 10; ++bursts)
      next = Beat(c, next, milliseconds(10), 1);
    EXPECT_LE(bursts, Cadence::kSteady + 1) << k.name << ": learned again";
  }
  const struct {
    const char* name;
    Clock::duration period, jitter;
  } never[] = {
      {"a beat a second", std::chrono::seconds(1), {}},
      {"a beat too short for the window", milliseconds(3), {}},
      {"a loose beat", milliseconds(4), microseconds(120)},
  };
  for (const auto& k : never) {
    Cadence c;
    Beat(c, t0, k.period, 20, k.jitter);
    EXPECT_FALSE(c.Next(&from, &until)) << k.name;
  }
}

// A packet loop on the fake clock: it sleeps until a packet comes (and pays for the wake), or
// its timer wakes it (late by the timer's slack), or it looks again at once while it waits awake.
struct PacedLoop {
  static constexpr Clock::duration kWakeCost = microseconds(150);
  LoopPace pace;
  Clock::time_point now{std::chrono::seconds(100)};

  // Runs until the packet arriving at `at` is handled; true when the loop met it awake.
  bool Deliver(Clock::time_point at) {
    for (;;) {
      const auto timeout = pace.Timeout(now);
      if (timeout && *timeout == Clock::duration::zero()) {
        if (now >= at) return Handle(now, true);
        now += microseconds(5);
      } else if (!timeout || now + *timeout >= at) {
        return Handle(std::max(now, at) + kWakeCost, false);
      } else {
        now += *timeout + microseconds(60);
      }
    }
  }
  bool Handle(Clock::time_point ready, bool awake) {
    now = ready + microseconds(10);
    pace.Handled(ready, now);
    return awake;
  }
  // How long the loop waits awake once nothing more comes, until it sleeps for good.
  Clock::duration Settle() {
    Clock::duration awake{};
    for (;;) {
      const auto timeout = pace.Timeout(now);
      if (!timeout) return awake;
      const auto step = *timeout == Clock::duration::zero() ? microseconds(5) : *timeout;
      if (*timeout == Clock::duration::zero()) awake += step;
      now += step;
    }
  }
};

// A ping every 10 ms, answered 300 µs later: once the loop has the beat, it meets both the
// request and its answer awake, having woken ahead of the request by its own timer; when the
// pings stop it waits awake no longer than the window around the next one would have taken.
TEST(LoopPace, MeetsAPingAndItsAnswerAwakeAndSleepsWhenTheyStop) {
  PacedLoop loop;
  Clock::time_point t = loop.now + milliseconds(10);
  int awake = 0;
  for (int i = 0; i < 40; ++i, t += milliseconds(10)) {
    const bool request = loop.Deliver(t);
    const bool answer = loop.Deliver(t + microseconds(300));
    if (i >= 20) {
      EXPECT_TRUE(request) << i;
      EXPECT_TRUE(answer) << i;
    }
    awake += request + answer;
  }
  EXPECT_GE(awake, 40);
  EXPECT_LT(loop.Settle(), milliseconds(2));
  EXPECT_FALSE(loop.pace.Timeout(loop.now + milliseconds(20))) << "asleep until something comes";
}

// iputils' ping keeps its 10 ms only on average: now and then one interval grows to 14 or 16 ms
// and the next are 10 ms again. A slip costs the loop one window (two slips in a row, the beat
// until it is learned again); most requests it meets awake.
TEST(LoopPace, FollowsABeatThatSlipsNowAndThen) {
  PacedLoop loop;
  Clock::time_point t = loop.now + milliseconds(10);
  int asleep = 0;
  for (int i = 0; i < 100; ++i) {
    t += milliseconds(i % 7 == 3 ? 14 : i % 11 == 5 ? 16 : 10);
    const bool request = loop.Deliver(t);
    loop.Deliver(t + microseconds(300));
    if (i >= 10) asleep += !request;
  }
  EXPECT_LE(asleep, 45) << "of 90 requests";
}

// Packets at random gaps of a few milliseconds keep no beat: the loop is never woken ahead of
// them by its timer, and between them waits awake only after activity.
TEST(LoopPace, IrregularTrafficIsNotWaitedFor) {
  PacedLoop loop;
  Clock::time_point t = loop.now;
  uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    x = x * 1103515245 + 12345;
    t += milliseconds(3) + microseconds((x >> 8) % 7000);
    EXPECT_FALSE(loop.Deliver(t)) << i;
  }
}

}  // namespace
}  // namespace tarnvelle::userspace
