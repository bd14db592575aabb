#include "api/front_queue.h"

#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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
