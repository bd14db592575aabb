// Hands filled buffers from one task to another that finishes them (here: writes them to the
// TUN), so that decryption and the host's work on the written packets run on two cores. A fixed
// pool of buffers circulates; a producer that finds none free waits, which keeps the queue
// short. The consumer finishes buffers in the order they were handed over.
//
// Thread safety: one producer and one consumer; `mu_` guards the lists and the flags.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnvelle::userspace {

template <typename T>
class Handoff {
 public:
  static constexpr int kPool = 8;

  explicit Handoff(std::function<void(T&)> finish) : finish_(std::move(finish)) {
    for (int i = 0; i < kPool; ++i) free_.push_back(std::make_unique<T>());
    consumer_ = std::thread([this] { Run(); });
  }
  ~Handoff() { Stop(); }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Hands `filled` over and leaves an unused buffer in its place.
  void Submit(T& filled) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || stopped_; });
    if (stopped_) return;
    std::unique_ptr<T> next = std::move(free_.front());
    free_.pop_front();
    std::swap(filled, *next);
    ready_.push_back(std::move(next));
    cv_.notify_all();
  }

  // Finishes `item` on the calling task when the consumer has nothing queued and is not busy,
  // which keeps the order and spares a small item the hand-over's latency; false otherwise.
  bool FinishIfIdle(T& item) {
    {
      std::lock_guard lock(mu_);
      if (!ready_.empty() || busy_ || stopped_) return false;
      busy_ = true;
    }
    finish_(item);
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
    return true;
  }

  // Finishes what was handed over, then ends the consumer; idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (consumer_.joinable()) consumer_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return (!ready_.empty() && !busy_) || (stopped_ && !busy_); });
      if (ready_.empty()) return;
      std::unique_ptr<T> b = std::move(ready_.front());
      ready_.pop_front();
      busy_ = true;
      lock.unlock();
      finish_(*b);
      lock.lock();
      busy_ = false;
      free_.push_back(std::move(b));
      cv_.notify_all();
    }
  }

  std::function<void(T&)> finish_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<T>> free_, ready_;
  bool stopped_ = false;
  bool busy_ = false;  // an item is being finished, by the consumer or by FinishIfIdle
  std::thread consumer_;
};

}  // namespace tarnvelle::userspace
