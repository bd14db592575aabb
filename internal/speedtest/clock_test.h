// A steady clock that a test moves forward, for the responder's cooldown table.
#pragma once

#include <atomic>
#include <chrono>

#include "speedtest/io.h"

namespace tarnvelle::speedtest::testing {

struct TestClock {
  std::atomic<int64_t> offset_ns{0};
  void Advance(std::chrono::milliseconds d) { offset_ns += d.count() * 1'000'000; }
  SteadyClock::time_point Now() const {
    return SteadyClock::now() + std::chrono::nanoseconds(offset_ns.load());
  }
};

}  // namespace tarnvelle::speedtest::testing
