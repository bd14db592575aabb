#include "api/front_queue.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tarnvelle::api::front {
namespace {

using Clock = std::chrono::steady_clock;

// An event that was waiting, or came this soon after the last one was handled, found the
// thread busy; this many in a row ask for one more thread.
constexpr auto kNoPause = std::chrono::microseconds(50);
constexpr int kBusyRun = 32;

}  // namespace

void StartDetached(std::function<void()> f) { std::thread(std::move(f)).detach(); }

QueueDrainers::QueueDrainers(grpc::CompletionQueue* cq, int max, Handler handle, ThreadStart start)
    : cq_(cq), max_(std::max(1, max)), handle_(std::move(handle)), start_(std::move(start)) {
  threads_ = peak_ = 1;
  start_([this] { Drain(true); });
}

QueueDrainers::~QueueDrainers() {
  std::unique_lock lock(mu_);
  gone_.wait(lock, [&] { return threads_ == 0; });
}

int QueueDrainers::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

int QueueDrainers::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void QueueDrainers::Add() {
  std::lock_guard lock(mu_);
  if (threads_ >= max_) return;
  // Runs on a draining thread, which must not throw: without a new thread the ones there are go
  // on draining, and the next run of busy events asks again.
  try {
    start_([this] { Drain(false); });
  } catch (const std::system_error&) {
    return;
  }
  peak_ = std::max(peak_, ++threads_);
}

void QueueDrainers::Drain(bool resident) {
  void* tag = nullptr;
  bool ok = false;
  int run = 0;
  auto handled = Clock::now();
  for (;;) {
    const auto deadline = resident ? std::chrono::system_clock::time_point::max()
                                   : std::chrono::system_clock::now() + kIdle;
    const auto got = cq_->AsyncNext(&tag, &ok, deadline);
    if (got != grpc::CompletionQueue::GOT_EVENT) break;  // shut down, or idle long enough
    run = Clock::now() - handled < kNoPause ? run + 1 : 0;
    handle_(tag, ok);
    if (run >= kBusyRun) {
      run = 0;
      Add();
    }
    handled = Clock::now();
  }
  std::lock_guard lock(mu_);
  if (--threads_ == 0) gone_.notify_all();
}

}  // namespace tarnvelle::api::front
