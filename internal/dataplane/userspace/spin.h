// Waiting awake for a few microseconds: the packet path's tasks hand work to each other and
// share keys many thousand times a second, and on these hosts waking a sleeping task costs up to
// a tenth of a millisecond, far more than the wait itself.
#pragma once

#include <atomic>
#include <thread>

namespace tarnvelle::userspace {

// Tells the core that the task is waiting in a loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A lock for sections of a few microseconds. A waiter spins, and yields the core once the
// holder seems to have lost its own (a busy host).
class SpinLock {
 public:
  void lock() {
    for (int n = 0; flag_.test_and_set(std::memory_order_acquire); ++n) {
      while (flag_.test(std::memory_order_relaxed)) {
        if (++n < kSpins) {
          CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  static constexpr int kSpins = 128;
  std::atomic_flag flag_;
};

}  // namespace tarnvelle::userspace
