#include "dataplane/userspace/spin.h"

#include <gtest/gtest.h>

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
  answered.Arrived(microseconds(490));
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

}  // namespace
}  // namespace tarnvelle::userspace
