// A wake-up with room for one: sends that arrive while one is pending make one wake-up together.
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace tarnvelle::base {

class Signal {
 public:
  // Never waits.
  void Send();
  // Waits for a send, `d` or the end of `ctx`, whichever comes first, and takes the pending send;
  // false when `ctx` ended.
  // REQUIRES: the same context on every call.
  bool Wait(const Context& ctx, std::chrono::steady_clock::duration d);
  // Takes a pending send without waiting; true when there was one.
  bool Take();

 private:
  struct State {
    std::mutex mu;  // guards pending and bound
    std::condition_variable cv;
    bool pending = false;
    bool bound = false;  // the context's end wakes the waiter
  };
  // Shared with the context's end callback, which may run after this signal is gone.
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tarnvelle::base
