// Hands filled buffers from one task to another that finishes them (writes them to the TUN,
// seals and sends them, handles received datagrams), so that two stages of the packet path run
// on two cores. A fixed pool of buffers circulates; a producer that finds none free waits, which
// keeps the queue short. The consumer finishes buffers in the order they were handed over.
//
// Buffers change hands as whole objects, so a buffer may point into itself. Each side is woken
// only when it is asleep waiting for the other: a busy pipeline makes no wake-up calls.
//
// Thread safety: one producer and one consumer; `mu_` guards the lists and the flags.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "dataplane/userspace/spin.h"

namespace tarnvelle::userspace {

template <typename T>
class Handoff {
 public:
  explicit Handoff(std::function<void(T&)> finish, int pool = 8) : finish_(std::move(finish)) {
    for (int i = 0; i < pool; ++i) free_.push_back(std::make_unique<T>());
    consumer_ = std::thread([this] { Run(); });
  }
  ~Handoff() { Stop(); }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Hands `filled` over and leaves an unused buffer in its place; false (nothing taken) once
  // stopped.
  bool Submit(std::unique_ptr<T>& filled) {
    std::unique_lock lock(mu_);
    while (free_.empty() && !stopped_) {
      producer_waits_ = true;
      free_cv_.wait(lock);
      producer_waits_ = false;
    }
    if (stopped_) return false;
    std::unique_ptr<T> next = std::move(free_.front());
    free_.pop_front();
    std::swap(filled, next);
    ready_.push_back(std::move(next));
    queued_.store(ready_.size(), std::memory_order_release);
    if (consumer_waits_) ready_cv_.notify_one();
    return true;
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
    if (consumer_waits_ && stopped_) ready_cv_.notify_one();
    return true;
  }

  // Whether nothing waits to be finished; a finishing step asks it to know that it finishes the
  // last buffer of a burst.
  bool Drained() const { return queued_.load(std::memory_order_acquire) == 0; }

  // Finishes what was handed over, then ends the consumer; idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      ready_cv_.notify_all();
      free_cv_.notify_all();
    }
    if (consumer_.joinable()) consumer_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ready_.empty() && !stopped_) {
        // Under load the next buffer is usually a few microseconds away: waiting for it awake
        // costs less than falling asleep and being woken, which takes the other task a system
        // call and this one up to a tenth of a millisecond.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 &&
               std::chrono::steady_clock::now() < until) {
          CpuRelax();
        }
        lock.lock();
      }
      while (busy_ || (ready_.empty() && !stopped_)) {
        consumer_waits_ = true;
        ready_cv_.wait(lock);
        consumer_waits_ = false;
      }
      if (ready_.empty()) return;
      std::unique_ptr<T> b = std::move(ready_.front());
      ready_.pop_front();
      queued_.store(ready_.size(), std::memory_order_relaxed);
      busy_ = true;
      lock.unlock();
      finish_(*b);
      lock.lock();
      busy_ = false;
      free_.push_back(std::move(b));
      if (producer_waits_) free_cv_.notify_one();
    }
  }

  static constexpr std::chrono::microseconds kSpin{50};

  std::function<void(T&)> finish_;
  std::mutex mu_;
  std::atomic<size_t> queued_{0};     // ready_.size(), read without the lock while spinning
  std::condition_variable ready_cv_;  // the consumer waits here
  std::condition_variable free_cv_;   // the producer waits here for a free buffer
  std::deque<std::unique_ptr<T>> free_, ready_;
  bool stopped_ = false;
  bool busy_ = false;  // an item is being finished, by the consumer or by FinishIfIdle
  bool consumer_waits_ = false;
  bool producer_waits_ = false;
  std::thread consumer_;
};

}  // namespace tarnvelle::userspace
