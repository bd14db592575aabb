#include "api/front_queue.h"

#include <algorithm>
#include <thread>

namespace tarnvelle::api::front {
namespace {

using Clock = std::chrono::steady_clock;

// An event that was waiting, or came this soon after the last one was handled, found the
// thread busy; this many in a row ask for one more thread.
constexpr auto kNoPause = std::chrono::microseconds(50);
constexpr int kBusyRun = 32;

}  // namespace

QueueDrainers::QueueDrainers(grpc::CompletionQueue* cq, int max, Handler handle)
    : cq_(cq), max_(std::max(1, max)), handle_(std::move(handle)) {
  threads_ = peak_ = 1;
  std::thread([this] { Drain(true); }).detach();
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
  peak_ = std::max(peak_, ++threads_);
  std::thread([this] { Drain(false); }).detach();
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
