#include "dataplane/userspace/udp.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dataplane/userspace/tun.h"

namespace tarnvelle::userspace {
namespace {

TEST(Endpoints, TextForm) {
  const struct {
    const char* in;
    const char* text;  // empty: refused
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7"},
      {"192.0.2.1", ""},
      {"192.0.2.1:0", ""},
      {"192.0.2.1:70000", ""},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::Resolve(c.in);
    if (std::string(c.text).empty()) {
      EXPECT_FALSE(e.has_value()) << c.in;
      if (!e) {
        EXPECT_NE(e.error().text().find("udp resolve"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(e.has_value()) << c.in;
      EXPECT_EQ(e->Text(), c.text);
    }
  }
}

// With every slot waiting, the next datagram is refused; long datagrams are cut to a slot.
TEST(InboundQueue, BoundedAndCut) {
  InboundQueue q;
  const Endpoint src = *Endpoint::Resolve("127.0.0.1:9");
  std::vector<uint8_t> d(3000, 0x42);
  for (size_t i = 0; i < InboundQueue::kSlots; ++i) {
    ASSERT_TRUE(q.Push(d, src, false)) << i;
  }
  EXPECT_FALSE(q.Push(d, src, false));
  InboundQueue::Item* it = q.Pop();
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->len, InboundQueue::kSlotSize);
  EXPECT_EQ(it->src, src);
  // The slot lent to the consumer is returned with the next Pop.
  EXPECT_FALSE(q.Push(d, src, false));
  ASSERT_NE(q.Pop(), nullptr);
  EXPECT_TRUE(q.Push(d, src, true));
  q.Stop();
  EXPECT_EQ(q.Pop(), nullptr);
}

// A batch lends what is queued, in order and up to its size, across the ring's end; lent slots
// stay taken until the next call.
TEST(InboundQueue, PopBatchLendsInOrderAcrossTheRingEnd) {
  InboundQueue q;
  const Endpoint src = *Endpoint::Resolve("127.0.0.1:9");
  uint32_t pushed = 0, seen = 0;
  const auto push = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, ++pushed) {
      ASSERT_TRUE(q.Push(wg::Bytes(reinterpret_cast<const uint8_t*>(&pushed), 4), src, false));
    }
  };
  std::array<InboundQueue::Item*, 16> items{};
  const auto take = [&](size_t want) {
    const size_t n = q.PopBatch(items);
    EXPECT_EQ(n, want);
    for (size_t i = 0; i < n; ++i, ++seen) {
      uint32_t v = 0;
      std::memcpy(&v, items[i]->buf.data(), 4);
      EXPECT_EQ(v, seen);
    }
  };
  // Walk the head close to the ring's end, then across it.
  for (size_t round = 0; round < InboundQueue::kSlots / 16 - 1; ++round) {
    push(16);
    take(16);
  }
  push(10);
  take(10);
  push(40);
  take(16);
  take(16);
  take(8);
  // With everything lent the queue is full; the next call gives the slots back.
  push(InboundQueue::kSlots - 16);
  take(16);
  push(16);
  EXPECT_FALSE(q.Push(wg::Bytes(), src, false));
  for (size_t i = 0; i < InboundQueue::kSlots / 16 - 1; ++i) take(16);
  EXPECT_EQ(seen, pushed);
  EXPECT_EQ(q.Size(), 16u);  // the last batch is still lent
  q.Stop();
  EXPECT_EQ(q.PopBatch(items), 0u);
}

// The consumer's idle callback (the flush of the receive side's writer) and a reader's own
// handling of a datagram drive the same writer, so they never run at once. A reader asked while
// the callback runs queues the datagram instead, and the consumer calls idle again once it has
// taken it; a consumer that comes to idle while a reader handles waits for the reader and then
// calls it.
TEST(InboundQueue, IdleAndInlineHandlingNeverOverlap) {
  const Endpoint src = *Endpoint::Resolve("127.0.0.1:9");
  std::mutex mu;
  std::condition_variable cv;
  int idles = 0;
  bool held = true;
  std::atomic<bool> handling{false};
  const auto idle = [&] {
    EXPECT_FALSE(handling.load()) << "idle while a reader handles a datagram";
    std::unique_lock lock(mu);
    ++idles;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
  };
  const auto wait_idles = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return idles >= n; });
  };
  std::array<InboundQueue::Item*, 4> items{};
  {
    InboundQueue q;
    size_t first = 0, second = 0;
    std::thread consumer([&] {
      first = q.PopBatch(items, idle);
      second = q.PopBatch(items, idle);
    });
    wait_idles(1);  // the consumer's idle callback is held
    bool ran = false;
    EXPECT_FALSE(q.HandleIfIdle([&] { ran = true; }));
    EXPECT_FALSE(ran);
    const uint8_t d[1] = {1};
    ASSERT_TRUE(q.Push(d, src, false));
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
    wait_idles(2);  // the flush owed for the queued datagram
    q.Stop();
    consumer.join();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 0u);
  }
  {
    InboundQueue q;
    idles = 0;
    std::thread consumer;
    EXPECT_TRUE(q.HandleIfIdle([&] {
      handling = true;
      std::atomic<bool> calling{false};
      consumer = std::thread([&] {
        calling = true;
        calling.notify_one();
        q.PopBatch(items, idle);
      });
      calling.wait(false);
      handling = false;
    }));
    wait_idles(1);  // called, after the reader
    q.Stop();
    consumer.join();
  }
}

// Two sockets on loopback: what one sends the other reads in a batch, with its source.
TEST(UdpSocket, LoopbackBatch) {
  auto a = UdpSocket::Listen(0);
  auto b = UdpSocket::Listen(0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto to = Endpoint::Resolve("127.0.0.1:" + std::to_string(b->LocalPort()));
  ASSERT_TRUE(to.has_value());
  for (uint8_t i = 0; i < 5; ++i) {
    std::vector<uint8_t> d(10 + i, i);
    ASSERT_TRUE(a->SendTo(*to, d).has_value());
  }
  EventFd stop;
  // And 3.5 datagrams of 100 bytes in one GSO call, which GRO may hand over as one read.
  std::vector<uint8_t> joined(350);
  for (size_t i = 0; i < joined.size(); ++i) joined[i] = static_cast<uint8_t>(i / 100);
  const bool gso = a->SendSegments(*to, joined, 100);
  RecvBatch batch;
  std::vector<size_t> sizes;
  while (sizes.size() < (gso ? 9u : 5u) && WaitReadable(b->Fd(), stop.Fd())) {
    const int n = batch.Recv(b->Fd());
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(batch.Source(i).Text(), "127.0.0.1:" + std::to_string(a->LocalPort()));
      batch.ForEach(i, 2048, [&](std::span<uint8_t> d) {
        sizes.push_back(d.size());
        if (sizes.size() > 5) {
          EXPECT_EQ(d[0], sizes.size() - 6) << "datagrams keep their order and bounds";
        }
      });
    }
  }
  std::vector<size_t> want = {10, 11, 12, 13, 14};
  if (gso) want.insert(want.end(), {100, 100, 100, 50});
  EXPECT_EQ(sizes, want);
}

}  // namespace
}  // namespace tarnvelle::userspace
