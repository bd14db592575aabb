#include "dataplane/userspace/spin.h"

#include <gtest/gtest.h>

namespace tarnvelle::userspace {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The wait grows to bridge an answer that comes back soon, never past the bound, and does not
// grow for traffic that arrives only after long pauses.
TEST(SpinBudget, CoversShortGapsOnlyAndStaysBounded) {
  SpinBudget sparse;
  for (int i = 0; i < 10; ++i) {
    sparse.Arrived(milliseconds(10));
    sparse.Missed();
  }
  EXPECT_EQ(sparse.Get(), SpinBudget::kMin);

  SpinBudget answered;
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
  b.Arrived(microseconds(400));
  ASSERT_GE(b.Get(), microseconds(400));
  b.Arrived(std::chrono::seconds(1));
  EXPECT_GE(b.Get(), microseconds(400)) << "a ping a second keeps its wait";
  b.Arrived(std::chrono::seconds(10));
  EXPECT_EQ(b.Get(), SpinBudget::kMin);
  b.Arrived(microseconds(100));
  EXPECT_GE(b.Get(), microseconds(100));
}

}  // namespace
}  // namespace tarnvelle::userspace
