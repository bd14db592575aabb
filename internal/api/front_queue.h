// The threads that take what a completion queue hands back.
#pragma once

#include <grpcpp/completion_queue.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tarnvelle::api::front {

// Runs a function on a detached thread of its own; throws std::system_error when no thread can
// be made (the process's task limit or address space used up). Tests pass one that fails.
using ThreadStart = std::function<void(std::function<void()>)>;
void StartDetached(std::function<void()> f);

// One thread always waits on the queue; more join while its events follow each other without
// a pause, up to `max` in all, and each of those leaves after a while without any. gRPC passes
// its polling on to another waiting thread at every event, so a thread idling on the queue would
// be woken again and again for nothing, while under load the events (and the TLS work behind
// them) are spread over all of them.
class QueueDrainers {
 public:
  using Handler = std::function<void(void* tag, bool ok)>;
  // How long an added thread waits for an event before it leaves.
  static constexpr auto kIdle = std::chrono::seconds(1);

  QueueDrainers(grpc::CompletionQueue* cq, int max, Handler handle,
                ThreadStart start = StartDetached);
  // Waits for every thread to end: the queue must be shut down, or about to be.
  ~QueueDrainers();
  QueueDrainers(const QueueDrainers&) = delete;
  QueueDrainers& operator=(const QueueDrainers&) = delete;

  // Threads waiting on the queue or handling an event now, and the most there have been.
  int Threads() const;
  int Peak() const;

 private:
  void Drain(bool resident);
  void Add();

  grpc::CompletionQueue* const cq_;
  const int max_;
  const Handler handle_;
  const ThreadStart start_;
  mutable std::mutex mu_;  // guards the counts
  std::condition_variable gone_;
  int threads_ = 0;
  int peak_ = 0;
};

}  // namespace tarnvelle::api::front
