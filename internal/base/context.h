// Cancellation and deadlines for long-running work.
//
// A `Context` is a cheap, copyable handle on shared state. Cancelling a context cancels every
// context derived from it; a derived context's deadline is never later than its parent's. All
// methods are safe to call from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace tarnvelle::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that is never cancelled by itself.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  void Cancel() const;
  bool Done() const;
  // Why the context ended: cancelled ("context canceled") or deadline ("context deadline
  // exceeded"); an empty error while it runs.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline; nullopt when there is none.
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for `d` or until the context ends. Returns true when the full time passed.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once when it already has). Used to unblock calls
  // that cannot wait on the context themselves, such as a socket read.
  void OnDone(std::function<void()> fn) const;
  // Like OnDone, but no watcher thread waits for the deadline: `fn` runs at a cancel (its own or
  // a parent's), or when a later call finds the deadline passed. For callers that keep track of
  // the deadline themselves and would otherwise pay a thread per use.
  void OnCancel(std::function<void()> fn) const;
  // How many callbacks wait for the end of this very context (not of its children).
  size_t PendingCallbacksForTesting() const;
  // How many deadline watcher threads this process has started.
  static uint64_t WatchersStartedForTesting();

 private:
  struct State;
  void addCallback(std::function<void()> fn, bool watch_deadline) const;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tarnvelle::base
