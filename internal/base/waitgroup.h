// Waits for a set of tasks to finish, as Go's sync.WaitGroup. `Go` runs a task on its own thread
// and counts it; `Wait` returns once every counted task has called `Done`. Safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tarnvelle::base {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Counts the task, runs it on a new thread and marks it done when it returns.
  void Go(std::function<void()> task);

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tarnvelle::base
