// The front's threads: the queue's drainers, and the call threads they hand work to.
#include "api/front_queue.h"

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "api/front_internal.h"

namespace tarnvelle::api::front {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// Alarms on a plain completion queue stand for the events of calls.
struct Events {
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<grpc::Alarm>> alarms;
  std::atomic<int> handled{0};

  void At(SysClock::time_point when) {
    alarms.push_back(std::make_unique<grpc::Alarm>());
    alarms.back()->Set(&cq, when, nullptr);
  }
  bool WaitHandled(int n) {
    for (auto end = SysClock::now() + 20s; SysClock::now() < end;) {
      if (handled.load() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Each event keeps its thread busy a little, as a call's reads and writes do.
  QueueDrainers::Handler Handler() {
    return [this](void*, bool) {
      for (auto end = std::chrono::steady_clock::now() + 20us;
           std::chrono::steady_clock::now() < end;) {
      }
      handled.fetch_add(1);
    };
  }
};

TEST(QueueDrainers, ThreadsJoinWhileEventsPileUpAndLeaveOnceIdle) {
  Events ev;
  {
    QueueDrainers drainers(&ev.cq, 4, ev.Handler());
    EXPECT_EQ(drainers.Threads(), 1);
    constexpr int kEvents = 5000;
    for (int i = 0; i < kEvents; ++i) ev.At(SysClock::now());
    ASSERT_TRUE(ev.WaitHandled(kEvents));
    EXPECT_GT(drainers.Peak(), 1);
    EXPECT_LE(drainers.Peak(), 4);
    // The added threads leave after their idle time; the first one stays.
    for (auto end = SysClock::now() + 10s; SysClock::now() < end && drainers.Threads() > 1;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(drainers.Threads(), 1);
    ev.cq.Shutdown();
  }  // returns only once every thread has seen the queue's end
  EXPECT_EQ(ev.handled.load(), 5000);
}

// Stands for a process at its task limit: threads start while `room` lasts, then each start
// fails as std::thread's does when pthread_create gives EAGAIN.
struct LimitedStarts {
  explicit LimitedStarts(int n) : room(n) {}
  std::atomic<int> room;
  std::atomic<int> refused{0};
  ThreadStart Start() {
    return [this](std::function<void()> f) {
      if (room.fetch_sub(1) <= 0) {
        ++refused;
        throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
      }
      StartDetached(std::move(f));
    };
  }
};

// A thread that cannot join leaves the resident one handling every event, and the drainers
// still end: the thread that never started is not counted.
TEST(QueueDrainers, NoThreadToAddLeavesTheOthersDraining) {
  Events ev;
  LimitedStarts starts(1);  // the resident thread only
  {
    QueueDrainers drainers(&ev.cq, 4, ev.Handler(), starts.Start());
    constexpr int kEvents = 5000;
    for (int i = 0; i < kEvents; ++i) ev.At(SysClock::now());
    ASSERT_TRUE(ev.WaitHandled(kEvents));
    EXPECT_GT(starts.refused.load(), 0) << "the events never asked for another thread";
    EXPECT_EQ(drainers.Peak(), 1);
    ev.cq.Shutdown();
  }
  EXPECT_EQ(ev.handled.load(), 5000);
}

// Calls beyond the threads that can be started wait for a running one, and the workers still
// end once every call has run.
TEST(Workers, CallsBeyondTheThreadsThatStartWaitForARunningOne) {
  LimitedStarts starts(2);
  std::promise<void> release;
  const std::shared_future<void> hold = release.get_future().share();
  constexpr int kCalls = 6;
  std::atomic<int> done{0};
  auto workers = std::make_unique<Workers>(starts.Start());
  bool threw = false;
  for (int i = 0; i < kCalls; ++i) {
    try {
      workers->Submit([&] {
        hold.wait();
        ++done;
      });
    } catch (const std::system_error&) {
      threw = true;
    }
  }
  release.set_value();
  if (threw) {
    // The queued calls still run on the two threads; their count also holds the threads that
    // never started, so the workers would wait for them forever: they are let go.
    while (done.load() < kCalls) std::this_thread::sleep_for(1ms);
    (void)workers.release();
    FAIL() << "a thread that could not be started escaped Submit";
  }
  EXPECT_GT(starts.refused.load(), 0) << "every call got a thread of its own";
  workers.reset();  // returns once the threads have run every call and ended
  EXPECT_EQ(done.load(), kCalls);
}

TEST(QueueDrainers, SparseEventsKeepOneThread) {
  Events ev;
  QueueDrainers drainers(&ev.cq, 4, ev.Handler());
  const auto start = SysClock::now();
  for (int i = 1; i <= 40; ++i) ev.At(start + i * 20ms);
  ASSERT_TRUE(ev.WaitHandled(40));
  EXPECT_EQ(drainers.Peak(), 1);
  ev.cq.Shutdown();
}

}  // namespace
}  // namespace tarnvelle::api::front
