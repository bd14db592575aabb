// A helper task that shares the items of one job with the task that runs it: the caller
// publishes the job, both take items a few at a time until none are left, and Run returns once
// every item is finished. The caller never waits for the helper to start: a helper that is
// asleep or busy elsewhere simply takes fewer items (none, at worst), so a job costs at most a
// wake-up call more than doing it alone. After a job the helper stays awake for a short while,
// when the next one usually follows; an idle helper sleeps.
//
// Thread safety: Run is called by one task at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "dataplane/userspace/spin.h"

namespace tarnvelle::userspace {

class CoWorker {
 public:
  // The task that finishes an item: 0 for the caller of Run, 1 for the helper, so that each
  // can use state of its own.
  using Item = std::function<void(size_t item, int worker)>;

  CoWorker() : helper_([this] { Loop(); }) {}
  ~CoWorker() {
    {
      std::lock_guard lock(mu_);
      stop_.store(true);
      cv_.notify_one();
    }
    helper_.join();
  }
  CoWorker(const CoWorker&) = delete;
  CoWorker& operator=(const CoWorker&) = delete;

  // Finishes items 0..n-1, taken `chunk` at a time; returns when all are done.
  void Run(size_t n, size_t chunk, const Item& item) {
    item_ = &item;
    n_ = n;
    chunk_ = chunk;
    next_.store(0, std::memory_order_relaxed);
    open_.store(true);
    if (sleeping_.load()) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
    Share(0);
    // Once closed, no helper enters any more; one that entered finishes the items it took.
    open_.store(false);
    while (inside_.load() != 0) CpuRelax();
  }

 private:
  void Share(int worker) {
    for (;;) {
      const size_t from = next_.fetch_add(chunk_, std::memory_order_relaxed);
      if (from >= n_) return;
      const size_t to = std::min(n_, from + chunk_);
      for (size_t i = from; i < to; ++i) (*item_)(i, worker);
    }
  }

  // Enters the open job, if there is one, and takes items of it.
  bool Help() {
    if (!open_.load()) return false;
    inside_.fetch_add(1);
    // The job may have closed between the test and the entry; then it is not ours to touch.
    if (open_.load()) Share(1);
    inside_.fetch_sub(1);
    return true;
  }

  void Loop() {
    while (!stop_.load()) {
      const auto until = std::chrono::steady_clock::now() + kSpin;
      bool helped = false;
      // The clock is read now and then only: reading it costs more than a test of the job.
      for (int spins = 0; !stop_.load(); ++spins) {
        if (Help()) {
          helped = true;
          break;
        }
        CpuRelax();
        if (spins % 32 == 31 && std::chrono::steady_clock::now() >= until) break;
      }
      if (helped) continue;
      std::unique_lock lock(mu_);
      sleeping_.store(true);
      cv_.wait(lock, [this] { return open_.load() || stop_.load(); });
      sleeping_.store(false);
    }
  }

  // How long the helper waits awake for the next job.
  static constexpr std::chrono::microseconds kSpin{100};

  // The job; written by Run before open_ is set and read by the helper only after it entered.
  const Item* item_ = nullptr;
  size_t n_ = 0, chunk_ = 1;
  std::atomic<size_t> next_{0};
  std::atomic<bool> open_{false};
  std::atomic<int> inside_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  std::thread helper_;
};

}  // namespace tarnvelle::userspace
