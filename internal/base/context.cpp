#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tarnvelle::base {

struct Context::State {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 16;  // the size of `children` at which the expired entries are dropped
  std::vector<std::function<void()>> on_done;
  bool timer_started = false;

  // Ends this context and its children with `e`; a no-op when it has already ended.
  void Finish(const Error& e) {
    std::vector<std::shared_ptr<State>> kids;
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      for (auto& w : children)
        if (auto c = w.lock()) kids.push_back(std::move(c));
      children.clear();
      fns.swap(on_done);
    }
    cv.notify_all();
    for (auto& fn : fns) fn();
    for (auto& k : kids) k->Finish(e);
  }

  // Marks the context ended when its deadline has passed. REQUIRES: mu not held.
  bool CheckDeadline() {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu);
      if (done) return true;
      d = deadline;
    }
    if (d && Clock::now() >= *d) {
      Finish(Error("context deadline exceeded", ErrorKind::kDeadline));
      return true;
    }
    return false;
  }
};

namespace {

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  bool parent_done = false;
  Error parent_err;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    if (s_->done) {
      parent_done = true;
      parent_err = s_->err;
    } else {
      // A child that went away leaves an expired entry (and its memory, made with the count).
      // Dropping those each time the list doubles keeps a parent that lives for the whole run
      // from holding one for every context ever made from it.
      if (s_->children.size() >= s_->prune_at) {
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        s_->prune_at = std::max<size_t>(16, 2 * s_->children.size());
      }
      s_->children.push_back(child);
    }
  }
  if (parent_done) child->Finish(parent_err);
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  {
    std::lock_guard lock(c.s_->mu);
    if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  }
  c.s_->CheckDeadline();
  return c;
}

void Context::Cancel() const { s_->Finish(CancelledError()); }

bool Context::Done() const { return s_->CheckDeadline(); }

Error Context::Err() const {
  s_->CheckDeadline();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lock(s_->mu);
  while (!s_->done) {
    auto wake = until;
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    if (s_->cv.wait_until(lock, wake, [&] { return s_->done; })) break;
    const auto now = Clock::now();
    if (s_->deadline && now >= *s_->deadline) {
      lock.unlock();
      s_->CheckDeadline();
      return false;
    }
    if (now >= until) return true;
  }
  return false;
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
    if (Done()) return;
  }
}

size_t Context::PendingCallbacksForTesting() const {
  std::lock_guard lock(s_->mu);
  return s_->on_done.size();
}

namespace {
std::atomic<uint64_t> watchersStarted{0};
}  // namespace

uint64_t Context::WatchersStartedForTesting() { return watchersStarted.load(); }

void Context::OnDone(std::function<void()> fn) const { addCallback(std::move(fn), true); }

void Context::OnCancel(std::function<void()> fn) const { addCallback(std::move(fn), false); }

void Context::addCallback(std::function<void()> fn, bool watch_deadline) const {
  bool run_now = false;
  bool start_timer = false;
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(s_->mu);
    if (s_->done) {
      run_now = true;
    } else {
      s_->on_done.push_back(std::move(fn));
      // A deadline has to fire the callbacks by itself, so a watcher waits for it.
      if (watch_deadline && s_->deadline && !s_->timer_started) {
        s_->timer_started = start_timer = true;
        deadline = s_->deadline;
      }
    }
  }
  if (run_now) {
    fn();
    return;
  }
  if (start_timer) {
    watchersStarted.fetch_add(1);
    std::weak_ptr<State> weak = s_;
    std::thread([weak, d = *deadline] {
      for (;;) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->mu);
        if (s->done) return;
        // Wakes at least once a second so that a dropped context lets the watcher go.
        auto wake = std::min(d, Clock::now() + std::chrono::seconds(1));
        s->cv.wait_until(lock, wake, [&] { return s->done; });
        lock.unlock();
        if (s->CheckDeadline()) return;
      }
    }).detach();
  }
}

}  // namespace tarnvelle::base
