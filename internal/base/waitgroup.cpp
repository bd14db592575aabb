/*
 * Counts running tasks under one mutex and wakes the waiters when the count reaches zero.
 */
#include "base/waitgroup.h"

#include <thread>

namespace tarnvelle::base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

void WaitGroup::Go(std::function<void()> task) {
  // Counted before the thread exists, so a Wait that follows cannot miss the task.
  Add();
  std::thread([this, task = std::move(task)] {
    task();
    Done();
  }).detach();
}

}  // namespace tarnvelle::base
