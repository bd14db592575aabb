// How a packet loop waits between packets. Waking a sleeping task costs far more on these hosts
// than a short wait (the sleeper's core halts, and the waker pays for the wake inside its own
// system call), so a loop waits awake where that pays:
// - after activity (SpinBudget): when the answer to what was just sent usually comes back within
//   a few hundred microseconds, the loop waits that long for it awake; when nothing follows
//   soon, the wait shrinks to a few tens of microseconds;
// - ahead of traffic that keeps a steady beat (Cadence): a ping every 10 ms, a call's voice
//   frames. The loop's own timer wakes it a little before the next packet is due and it waits
//   for it awake, so the wake is paid before the packet comes instead of after.
// An idle loop never spins: it waits only after activity, and only once; what comes after a long
// pause (a keepalive, a probe) is handled by waking until packets keep coming, and sparser beats
// than a few a second are never waited for.
//
// Thread safety: used by one task.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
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
  static constexpr std::chrono::nanoseconds kMax = std::chrono::microseconds(1000);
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

// The beat of traffic that comes in bursts at a steady period, learned from when each burst
// began: what the loop handles within kMinPeriod of a burst's start belongs to that burst.
class Cadence {
 public:
  using Clock = std::chrono::steady_clock;
  // Shorter beats the wait after activity bridges; within this much of a burst's start come its
  // own packets and the answers to them.
  static constexpr std::chrono::nanoseconds kMinPeriod = std::chrono::milliseconds(2);
  // Sparser beats are not waited for: an idle node's periodic packets are a second or more apart.
  static constexpr std::chrono::nanoseconds kMaxPeriod = std::chrono::milliseconds(250);
  // How long before a burst is due the loop's timer wakes it: a halted core's wake and the
  // timer's slack, with a margin.
  static constexpr std::chrono::nanoseconds kWake = std::chrono::microseconds(300);
  // How long after it is due the loop still waits for it awake.
  static constexpr std::chrono::nanoseconds kLate = std::chrono::microseconds(200);
  // Periods in a row that must agree before the loop acts on them.
  static constexpr int kSteady = 3;

  // A burst began at `t`.
  void Burst(Clock::time_point t) {
    if (last_ == Clock::time_point{}) {
      last_ = t;
      return;
    }
    const auto p = t - last_;
    if (p < kMinPeriod) return;
    last_ = t;
    missed_ = false;
    const auto dev = p > period_ ? p - period_ : period_ - p;
    const auto tolerance =
        std::max<std::chrono::nanoseconds>(std::chrono::microseconds(150), period_ / 16);
    if (p <= kMaxPeriod && dev <= tolerance) {
      if (hits_ < kSteady) ++hits_;
      strays_ = 0;
      period_ = (period_ * 3 + p) / 4;
      jitter_ = (jitter_ * 3 + dev) / 4;
    } else if (hits_ >= kSteady && strays_ == 0 && p <= kMaxPeriod) {
      // One burst off the beat (a sender whose timer slipped) moves the beat, keeping its
      // period; a second in a row ends it.
      strays_ = 1;
    } else {
      hits_ = 0;
      strays_ = 0;
      period_ = p;
      jitter_ = {};
    }
  }
  // When to be awake for the next burst: from `*from` until `*until`. False while the traffic
  // keeps no steady beat, or one so loose that waiting for it would take more than an eighth of
  // its period, and after a window that passed without its burst, until the next one.
  bool Next(Clock::time_point* from, Clock::time_point* until) const {
    if (hits_ < kSteady || missed_) return false;
    const auto spread = 2 * jitter_;
    if (kWake + kLate + 2 * spread > period_ / 8) return false;
    const auto due = last_ + period_;
    *from = due - kWake - spread;
    *until = due + kLate + spread;
    return true;
  }
  // The window passed without its burst.
  void Missed() { missed_ = true; }

 private:
  Clock::time_point last_{};
  std::chrono::nanoseconds period_{};
  std::chrono::nanoseconds jitter_{};  // how far periods stray from period_, smoothed
  int hits_ = 0;                       // periods in a row that agreed, up to kSteady
  int strays_ = 0;                     // bursts off the beat since the last on it
  bool missed_ = false;
};

// When a packet loop waits awake, and how long it may sleep otherwise.
class LoopPace {
 public:
  using Clock = std::chrono::steady_clock;

  // How long the loop's next wait may block: zero to look and come back at once (waiting
  // awake), a time after which the loop's timer wakes it ahead of a burst, or none: until
  // something comes.
  std::optional<Clock::duration> Timeout(Clock::time_point now) {
    if (awake_) {
      if (now - last_ < spin_.Get()) return Clock::duration::zero();
      spin_.Missed();
      awake_ = false;
    }
    Clock::time_point from, until;
    if (!cadence_.Next(&from, &until)) return std::nullopt;
    if (now < from) return from - now;
    if (now < until) return Clock::duration::zero();
    cadence_.Missed();
    return std::nullopt;
  }
  // The loop handled something that it found ready at `ready` and finished with at `done`.
  void Handled(Clock::time_point ready, Clock::time_point done) {
    if (last_ != Clock::time_point{}) spin_.Arrived(ready - last_);
    cadence_.Burst(ready);
    last_ = done;
    awake_ = true;
  }

 private:
  SpinBudget spin_;
  Cadence cadence_;
  Clock::time_point last_{};  // when the loop last finished handling something
  bool awake_ = false;        // waiting awake after activity
};

}  // namespace tarnvelle::userspace
