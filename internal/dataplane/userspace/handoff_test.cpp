#include "dataplane/userspace/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dataplane/userspace/tun.h"
#include "dataplane/userspace/udp.h"

namespace tarnvelle::userspace {
namespace {

struct Item {
  int seq = -1;
};

// Whether items are finished by the consumer or on the producer (when the consumer is idle),
// they are finished once each and in the order they were handed over.
TEST(Handoff, KeepsTheOrderAcrossBothWaysOfFinishing) {
  std::mutex mu;
  std::vector<int> done;
  std::atomic<int> inline_count{0};
  Handoff<Item> h(
      [&](Item& it) {
        if (it.seq % 7 == 0) std::this_thread::yield();  // a consumer that sometimes lags
        std::lock_guard lock(mu);
        done.push_back(it.seq);
      },
      3);
  auto cur = std::make_unique<Item>();
  constexpr int kItems = 5000;
  for (int i = 0; i < kItems; ++i) {
    cur->seq = i;
    if (i % 3 == 0 && h.FinishIfIdle(*cur)) {
      inline_count.fetch_add(1);
      continue;
    }
    ASSERT_TRUE(h.Submit(cur));
  }
  h.Stop();
  ASSERT_EQ(done.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(done[i], i);
  EXPECT_GT(inline_count.load(), 0) << "an idle consumer lets the producer finish";
  EXPECT_FALSE(h.Submit(cur)) << "nothing is taken once stopped";
}

// While the consumer works, the producer may not finish an item itself (it would overtake);
// Stop finishes what was queued.
TEST(Handoff, BusyConsumerIsNotOvertakenAndStopFinishesTheQueue) {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::vector<int> done;
  Handoff<Item> h(
      [&](Item& it) {
        started.store(true);
        while (!release.load()) std::this_thread::yield();
        done.push_back(it.seq);
      },
      2);
  auto cur = std::make_unique<Item>();
  cur->seq = 1;
  ASSERT_TRUE(h.Submit(cur));
  while (!started.load()) std::this_thread::yield();
  cur->seq = 2;
  EXPECT_FALSE(h.FinishIfIdle(*cur));
  ASSERT_TRUE(h.Submit(cur));
  EXPECT_FALSE(h.Drained());
  release.store(true);
  h.Stop();
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  EXPECT_TRUE(h.Drained());
}

// A receive batch points into itself (buffers, addresses, control data); handed to another
// task it still reads right.
TEST(Handoff, ReceiveBatchKeepsItsReadsAcrossTheHandOver) {
  auto a = UdpSocket::Listen(0);
  auto b = UdpSocket::Listen(0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto to = Endpoint::Resolve("127.0.0.1:" + std::to_string(b->LocalPort()));
  ASSERT_TRUE(to.has_value());
  std::vector<uint8_t> d(33, 7);
  ASSERT_TRUE(a->SendTo(*to, d).has_value());
  std::string src;
  std::vector<size_t> sizes;
  {
    Handoff<RecvBatch> h(
        [&](RecvBatch& batch) {
          for (int i = 0; i < batch.Count(); ++i) {
            src = batch.Source(i).Text();
            batch.ForEach(i, 2048, [&](std::span<uint8_t> x) { sizes.push_back(x.size()); });
          }
        },
        2);
    auto batch = std::make_unique<RecvBatch>();
    EventFd stop;
    ASSERT_TRUE(WaitReadable(b->Fd(), stop.Fd()));
    ASSERT_EQ(batch->Recv(b->Fd()), 1);
    ASSERT_TRUE(h.Submit(batch));
  }
  EXPECT_EQ(src, "127.0.0.1:" + std::to_string(a->LocalPort()));
  EXPECT_EQ(sizes, std::vector<size_t>{33});
}

}  // namespace
}  // namespace tarnvelle::userspace
