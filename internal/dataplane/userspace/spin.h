// How long a packet loop stays awake after it handled something before it sleeps on its
// descriptors. Waking a sleeping task costs far more on these hosts than a short wait (the
// sleeper's core halts, and the waker pays for the wake inside its own system call): when the
// answer to what was just sent usually comes back within a few hundred microseconds, the loop
// waits that long for it awake; when nothing follows soon, the wait shrinks to a few tens of
// microseconds. An idle loop never spins: it waits only after activity, and only once; and
// what comes after a long pause (a keepalive, a probe) is handled by waking until packets keep
// coming: a few probes every few seconds cost less to wake for than to wait for awake.
//
// Thread safety: used by one task.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarnvelle::userspace {

// One step of a busy wait: tells the core that this thread only waits, which spares its sibling
// thread and the memory bus.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

class SpinBudget {
 public:
  static constexpr std::chrono::nanoseconds kMin = std::chrono::microseconds(20);
  static constexpr std::chrono::nanoseconds kMax = std::chrono::microseconds(500);
  // A pause this long means the traffic is sparse: what was learned about its answers is stale,
  // and waiting long awake after every lone packet would cost more than the wakes it spares.
  static constexpr std::chrono::nanoseconds kPause = std::chrono::seconds(2);
  // Packets that must come without such a pause before the loop waits awake at all.
  static constexpr int kSteady = 8;

  // How long to wait awake now; zero while the traffic is not yet steady.
  std::chrono::nanoseconds Get() const {
    return steady_ >= kSteady ? budget_ : std::chrono::nanoseconds::zero();
  }
  // Something arrived `gap` after the loop last finished handling something, whether it was
  // still awake or already asleep: a gap that a wait could have bridged makes the wait long
  // enough for it, with a margin.
  void Arrived(std::chrono::nanoseconds gap) {
    if (gap >= kPause) {
      budget_ = kMin;
      steady_ = 0;
    }
    if (steady_ < kSteady) ++steady_;
    if (gap < kMax) budget_ = std::max(budget_, std::min(kMax, gap * 3 / 2));
  }
  // The loop waited its budget for nothing; shrinking slowly keeps a wait that pays off every
  // other time (a request answered, then a pause before the next one) long enough.
  // Only a wait that was made counts: before the traffic is steady, nothing is waited for.
  void Missed() {
    if (steady_ >= kSteady) budget_ = std::max(kMin, budget_ - budget_ / 8);
  }

 private:
  std::chrono::nanoseconds budget_ = kMin;
  int steady_ = 0;  // packets since the last long pause, up to kSteady
};

}  // namespace tarnvelle::userspace
