#include "base/signal.h"

namespace tarnvelle::base {

void Signal::Send() {
  std::lock_guard lock(s_->mu);
  s_->pending = true;
  s_->cv.notify_all();
}

bool Signal::Wait(const Context& ctx, std::chrono::steady_clock::duration d) {
  std::unique_lock lock(s_->mu);
  if (!s_->bound) {
    s_->bound = true;
    lock.unlock();
    ctx.OnDone([weak = std::weak_ptr<State>(s_)] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->mu);
        s->cv.notify_all();
      }
    });
    lock.lock();
  }
  s_->cv.wait_for(lock, d, [&] { return s_->pending || ctx.Done(); });
  s_->pending = false;
  return !ctx.Done();
}

bool Signal::Take() {
  std::lock_guard lock(s_->mu);
  const bool was = s_->pending;
  s_->pending = false;
  return was;
}

}  // namespace tarnvelle::base
